#pragma once

// The parent link under a real status checker, both on the rig's manual
// clock, fed by a FakeParentPeer: the stream as the intake, the stall rule
// and the checker see it together. Shared by the tests of honest and of
// hostile parents.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/Message.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/ParentLinkRig.h"
#include "p2p/StreamStatusChecker.h"

namespace testsupport {

using namespace std::chrono_literals;

// 25 frames a second: frame n is at n * 40 ms, a key frame every 25.
constexpr int64_t kFrameMs = 40;
constexpr int64_t kUnitsPerMs = 10'000;

inline LiveFrameSpec frame(int64_t n, int64_t pts) {
    LiveFrameSpec f;
    f.frameNo = n;
    f.type = n % 25 == 1 ? 'I' : 'P';
    f.pts = pts;
    f.ext = 4;
    f.raw = 200;
    return f;
}
inline LiveFrameSpec frame(int64_t n) { return frame(n, n * kFrameMs * kUnitsPerMs); }

constexpr int64_t kStallMs = 2000;

inline ParentSocketHandler::Timing linkTiming() {
    ParentSocketHandler::Timing t;
    t.receiveCheck = 10ms;  // samples the manual clock
    t.healthCheck = t.apsCheck = t.rttCheck = std::chrono::hours(1);
    t.stallMs = kStallMs;  // patience: three of them
    return t;
}

// The parent link under a real status checker that reads the same clock;
// the checker's requests reach the link.
class StreamingRig {
public:
    // With manualClock false every part reads the clocks the program reads.
    explicit StreamingRig(ParentSocketHandler::Timing timing = linkTiming(), bool manualClock = true)
        : link(timing, 2, manualClock) {
        StreamStatusChecker::Timing t;
        t.warmUp = 1s;  // the first records are in by then
        t.period = 50ms;
        t.stallMs = timing.stallMs > 0 ? timing.stallMs : kStallMs;
        if (manualClock) t.nowMs = [c = link.clock] { return c->now(); };
        checker = std::make_shared<StreamStatusChecker>(link.ioc, link.manager, t);
        checker->setInfo(link.info);
        link.manager->forwardTo(MsgTarget::StreamStatusChecker, checker);
        link.manager->forwardTo(MsgTarget::ParentSocketHandler, link.handler);
    }
    ~StreamingRig() { checker.reset(); }

    // The center names `peer` (with the broadcast's number when curFrameNo
    // is not 0); its stream header says what the rig's frames are: 25 fps,
    // and 48 kHz audio where audio is among the numbers.
    void name(FakeParentPeer& peer, int32_t curFrameNo = 0) {
        FakeParentPeer::Script script = peer.script();
        script.headerBody = FakeParentPeer::initHeader(0, 1000.0f / kFrameMs, 40, true, 48000);
        peer.setScript(script);
        if (curFrameNo != 0) {
            link.connectNamed(peer.port(), curFrameNo);
        } else {
            link.connectTo(peer.port());
        }
    }
    // The link has connected to `peer` (its connection `conn`), named as
    // above, and asked for frames.
    void connect(FakeParentPeer& peer, size_t conn = 0, int32_t curFrameNo = 0) {
        name(peer, curFrameNo);
        ASSERT_TRUE(peer.waitForPacket(52016, conn + 1, 5s));
        link.drain();
    }
    // Everything the peer sent so far has been handled (52001 is answered
    // in order).
    void flush(FakeParentPeer& peer, size_t conn = 0) {
        const size_t before = peer.count(7102);
        peer.send(conn, 52001, {});
        ASSERT_TRUE(peer.waitForPacket(7102, before + 1, 5s));
        link.drain();
    }
    // The same, and the link's receive check has seen the clock since.
    void sync(FakeParentPeer& peer, size_t conn = 0) {
        ASSERT_NO_FATAL_FAILURE(flush(peer, conn));
        const uint64_t ticks = link.handler->checkTicks().receive;
        ASSERT_TRUE(waitFor([&] { return link.handler->checkTicks().receive >= ticks + 2; }, 5s));
        link.drain();
    }
    // Frames from..to at the live pace: the clock moves a frame's time before
    // each; a status record after every 10, and the link takes them before
    // the clock moves on (it reads the clock as it takes each frame).
    void live(FakeParentPeer& peer, int64_t from, int64_t to, size_t conn = 0) {
        for (int64_t n = from; n <= to; ++n) {
            link.clock->advance(kFrameMs);
            peer.sendFrame(conn, frame(n));
            if (n % 10 == 0) {
                peer.sendStatus(conn, static_cast<uint32_t>(n), 10);
                ASSERT_NO_FATAL_FAILURE(sync(peer, conn));
            }
        }
        sync(peer, conn);
    }
    // Once the link's waits run on the rig's clock (clock->install()): moves
    // the clock on 100 ms at a time until `done`, each step once whatever is
    // under way without a wait has had its time; false past `boundMs`.
    bool advanceUntil(const std::function<bool()>& done, int64_t boundMs) {
        for (int64_t moved = 0;; moved += 100) {
            if (testsupport::waitFor(done, 200ms)) return true;
            if (moved >= boundMs) return false;
            link.clock->advance(100);
        }
    }
    std::vector<int64_t> delivered() const {
        std::vector<int64_t> out;
        for (auto& m : link.to(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb))
            out.push_back(std::get<FramePayload>(m.payload).frameNo);
        return out;
    }
    size_t requests() const { return link.newParents().size(); }
    // The next new-parent request goes out, with this pair, when the clock
    // reaches `atMs`, not a millisecond before.
    void expectRequestAt(int64_t atMs, int allocType, int detailReason) {
        const size_t before = requests();
        ASSERT_TRUE(link.clock->advance(atMs - 1 - link.clock->now()));
        link.drain();
        EXPECT_EQ(requests(), before);
        ASSERT_TRUE(link.clock->advance(1));
        ASSERT_TRUE(link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, before + 1));
        EXPECT_EQ(link.newParents()[before]["allocType"], allocType);
        EXPECT_EQ(link.newParents()[before]["detailReason"], detailReason);
    }

    ParentLinkRig link;
    std::shared_ptr<StreamStatusChecker> checker;
};

// The stream starts normally: `frames` frames from `first` on from the
// first parent, which says it pushes in real time after the first 50; with
// `liveNumber` the center named it with the broadcast at the first frame.
inline void startStreaming(StreamingRig& rig, FakeParentPeer& parent, int64_t first = 1, bool liveNumber = false,
                           int64_t frames = 100) {
    ASSERT_NO_FATAL_FAILURE(rig.connect(parent, 0, liveNumber ? static_cast<int32_t>(first) : 0));
    ASSERT_NO_FATAL_FAILURE(rig.live(parent, first, first + 49));
    parent.send(0, 51010, {});
    ASSERT_NO_FATAL_FAILURE(rig.live(parent, first + 50, first + frames - 1));
    ASSERT_EQ(rig.requests(), 0u) << nlohmann::json(rig.link.newParents()).dump();
}

}  // namespace testsupport
