#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/SendLimitPolicy.h"
#include "child/ChildSocket.h"
#include "child/ChildTestSupport.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/RecordingChildHandler.h"
#include "p2p/StreamPacketUtils.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "session/RecordingActors.h"

using namespace std::chrono_literals;
using childtest::onStrand;
using testsupport::FakeChildPeer;
using testsupport::RecordingChildHandler;

namespace {

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

class ChildSocketTest : public ::testing::Test {
protected:
    ~ChildSocketTest() override {
        if (socket) socket->close();
        if (peer) peer->close();
    }

    // slow: the child starts paused, with small buffers on both ends, so that
    // a big packet stays in flight until it reads again.
    void connect(bool slow) {
        FakeChildPeer::Options options;
        if (slow) {
            options.receiveBufferBytes = 4096;
            options.readOnConnect = false;
        }
        peer = std::make_unique<FakeChildPeer>(options);
        auto accepted = testsupport::acceptChildPeer(io.ioc, *peer, slow ? 4096 : 0);
        socket = std::make_shared<ChildSocket>(io.ioc, handler, std::move(*accepted));
        ChildSocketFactory::instance().configure(*socket);
    }

    ChildSocket::FlowState flow() {
        return onStrand(socket->strand(), [s = socket] { return s->flowState(); });
    }
    template <typename Pred>
    bool waitFlow(Pred pred, std::chrono::milliseconds bound = 10s) {
        return testsupport::waitFor([&] { return pred(flow()); }, bound);
    }
    void writeBody(int svc, std::size_t bodyLen) {
        const auto body = pattern(bodyLen, static_cast<uint8_t>(svc));
        socket->write(svc, body.data(), body.size());
    }
    // A packet of the stream's catch-up, as the session queues frames.
    void writeCatchUp(int svc, std::size_t bodyLen) {
        const auto body = pattern(bodyLen, static_cast<uint8_t>(svc));
        socket->write(StreamPacketUtils::makeSharedStreamPacket(static_cast<uint16_t>(svc), makeSharedBytes(body)),
                      true);
    }

    IoRunner io{4};
    std::shared_ptr<RecordingChildHandler> handler =
        std::make_shared<RecordingChildHandler>(io.ioc, std::weak_ptr<BaseManager>{});
    std::unique_ptr<FakeChildPeer> peer;
    std::shared_ptr<ChildSocket> socket;
};

TEST_F(ChildSocketTest, WritesFramedPacketsInOrderAndHandsEveryReadOver) {
    connect(false);
    EXPECT_EQ(socket->socketTag(), "ChildSocket");
    socket->asyncRead();

    const auto result = pattern(24, 1);
    const auto frame = testsupport::makeSharedLiveCache2({.frameNo = 42, .type = 'I', .pts = 9, .raw = 3000});
    const auto check = pattern(4, 9);
    socket->write(7111, result.data(), result.size());
    socket->write(StreamPacketUtils::makeSharedStreamPacket(51016, frame));
    socket->write(0, nullptr, 0);
    socket->write(0x10000 + 7108, check.data(), check.size());  // only the low 16 bits are the service

    ASSERT_TRUE(peer->waitForPackets(4, 5s));
    const auto got = peer->packets();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].service, 7111);
    EXPECT_EQ(got[0].body, result);
    EXPECT_EQ(got[1].service, 51016);
    EXPECT_EQ(got[1].body, *frame);
    EXPECT_EQ(got[2].service, 0);
    EXPECT_TRUE(got[2].body.empty());
    EXPECT_EQ(got[3].service, 7108);
    EXPECT_EQ(got[3].body, check);
    EXPECT_EQ(peer->badHeaders(), 0u);

    const auto sent = pattern(20000, 3);
    ASSERT_TRUE(peer->sendBytes(sent));
    ASSERT_TRUE(handler->waitForBytes(sent.size(), 5s));
    EXPECT_EQ(handler->received(), std::string(sent.begin(), sent.end()));
    std::size_t total = 0;
    for (auto n : handler->reads()) {
        EXPECT_LE(n, BaseSocket::kReadBufferSize);
        total += n;
    }
    EXPECT_EQ(total, sent.size());
    EXPECT_EQ(handler->disconnects(), 0u);
}

// The limits, once on: the absolute limit (3 x limit) is tested at each
// enqueue, the queue limit after each completed write; equal passes.
struct LimitCase {
    const char* name;
    bool absolute;
    std::size_t over;  // bytes above the limit: 0 passes, 1 cuts
};

