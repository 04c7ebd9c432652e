// libFuzzer target for what a center server sends: arbitrary bytes go
// through the center link's framing and its dispatch by service, cut into
// reads the way the socket hands them over. No socket is attached; the
// manager only checks what the link routes.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "server/CenterSocketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* h = new fuzzsupport::SessionLinkHarness<CenterSocketHandler>(-1);
    fuzzsupport::feedInReads(data, size, [&](std::vector<uint8_t>&& bytes, size_t n) {
        h->handler->handleReceiveData(std::move(bytes), n);
    });
    fuzzsupport::drain(h->ioc);
    return 0;
}
