#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "LogCapture.h"
#include "TestSupport.h"
#include "child/ChildSocket.h"
#include "child/ChildSocketHandler.h"
#include "child/ChildTestSupport.h"
#include "core/SendLimitPolicy.h"
#include "core/WireBytes.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "session/RecordingActors.h"

using namespace std::chrono_literals;
using childtest::addFrames;
using childtest::kCacheHeader;
using childtest::kFrame;
using childtest::kNone;
using childtest::kPush;
using childtest::kResult;
using childtest::onStrand;
using testsupport::FakeChildPeer;

namespace {

constexpr int kBroadNo = 77;

// A stream header as a source sends it: media fields, an audio header of 12
// bytes opening with the two codec codes.
std::vector<uint8_t> initHeaderBody(uint32_t audioCode, uint32_t videoCode) {
    LIVE_INIT_HEADER_VER2 h;
    h.StreamType = 1;
    h.uWidth = 1920;
    h.uHeight = 1080;
    h.uBits_per_pixel = 24;
    h.uColor_space = 3;
    h.fFrame_rate = 29.97f;
    h.uAudioChannels = 2;
    h.uAudioBit = 16;
    h.uAudioSampling = 44100 * 10000 + 128;
    h.uAudioHeaderSize = 12;
    h.hasCodecCodes = true;
    h.nAudioFourCC = audioCode;
    h.nVideoFourCC = videoCode;
    auto body = h.toBytes();
    body.insert(body.end(), {9, 9, 9, 9});  // the rest of the audio header
    return body;
}

class ChildSocketHandlerTest : public ::testing::Test {
protected:
    ~ChildSocketHandlerTest() override {
        for (auto& p : peers) p->close();
        if (handler) onStrand(handler->strand(), [h = handler] { h->stop(); });
    }

    void makeHandler(std::chrono::milliseconds period = std::chrono::milliseconds(5),
                     std::chrono::milliseconds stallCut = TCPChildSession::Options{}.stallCut) {
        handler = std::make_shared<ChildSocketHandler>(io.ioc, manager, TCPChildSession::Options{period, stallCut});
        handler->setInfo(info);
        handler->post(Message(MsgTarget::ChildSocketHandler, MsgAction::Start));
    }

    // Hands a new child over as the peer listener does and waits for the
    // answer to its broadcast request.
    FakeChildPeer& addChild(FakeChildPeer::Options options = {}, int sendBufferBytes = 0) {
        peers.push_back(std::make_unique<FakeChildPeer>(options));
        FakeChildPeer& peer = *peers.back();
        const uint32_t streamKey = qualityToStreamType(info->quality.load());
        handler->post(testsupport::makeChildHandOver(io.ioc, peer, kBroadNo, info->quality.load(), 7, streamKey,
                                                     sendBufferBytes));
        return peer;
    }

    std::vector<std::shared_ptr<TCPChildSession>> sessions() {
        return onStrand(handler->strand(), [h = handler] { return h->sessions(); });
    }
    uint32_t ownType() const { return qualityToStreamType(info->quality.load()); }

