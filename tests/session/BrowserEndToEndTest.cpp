// The client our users run: headless Chromium opens a local page that talks
// to the real agent binary over ws and wss, and the page's findings are read
// back from its DOM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeHttpServer.h"

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::AgentProcess;

namespace {

const char* kChromium = "/usr/bin/chromium";

// Opens one socket per case, sends SVC 30 then SVC 4, and records the
// subprotocol and the first two replies (or how the socket ended). The
// results go into #result once every case has finished; until then it reads
// "pending". The page sets no timers of its own: the test bounds the browser.
//
// The browser dumps the DOM once the page has loaded. A frame that a silent
// loopback server never answers holds the load back until the results are
// in; the page then removes it.
const char* kPage = R"html(<!doctype html>
<html><body><pre id="result">pending</pre><script>
const params = new URLSearchParams(location.search);
const hold = document.createElement('iframe');
hold.src = params.get('hold');
document.body.appendChild(hold);
const svc30 = '{"SVC":30,"DATA":{"UID":"browser"}}';
const svc4 = '{"SVC":4,"DATA":{"APPDATA":"","CIP":"127.0.0.1","CPORT":1,"PARENTBNO":0,' +
             '"SSBUF":3,"QUALITY":2,"TICKET":"t","TICKETLEN":1}}';
function run(url, protocols) {
  return new Promise(resolve => {
    const got = {opened: false, protocol: null, replies: [], binary: 0, ended: null};
    let done = false;
    const finish = why => { if (done) return; done = true; got.ended = why; resolve(got); };
    let ws;
    try { ws = protocols ? new WebSocket(url, protocols) : new WebSocket(url); }
    catch (e) { finish('throw ' + e); return; }
    ws.onopen = () => { got.opened = true; got.protocol = ws.protocol; ws.send(svc30); ws.send(svc4); };
    ws.onmessage = e => {
      if (typeof e.data !== 'string') { got.binary++; return; }
      got.replies.push(e.data);
      if (got.replies.length === 2) { ws.close(1000); finish('replies'); }
    };
    ws.onerror = () => finish('error');
    ws.onclose = e => finish('close ' + e.code);
  });
}
const ws = params.get('ws'), wss = params.get('wss');
Promise.all([
  run('ws://127.0.0.1:' + ws, ['agent']),
  run('wss://127.0.0.1:' + wss),
  run('wss://127.0.0.1:' + wss, ['agent']),
]).then(r => {
  document.getElementById('result').textContent =
      JSON.stringify({ws: r[0], wss: r[1], wssAgent: r[2]});
  hold.remove();
});
</script></body></html>
)html";

std::string unescapeHtml(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + 1))
            s.replace(pos, std::strlen(from), to);
    return s;
}

// Text of <pre id="result"> in the dumped DOM; empty when it is not there.
std::string resultText(const std::string& dom) {
    const std::string open = "<pre id=\"result\">";
    auto start = dom.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    auto end = dom.find("</pre>", start);
    if (end == std::string::npos) return {};
    return unescapeHtml(dom.substr(start, end - start));
}

struct BrowserRun {
    testsupport::ProcessResult result;
    json findings;  // discarded (is_discarded()) when the page did not finish
};

// A site elsewhere whose name the browser takes to this machine.
const char* kForeignSite = "player.example";

// Runs headless Chromium on the page, bounded; its leftover helpers (the
// whole process group) are killed afterwards.
BrowserRun runBrowser(const std::filesystem::path& dir, const std::string& url) {
    const auto script = dir / "browser.sh";
    testsupport::writeFile(script,
                           std::string("#!/bin/sh\nexec ") + kChromium +
                               " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
                               " --disable-component-update --disable-sync --disable-quic --ignore-certificate-errors"
                               // Its own services' names are not looked up: the page
                               // names 127.0.0.1 and the foreign site only.
                               " --host-resolver-rules='MAP " +
                               kForeignSite +
                               " 127.0.0.1 , MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'"
                               " --user-data-dir='" +
                               (dir / "profile").string() + "' --dump-dom '" + url + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    testsupport::ChildProcess browser(script.string(), dir, {{"HOME", dir.string()}});
    BrowserRun run;
    const int pid = browser.pid();
    run.result = browser.wait(60s);
    ::kill(-pid, SIGKILL);
    run.findings = json::parse(resultText(run.result.out), nullptr, false);
    return run;
}

// The web server the page comes from: on loopback, named in the page's
// address as 127.0.0.1 or as the foreign site. It answers the page once per
// run and holds every other request (the frame that holds the load back).
class PageSite {
public:
    PageSite() {
        fakes::HttpReply silent;
        silent.neverAnswer = true;
        server_.setDefaultReply(silent);
    }
    std::string origin(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(server_.port());
    }

    // Runs the browser on the page, served under the host name given.
    BrowserRun run(const AgentProcess& agent, const std::string& host) {
        fakes::HttpReply page;
        page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        page.body = kPage;
        server_.queueReply(page);
        const std::string base = origin(host);
        const std::string url = base + "/page.html?ws=" + std::to_string(agent.wsPort()) +
                                "&wss=" + std::to_string(agent.wssPort()) + "&hold=" + base + "/hold";
        testsupport::TempDir browserDir;
        return runBrowser(browserDir.path(), url);
    }

private:
    fakes::FakeHttpServer server_;
};

}  // namespace

