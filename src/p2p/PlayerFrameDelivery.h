#pragma once

#include <cstdint>
#include <memory>

#include "core/GatherBuffer.h"

class BaseHandler;
class P2PInfo;
class StreamFrame;

// What every stream source (parent link, feature link, integration source)
// does with a frame it has checked: store it in the quality's queue and,
// when the player is to see it now, deliver it (SendFrameToWeb to 1204),
// together with the quality switch the frame may complete and the frames
// the player missed. The frame's bytes are never copied: the queue and the
// player's message share them.
//
// Every message leaves through the source's routeToManager with the
// broadcast number and the quality of `info`. Runs on the source's strand.
class PlayerFrameDelivery {
public:
    enum class Outcome {
        Refused,    // the queue did not take the frame (duplicate, too old)
        NotShown,   // queued for children only
        Gone,       // left the queue, or no player copy could be made
        Delivered,  // sent to the player
        Switched,   // sent, and it completed the player's quality switch
    };

    // Stores a checked LIVE_CACHE2 frame and delivers it as the
    // broadcast's QualitySwitch decides. On a completed switch: ChangeQuality
    // (1204), CheckQuality false (1207), Start (1307), pushFrameSent, and,
    // unless the frame is a key frame, the catch-up of the queued frames
    // after the player's last frame up to the first gap, before the frame
    // itself.
    static Outcome storeAndDeliver(BaseHandler& source, const std::shared_ptr<P2PInfo>& info, SharedBytes frame);

    // Sends one stored frame to the player and advances the player's
    // position (the broadcast's QualitySwitch) to it and to the queue's
    // newest key frame, lastIFrameNo; false when no player copy can be made.
    static bool deliver(BaseHandler& source, const P2PInfo& info, const StreamFrame& frame, uint16_t videoFourCC,
                        int64_t lastIFrameNo);

    // Adds a stream status record (51017 body) to the quality's queue;
    // false, logged, for a missing body or one shorter than its header.
    static bool storeStreamStatus(const std::shared_ptr<P2PInfo>& info, const SharedBytes& body);

    // The push-frame status text (player service 50) as SendTextToWeb.
    static void sendPushFrameStatus(BaseHandler& source, int32_t broadNo, int32_t quality, int status,
                                    int statusQuality);
};
