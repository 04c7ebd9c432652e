// libFuzzer target for the replies of the small servers a player session and
// the process talk to: the speed-check server (test method, end of check),
// the alive-check server (the center's verdict) and the peer-hit test server
// (hit result). Arbitrary bytes go through each link's framing and dispatch,
// cut into reads the way the socket hands them over; the second byte picks
// the link. No socket is attached; the manager checks what the links route.
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "server/AliveChkSocketHandler.h"
#include "server/SpeedChkSocketHandler.h"
#include "server/UPnPSocketHandler.h"

namespace {

template <typename Handler>
void feed(fuzzsupport::LinkProcess& p, const std::shared_ptr<Handler>& handler, const uint8_t* data, size_t size) {
    fuzzsupport::feedInReads(data, size, [&](std::vector<uint8_t>&& bytes, size_t n) {
        handler->handleReceiveData(std::move(bytes), n);
    });
    fuzzsupport::drain(p.ioc);
    handler->stop();
    fuzzsupport::drain(p.ioc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* p = new fuzzsupport::LinkProcess();
    if (size < 1) return 0;
    // A fresh link for each input, so each input replays alike.
    switch (data[0] % 3) {
        case 0: {
            auto handler = std::make_shared<SpeedChkSocketHandler>(p->ioc, p->manager);
            handler->setInfo(std::make_shared<SessionInfo>());
            feed(*p, handler, data + 1, size - 1);
            break;
        }
        case 1: {
            auto handler = std::make_shared<AliveChkSocketHandler>(p->ioc, p->manager);
            handler->setInfo(fuzzsupport::makeBroadInfo(2));
            feed(*p, handler, data + 1, size - 1);
            break;
        }
        default: {
            // No UPnP gateway is asked: the peer-hit reply alone is under test.
            UPnPSocketHandler::Options options;
            options.makeUpnp = [] { return std::shared_ptr<MiniUPnPWrapper>(); };
            auto handler = std::make_shared<UPnPSocketHandler>(p->ioc, p->manager, options);
            handler->setInfo(fuzzsupport::makeBroadInfo(2));
            feed(*p, handler, data + 1, size - 1);
            break;
        }
    }
    return 0;
}