TEST(BrowserEndToEnd, ChromiumTalksToTheAgentOverWsAndWss) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (./test.sh installs it)";

    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.out();
    // A page of this machine: the default configuration lets it in.
    PageSite site;
    auto run = site.run(agent, "127.0.0.1");
    ASSERT_FALSE(run.result.timedOut) << run.result.out << run.result.err;
    ASSERT_FALSE(run.findings.is_discarded()) << "page did not finish:\n" << run.result.out << run.result.err;

    const json userInfoAck = json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})");
    const json quality = json::parse(R"({"SVC":18,"RESULT":0,"DATA":{"QUALITY":2}})");
    for (const char* link : {"ws", "wss"}) {
        SCOPED_TRACE(link);
        const json& got = run.findings[link];
        EXPECT_TRUE(got["opened"].get<bool>()) << got.dump();
        EXPECT_EQ(got["ended"], "replies") << got.dump();
        ASSERT_EQ(got["replies"].size(), 2u) << got.dump();
        EXPECT_EQ(json::parse(got["replies"][0].get<std::string>()), userInfoAck);
        EXPECT_EQ(json::parse(got["replies"][1].get<std::string>()), quality);
        EXPECT_EQ(got["binary"], 0);
    }
    EXPECT_EQ(run.findings["ws"]["protocol"], "agent");
    EXPECT_EQ(run.findings["wss"]["protocol"], "");
    // The wss endpoint names no subprotocol in its answer, so a browser that
    // asks for one there gives the connection up before it opens.
    EXPECT_FALSE(run.findings["wssAgent"]["opened"].get<bool>()) << run.findings["wssAgent"].dump();

    // Both sessions made their broadcast for quality 2 and a stream intake
    // started. The page closes each connection once it has its replies, so
    // on a loaded machine a session may be gone before its own intake's
    // start comes round, and then never starts one.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            const std::string out = agent.out();
            return testsupport::countOf(out, "createBroad 실행") >= 2 &&
                   testsupport::countOf(out, "P2P 그룹 시작") >= 1;
        },
        20s))
        << agent.out();
    EXPECT_TRUE(agent.running());
    auto result = agent.stop();
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
}

namespace {

// A page of another site: each of its connections refused with 403 by
// default, all of them opened once its origin is listed.
void expectForeignPage(bool listed) {
    PageSite site;
    AgentProcess::Options options;
    if (listed) options.allowedOrigins = {site.origin(kForeignSite)};
    AgentProcess agent(options);
    ASSERT_TRUE(agent.start()) << agent.out();
    auto run = site.run(agent, kForeignSite);
    ASSERT_FALSE(run.result.timedOut) << run.result.out << run.result.err;
    ASSERT_FALSE(run.findings.is_discarded()) << "page did not finish:\n" << run.result.out << run.result.err;
    for (const char* link : {"ws", "wss"}) {
        SCOPED_TRACE(link);
        const json& got = run.findings[link];
        EXPECT_EQ(got["opened"].get<bool>(), listed) << got.dump();
        EXPECT_EQ(got["ended"], listed ? "replies" : "error") << got.dump();
    }
    const size_t refusals = testsupport::countOf(
        agent.out(), "허용되지 않은 Origin의 플레이어 연결을 거부합니다: " + site.origin(kForeignSite));
    // Not listed: ws, wss and wss asking for "agent" are each refused.
    EXPECT_EQ(refusals, listed ? 0u : 3u) << agent.out();
    auto result = agent.stop();
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
}

}  // namespace

TEST(BrowserEndToEnd, APageOfAnotherSiteIsRefusedByDefault) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (./test.sh installs it)";
    expectForeignPage(false);
}

TEST(BrowserEndToEnd, APageOfAListedSiteConnects) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (./test.sh installs it)";
    expectForeignPage(true);
}
