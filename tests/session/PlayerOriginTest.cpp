// Which pages may open a player session: the upgrade request's Origin
// against this machine's pages and the configured list.
#include "session/PlayerOrigin.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

namespace http = boost::beast::http;

namespace {

playerorigin::Request upgradeRequest(const std::vector<std::string>& origins) {
    playerorigin::Request req{http::verb::get, "/", 11};
    for (const auto& origin : origins) req.insert(http::field::origin, origin);
    return req;
}

TEST(PlayerOrigin, ThisMachinesPagesAndListedSitesOnly) {
    const std::vector<std::string> none;
    const std::vector<std::string> listed = {"https://player.example", "http://site.example:8080"};
    struct Case {
        std::vector<std::string> origins;  // the request's Origin headers
        bool opensByDefault;
        bool opensWithList;
    };
    const Case cases[] = {
        // No Origin: a program on this machine, not a web page.
        {{}, true, true},
        // This machine's pages, any scheme of the web, any port.
        {{"http://127.0.0.1:8080"}, true, true},
        {{"https://127.0.0.1"}, true, true},
        {{"http://127.45.6.7:3000"}, true, true},
        {{"http://localhost:3000"}, true, true},
        {{"HTTPS://LocalHost"}, true, true},
        {{"http://[::1]:8080"}, true, true},
        {{"https://[0:0:0:0:0:0:0:1]"}, true, true},
        // Other sites: only when listed, case aside.
        {{"https://example.com"}, false, false},
        {{"https://player.example"}, false, true},
        {{"HTTPS://Player.Example"}, false, true},
        {{"http://site.example:8080"}, false, true},
        {{"http://site.example:8081"}, false, false},
        {{"https://player.example.evil.example"}, false, false},
        // Look-alikes of this machine.
        {{"null"}, false, false},
        {{"file://"}, false, false},
        {{"ws://127.0.0.1"}, false, false},
        {{"http://localhost.evil.example"}, false, false},
        {{"http://127.0.0.1.evil.example"}, false, false},
        {{"http://evil.example@127.0.0.1"}, false, false},
        {{"http://128.0.0.1"}, false, false},
        {{"http://0x7f.0.0.1"}, false, false},
        {{"http://127.1"}, false, false},
        {{"http://[::2]"}, false, false},
        {{"http://[::1"}, false, false},
        {{"http://[::1]x"}, false, false},
        {{"http://127.0.0.1:8080/"}, false, false},
        {{"http://127.0.0.1:"}, false, false},
        {{"http://127.0.0.1:0"}, false, false},
        {{"http://127.0.0.1:65536"}, false, false},
        {{"http://"}, false, false},
        {{""}, false, false},
        // Two Origin headers: no browser sends them.
        {{"http://127.0.0.1", "http://127.0.0.1"}, false, false},
        {{"https://player.example", "https://player.example"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origins.empty() ? std::string("(none)") : c.origins.front());
        const auto req = upgradeRequest(c.origins);
        const auto byDefault = playerorigin::refusedOrigin(req, none);
        const auto withList = playerorigin::refusedOrigin(req, listed);
        EXPECT_EQ(!byDefault, c.opensByDefault);
        EXPECT_EQ(!withList, c.opensWithList);
        // A refusal names the origin as sent.
        if (byDefault) {
            EXPECT_EQ(*byDefault, c.origins.front());
        }
    }
}

TEST(PlayerOrigin, RefusalNamesAtMostAShortPrefix) {
    const std::string longOrigin = "https://" + std::string(5000, 'a') + ".example";
    const auto refused = playerorigin::refusedOrigin(upgradeRequest({longOrigin}), {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, longOrigin.substr(0, 256));
}

}  // namespace
