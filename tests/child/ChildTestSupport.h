#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

#include "fakes/StreamPacketBuilder.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace childtest {

constexpr int64_t kSecond = 10'000'000;  // llPts units

// The services a child is sent, by the short names the tests use.
constexpr uint16_t kNone = P2P_ACK_BROADCAST_STREAM_NONE;
constexpr uint16_t kResult = P2P_REP_BROADCAST_STREAM_VER2;
constexpr uint16_t kPush = S2V_REP_PUSH_FRAME;
constexpr uint16_t kCacheHeader = S2V_REP_CACHE_HEADER_VER2;
constexpr uint16_t kFrame = S2V_REP_CACHE_DATA_VER2;
constexpr uint16_t kStatus = S2V_REP_STREAM_STATUS;

// Runs fn on the strand and returns its result (bounded wait).
template <typename Strand, typename Fn>
auto onStrand(const Strand& strand, Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    boost::asio::post(strand, [done, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            done->set_value();
        } else {
            done->set_value(fn());
        }
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("strand job did not run");
    return future.get();
}

// The P2PInfo of one quality with a real queue and header, as the P2P
// manager makes it.
inline std::shared_ptr<P2PInfo> makeInfo(int quality, int broadNo, int rate = 0) {
    auto info = std::make_shared<P2PInfo>(quality);
    info->broadInfo = std::make_shared<BroadInfo>();
    info->broadInfo->broadNo = broadNo;
    info->broadInfo->rate = rate;
    info->streamQueue = std::make_shared<StreamQueue>(broadNo, static_cast<uint32_t>(quality));
    info->streamHeader = std::make_shared<StreamHeader>();
    return info;
}

struct FrameRun {
    int64_t from = 1;
    int64_t to = 1;
    int keyEvery = 0;          // every n-th frame from `from` is a key frame; 0: none
    int64_t ptsStep = kSecond / 10;
    bool withStatus = false;   // a status record (key = frame number) before each frame
    uint32_t raw = 16;
};

// Queues frames from..to; frame n has time n * ptsStep.
inline void addFrames(StreamQueue& queue, const FrameRun& run) {
    for (int64_t n = run.from; n <= run.to; ++n) {
        if (run.withStatus) queue.addStreamStatus(testsupport::makeStatusRecord(static_cast<uint32_t>(n), 1));
        testsupport::LiveFrameSpec spec;
        spec.frameNo = n;
        spec.type = run.keyEvery > 0 && (n - run.from) % run.keyEvery == 0 ? 'I' : 'P';
        spec.pts = n * run.ptsStep;
        spec.raw = run.raw;
        queue.addFrame(testsupport::makeLiveCache2(spec));
    }
}

}  // namespace childtest
