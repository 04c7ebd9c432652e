#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "child/ChildSocket.h"
#include "child/ChildTestSupport.h"
#include "child/TCPChildSession.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/ManualClock.h"
#include "fakes/RecordingChildHandler.h"
#include "session/RecordingActors.h"

using namespace std::chrono_literals;
using childtest::addFrames;
using childtest::FrameRun;
using childtest::kFrame;
using childtest::kPush;
using childtest::kStatus;
using childtest::onStrand;
using testsupport::FakeChildPeer;
using Kind = FakeChildPeer::StreamItem::Kind;
using Awaiting = TCPChildSession::Awaiting;

std::vector<int64_t> numbers(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t n = from; n <= to; ++n) out.push_back(n);
    return out;
}

namespace {

class TCPChildSessionTest : public ::testing::Test {
protected:
    ~TCPChildSessionTest() override {
        if (session) session->stop();
        peer.close();
    }

    // A session for quality `quality` streaming to the fake child; period 1 h
    // leaves the ticking to the test (tick()).
    void open(std::chrono::milliseconds period = std::chrono::milliseconds(5), int quality = 2) {
        auto accepted = testsupport::acceptChildPeer(io.ioc, peer);
        socket = std::make_shared<ChildSocket>(io.ioc, handler, std::move(*accepted));
        session = std::make_shared<TCPChildSession>(socket, info, quality, 77, TCPChildSession::Options{period});
    }
    void tick() {
        onStrand(socket->strand(), [s = session] { s->pumpStreamQueueDirect(); });
    }
    // Waits until the restart posted by beginStreamLoop has run.
    void settle() {
        onStrand(socket->strand(), [] {});
    }
    ChildSocket::FlowState flow() {
        return onStrand(socket->strand(), [s = socket] { return s->flowState(); });
    }
    TCPChildSession::Awaiting awaiting() {
        return onStrand(socket->strand(), [s = session] { return s->awaiting(); });
    }
    bool waitAwaiting(TCPChildSession::Awaiting what) {
        return testsupport::waitFor([&] { return awaiting() == what; }, 5s);
    }
    std::size_t waiters() const { return info->streamQueue->waiterCount(); }
    // Frames 1-10 go out from frame 1; then the child waits for the queue.
    void sendTenThenWait() {
        addFrames(*info->streamQueue, {.from = 1, .to = 10, .keyEvery = 5});
        open();
        session->beginStreamLoop(1000, 1);
        ASSERT_TRUE(peer.waitForCount(kPush, 1, 5s));
        ASSERT_TRUE(waitAwaiting(Awaiting::Frame));
    }

    IoRunner io{3};
    // The catching-up tick's clock, for the tests that install it.
    testsupport::ManualClock clock;
    std::shared_ptr<testsupport::RecordingChildHandler> handler =
        std::make_shared<testsupport::RecordingChildHandler>(io.ioc, std::weak_ptr<BaseManager>{});
    std::shared_ptr<P2PInfo> info = childtest::makeInfo(2, 77, 8000);
    FakeChildPeer peer;
    std::shared_ptr<ChildSocket> socket;
    std::shared_ptr<TCPChildSession> session;
};

TEST_F(TCPChildSessionTest, CatchesUpWithStatusBeforeEachFrameThenSwitchesToRealTime) {
    testsupport::LogCapture logs;
    clock.install();
    addFrames(*info->streamQueue, {.from = 100, .to = 110, .keyEvery = 5, .withStatus = true});
    open();
    session->beginStreamLoop(1000, 100);
    settle();
    ASSERT_TRUE(clock.advance(5ms));

    ASSERT_TRUE(peer.waitForCount(kPush, 1, 5s));
    auto packets = peer.packets();
    ASSERT_EQ(packets.size(), 23u);
    EXPECT_EQ(packets.back().service, kPush);
    EXPECT_TRUE(packets.back().body.empty());
    const auto items = peer.streamItems();
    ASSERT_EQ(items.size(), 22u);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(items[2 * i].kind, Kind::Status);
        EXPECT_EQ(items[2 * i].statusKey, 100u + i);
        EXPECT_EQ(items[2 * i + 1].kind, Kind::Frame);
        EXPECT_EQ(items[2 * i + 1].frameNo, 100 + i);
    }
    EXPECT_EQ(packets[1].body, *info->streamQueue->getFrameByNo(100)->data);
    EXPECT_EQ(session->nextFrameNo(), 111u);
    EXPECT_EQ(session->lastSentFrameNo(), 110u);
    EXPECT_TRUE(session->realtimeMode());
    EXPECT_EQ(logs.count("[BN:77/QL:ORI] 캐시 전송 - 리얼타임 모드 전환 패킷(S2V_REP_PUSH_FRAME) 전송"), 1u);
    // Caught up: the send limit of ORI at rate 8000, armed behind the backlog.
    EXPECT_EQ(flow().sendBufferLimit, 7'168'000u);

