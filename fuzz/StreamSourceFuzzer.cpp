// libFuzzer target for what a parent peer or a feature server sends to the
// link that serves a watched quality: arbitrary bytes go through the P2P
// framing and the link's dispatch of each packet (broadcast answers, cache
// headers into the stream header, frames checked, queued and turned into the
// player's message, status records, health-check echoes, push frames), cut
// into reads the way the socket hands them over. The second byte picks the
// link. No socket is attached: the feature link frames its own reads; the
// parent link's receive gate opens only on a connect, so for it the harness
// frames as the link does and hands each packet to the link's service entry.
#include <cstdint>
#include <exception>
#include <memory>

#include "FuzzSupport.h"
#include "p2p/FeatureSocketHandler.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/ParentSocketHandler.h"

namespace {

void feedParent(fuzzsupport::LinkProcess& p, const uint8_t* data, size_t size) {
    auto handler = std::make_shared<ParentSocketHandler>(p.ioc, p.manager);
    handler->setInfo(fuzzsupport::makeP2PInfo(2));
    StreamPacket<PACKET_HEADER> framer;
    fuzzsupport::feedInReads(data, size, [&](std::vector<uint8_t>&& bytes, size_t n) {
        framer.feed(bytes, n, [&](FramedPacket&& packet) {
            fuzzsupport::check(packet.length <= P2P_MAX_BODY_LENGTH);
            // The link's read handler logs and drops a packet whose handling
            // throws; the packet is consumed either way.
            try {
                handler->handleParentService(static_cast<uint16_t>(packet.service), packet.body);
            } catch (const std::exception&) {
            }
        });
    });
    fuzzsupport::drain(p.ioc);
}

void feedFeature(fuzzsupport::LinkProcess& p, const uint8_t* data, size_t size) {
    auto handler = std::make_shared<FeatureSocketHandler>(p.ioc, p.manager);
    handler->setInfo(fuzzsupport::makeP2PInfo(2));
    fuzzsupport::feedInReads(data, size, [&](std::vector<uint8_t>&& bytes, size_t n) {
        handler->handleReceiveData(std::move(bytes), n);
    });
    fuzzsupport::drain(p.ioc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* p = new fuzzsupport::LinkProcess();
    if (size < 1) return 0;
    // A fresh link and quality for each input, so each input replays alike.
    if (data[0] & 1)
        feedFeature(*p, data + 1, size - 1);
    else
        feedParent(*p, data + 1, size - 1);
    fuzzsupport::drain(p->ioc);
    return 0;
}