    IoRunner io{4};
    std::shared_ptr<testsupport::MessageRecordingManager> manager =
        std::make_shared<testsupport::MessageRecordingManager>(io.ioc);
    std::shared_ptr<P2PInfo> info = childtest::makeInfo(2, kBroadNo, 8000);
    std::shared_ptr<ChildSocketHandler> handler;
    std::vector<std::unique_ptr<FakeChildPeer>> peers;
};

TEST_F(ChildSocketHandlerTest, NewChildGetsTheNewestFrameAndOurStreamHeader) {
    testsupport::LogCapture logs;
    addFrames(*info->streamQueue, {.from = 100, .to = 110, .keyEvery = 5, .ptsStep = 1'000'000});
    const auto source = initHeaderBody(0x5678, 40);
    ASSERT_TRUE(info->streamHeader->setHeader(source.data(), source.size()));
    makeHandler();

    FakeChildPeer& child = addChild();
    ASSERT_TRUE(child.waitForCount(kResult, 1, 5s));
    const auto result = child.packets()[0].body;
    ASSERT_EQ(result.size(), 24u);
    EXPECT_EQ(wire::readU32(result.data()), 1u);  // ORI's stream-type bit
    EXPECT_EQ(wire::readI64(result.data() + 4), 110);
    EXPECT_EQ(wire::readI64(result.data() + 12), 110'000'000);
    EXPECT_EQ(wire::readU32(result.data() + 20), 0u);
    EXPECT_EQ(info->childCount.load(), 1);
    EXPECT_EQ(logs.count("[BN:77/QL:ORI] V2S_REQ_BROADCAST_STREAM_VER2 처리 - nNodeKey: 7, BrNo: 77, streamKey: 1"),
              1u);
    EXPECT_EQ(logs.count("[BN:77/QL:ORI] 마지막 프레임 정보 조회 - frameNo: 110, PTS: 110000000"), 1u);
    // Logged once the answer is handed to the socket: it may arrive first.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return logs.count("[BN:77/QL:ORI] 응답 패킷 전송 완료 - streamType=1") == 1u; }, 5s));

    ASSERT_TRUE(child.sendCacheHeaderRequest(1));
    ASSERT_TRUE(child.waitForCount(kCacheHeader, 1, 5s));
    const auto header = child.packets()[1].body;
    ASSERT_EQ(header.size(), 44u);
    EXPECT_EQ(wire::readU32(header.data()), 1u);
    EXPECT_TRUE(std::equal(header.begin() + 4, header.begin() + 32, source.begin() + 4));
    EXPECT_EQ(wire::readU32(header.data() + 32), 8u);
    // A receiving agent takes its codec codes from bytes 36..43.
    StreamHeader received;
    ASSERT_TRUE(received.setHeader(header.data(), header.size()));
    EXPECT_EQ(received.getFields().nAudioFourCC, 0x5678u);
    EXPECT_EQ(received.getNVideoFourCC(), 40u);
    EXPECT_EQ(received.getFields().uWidth, 1920u);
    EXPECT_EQ(child.badHeaders(), 0u);
}

TEST_F(ChildSocketHandlerTest, CacheHeaderRequestWithNothingToDescribeGets7103) {
    struct Case {
        const char* name;
        void (*prepare)(P2PInfo&);
        const char* log;  // nullptr: none
    };
    const Case cases[] = {
        {"empty queue", [](P2PInfo&) {}, "StreamQueue가 비어있음 - P2P_ACK_BROADCAST_STREAM_NONE 전송"},
        {"no header",
         [](P2PInfo& i) {
             addFrames(*i.streamQueue, {.from = 1, .to = 3});
             i.streamHeader.reset();
         },
         nullptr},
        {"no queue", [](P2PInfo& i) { i.streamQueue.reset(); },
         "P2PInfo 또는 BroadInfo, StreamQueue가 유효하지 않음 - P2P_ACK_BROADCAST_STREAM_NONE 전송"},
        {"no broadcast", [](P2PInfo& i) { i.broadInfo.reset(); },
         "P2PInfo 또는 BroadInfo, StreamQueue가 유효하지 않음 - P2P_ACK_BROADCAST_STREAM_NONE 전송"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        info = childtest::makeInfo(2, kBroadNo);
        c.prepare(*info);
        makeHandler();
        FakeChildPeer& child = addChild();
        ASSERT_TRUE(child.waitForCount(kResult, 1, 5s));
        const auto result = child.packets()[0].body;
        if (std::string(c.name) == "empty queue") {
            EXPECT_EQ(wire::readI64(result.data() + 4), 0);
            EXPECT_EQ(wire::readI64(result.data() + 12), 0);
        }
        ASSERT_TRUE(child.sendCacheHeaderRequest(1));
        ASSERT_TRUE(child.waitForCount(kNone, 1, 5s));
        EXPECT_TRUE(child.packets()[1].body.empty());
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1u) << logs.text();
        }
        EXPECT_EQ(child.countOf(kCacheHeader), 0u);
    }
}