    // Twenty periods without a new frame send nothing: the next frame's
    // status record and frame follow the 23 packets directly.
    ASSERT_TRUE(clock.advance(100ms));
    settle();

    // In real time each new frame goes out, without another 51010.
    addFrames(*info->streamQueue, {.from = 111, .to = 111, .withStatus = true});
    ASSERT_TRUE(peer.waitForCount(kFrame, 12, 5s));
    EXPECT_EQ(peer.packetCount(), 25u);
    EXPECT_EQ(peer.frameNumbers().back(), 111);
    EXPECT_EQ(peer.countOf(kPush), 1u);

    // A restart moves the child back and catches up once more.
    session->beginStreamLoop(1000, 105);
    settle();
    ASSERT_TRUE(clock.advance(5ms));
    ASSERT_TRUE(peer.waitForCount(kPush, 2, 5s));
    const auto frames = peer.frameNumbers();
    EXPECT_EQ(std::vector<int64_t>(frames.begin() + 12, frames.end()),
              (std::vector<int64_t>{105, 106, 107, 108, 109, 110, 111}));
    EXPECT_EQ(peer.badHeaders(), 0u);
}

TEST_F(TCPChildSessionTest, StartAtZeroSendsTheNewestFrameOnceThereIsOne) {
    clock.install();
    open();
    session->beginStreamLoop(1000, 0);
    settle();
    // Ten periods with an empty queue send nothing: the first frame and the
    // 51010 are the first packets.
    ASSERT_TRUE(clock.advance(50ms));
    settle();
    EXPECT_TRUE(session->running());

    addFrames(*info->streamQueue, {.from = 5, .to = 5});
    ASSERT_TRUE(clock.advance(5ms));
    ASSERT_TRUE(peer.waitForCount(kPush, 1, 5s));
    EXPECT_EQ(peer.services(), (std::vector<uint16_t>{kFrame, kPush}));

    // From 0 again with a backlog: only the newest frame goes.
    addFrames(*info->streamQueue, {.from = 6, .to = 20});
    ASSERT_TRUE(peer.waitForCount(kFrame, 16, 5s));
    session->beginStreamLoop(1000, 0);
    settle();
    ASSERT_TRUE(clock.advance(5ms));
    ASSERT_TRUE(peer.waitForCount(kPush, 2, 5s));
    const auto frames = peer.frameNumbers();
    EXPECT_EQ(frames.front(), 5);
    EXPECT_EQ(frames.back(), 20);
    EXPECT_EQ(frames.size(), 17u);
    EXPECT_EQ(peer.services().back(), kPush);
}

TEST_F(TCPChildSessionTest, ATickSendsAtMostItsBudgetInPackets) {
    addFrames(*info->streamQueue, {.from = 1, .to = 600, .ptsStep = 1000, .withStatus = true, .raw = 4});
    open(std::chrono::hours(1));
    session->beginStreamLoop(1000, 1);
    settle();

    tick();
    ASSERT_TRUE(peer.waitForPackets(1000, 10s));
    EXPECT_EQ(session->nextFrameNo(), 501u);
    EXPECT_FALSE(session->realtimeMode());

    // The second pass's packets follow the first's on the wire: the first
    // 1000 are frames 1-500 with their status records, nothing past them.
    tick();
    ASSERT_TRUE(peer.waitForCount(kPush, 1, 10s));
    const auto items = peer.streamItems();
    ASSERT_EQ(items.size(), 1200u);
    EXPECT_EQ(items[999].kind, Kind::Frame);
    EXPECT_EQ(items[999].frameNo, 500);
    EXPECT_EQ(items[1000].kind, Kind::Status);
    EXPECT_EQ(peer.frameNumbers(), numbers(1, 600));
    EXPECT_EQ(peer.packets().back().service, kPush);

    // A budget of 1 still sends a frame whole, with its status record.
    session->beginStreamLoop(1, 599);
    settle();
    tick();
    ASSERT_TRUE(peer.waitForCount(kFrame, 601, 5s));
    EXPECT_EQ(peer.frameNumbers().back(), 599);
    EXPECT_EQ(session->nextFrameNo(), 600u);
}

