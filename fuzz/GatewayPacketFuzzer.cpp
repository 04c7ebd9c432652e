// libFuzzer target for what a gateway server sends: arbitrary bytes go
// through the gateway link's framing (check word, body limit) and its
// dispatch by service (login, notices, tickets, server lists, time), cut into
// reads the way the socket hands them over. No socket is attached; the
// manager checks every reply the link passes to the player.
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "server/GatewaySocketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* h = new fuzzsupport::SessionLinkHarness<GatewaySocketHandler>(1);
    fuzzsupport::feedInReads(data, size, [&](std::vector<uint8_t>&& bytes, size_t n) {
        h->handler->handleReceiveData(std::move(bytes), n);
    });
    // Each input is a connection of its own: the next one frames from scratch.
    h->handler->stop();
    fuzzsupport::drain(h->ioc);
    return 0;
}
