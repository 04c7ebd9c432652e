// libFuzzer target for what a center server sends: arbitrary bytes go
// through the center link's framing and its dispatch by service, cut into
// reads the way the socket hands them over. No socket is attached; the
// manager only checks what the link routes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "FuzzLogging.h"
#include "core/BaseManager.h"
#include "core/Logger.h"
#include "server/CenterSocketHandler.h"
#include "session/BroadInfo.h"
#include "session/SessionInfo.h"

namespace {

class CheckingManager : public BaseManager {
public:
    using BaseManager::BaseManager;
    void onMessage(const Message& m) override {
        // Player texts must be valid JSON as the player will parse them.
        if (auto* text = std::get_if<std::shared_ptr<std::string>>(&m.payload)) {
            if (!*text || !nlohmann::json::accept(**text)) std::abort();
        }
        if (auto* j = std::get_if<std::shared_ptr<nlohmann::json>>(&m.payload))
            (*j)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    void start() override {}
    void stop() override {}
};

struct Harness {
    Harness() {
        fuzzsupport::discardLogs();
        manager = std::make_shared<CheckingManager>(ioc);
        info = std::make_shared<BroadInfo>();
        info->broadNo = 271;
        info->broadNoUuid = 42;
        info->sessionInfo = std::make_shared<SessionInfo>();
        handler = std::make_shared<CenterSocketHandler>(ioc, manager);
        handler->setInfo(info);
    }

    boost::asio::io_context ioc;
    std::shared_ptr<CheckingManager> manager;
    std::shared_ptr<BroadInfo> info;
    std::shared_ptr<CenterSocketHandler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* h = new Harness();  // lives for the process, like the agent's actors
    if (size == 0) return 0;
    // The first byte picks the read size, so packets also span reads.
    const size_t chunk = 1 + data[0] % 64;
    for (size_t pos = 1; pos < size; pos += chunk) {
        const size_t n = std::min(chunk, size - pos);
        h->handler->handleReceiveData(std::vector<uint8_t>(data + pos, data + pos + n), n);
    }
    h->ioc.poll();
    h->ioc.restart();
    return 0;
}