class ChildSocketLimitTest : public ChildSocketTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ChildSocketLimitTest, CutsOffOnlyPastTheLimit) {
    const LimitCase c = GetParam();
    testsupport::LogCapture logs;
    constexpr uint64_t kLimit = 1'000'000;
    connect(true);

    // Arm the limits with an empty queue: they come on at the next write.
    writeBody(1, 100);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.queuedPackets == 0; }));
    socket->setSendBufferLimit(kLimit);
    writeBody(2, 100);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.limitActive && f.queuedPackets == 0; }));

    // A packet far bigger than the buffers stays in flight.
    constexpr std::size_t kBig = 1'000'000;
    writeBody(3, kBig);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.pendingBytes == kBig + 16; }));

    if (c.absolute) {
        writeBody(4, 3 * kLimit - (kBig + 16) - 16);  // exactly 3 x limit queued
        ASSERT_TRUE(waitFlow([](const auto& f) { return f.queuedPackets == 2; }));
        EXPECT_EQ(flow().pendingBytes, 3 * kLimit);
        if (c.over == 0) {
            EXPECT_FALSE(flow().closing);
            EXPECT_EQ(handler->disconnects(), 0u);
            return;
        }
        writeBody(5, c.over);  // 17 bytes: past it
    } else {
        writeBody(4, kLimit - 16 + c.over);  // left after the big one: limit + over
        ASSERT_TRUE(waitFlow([](const auto& f) { return f.queuedPackets == 2; }));
        peer->resumeReading();
    }

    if (c.over == 0) {
        peer->resumeReading();
        ASSERT_TRUE(peer->waitForPackets(4, 20s));
        EXPECT_TRUE(waitFlow([](const auto& f) { return f.pendingBytes == 0 && f.queuedPackets == 0; }));
        EXPECT_EQ(handler->disconnects(), 0u);
        EXPECT_FALSE(flow().closing);
        return;
    }

    ASSERT_TRUE(handler->waitForDisconnects(1, 10s));
    EXPECT_TRUE(flow().closing);
    // Later packets are dropped and nothing is counted for them.
    writeBody(6, 100);
    peer->resumeReading();
    ASSERT_TRUE(peer->waitForPackets(3, 20s));  // what was written or in flight still arrives
    // Nothing is left to go (below): no dropped packet can follow them.
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    EXPECT_EQ(peer->services(), (std::vector<uint16_t>{1, 2, 3}));
    // The packet in flight when the queue was dropped arrives intact.
    EXPECT_EQ(peer->packets()[2].body, pattern(kBig, 3));
    EXPECT_EQ(flow().pendingBytes, 0u);
    EXPECT_EQ(flow().queuedPackets, 0u);
    EXPECT_EQ(handler->disconnects(), 1u);
    const char* line = c.absolute ? "절대 버퍼 한계 초과. 현재: 3000017 > 한계: 3000000. 연결 종료."
                                  : "전송 큐 한계 초과. 현재: 1000001 > 한계: 1000000. 연결을 종료합니다.";
    EXPECT_EQ(logs.count(line), 1u) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(Limits, ChildSocketLimitTest,
                         ::testing::Values(LimitCase{"AbsoluteEqual", true, 0}, LimitCase{"AbsoluteOver", true, 1},
                                           LimitCase{"QueueEqual", false, 0}, LimitCase{"QueueOver", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChildSocketTest, CatchUpBacklogQueuedBeforeTheLimitIsNeverCutOff) {
    connect(true);
    constexpr std::size_t kPackets = 12;
    for (std::size_t i = 0; i < kPackets; ++i) writeCatchUp(static_cast<int>(100 + i), 100'000);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.pendingBytes > 1'000'000; }));
    // Far below the backlog: the limit waits for the packets queued now.
    socket->setSendBufferLimit(100'000);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.limitGraceWrites > 0; }));
    peer->resumeReading();
    ASSERT_TRUE(peer->waitForPackets(kPackets, 20s));
    EXPECT_TRUE(waitFlow([](const auto& f) { return f.limitActive && f.pendingBytes == 0; }));
    EXPECT_EQ(handler->disconnects(), 0u);
    EXPECT_EQ(peer->packets().back().body, pattern(100'000, 100 + kPackets - 1));
}

// A child that takes nothing never ends its grace: what is queued behind the
// backlog still counts against three times the limit.
TEST_F(ChildSocketTest, ChildThatTakesNothingIsCutOffDuringTheGrace) {
    testsupport::LogCapture logs;
    connect(true);
    for (int i = 0; i < 5; ++i) writeCatchUp(10 + i, 100'000);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.queuedPackets == 5; }));
    socket->setSendBufferLimit(100'000);
    writeBody(20, 100'000);
    writeBody(21, 100'000);  // 200,032 behind the backlog: passes
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.queuedPackets == 7; }));
    EXPECT_FALSE(flow().limitActive);
    EXPECT_EQ(handler->disconnects(), 0u);

    writeBody(22, 100'000);  // 300,048 > 300,000
    ASSERT_TRUE(handler->waitForDisconnects(1, 10s));
    EXPECT_TRUE(flow().closing);
    EXPECT_EQ(flow().pendingBytes, 0u);
    writeBody(23, 100);
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(testsupport::drainActors(*handler));
    EXPECT_EQ(handler->disconnects(), 1u);
    EXPECT_EQ(logs.count("절대 버퍼 한계 초과. 현재: 300048 > 한계: 300000. 연결 종료."), 1u) << logs.text();
}

// A child that takes nothing is cut before three times its limit is queued,
// whatever fills its queue: only the first catch-up's backlog is exempt,
// before any limit is set as after, and a later limit grants no new grace.
TEST_F(ChildSocketTest, AChildThatTakesNothingIsCutWhateverIsQueued) {
    struct Case {
        const char* name;
        std::function<void()> fill;  // queues until the cut is due
        uint64_t limit;                              // three times this is the bound
    };
    constexpr std::size_t kMiB = 1'000'000;
    const Case cases[] = {
        {"echoes before any limit (the default's)",
         [this] {
             for (int i = 0; i < 16; ++i) writeBody(7108, kMiB);  // the 16th passes 15,728,640
         },
         ChildSocket::kDefaultSendBufferLimit},
        {"catch-up packets after the first limit",
         [this] {
             for (int i = 0; i < 5; ++i) writeCatchUp(51016, 100'000);
             socket->setSendBufferLimit(100'000);
             for (int i = 0; i < 3; ++i) writeCatchUp(51016, 100'000);
         },
         100'000},
        {"a second limit re-arms nothing",
         [this] {
             for (int i = 0; i < 5; ++i) writeCatchUp(51016, 100'000);
             socket->setSendBufferLimit(100'000);
             writeBody(7108, 100'000);
             writeBody(7108, 100'000);
             socket->setSendBufferLimit(100'000);
             writeBody(7108, 100'000);
         },
         100'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        handler = std::make_shared<RecordingChildHandler>(io.ioc, std::weak_ptr<BaseManager>{});
        connect(true);
        c.fill();
        ASSERT_TRUE(handler->waitForDisconnects(1, 10s));
        const auto f = flow();
        EXPECT_TRUE(f.closing);
        EXPECT_EQ(f.pendingBytes, 0u);
        EXPECT_EQ(logs.count("절대 버퍼 한계 초과. 현재: "), 1u) << logs.text();
        EXPECT_EQ(logs.count("> 한계: " + std::to_string(3 * c.limit) + ". 연결 종료."), 1u) << logs.text();
        EXPECT_EQ(SendLimitPolicy::children().total(), 0u);
        socket->close();
        peer->close();
    }
}

// The bound over all children is of what their queues hold alone. Whoever
// queues the byte that passes it, the child that holds the most is cut; a
// child that reads keeps its place.
TEST_F(ChildSocketTest, TheBoundOverAllChildrenCutsTheChildHoldingTheMost) {
    const SendLimitPolicy::Override limits(SendLimitPolicy::children(), std::nullopt, 2'500'000);
    testsupport::LogCapture logs;

    connect(true);  // never reads
    auto hog = socket;
    auto hogPeer = std::move(peer);
    writeBody(7108, 1'000'000);
    writeBody(7108, 1'000'000);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.queuedPackets == 2; }));

    // Shared frame bytes cost the bound nothing, however many are queued.
    for (int i = 0; i < 4; ++i) socket->write(StreamPacketUtils::makeSharedStreamPacket(51016, makeSharedBytes(pattern(400'000, 1))));
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.queuedPackets == 6; }));
    EXPECT_EQ(SendLimitPolicy::children().total(), 2 * 1'000'016u + 4 * 16u);

    auto goodHandler = std::make_shared<RecordingChildHandler>(io.ioc, std::weak_ptr<BaseManager>{});
    handler = goodHandler;
    connect(false);  // reads
    auto good = socket;
    writeBody(7108, 600'000);  // 2,600,112 > 2,500,000: the hog goes
    ASSERT_TRUE(testsupport::waitFor([&] { return onStrand(hog->strand(), [&] { return hog->flowState().closing; }); }, 10s));
    ASSERT_TRUE(peer->waitForPackets(1, 10s));
    EXPECT_EQ(goodHandler->disconnects(), 0u);
    EXPECT_FALSE(flow().closing);
    EXPECT_EQ(logs.count("전체 전송 큐 한계 초과. 현재: 2600112 > 한계: 2500000. 연결을 종료합니다."), 1u) << logs.text();
    EXPECT_TRUE(testsupport::waitFor([] { return SendLimitPolicy::children().total() == 0; }, 5s))
        << SendLimitPolicy::children().total();

    hog->close();
    hogPeer->close();
    good->close();

    // The one that holds the most may be the one queueing.
    logs.clear();
    handler = std::make_shared<RecordingChildHandler>(io.ioc, std::weak_ptr<BaseManager>{});
    connect(true);
    for (int i = 0; i < 3; ++i) writeBody(7108, 1'000'000);
    ASSERT_TRUE(handler->waitForDisconnects(1, 10s));
    EXPECT_EQ(logs.count("전체 전송 큐 한계 초과. 현재: 3000048 > 한계: 2500000. 연결을 종료합니다."), 1u) << logs.text();
    EXPECT_EQ(SendLimitPolicy::children().total(), 0u);
}

// A child chosen to be cut for the bound over all children takes nothing
// more in while its cut is on its way: what it holds of its packet no longer
// counts and is to be let go, and its bytes are not read any more, so a
// flood of children cannot fill large packets past the bound that chose
// them.
TEST_F(ChildSocketTest, AChildChosenToBeCutTakesNothingMoreIn) {
    const SendLimitPolicy::Override limits(SendLimitPolicy::children(), std::nullopt, 1'000'000);
    connect(false);
    auto sender = socket;
    auto senderPeer = std::move(peer);
    sender->asyncRead();
    // Called from here as the handler would, one call at a time.
    ASSERT_TRUE(sender->holdIncoming(700'000));

    connect(false);
    ASSERT_TRUE(socket->holdIncoming(400'000));  // past the bound: the sender holds the most
    EXPECT_TRUE(sender->isCut());
    EXPECT_FALSE(socket->isCut());
    EXPECT_FALSE(sender->holdIncoming(800'000));
    EXPECT_TRUE(testsupport::waitFor([] { return SendLimitPolicy::children().total() == 400'000; }, 5s))
        << SendLimitPolicy::children().total();

    ASSERT_TRUE(senderPeer->sendBytes(pattern(20'000, 1)));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::askOn(sender->strand(), [&] { return sender->readPaused(); }) == true; }, 10s))
        << "the cut child is still read";
    EXPECT_TRUE(handler->received().empty());
    EXPECT_TRUE(socket->holdIncoming(0));
    sender->close();
    senderPeer->close();
}

TEST_F(ChildSocketTest, PeerResetDuringAWriteGivesOneNotice) {
    testsupport::LogCapture logs;
    connect(true);
    writeBody(1, 2'000'000);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.pendingBytes > 0; }));
    peer->close(true);
    ASSERT_TRUE(handler->waitForDisconnects(1, 10s));
    // The reset fails the read and the write at once: both have been
    // handled once the socket's strand and then the handler's have drained.
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(testsupport::drainActors(*handler));
    EXPECT_EQ(handler->disconnects(), 1u);
    EXPECT_EQ(logs.count("상대방 연결 종료: "), 1u) << logs.text();
    EXPECT_EQ(flow().pendingBytes, 0u);
}

// A lingering close blocks the closing thread until the unsent bytes drain
// (10 s for children): ours returns at once, and the bytes still drain.
TEST_F(ChildSocketTest, CloseOfALingeringSocketDoesNotWait) {
    connect(true);
    writeBody(1, 100);
    writeBody(2, 2'000'000);
    ASSERT_TRUE(waitFlow([](const auto& f) { return f.pendingBytes > 2'000'000; }));

    socket->close();
    const auto t0 = std::chrono::steady_clock::now();
    onStrand(socket->strand(), [] {});  // runs after the close job
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    handler->waitForDisconnects(1, 5s);  // the aborted write

    // The last reference goes on this thread: the destructor closes too.
    std::weak_ptr<ChildSocket> weak = socket;
    socket.reset();
    ASSERT_TRUE(testsupport::waitFor([&] { return weak.expired(); }, 5s));

    peer->resumeReading();
    EXPECT_TRUE(peer->waitForPeerClosed(10s));
    ASSERT_GE(peer->packetCount(), 1u);
    EXPECT_EQ(peer->services()[0], 1);
}

TEST_F(ChildSocketTest, ReadingWaitsForAHandlerThatFellBehind) {
    connect(false);
    handler->closeGate();
    socket->asyncRead();
    const auto sent = pattern(1'000'000, 5);
    std::thread sender([&] { EXPECT_TRUE(peer->sendBytes(sent, 30s)); });

    ASSERT_TRUE(testsupport::waitFor([&] { return socket->unhandledReadBytes() >= ChildSocket::kMaxUnhandledReadBytes; },
                                     10s));
    // The hand-over that reached the bound paused the loop in the same job:
    // no read is outstanding, so nothing more can be handed on.
    EXPECT_EQ(testsupport::askOn(socket->strand(), [&] { return socket->readPaused(); }), true)
        << "reading went on past the bound";
    // Reading stopped: no more than the bound plus one read waits.
    EXPECT_LE(socket->unhandledReadBytes(), ChildSocket::kMaxUnhandledReadBytes + BaseSocket::kReadBufferSize);

    handler->openGate();
    ASSERT_TRUE(handler->waitForBytes(sent.size(), 20s));
    sender.join();
    EXPECT_EQ(handler->received(), std::string(sent.begin(), sent.end()));
    EXPECT_TRUE(testsupport::waitFor([&] { return socket->unhandledReadBytes() == 0; }, 5s));
}

// A child that reads slower than the agent queues keeps its backlog in the
// agent, where the limits see it and frames wait in the stream queue, not in
// the kernel: there only a little waits unsent, so a link that falls behind
// never holds seconds of stream in its socket.
TEST_F(ChildSocketTest, ABackloggedChildLeavesItsBacklogWithTheAgent) {
    FakeChildPeer::Options options;
    options.readBytesPerSecond = 2'000'000;
    peer = std::make_unique<FakeChildPeer>(options);
    auto accepted = testsupport::acceptChildPeer(io.ioc, *peer, 0);
    const int fd = accepted->native_handle();
    socket = std::make_shared<ChildSocket>(io.ioc, handler, std::move(*accepted));
    ChildSocketFactory::instance().configure(*socket);

    constexpr std::size_t kPackets = 60, kBody = 100'000;  // 3 s of the child's reading
    for (std::size_t i = 0; i < kPackets; ++i) writeBody(static_cast<int>(1000 + i), kBody);
    // Sampled while the child reads its first third: whatever the kernel
    // holds unsent is at most the low mark and the one write that crossed
    // it, and the backlog is seen with the agent.
    std::size_t mostUnsent = 0;
    std::size_t mostPending = 0;
    bool sampled = true;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            int unsent = 0;
            sampled = sampled && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0;
            mostUnsent = std::max(mostUnsent, static_cast<std::size_t>(unsent));
            mostPending = std::max<std::size_t>(mostPending, flow().pendingBytes);
            return peer->packetCount() >= kPackets / 3;
        },
        20s));
    ASSERT_TRUE(sampled);
    EXPECT_LE(mostUnsent, ChildSocket::kNotSentLowat + 64 * 1024);
    EXPECT_GT(mostPending, kPackets * kBody / 2);
    // Nothing is lost on the way.
    ASSERT_TRUE(peer->waitForPackets(kPackets, 20s));
    const auto got = peer->packets();
    for (std::size_t i = 0; i < kPackets; i += 17) EXPECT_EQ(got[i].body, pattern(kBody, static_cast<uint8_t>(1000 + i)));
    EXPECT_EQ(handler->disconnects(), 0u);
}

TEST_F(ChildSocketTest, ConfigureOfASocketWithoutDescriptorWarnsPerOption) {
    testsupport::LogCapture logs;
    auto unconnected = ChildSocketFactory::instance().orderSocket(io.ioc, handler);
    ASSERT_NE(std::dynamic_pointer_cast<ChildSocket>(unconnected), nullptr);
    EXPECT_EQ(logs.count("Linger 설정 실패: "), 1u);  // orderSocket configures
    ChildSocketFactory::instance().configure(*unconnected);
    EXPECT_EQ(logs.count("Linger 설정 실패: "), 2u);
    EXPECT_EQ(logs.count("Keep-alive 설정 실패: "), 2u);
    EXPECT_EQ(logs.count("NoDelay 설정 실패: "), 2u);
}

}  // namespace
