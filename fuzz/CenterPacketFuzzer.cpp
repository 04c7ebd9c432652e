// libFuzzer target for what a center server sends: arbitrary bytes go
// through the center link's framing and its dispatch by service, cut into
// reads the way the socket hands them over. No socket is attached; the
// manager only checks what the link routes.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "server/CenterSocketHandler.h"

namespace {

struct Harness {
    Harness() {
        fuzzsupport::setUpProcess();
        manager = std::make_shared<fuzzsupport::CheckingManager>(ioc);
        handler = std::make_shared<CenterSocketHandler>(ioc, manager);
        handler->setInfo(fuzzsupport::makeBroadInfo(-1));
    }

    boost::asio::io_context ioc;
    std::shared_ptr<fuzzsupport::CheckingManager> manager;
    std::shared_ptr<CenterSocketHandler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* h = new Harness();  // lives for the process, like the agent's actors
    fuzzsupport::feedInReads(data, size, [&](std::vector<uint8_t>&& bytes, size_t n) {
        h->handler->handleReceiveData(std::move(bytes), n);
    });
    fuzzsupport::drain(h->ioc);
    return 0;
}