TEST_F(TCPChildSessionTest, AFrameAboveTheBodyLimitIsPassedOver) {
    testsupport::LogCapture logs;
    auto& queue = *info->streamQueue;
    const uint32_t atLimit = P2P_MAX_BODY_LENGTH - 69;
    queue.addFrame(testsupport::makeLiveCache2({.frameNo = 1, .type = 'I', .pts = 1, .raw = atLimit}));
    queue.addFrame(testsupport::makeLiveCache2({.frameNo = 2, .pts = 2, .raw = atLimit + 1}));
    queue.addFrame(testsupport::makeLiveCache2({.frameNo = 3, .pts = 3}));
    open();
    session->beginStreamLoop(1000, 1);
    ASSERT_TRUE(peer.waitForCount(kPush, 1, 20s));
    EXPECT_EQ(peer.frameNumbers(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(peer.packets()[0].body.size(), P2P_MAX_BODY_LENGTH);
    EXPECT_EQ(logs.count("비정상적으로 큰 프레임 크기 감지: 10485761 bytes (frameNo: 2)"), 1u);
    EXPECT_EQ(session->lastSentFrameNo(), 3u);
}

TEST_F(TCPChildSessionTest, GapsInTheNumbersArePassedInOneStep) {
    testsupport::LogCapture logs;
    auto& queue = *info->streamQueue;
    queue.addFrame(testsupport::makeLiveCache2({.frameNo = 1000, .type = 'I', .pts = 1}));
    queue.addFrame(testsupport::makeLiveCache2({.frameNo = 1400, .pts = 2}));
    queue.addFrame(testsupport::makeLiveCache2({.frameNo = 1801, .pts = 3}));
    // A number from a broken source: walking to it one by one would never end.
    queue.addFrame(testsupport::makeLiveCache2({.frameNo = int64_t{1} << 60, .pts = 4}));
    open(std::chrono::hours(1));
    session->beginStreamLoop(10, 1000);
    settle();
    tick();
    ASSERT_TRUE(peer.waitForCount(kPush, 1, 5s));
    EXPECT_EQ(peer.frameNumbers(), (std::vector<int64_t>{1000, 1400, 1801, int64_t{1} << 60}));
    // 1000 -> 1400 is a gap of 400: no warning; 1400 -> 1801 is 401.
    EXPECT_EQ(logs.count("프레임 건너뜀 감지(Resync)"), 2u) << logs.text();
    EXPECT_EQ(logs.count("프레임 건너뜀 감지(Resync): 1400 -> 1801 (Gap: 401)"), 1u);
    EXPECT_FALSE(session->canSendFrame(1801));
}

TEST(TCPChildSessionLimit, SendLimitByQuality) {
    struct Row {
        int quality;
        int32_t rate;
        uint64_t limit;
    };
    const Row rows[] = {
        {2, 8000, 7'168'000},      {2, 2000, 2'097'152},
        {2, 2205, 2'097'375},      {2, 2204, 2'097'152},
        {2, 0, 2'097'152},         {2, -5000, 2'097'152},
        {2, INT32_MIN, 2'097'152}, {2, INT32_MAX, 1'879'048'359'125},  // no 32-bit overflow
        {1, 8000, 2'180'500},      {3, 8000, 2'097'152},
        {4, 8000, 2'097'152},      {10, 0, 3'668'000},
        {11, 0, 7'168'000},        {99, 0, 2'180'500},
    };
    for (const auto& r : rows)
        EXPECT_EQ(TCPChildSession::sendBufferLimitFor(r.quality, r.rate), r.limit)
            << "quality " << r.quality << " rate " << r.rate;
}

TEST_F(TCPChildSessionTest, StopActsOnceAndSilencesTheSession) {
    testsupport::LogCapture logs;
    addFrames(*info->streamQueue, {.from = 1, .to = 5});
    open();
    session->write(7111, "abcd", 4);
    ASSERT_TRUE(peer.waitForPackets(1, 5s));

    onStrand(socket->strand(), [s = session] { s->stop(); });
    session->stop();
    EXPECT_TRUE(session->stopped());
    EXPECT_FALSE(session->running());
    ASSERT_TRUE(peer.waitForPeerClosed(5s));

    session->write(7111, "abcd", 4);
    session->beginStreamLoop(1000, 1);
    EXPECT_EQ(logs.count("이미 중단된 세션입니다. beginStreamLoop 무시"), 1u);
    // The child has seen the close: nothing sent after it can reach it.
    settle();
    EXPECT_EQ(peer.packetCount(), 1u);
}

TEST_F(TCPChildSessionTest, WithoutAQueueTheLoopDoesNotStart) {
    testsupport::LogCapture logs;
    info->streamQueue.reset();
    open();
    session->beginStreamLoop(1000, 1);
    settle();
    EXPECT_FALSE(session->running());
    EXPECT_EQ(logs.count("streamQueue 없음 - beginStreamLoop 무시"), 1u);
}

// Caught up, the child waits for the queue, not the timer: each new frame
// wakes it and goes out with its status record first.
TEST_F(TCPChildSessionTest, ACaughtUpChildIsWokenByEachNewFrame) {
    ASSERT_NO_FATAL_FAILURE(sendTenThenWait());
    EXPECT_EQ(waiters(), 1u);

    for (int64_t n = 11; n <= 13; ++n) {
        addFrames(*info->streamQueue, {.from = n, .to = n, .withStatus = true});
        ASSERT_TRUE(peer.waitForCount(kFrame, static_cast<std::size_t>(n), 5s));
        const auto items = peer.streamItems();
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items[items.size() - 2].kind, Kind::Status);
        EXPECT_EQ(items.back().frameNo, n);
        ASSERT_TRUE(waitAwaiting(Awaiting::Frame));
    }
    EXPECT_EQ(peer.frameNumbers(), numbers(1, 13));
    EXPECT_EQ(peer.countOf(kPush), 1u);
    EXPECT_EQ(peer.badHeaders(), 0u);
}

// Frames that come while the child catches up (one frame a pass) join the
// catch-up: every frame once, in order, one 51010; then it waits.
TEST_F(TCPChildSessionTest, FramesArrivingWhileCatchingUpAreSentOnceInOrder) {
    addFrames(*info->streamQueue, {.from = 1, .to = 400, .keyEvery = 50, .ptsStep = 1000});
    open();
    session->beginStreamLoop(1, 1);
    settle();
    ASSERT_LT(session->nextFrameNo(), 100u);
    EXPECT_EQ(awaiting(), Awaiting::Tick);
    EXPECT_EQ(waiters(), 0u);
    for (int64_t n = 401; n <= 420; ++n)
        addFrames(*info->streamQueue, {.from = n, .to = n, .ptsStep = 1000, .withStatus = n % 2 == 0});

    ASSERT_TRUE(peer.waitForCount(kFrame, 420, 30s));
    ASSERT_TRUE(peer.waitForCount(kPush, 1, 5s));
    EXPECT_EQ(peer.frameNumbers(), numbers(1, 420));
    EXPECT_EQ(peer.countOf(kPush), 1u);
    ASSERT_TRUE(waitAwaiting(Awaiting::Frame));
    EXPECT_EQ(waiters(), 1u);
}

// A restart while the child waits: the wake that the old wait gets is not
// the restarted loop's; it catches up once more and each frame goes once.
TEST_F(TCPChildSessionTest, ARestartWhileWaitingCatchesUpAgainAndTakesNoStaleWake) {
    ASSERT_NO_FATAL_FAILURE(sendTenThenWait());

    // On the socket's strand: the restart is queued first, the wake of
    // frame 11 behind it.
    onStrand(socket->strand(), [&] {
        session->beginStreamLoop(1000, 5);
        addFrames(*info->streamQueue, {.from = 11, .to = 11});
    });
    ASSERT_TRUE(peer.waitForCount(kPush, 2, 5s));
    ASSERT_TRUE(waitAwaiting(Awaiting::Frame));
    EXPECT_EQ(waiters(), 1u);
    addFrames(*info->streamQueue, {.from = 12, .to = 12});
    ASSERT_TRUE(peer.waitForCount(kFrame, 10 + 8, 5s));
    auto expected = numbers(1, 10);
    for (int64_t n : numbers(5, 12)) expected.push_back(n);
    EXPECT_EQ(peer.frameNumbers(), expected);
    EXPECT_EQ(peer.countOf(kPush), 2u);
}

// A stop between a frame's wake and its pass: the pass never runs and the
// queue forgets the child.
TEST_F(TCPChildSessionTest, AStopBeforeItsWakeRunsSendsNothingMore) {
    ASSERT_NO_FATAL_FAILURE(sendTenThenWait());

    // The wake is queued behind this job, which stops the session.
    onStrand(socket->strand(), [&] {
        addFrames(*info->streamQueue, {.from = 11, .to = 11});
        session->stop();
    });
    ASSERT_TRUE(peer.waitForPeerClosed(5s));
    EXPECT_EQ(peer.frameNumbers(), numbers(1, 10));
    EXPECT_EQ(waiters(), 0u);
}

}  // namespace