TEST_F(ChildSocketHandlerTest, EchoesAndFramingOfTheChildsPackets) {
    testsupport::LogCapture logs;
    makeHandler();
    FakeChildPeer& child = addChild();
    ASSERT_TRUE(child.waitForCount(kResult, 1, 5s));

    // Two packets in one write, both answered byte for byte.
    auto both = testsupport::makeP2PPacket(0, {});
    const auto health = testsupport::makeP2PPacket(7108, {1, 2, 3, 4});
    both.insert(both.end(), health.begin(), health.end());
    ASSERT_TRUE(child.sendBytes(both));
    ASSERT_TRUE(child.waitForPackets(3, 5s));

    // A packet split over two writes is answered once it is whole; a repeated
    // 52014 and services without a meaning are passed over. The last echo
    // comes behind all of them: an answer to the first half alone would
    // stand before the split packet's.
    const auto split = testsupport::makeP2PPacket(7108, {9, 8, 7, 6, 5});
    ASSERT_TRUE(child.sendBytes({split.begin(), split.begin() + 10}));
    ASSERT_TRUE(child.sendBytes({split.begin() + 10, split.end()}));
    ASSERT_TRUE(child.sendBroadcastRequest(kBroadNo, 7, 1));
    ASSERT_TRUE(child.sendPacket(1234, {1}));
    ASSERT_TRUE(child.sendPacket(0, {0xAB}));
    ASSERT_TRUE(child.waitForPackets(5, 5s));

    const auto got = child.packets();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].service, 0);
    EXPECT_TRUE(got[1].body.empty());
    EXPECT_EQ(got[2].service, 7108);
    EXPECT_EQ(got[2].body, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(got[3].service, 7108);
    EXPECT_EQ(got[3].body, (std::vector<uint8_t>{9, 8, 7, 6, 5}));
    EXPECT_EQ(got[4].service, 0);
    EXPECT_EQ(got[4].body, (std::vector<uint8_t>{0xAB}));

    // A bad header drops what is buffered; the connection stays. A packet
    // sent after it may arrive in the same read and go with it, so it is
    // sent again until one is answered.
    ASSERT_TRUE(child.sendBytes(testsupport::makeRawP2PPacket(0x0202, 7108, 1, 12345, {1})));
    ASSERT_TRUE(
        testsupport::waitFor([&] { return child.sendPacket(7108, {4}) && child.waitForPackets(6, 100ms); }, 10s));
    // The answer to it comes next: nothing else was answered meanwhile.
    EXPECT_EQ(child.packets()[5].body, (std::vector<uint8_t>{4}));
    EXPECT_EQ(logs.count("[error]"), 0u) << logs.text();
}

TEST_F(ChildSocketHandlerTest, FrameCheckGoesToTheParentLink) {
    testsupport::LogCapture logs;
    makeHandler();
    FakeChildPeer& child = addChild();
    ASSERT_TRUE(child.waitForCount(kResult, 1, 5s));

    ASSERT_TRUE(child.sendPacket(7212, {1, 2, 3}));
    std::vector<uint8_t> key(4);
    wire::writeU32(key.data(), 123456);
    ASSERT_TRUE(child.sendPacket(7212, key));
    ASSERT_TRUE(manager->waitForCount(1, 5s));
    // Both packets reached the handler before the second's message left it.
    ASSERT_TRUE(testsupport::drainActors(*handler, *manager));

    const auto msgs = manager->messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].target, MsgTarget::ParentSocketHandler);
    EXPECT_EQ(msgs[0].action, MsgAction::ReqFrameCheck);
    EXPECT_EQ(msgs[0].broadNo, kBroadNo);
    EXPECT_EQ(msgs[0].quality, 2);
    ASSERT_TRUE(std::holds_alternative<int>(msgs[0].payload));
    EXPECT_EQ(std::get<int>(msgs[0].payload), 123456);
    EXPECT_EQ(logs.count("[BN:77/QL:ORI] P2P_REQ_FRAME_CHECK 패킷 크기 부족: 3 < 4"), 1u);
}

TEST_F(ChildSocketHandlerTest, MessagesItDoesNotServe) {
    testsupport::LogCapture logs;
    makeHandler();
    handler->post(Message(MsgTarget::ChildSocketHandler, MsgAction::CreateChild, kBroadNo, 2));
    handler->post(Message(MsgTarget::ChildSocketHandler, MsgAction::CreateChild, kBroadNo, 2,
                          MessagePayload(std::make_shared<ChildSessionPayload>())));
    handler->post(Message(MsgTarget::ChildSocketHandler, MsgAction::Stop));
    handler->post(Message(MsgTarget::ParentSocketHandler, MsgAction::Stop));
    io.drain(*handler);
    EXPECT_EQ(logs.count("ChildSessionPayload 없음"), 2u);
    EXPECT_EQ(logs.count("처리되지않은 onMessage : action=Stop"), 1u) << logs.text();
    EXPECT_EQ(logs.lines().size(), 3u) << logs.text();
    EXPECT_TRUE(sessions().empty());
}

