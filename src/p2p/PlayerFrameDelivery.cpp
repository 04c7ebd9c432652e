/*
 * Stores a frame in the quality's queue, then lets the broadcast's QualitySwitch decide whether
 * the player gets it too. storeAndDeliver queues first, so a frame the player is not shown stays
 * in the queue, and hands deliver the stored frame rather than the caller's bytes. deliver routes
 * the player message and then moves the player's position, which the next frame's repeat test
 * reads. Status records and push-frame texts take short paths of their own that leave this
 * position alone.
 */
#include "p2p/PlayerFrameDelivery.h"

#include <string>

#include "core/BaseHandler.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "p2p/StreamFrame.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace {

int32_t broadNoOf(const P2PInfo& info) { return info.broadInfo ? info.broadInfo->broadNo.load() : 0; }

// Gives 0 until a stream header is set, and keeps only the low 16 bits of the code.
uint16_t videoFourCCOf(const P2PInfo& info) {
    return info.streamHeader ? static_cast<uint16_t>(info.streamHeader->getNVideoFourCC()) : 0;
}

// The -1 for missing state is cast to unsigned by storeStreamStatus, so getQualityName then
// receives 4294967295.
int32_t qualityOf(const std::shared_ptr<P2PInfo>& info) { return info ? info->quality.load() : -1; }

}  // namespace

bool PlayerFrameDelivery::storeStreamStatus(const std::shared_ptr<P2PInfo>& info, const SharedBytes& body) {
    const int32_t bno = info ? broadNoOf(*info) : 0;
    const std::string qualityName = getQualityName(static_cast<unsigned>(qualityOf(info)));
    if (!body || body->empty()) {
        LOG_BQ_ERROR(bno, qualityName, "잘못된 패킷");
        return false;
    }
    if (body->size() < STREAM_STATUS_PACKET::kHeaderSize) {
        LOG_BQ_ERROR(bno, qualityName, "패킷 데이터가 너무 작습니다");
        return false;
    }
    // The received bytes are immutable: the queue keeps them as they are.
    if (info && info->streamQueue) info->streamQueue->addStreamStatus(body);
    // True means the body passed the size checks: it is also returned when there is no info or
    // queue to store it in.
    return true;
}

bool PlayerFrameDelivery::deliver(BaseHandler& source, const P2PInfo& info, const StreamFrame& frame,
                                  uint16_t videoFourCC, int64_t lastIFrameNo) {
    auto message = frame.playerMessage(videoFourCC);
    // Leaving here keeps the player's position unchanged, so a frame that produced no message does
    // not count as given.
    if (!message) return false;
    FramePayload payload;
    payload.frameNo = frame.frameNo();
    payload.frameType = static_cast<uint8_t>(frame.frameType());
    payload.extInfo = frame.extInfo();
    payload.data = std::move(*message);
    source.routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, broadNoOf(info),
                                  info.quality.load(), std::move(payload)));
    if (info.broadInfo) info.broadInfo->qualitySwitch.advance(frame.frameNo(), lastIFrameNo);
    return true;
}

PlayerFrameDelivery::Outcome PlayerFrameDelivery::storeAndDeliver(BaseHandler& source,
                                                                  const std::shared_ptr<P2PInfo>& info,
                                                                  SharedBytes frame) {
    if (!info || !info->streamQueue || !info->broadInfo || !frame) return Outcome::Refused;
    StreamQueue& queue = *info->streamQueue;
    // The one lock section of this frame: what is read below comes with it.
    const StreamQueue::AddResult added = queue.addFrame(std::move(frame));
    if (!added) return Outcome::Refused;
    const int32_t quality = info->quality.load();

    // Must follow addFrame: the decision uses the newest key frame number as it stood with this
    // frame queued.
    const QualitySwitch::Decision decision = info->broadInfo->qualitySwitch.decide(quality, added.lastIFrameNo);
    if (decision == QualitySwitch::Decision::No) return Outcome::NotShown;

    const StreamFrame& stored = *added.frame;
    // With the position at 120, frame 118 or a second 120 stays queued but is not sent. A
    // completed switch skips this test, so its frame goes out whatever its number.
    const int64_t frameNo = stored.frameNo();
    // The player's position only rises: a number it was given (a frame that
    // came late, or one of a source left for what it sent) is not given again.
    if (decision == QualitySwitch::Decision::Yes && frameNo <= info->broadInfo->qualitySwitch.lastFrameNo())
        return Outcome::NotShown;
    const uint16_t fourCC = videoFourCCOf(*info);
    const int32_t broadNo = broadNoOf(*info);

    // These go out before any frame of the new quality, so the player is told of the change ahead
    // of the frames routed below.
    if (decision == QualitySwitch::Decision::Switched) {
        source.routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::ChangeQuality, broadNo, quality));
        source.routeToManager(
            Message(MsgTarget::CenterSocketHandler, MsgAction::CheckQuality, broadNo, quality, false));
        source.routeToManager(Message(MsgTarget::StreamStatusChecker, MsgAction::Start, broadNo, quality));
        info->broadInfo->pushFrameSent.store(true);
        // A key frame needs nothing before it; otherwise the player gets
        // the frames it missed, up to the first gap.
        if (stored.frameType() != LIVE_CACHE2::kKeyFrame) {
            // Read once before the loop, because each deliver moves the position. With last 100
            // and frame 104 the loop tries 101 to 103; if 102 is missing, only 101 is sent and 104
            // still follows below. When last is not below frameNo, the loop does not run.
            const int64_t last = info->broadInfo->qualitySwitch.lastFrameNo();
            for (int64_t n = last < frameNo ? last + 1 : frameNo; n < frameNo; ++n) {
                const StreamFramePtr missed = queue.getFrameByNo(n);
                if (!missed || !deliver(source, *info, *missed, fourCC, added.lastIFrameNo)) break;
            }
        }
    }
    // Gone can also end a completed switch, whose messages have been routed by this point.
    if (!deliver(source, *info, stored, fourCC, added.lastIFrameNo)) return Outcome::Gone;
    return decision == QualitySwitch::Decision::Switched ? Outcome::Switched : Outcome::Delivered;
}

void PlayerFrameDelivery::sendPushFrameStatus(BaseHandler& source, int32_t broadNo, int32_t quality, int status,
                                              int statusQuality) {
    source.routeToManager(
        Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, broadNo, quality,
                std::make_shared<std::string>(StreamPacketUtils::makePushFramePacket(status, statusQuality))));
}