namespace {

// A child in real time behind small socket buffers: 20 KB frames at 30 a
// second (600 KB/s) against the NORMAL quality's 2 MiB queue limit.
class ChildBurstTest : public TCPChildSessionTest {
protected:
    static constexpr uint32_t kFrameBytes = 20'000;
    static constexpr int64_t kStep = childtest::kSecond / 30;

    void openSmall(FakeChildPeer& child, TCPChildSession::Options options = {}) {
        auto accepted = testsupport::acceptChildPeer(io.ioc, child, 64 * 1024);
        fd = accepted->native_handle();
        socket = std::make_shared<ChildSocket>(io.ioc, handler, std::move(*accepted));
        session = std::make_shared<TCPChildSession>(socket, info, 3, 77, options);
    }
    void add(int64_t from, int64_t to, uint32_t bytes = kFrameBytes) {
        addFrames(*info->streamQueue, {.from = from, .to = to, .ptsStep = kStep, .raw = bytes});
    }
    // Caught up on frames 1..10 with its limits enforced.
    void startRealTime(FakeChildPeer& child, TCPChildSession::Options options = {}) {
        addFrames(*info->streamQueue, {.from = 1, .to = 10, .keyEvery = 5, .ptsStep = kStep});
        openSmall(child, options);
        session->beginStreamLoop(1000, 1);
        ASSERT_TRUE(child.waitForCount(kPush, 1, 5s));
        ASSERT_TRUE(testsupport::waitFor([&] { return flow().limitActive; }, 5s));
        ASSERT_EQ(flow().sendBufferLimit, 2'097'152u);
    }
    // Frame n of a live stream with a key frame a second.
    void addLive(int64_t n, uint32_t bytes) {
        addFrames(*info->streamQueue,
                  {.from = n, .to = n, .keyEvery = n % 30 == 1 ? 1 : 0, .ptsStep = kStep, .raw = bytes});
    }
    // The child's window has closed on the socket `socketFd`: nothing is in
    // flight and what the kernel holds stays unsent.
    static bool windowClosed(int socketFd) {
        int queued = 0, unsent = 0;
        if (::ioctl(socketFd, SIOCOUTQ, &queued) != 0 || ::ioctl(socketFd, SIOCOUTQNSD, &unsent) != 0) return false;
        return unsent > 0 && queued == unsent;
    }
    static std::string congestionControl(int socketFd) {
        char name[32] = {};
        socklen_t len = sizeof name - 1;
        if (::getsockopt(socketFd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return {};
        return name;
    }

    int fd = -1;
};

// The parent's recovery burst (5 s of backlog stored at once) does not cut a
// child that reads at about the stream's rate: the backlog waits in the
// stream queue and the child gets every frame, in order.
TEST_F(ChildBurstTest, AChildReadingAtTheStreamRateSurvivesARecoveryBurst) {
    testsupport::LogCapture logs;
    FakeChildPeer child({.receiveBufferBytes = 64 * 1024, .readBytesPerSecond = 800'000});
    startRealTime(child);

    add(11, 160);  // 3 MB at once
    for (int64_t n = 161; n <= 190; ++n) {
        add(n, n);
        std::this_thread::sleep_for(33ms);  // the live pace after the burst
        ASSERT_EQ(handler->disconnects(), 0u) << "cut at frame " << n;
    }
    EXPECT_LE(flow().pendingBytes, 2'097'152u);

    ASSERT_TRUE(child.waitForCount(kFrame, 190, 30s)) << child.countOf(kFrame);
    EXPECT_EQ(child.frameNumbers(), numbers(1, 190));
    EXPECT_EQ(child.badHeaders(), 0u);
    EXPECT_EQ(handler->disconnects(), 0u);
    EXPECT_FALSE(flow().closing);
    EXPECT_EQ(logs.count("전송 큐 한계 초과"), 0u);
    child.close();
}

// A child that falls behind on a backlog catches up on it with its
// connection as the system made it: every frame in order, nobody cut, and
// the congestion control the socket was born with.
TEST_F(ChildBurstTest, AChildFallingBehindCatchesUpWithItsConnectionLeftAlone) {
    FakeChildPeer child({.receiveBufferBytes = 64 * 1024, .readBytesPerSecond = 800'000});
    startRealTime(child);
    const std::string algorithm = congestionControl(fd);
    ASSERT_FALSE(algorithm.empty());

    // 4 s of backlog at once (12 s for this child to catch up on), then the
    // live pace for 2 s.
    add(11, 130);
    int64_t n = 131;
    // Each frame at its due time: the live pace.
    const auto begin = std::chrono::steady_clock::now();
    for (auto due = begin; due - begin < 2s; due += 33ms, ++n) {
        std::this_thread::sleep_until(due);
        add(n, n);
        EXPECT_EQ(congestionControl(fd), algorithm);
    }
    ASSERT_TRUE(child.waitForCount(kFrame, static_cast<std::size_t>(n - 1), 30s)) << child.countOf(kFrame);
    EXPECT_EQ(child.frameNumbers(), numbers(1, n - 1));
    EXPECT_EQ(congestionControl(fd), algorithm);
    EXPECT_EQ(handler->disconnects(), 0u);
    child.close();
}

// A child that is behind has its next pass queued behind the write under
// way, not handed over once its socket has run dry: whenever the socket waits
// for the child, more than the refill mark is queued (a pass here is one
// write, under the mark, so a sender that waited for the socket to drain
// never queues that much), and never more than the mark and a pass. The
// kernel's unsent bound stays, and every frame arrives in order.
TEST_F(ChildBurstTest, ABehindChildHasItsNextPassQueuedBeforeItsSocketDrains) {
    // Reading, it takes 1 MB/s, so that it can be stopped after about as
    // much as it was to take.
    FakeChildPeer child({.receiveBufferBytes = 64 * 1024, .readBytesPerSecond = 1'000'000});
    addFrames(*info->streamQueue, {.from = 1, .to = 10, .keyEvery = 5, .ptsStep = kStep});
    auto accepted = testsupport::acceptChildPeer(io.ioc, child);
    fd = accepted->native_handle();
    socket = std::make_shared<ChildSocket>(io.ioc, handler, std::move(*accepted));
    ChildSocketFactory::instance().configure(*socket);
    session = std::make_shared<TCPChildSession>(socket, info, 3, 77);
    session->beginStreamLoop(1000, 1);
    ASSERT_TRUE(child.waitForCount(kPush, 1, 5s));
    ASSERT_TRUE(testsupport::waitFor([&] { return flow().limitActive; }, 5s));

    // 3.5 MB of backlog within the queue's window, in frames of which a
    // pass (kMaxPacketsPerWrite packets) is one write under the mark.
    constexpr uint32_t kRaw = 6'000;
    constexpr int64_t kLast = 600;
    ASSERT_LT(ChildSocket::kMaxPacketsPerWrite * (kRaw + 69 + 16), TCPChildSession::kRefillBytes);
    child.pauseReading();
    addFrames(*info->streamQueue, {.from = 11, .to = kLast, .ptsStep = childtest::kSecond / 100, .raw = kRaw});

    const auto stuck = [&] { return windowClosed(fd) && awaiting() == Awaiting::Room; };
    const auto state = [&] {
        return std::to_string(flow().pendingBytes) + " bytes queued, next frame " +
               std::to_string(session->nextFrameNo()) + ", child got " + std::to_string(child.bytesReceived());
    };
    for (int step = 0; step < 8; ++step) {
        ASSERT_TRUE(testsupport::waitFor(stuck, 10s)) << "step " << step << ": " << state();
        // (A refill may still be on its way when the window closes.)
        EXPECT_TRUE(testsupport::waitFor([&] { return flow().pendingBytes > TCPChildSession::kRefillBytes; }, 5s))
            << "step " << step << ": " << state();
        EXPECT_LE(flow().pendingBytes, TCPChildSession::kRefillBytes + TCPChildSession::kPacedPassBytes);
        // The child takes some, and stops again.
        const uint64_t had = child.bytesReceived();
        child.resumeReading();
        ASSERT_TRUE(testsupport::waitFor([&] { return child.bytesReceived() >= had + 200 * 1024; }, 10s));
        child.pauseReading();
    }
    int lowat = 0;
    socklen_t len = sizeof lowat;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len), 0);
    EXPECT_EQ(lowat, static_cast<int>(ChildSocket::kNotSentLowat));

    child.resumeReading();
    ASSERT_TRUE(child.waitForCount(kFrame, kLast, 30s)) << child.countOf(kFrame);
    EXPECT_EQ(child.frameNumbers(), numbers(1, kLast));
    EXPECT_EQ(handler->disconnects(), 0u);
    EXPECT_FALSE(flow().closing);
    ASSERT_TRUE(waitAwaiting(Awaiting::Frame));
    child.close();
}

// A live child on a path that stops delivering for longer than the queue's
// window and then takes again (a lossy or congested link recovering): once
// it has taken what waited for it, it is passed over to the oldest key frame
// the window still holds and goes on live from there; it is never cut.
TEST_F(ChildBurstTest, AChildThatFellOutOfTheWindowIsPassedOverToTheOldestKeyFrameAndGoesOn) {
    testsupport::LogCapture logs;
    FakeChildPeer child({.receiveBufferBytes = 64 * 1024});
    startRealTime(child);
    child.pauseReading();
    // Live frames, a key frame a second: first until the child's window has
    // closed and its sender waits for the socket, then until the frames it
    // was still to get have left the queue's window.
    const auto& queue = *info->streamQueue;
    int64_t n = 11;
    // 1.2 MB, far more than the child's buffers and the kernel's unsent bound.
    for (; n <= 160; ++n) addLive(n, 8'000);
    ASSERT_TRUE(testsupport::waitFor([&] { return windowClosed(fd) && awaiting() == Awaiting::Room; }, 10s))
        << "the child's window never closed";
    // (The kernel may still take a little after the window first closed: the
    // child's next frame is read anew each time.)
    const auto waiting = [&] { return static_cast<int64_t>(session->nextFrameNo()); };
    for (; n <= 11 + 3 * 330 && queue.lastDroppedFrameNo() <= waiting() + 30; ++n) addLive(n, 2'000);
    ASSERT_GT(queue.lastDroppedFrameNo(), waiting() + 30) << "the window never passed the child";
    const int64_t oldestKey = queue.getFirstIFrameNo();
    child.resumeReading();
    // It takes what waited, is passed over and sends up to the newest frame.
    ASSERT_TRUE(testsupport::waitFor([&] { return awaiting() == Awaiting::Frame; }, 10s));
    // Live again: the next frames reach the child as they come.
    const int64_t last = n + 30;
    for (; n <= last; ++n) addLive(n, 2'000);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const auto f = child.frameNumbers();
            return !f.empty() && f.back() == last;
        },
        10s));

    // Every frame in order up to where it fell out, then from a key frame
    // the window held when it came back, every frame to the live end.
    const auto got = child.frameNumbers();
    std::size_t jump = 0;
    for (std::size_t i = 1; i < got.size(); ++i)
        if (got[i] != got[i - 1] + 1) {
            EXPECT_EQ(jump, 0u) << "a second jump, " << got[i - 1] << " -> " << got[i] << ", after " << got[jump - 1]
                                << " -> " << got[jump];
            jump = i;
        }
    ASSERT_GT(jump, 0u);
    EXPECT_EQ(std::vector<int64_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(jump)),
              numbers(1, got[jump - 1]));
    EXPECT_EQ(got[jump] % 30, 1) << got[jump] << " is not a key frame";
    EXPECT_GE(got[jump], oldestKey);
    EXPECT_EQ(std::vector<int64_t>(got.begin() + static_cast<std::ptrdiff_t>(jump), got.end()),
              numbers(got[jump], last));
    EXPECT_EQ(logs.count("번으로 건너뜀"), 1u) << logs.text();
    EXPECT_EQ(handler->disconnects(), 0u);
    EXPECT_FALSE(flow().closing);
    child.close();
}

// A child that takes nothing at all is cut once it has taken nothing for the
// stall bound, whatever the window did meanwhile, and not before; a child of
// a low-rate stream, whose socket holds less than the refill mark when it
// stops, as well.
struct StallRow {
    const char* name;
    uint32_t frameBytes;
    // Frames sent at least (more than the queue's window holds), before
    // the child's window has closed and the socket holds some of them.
    int64_t atLeast;
};

class ChildStallTest : public ChildBurstTest, public ::testing::WithParamInterface<StallRow> {};

TEST_P(ChildStallTest, AChildThatTakesNothingIsCutOnceTheStallBoundHasPassed) {
    const StallRow& row = GetParam();
    testsupport::LogCapture logs;
    clock.install();
    FakeChildPeer child({.receiveBufferBytes = 64 * 1024});
    addFrames(*info->streamQueue, {.from = 1, .to = 10, .keyEvery = 5, .ptsStep = kStep});
    openSmall(child, TCPChildSession::Options{.period = std::chrono::milliseconds(5), .stallCut = 15s});
    session->beginStreamLoop(1000, 1);
    settle();
    ASSERT_TRUE(clock.advance(5ms));
    ASSERT_TRUE(child.waitForCount(kPush, 1, 5s));
    child.pauseReading();
    // Frames until the child's window has closed and bytes wait for its
    // socket: from then on the kernel takes nothing more for it.
    int64_t n = 10;
    const auto fillUntilStuck = [&](int64_t atLeast) {
        const int64_t from = n;
        for (int i = 0; i < 20'000; ++i) {
            ++n;
            add(n, n, row.frameBytes);
            if (n % 30 != 0) continue;
            settle();
            if (n - from > atLeast && windowClosed(fd) && flow().pendingBytes > 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(fillUntilStuck(row.atLeast)) << "the child's window never closed";

    // The child's stack may still take a little after its window first
    // closes (it compacts its queue and reopens a sliver): the bound counts
    // from the last bytes taken, so a step the kernel overlapped is redone
    // once bytes wait again.
    bool cut = false;
    for (int attempt = 0; attempt < 20 && !cut; ++attempt) {
        const auto since = flow().waitingSince;
        const auto moved = [&] { return flow().waitingSince != since; };
        // Just under the bound: still served.
        ASSERT_TRUE(clock.advance(since + 14'900ms - clock.steadyNow()));
        ++n;
        add(n, n, row.frameBytes);
        settle();
        if (!moved()) {
            EXPECT_FALSE(flow().closing);
            EXPECT_EQ(logs.count("받지 않음"), 0u);
            ASSERT_TRUE(clock.advance(200ms));
            ++n;
            add(n, n, row.frameBytes);
            ASSERT_TRUE(testsupport::waitFor([&] { return flow().closing || moved(); }, 10s))
                << flow().pendingBytes << " bytes queued, awaiting " << static_cast<int>(awaiting());
            cut = flow().closing;
        }
        if (!cut) ASSERT_TRUE(fillUntilStuck(0)) << "the child's window never closed again";
    }
    ASSERT_TRUE(cut) << "the child kept taking bytes";
    EXPECT_TRUE(handler->waitForDisconnects(1, 10s));
    EXPECT_EQ(logs.count("15100ms간 받지 않음"), 1u) << logs.text();
    child.close();
}

INSTANTIATE_TEST_SUITE_P(Stall, ChildStallTest,
                         ::testing::Values(StallRow{"FramesOf20KB", 20'000, 400}, StallRow{"FramesOf300Bytes", 300, 0}),
                         [](const ::testing::TestParamInfo<StallRow>& info) { return std::string(info.param.name); });

}  // namespace
