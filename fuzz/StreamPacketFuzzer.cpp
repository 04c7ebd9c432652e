// libFuzzer target for what a parent peer, a feature server or a child peer
// sends on a P2P connection: arbitrary bytes go through the stream framing,
// cut into reads the way the socket hands them over; every packet's body is
// read as the records its service carries, checked and, for frames and
// status records, stored in a stream queue and turned into the player's
// message; a child's cache-data request is planned against that queue. The
// same bytes are also judged as a child's first packet on the peer port (the
// header's length limit and the hand-over decision).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzLogging.h"
#include "child/ChildSocketHandler.h"
#include "child/ListenSocket.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// What the receiving side does with one framed packet's body.
void handleBody(uint16_t service, const SharedBytes& body, StreamQueue& queue, StreamHeader& header) {
    const uint8_t* p = body->data();
    const std::size_t n = body->size();
    switch (service) {
        case V2S_REQ_BROADCAST_STREAM_VER2:
            if (auto r = BROADCAST_STREAM_REQ_VER2::read(p, n)) {
                const auto bytes = r->toBytes();
                const auto again = BROADCAST_STREAM_REQ_VER2::read(bytes.data(), bytes.size());
                check(again && again->streamKey == r->streamKey && again->BrNo == r->BrNo);
            }
            break;
        case P2P_REP_BROADCAST_STREAM_VER2:
        case S2V_REP_BROADCAST_STREAM_VER2:
            (void)BROADCAST_STREAM_RESULT_VER2::read(p, n);
            break;
        case V2S_REQ_CACHE_DATA_VER2:
            // A child's request: where its stream starts in what is queued.
            if (auto r = CACHE_DATA_REQ_VER2::read(p, n)) {
                const auto plan = ChildSocketHandler::planCacheData(&queue, *r, 271, 2);
                const auto range = queue.getFrameRange();
                if (r->FrNo > 0 && range.count > 0)
                    check(plan.startFrameNo >= range.firstFrameNo && plan.startFrameNo <= range.lastFrameNo);
            }
            break;
        case S2V_REP_CACHE_HEADER_VER2:
            if (header.setHeader(p, n)) check(n >= LIVE_INIT_HEADER_VER2::kSize);
            break;
        case P2P_REP_LIVE_CACHE_HEADER:
        case S2V_REP_LIVE_CACHE_HEADER:
            (void)LIVE_INIT_HEADER::read(p, n);
            break;
        case S2V_REP_CACHE_DATA_VER2: {
            if (checkLiveCache2State(p, n) != LIVE_CACHE2_OK) break;
            check(LIVE_CACHE2::read(p, n).has_value());
            if (auto message = StreamPacketUtils::getStreamPacketData(body, header.getNVideoFourCC()))
                check(message->size() >= StreamPacketUtils::kPlayerFramePrefixSize);
            queue.addFrame(body);
            break;
        }
        case S2V_REP_STREAM_STATUS:
            (void)STREAM_STATUS_PACKET::read(p, n);
            queue.addStreamStatus(body);
            break;
        default:
            break;
    }
}

// The peer port's judgement of the same bytes as a first packet.
void judgeFirstPacket(const uint8_t* data, std::size_t size) {
    if (size < P2P_PACKET_HEADER_SIZE) return;
    const PACKET_HEADER header = readPacketHeader(data);
    const uint32_t maxBody = ListenSocket::Options{}.maxFirstBodyLength;
    const auto length = ListenSocket::firstBodyLength(header, maxBody);
    check(length.has_value() == (header.uLength <= maxBody));
    if (!length || size - P2P_PACKET_HEADER_SIZE < *length) return;
    const std::vector<uint8_t> body(data + P2P_PACKET_HEADER_SIZE, data + P2P_PACKET_HEADER_SIZE + *length);
    const auto quality = ListenSocket::handOverQuality(header, body);
    check(quality.has_value() ==
          (header.usService == V2S_REQ_BROADCAST_STREAM_VER2 && body.size() >= BROADCAST_STREAM_REQ_VER2::kSize));
    if (quality) {
        const int q = *quality;
        check(q == 1 || q == 2 || q == 3 || q == 4 || q == 10 || q == 11);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool logsOff = (fuzzsupport::discardLogs(), true);
    (void)logsOff;
    if (size == 0) return 0;
    judgeFirstPacket(data + 1, size - 1);

    // The first byte picks the read size, so packets also span reads.
    const size_t chunk = 1 + data[0] % 64;
    StreamPacket<PACKET_HEADER> framer;
    StreamQueue queue(271, 2);
    StreamHeader header;
    for (size_t pos = 1; pos < size; pos += chunk) {
        const size_t n = std::min(chunk, size - pos);
        framer.feed(data + pos, n, [&](FramedPacket&& packet) {
            check(packet.body && packet.body->size() == packet.length);
            check(packet.length <= P2P_MAX_BODY_LENGTH);
            // What a sender would write for it frames back to the same packet.
            const auto again = StreamPacketUtils::makeStreamPacket(static_cast<uint16_t>(packet.service),
                                                                   packet.bodyData(), packet.length);
            check(again.size() == P2P_PACKET_HEADER_SIZE + packet.length);
            handleBody(static_cast<uint16_t>(packet.service), packet.body, queue, header);
        });
        check(framer.buffered() <= P2P_PACKET_HEADER_SIZE + P2P_MAX_BODY_LENGTH);
    }
    return 0;
}
