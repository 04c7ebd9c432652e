#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "child/ChildSocket.h"
#include "child/ChildTestSupport.h"
#include "child/TCPChildSession.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/RecordingChildHandler.h"
#include "session/RecordingActors.h"

using namespace std::chrono_literals;

namespace {

// Restarts come from the child handler's strand while the loop ticks on the
// socket's strand and a source adds frames: the stream stays whole and the
// last restart decides where the child ends up.
TEST(ChildSessionConcurrent, RestartsWhileTickingAndQueueing) {
    IoRunner io(4);
    auto handler = std::make_shared<testsupport::RecordingChildHandler>(io.ioc, std::weak_ptr<BaseManager>{});
    auto info = childtest::makeInfo(2, 77, 8000);
    testsupport::FakeChildPeer peer;
    auto socket = std::make_shared<ChildSocket>(io.ioc, handler, std::move(*testsupport::acceptChildPeer(io.ioc, peer)));
    auto session = std::make_shared<TCPChildSession>(socket, info, 2, 77, TCPChildSession::Options{1ms});

    // The whole run within the queue's time window: a live child whose next
    // frame left the window would be cut, which is not what this tests.
    constexpr int64_t kStep = childtest::kSecond / 1000;
    std::atomic<int64_t> newest{0};
    std::thread source([&] {
        for (int64_t n = 1; n <= 1500; ++n) {
            childtest::addFrames(*info->streamQueue, {.from = n, .to = n, .keyEvery = 1, .ptsStep = kStep, .withStatus = n % 3 == 0});
            newest = n;
            if (n % 50 == 0) std::this_thread::sleep_for(1ms);  // the pace: restarts interleave with new frames
        }
    });
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        const int64_t top = std::max<int64_t>(newest.load(), 1);
        const auto start = std::uniform_int_distribution<int64_t>(0, top)(rng);
        childtest::onStrand(handler->strand(), [&] {
            session->beginStreamLoop(1 + static_cast<int>(i % 40), static_cast<uint64_t>(start));
        });
    }
    source.join();
    childtest::onStrand(handler->strand(), [&] { session->beginStreamLoop(1000, 1500); });

    ASSERT_TRUE(testsupport::waitFor([&] { return session->realtimeMode() && session->nextFrameNo() == 1501; }, 10s));
    ASSERT_TRUE(testsupport::waitFor([&] { const auto f = peer.frameNumbers();
        return !f.empty() && f.back() == 1500;
    }, 10s));
    // The peer may read the frame before the session's strand records it.
    EXPECT_TRUE(testsupport::waitFor([&] { return session->lastSentFrameNo() == 1500u; }, 5s));
    EXPECT_EQ(peer.badHeaders(), 0u);

    session->stop();
    peer.close();
}

// Many caught-up children on one queue, two sources adding the same
// frames: every frame wakes every child, and each gets every frame once, in
// order, after one 51010.
TEST(ChildSessionConcurrent, ManyWaitingChildrenGetEveryFrameOnce) {
    IoRunner io(4);
    auto handler = std::make_shared<testsupport::RecordingChildHandler>(io.ioc, std::weak_ptr<BaseManager>{});
    auto info = childtest::makeInfo(2, 77, 8000);
    // The whole run within the queue's time window: no frame is evicted
    // before a child that lags a little has taken it.
    constexpr int64_t kStep = childtest::kSecond / 100;
    childtest::addFrames(*info->streamQueue, {.from = 1, .to = 5, .keyEvery = 5, .ptsStep = kStep});

    constexpr int kChildren = 50;
    std::vector<std::unique_ptr<testsupport::FakeChildPeer>> peers;
    std::vector<std::shared_ptr<TCPChildSession>> sessions;
    for (int i = 0; i < kChildren; ++i) {
        peers.push_back(std::make_unique<testsupport::FakeChildPeer>());
        auto socket =
            std::make_shared<ChildSocket>(io.ioc, handler, std::move(*testsupport::acceptChildPeer(io.ioc, *peers.back())));
        sessions.push_back(std::make_shared<TCPChildSession>(socket, info, 2, 77));
        sessions.back()->beginStreamLoop(1000, 1);
    }
    for (auto& p : peers) ASSERT_TRUE(p->waitForCount(childtest::kPush, 1, 10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return info->streamQueue->waiterCount() == kChildren; }, 10s));

    constexpr int64_t kLast = 300;
    auto source = [&] {
        for (int64_t n = 6; n <= kLast; ++n) {
            childtest::addFrames(*info->streamQueue,
                                 {.from = n, .to = n, .keyEvery = 30, .ptsStep = kStep, .withStatus = n % 4 == 0, .raw = 2000});
            if (n % 20 == 0) std::this_thread::sleep_for(1ms);  // paces the source, waits for nothing
        }
    };
    std::thread parent(source);
    std::thread feature(source);
    parent.join();
    feature.join();

    std::vector<int64_t> expected;
    for (int64_t n = 1; n <= kLast; ++n) expected.push_back(n);
    for (auto& p : peers) {
        ASSERT_TRUE(p->waitForCount(childtest::kFrame, kLast, 30s)) << p->countOf(childtest::kFrame);
        EXPECT_EQ(p->frameNumbers(), expected);
        EXPECT_EQ(p->countOf(childtest::kPush), 1u);
        EXPECT_EQ(p->badHeaders(), 0u);
    }
    for (auto& s : sessions) s->stop();
    EXPECT_EQ(info->streamQueue->waiterCount(), 0u);
    for (auto& p : peers) p->close();
}

}  // namespace