TEST_F(ChildSocketHandlerTest, ChildrenAreRemovedOnceAndStopClosesTheRest) {
    makeHandler();
    FakeChildPeer& a = addChild();
    FakeChildPeer& b = addChild();
    FakeChildPeer& c = addChild();
    ASSERT_TRUE(a.waitForCount(kResult, 1, 5s) && b.waitForCount(kResult, 1, 5s) && c.waitForCount(kResult, 1, 5s));
    EXPECT_EQ(info->childCount.load(), 3);

    a.close();
    ASSERT_TRUE(testsupport::waitFor([&] { return info->childCount.load() == 2; }, 5s));

    // Repeated notices for one socket remove it once.
    auto victim = sessions().front();
    onStrand(handler->strand(), [h = handler, s = victim->socket()] {
        h->handleChildDisconnect(s);
        h->handleChildDisconnect(s);
    });
    EXPECT_EQ(info->childCount.load(), 1);
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_TRUE(testsupport::waitFor([&] { return victim->stopped(); }, 5s));
    // Data from a socket no longer registered is dropped with an error.
    {
        testsupport::LogCapture logs;
        onStrand(handler->strand(), [h = handler, s = victim->socket()] { h->handleChildData(s, {0, 0}, 2); });
        EXPECT_EQ(logs.count("Socket에 해당하는 TCPChildSession을 찾을 수 없음"), 1u);
    }

    onStrand(handler->strand(), [h = handler] { h->stop(); });
    EXPECT_TRUE(b.waitForPeerClosed(5s));
    EXPECT_TRUE(c.waitForPeerClosed(5s));
}

TEST_F(ChildSocketHandlerTest, CacheDataRequestStartsTheStreamAtTheChosenPoint) {
    testsupport::LogCapture logs;
    // 10 frames a second, a key frame every 20: frame 100 is at 10 s.
    addFrames(*info->streamQueue, {.from = 1, .to = 100, .keyEvery = 20});
    makeHandler();
    FakeChildPeer& child = addChild();
    ASSERT_TRUE(child.waitForCount(kResult, 1, 5s));

    // Rejected requests leave the session idle.
    ASSERT_TRUE(child.sendPacket(52016, std::vector<uint8_t>(15)));
    ASSERT_TRUE(child.sendCacheDataRequest(ownType() << 1, 0, 3));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return logs.contains("캐시 데이터 요청 스트림 타입 불일치 - 요청: 2, 세션: 1"); }, 5s))
        << logs.text();
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_FALSE(sessions()[0]->running());
    EXPECT_EQ(logs.count("패킷 크기 부족: 15 < 16"), 1u);
    EXPECT_EQ(logs.count("캐시 데이터 요청 스트림 타입 불일치 - 요청: 2, 세션: 1"), 1u);

    // 3 s behind frame 100 is frame 70; its key frame is 61.
    ASSERT_TRUE(child.sendCacheDataRequest(ownType(), 0, 3));
    ASSERT_TRUE(child.waitForCount(kPush, 1, 5s));
    const auto frames = child.frameNumbers();
    ASSERT_EQ(frames.size(), 40u);
    EXPECT_EQ(frames.front(), 61);
    EXPECT_EQ(frames.back(), 100);
    EXPECT_EQ(sessions()[0]->maxPacketsPerTick(), 90);
    EXPECT_EQ(logs.count("캐시 데이터 요청 - StreamType:1 FrNo:0 PushTime:3"), 1u);

    // A named frame restarts the stream there, without a key frame.
    ASSERT_TRUE(child.sendCacheDataRequest(ownType(), 95, 0));
    ASSERT_TRUE(child.waitForCount(kPush, 2, 5s));
    EXPECT_EQ(child.frameNumbers().size(), 46u);
    EXPECT_EQ(child.frameNumbers()[40], 95);
    EXPECT_EQ(child.badHeaders(), 0u);
}

// A child that moved here asks for the frame after its last one before this
// agent has any: it gets that frame and what follows, however much of the
// backlog arrives before its first pass, nothing before and nothing lost.
TEST_F(ChildSocketHandlerTest, AChildAskingForAFrameBeforeAnyIsQueuedResumesRightThere) {
    makeHandler();
    FakeChildPeer& child = addChild();
    ASSERT_TRUE(child.waitForCount(kResult, 1, 5s));
    ASSERT_TRUE(child.sendCacheDataRequest(ownType(), 41, -1));
    ASSERT_TRUE(testsupport::waitFor([&] { return !sessions().empty() && sessions()[0]->running(); }, 5s));
    addFrames(*info->streamQueue, {.from = 30, .to = 60, .keyEvery = 10});
    ASSERT_TRUE(child.waitForCount(kFrame, 20, 5s));
    std::vector<int64_t> expected;
    for (int64_t n = 41; n <= 60; ++n) expected.push_back(n);
    EXPECT_EQ(child.frameNumbers(), expected);
}

