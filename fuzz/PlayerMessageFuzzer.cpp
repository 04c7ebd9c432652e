// libFuzzer target for the player message path: arbitrary text from a player
// goes through the JSON checks and the dispatch of WebClientSocketHandler,
// whose neighbours only record what reaches them, except the gateway link,
// which reads the player's gateway data and requests as in the agent. No
// socket is attached, so replies to the player take the handler's "no
// socket" path and the gateway link writes nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "server/GatewaySocketHandler.h"
#include "session/WebClientSocketHandler.h"

namespace {

// Records what the handler routes; checks what every routed message must be.
class RecordingManager : public BaseManager {
public:
    using BaseManager::BaseManager;
    void onMessage(const Message& m) override {
        ++received;
        // The handler routes only to its session's neighbours.
        switch (m.target) {
            case MsgTarget::GatewaySocketHandler:
            case MsgTarget::CenterSocketHandler:
            case MsgTarget::BroadManager:
            case MsgTarget::SessionManager:
            case MsgTarget::StreamStatusChecker:
            case MsgTarget::ParentSocketHandler:
            case MsgTarget::FeatureSocketHandler:
                break;
            default:
                std::abort();
        }
        // JSON payloads must be dumpable as the neighbours will dump them.
        if (auto* j = std::get_if<std::shared_ptr<nlohmann::json>>(&m.payload))
            (*j)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (m.target == MsgTarget::GatewaySocketHandler && gateway) gateway->post(m);
    }
    void start() override {}
    void stop() override {}
    size_t received = 0;
    std::shared_ptr<GatewaySocketHandler> gateway;
};

struct Harness {
    Harness() {
        fuzzsupport::setUpProcess();
        manager = std::make_shared<RecordingManager>(ioc);
        info = fuzzsupport::makeBroadInfo(-1);
        handler = std::make_shared<WebClientSocketHandler>(ioc, manager);
        handler->setInfo(info);
        // The gateway link's registration wait runs at the next poll.
        GatewayTimings timings;
        timings.registrationDelay = std::chrono::milliseconds(0);
        gatewayManager = std::make_shared<fuzzsupport::CheckingManager>(ioc);
        manager->gateway = std::make_shared<GatewaySocketHandler>(ioc, gatewayManager, timings);
        manager->gateway->setInfo(info);
    }

    boost::asio::io_context ioc;
    std::shared_ptr<RecordingManager> manager;
    std::shared_ptr<fuzzsupport::CheckingManager> gatewayManager;
    std::shared_ptr<BroadInfo> info;
    std::shared_ptr<WebClientSocketHandler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* h = new Harness();  // lives for the process, like the agent's actors
    h->handler->handleReceiveData(std::string(reinterpret_cast<const char*>(data), size));
    // Deliver what was routed, so the neighbours see every message, and what
    // the gateway link did in turn.
    fuzzsupport::drain(h->ioc);
    fuzzsupport::drain(h->ioc);
    return 0;
}
