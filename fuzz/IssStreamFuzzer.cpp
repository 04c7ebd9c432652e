// libFuzzer target for what an integration streaming server sends: arbitrary
// bytes go through the integration framing and the link's dispatch of each
// packet (join result into the stream header, frames converted, checked,
// queued and turned into the player's message, status records, push stop),
// cut into reads the way the socket hands them over. No socket is attached:
// the link's receive gate opens only on a connect, so the harness frames as
// the link does and hands each packet to the link's own service entry.
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "p2p/IntegrationSocketHandler.h"
#include "p2p/IssStreamRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* p = new fuzzsupport::LinkProcess();
    // A fresh link and quality for each input, so each input replays alike.
    auto info = fuzzsupport::makeP2PInfo(2);
    auto handler = std::make_shared<IntegrationSocketHandler>(p->ioc, p->manager);
    handler->setInfo(info);

    StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> framer;
    fuzzsupport::feedInReads(data, size, [&](std::vector<uint8_t>&& bytes, size_t n) {
        framer.feed(bytes, n, [&](FramedPacket&& packet) {
            fuzzsupport::check(packet.length <= ISS_MAX_BODY_LENGTH);
            handler->handleISSService(static_cast<uint16_t>(packet.service), packet.body);
        });
    });
    fuzzsupport::drain(p->ioc);
    handler.reset();
    fuzzsupport::drain(p->ioc);
    return 0;
}