// A child that stops reading is cut off once it has taken nothing for the
// stall bound, not before, however far behind it is; the others keep
// streaming every frame.
TEST_F(ChildSocketHandlerTest, AChildThatStopsReadingIsCutOffAlone) {
    testsupport::LogCapture logs;
    testsupport::ManualClock clock;
    clock.install();
    info = childtest::makeInfo(4, kBroadNo);
    addFrames(*info->streamQueue, {.from = 1, .to = 3, .keyEvery = 1});
    makeHandler(std::chrono::milliseconds(5), 2s);
    FakeChildPeer& fast1 = addChild();
    FakeChildPeer& slow = addChild({.receiveBufferBytes = 4096, .readOnConnect = true}, 4096);
    FakeChildPeer& fast2 = addChild();
    for (FakeChildPeer* p : {&fast1, &slow, &fast2}) {
        ASSERT_TRUE(p->waitForCount(kResult, 1, 5s));
        ASSERT_TRUE(p->sendCacheDataRequest(ownType(), 1, 0));
        // The catch-up runs on the test's clock.
        ASSERT_TRUE(testsupport::waitFor([&] { return clock.advance(5ms) && p->countOf(kPush) >= 1; }, 5s));
    }
    slow.pauseReading();

    // Live frames, 8 MB of them, far beyond what the slow child's buffers
    // hold: the fast children get each as it comes.
    int64_t n = 4;
    const auto addFrame = [&] {
        info->streamQueue->addFrame(testsupport::makeLiveCache2(
            {.frameNo = n, .type = 'P', .pts = n * childtest::kSecond / 10, .raw = 200'000}));
        const bool both = fast1.waitForCount(kFrame, static_cast<std::size_t>(n), 10s) &&
                          fast2.waitForCount(kFrame, static_cast<std::size_t>(n), 10s);
        ++n;
        return both;
    };
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(addFrame());
    // Just under the bound: the slow child is still served.
    ASSERT_TRUE(clock.advance(1900ms));
    ASSERT_TRUE(addFrame());
    EXPECT_EQ(info->childCount.load(), 3);
    EXPECT_EQ(logs.count("받지 않음"), 0u);

    ASSERT_TRUE(clock.advance(200ms));
    ASSERT_TRUE(addFrame());
    ASSERT_TRUE(testsupport::waitFor([&] { return info->childCount.load() == 2; }, 10s));
    EXPECT_EQ(logs.count("받지 않음"), 1u) << logs.text();

    std::vector<int64_t> all;
    for (int64_t k = 1; k < n; ++k) all.push_back(k);
    EXPECT_EQ(fast1.frameNumbers(), all);
    EXPECT_EQ(fast2.frameNumbers(), all);
    slow.resumeReading();
    EXPECT_TRUE(slow.waitForPeerClosed(20s));
    EXPECT_LT(slow.frameNumbers().size(), all.size());
}

// A child that never reads is cut before three times its limit is queued,
// whatever it sends: echoes of its own large health checks before any limit
// is set, or a request for the newest frame again and again, each of which
// restarts the stream and sets the limit once more.
TEST_F(ChildSocketHandlerTest, AChildThatNeverReadsIsCutWhateverItSends) {
    struct Case {
        const char* name;
        int quality;
        uint64_t bound;  // three times the limit that applies
        // Sends until the cut is due; true when it went as planned.
        std::function<bool(FakeChildPeer&)> send;
    };
    const Case cases[] = {
        {"health checks of 1 MB", 2, 3 * ChildSocket::kDefaultSendBufferLimit,
         [](FakeChildPeer& child) {
             const std::vector<uint8_t> body(1'000'000, 0x42);
             for (int i = 0; i < 40 && child.sendPacket(P2P_HEALTH_CHECK, body); ++i) {
             }
             return true;
         }},
        {"the newest frame, asked for again and again", 4, 3 * 2'097'152,
         [this](FakeChildPeer& child) {
             addFrames(*info->streamQueue, {.from = 1, .to = 20, .keyEvery = 1, .raw = 200'000});
             if (!child.sendCacheDataRequest(ownType(), 1, 0)) return false;
             // The first catch-up (4 MB of old frames) is the grace's.
             if (!testsupport::waitFor(
                     [&] {
                         auto s = sessions();
                         return !s.empty() && s[0]->realtimeMode();
                     },
                     10s))
                 return false;
             for (int64_t n = 21; n < 80 && info->childCount.load() > 0; ++n) {
                 info->streamQueue->addFrame(
                     testsupport::makeLiveCache2({.frameNo = n, .type = 'I', .pts = n, .raw = 200'000}));
                 if (!child.sendCacheDataRequest(ownType(), n, 0)) break;
                 std::this_thread::sleep_for(20ms);
             }
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        info = childtest::makeInfo(c.quality, kBroadNo);
        makeHandler();
        FakeChildPeer& child = addChild({.receiveBufferBytes = 4096, .readOnConnect = false}, 4096);
        ASSERT_TRUE(testsupport::waitFor([&] { return info->childCount.load() == 1; }, 5s));
        ASSERT_TRUE(c.send(child));
        ASSERT_TRUE(testsupport::waitFor([&] { return info->childCount.load() == 0; }, 20s)) << logs.text();
        EXPECT_EQ(logs.count("절대 버퍼 한계 초과. 현재: "), 1u) << logs.text();
        EXPECT_EQ(logs.count("> 한계: " + std::to_string(c.bound) + ". 연결 종료."), 1u) << logs.text();
        EXPECT_TRUE(testsupport::waitFor([] { return SendLimitPolicy::children().total() == 0; }, 5s));
        onStrand(handler->strand(), [h = handler] { h->stop(); });
        child.close();
    }
}

// What a child is still sending counts against the bound over all children
// as well: a packet that would take the sum past it ends the child while it
// arrives, before it is whole.
TEST_F(ChildSocketHandlerTest, APacketStillArrivingCountsAgainstTheBoundOverAllChildren) {
    const SendLimitPolicy::Override limits(SendLimitPolicy::children(), std::nullopt, 500'000);
    testsupport::LogCapture logs;
    makeHandler();
    FakeChildPeer& child = addChild();
    ASSERT_TRUE(child.waitForCount(kResult, 1, 5s));
    // A health check of 1 MB of which 600 KB are sent.
    auto packet = testsupport::makeP2PPacket(P2P_HEALTH_CHECK, std::vector<uint8_t>(1'000'000, 0x42));
    packet.resize(16 + 600'000);
    ASSERT_TRUE(child.sendBytes(packet));
    ASSERT_TRUE(testsupport::waitFor([&] { return info->childCount.load() == 0; }, 10s)) << logs.text();
    EXPECT_TRUE(child.waitForPeerClosed(10s));
    EXPECT_EQ(logs.count("전체 전송 큐 한계 초과. 현재: "), 1u) << logs.text();
    EXPECT_TRUE(testsupport::waitFor([] { return SendLimitPolicy::children().total() == 0; }, 5s))
        << SendLimitPolicy::children().total();
}

// One frame relayed to many children is one buffer: every child's write
// queue holds a reference to the queue's own bytes.
TEST_F(ChildSocketHandlerTest, AFrameGoesToEveryChildWithoutACopy) {
    addFrames(*info->streamQueue, {.from = 1, .to = 3, .keyEvery = 1});
    makeHandler();
    constexpr int kChildren = 50;
    for (int i = 0; i < kChildren; ++i) addChild({.receiveBufferBytes = 4096, .readOnConnect = true}, 4096);
    for (auto& p : peers) {
        ASSERT_TRUE(p->waitForCount(kResult, 1, 10s));
        ASSERT_TRUE(p->sendCacheDataRequest(ownType(), 0, 0));
    }
    for (auto& p : peers) {
        ASSERT_TRUE(p->waitForCount(kPush, 1, 10s));
        p->pauseReading();
    }

    info->streamQueue->addFrame(
        testsupport::makeLiveCache2({.frameNo = 4, .pts = 4 * childtest::kSecond / 10, .raw = 1'000'000}));
    const SharedBytes bytes = info->streamQueue->getFrameByNo(4)->data;
    // The queue, this test and one reference per child at least.
    EXPECT_TRUE(testsupport::waitFor([&] { return bytes.use_count() >= 2 + kChildren; }, 10s)) << bytes.use_count();

    for (auto& p : peers) p->resumeReading();
    for (auto& p : peers) {
        ASSERT_TRUE(p->waitForCount(kFrame, 2, 20s));
        EXPECT_EQ(p->packets().back().body, *bytes);
    }
}

}  // namespace
