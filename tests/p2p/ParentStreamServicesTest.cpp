#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "TestSupport.h"
#include "core/WireBytes.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/ParentLinkRig.h"
#include "LogCapture.h"

using testsupport::LogCapture;

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::FakeParentPeer;
using testsupport::LiveFrameSpec;
using testsupport::newParentJson;
using testsupport::ParentLinkRig;
using testsupport::waitFor;
using Outgoing = FakeParentPeer::Outgoing;

namespace {

constexpr int64_t kSecond = 10'000'000;  // llPts units

// Frame n of a 30 fps stream: a key frame every 30, an audio frame
// between; times follow the numbers.
LiveFrameSpec servedFrameSpec(int64_t n, char type = 0) {
    LiveFrameSpec f;
    f.frameNo = n;
    f.type = type ? type : (n % 30 == 1 ? 'I' : 'P');
    f.pts = n * kSecond / 30;
    f.ext = 4;
    f.raw = 40;
    return f;
}

Outgoing framePacket(const LiveFrameSpec& f) { return {51016, testsupport::makeLiveCache2(f)}; }

// The player's media message of a frame as the player must see it.
std::vector<uint8_t> playerMessage(const LiveFrameSpec& f, uint16_t fourCCRaise) {
    std::vector<uint8_t> out(8, 0xFF);
    auto packet = testsupport::makeLiveCache2(f);
    if (f.type != 'A') wire::writeU16(packet.data(), static_cast<uint16_t>(f.usType + fourCCRaise));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

struct Delivered {
    int64_t frameNo;
    std::vector<uint8_t> bytes;
};

std::vector<Delivered> delivered(const ParentLinkRig& rig) {
    std::vector<Delivered> out;
    for (auto& m : rig.to(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb)) {
        const auto& f = std::get<FramePayload>(m.payload);
        out.push_back({f.frameNo, f.data.flatten()});
    }
    return out;
}

std::vector<int64_t> deliveredNumbers(const ParentLinkRig& rig) {
    std::vector<int64_t> out;
    for (auto& d : delivered(rig)) out.push_back(d.frameNo);
    return out;
}

// Connects the rig to the peer and waits for the broadcast request.
void connect(ParentLinkRig& rig, FakeParentPeer& peer, int type = 0, size_t n = 1) {
    rig.connectTo(peer.port(), 7, type);
    ASSERT_TRUE(peer.waitForPacket(52014, n, 5s));
}

}  // namespace

TEST(ParentStream, FromTheRequestToTheFramesAtThePlayer) {
    FakeParentPeer::Script script;
    for (int64_t n = 1; n <= 5; ++n) script.cacheAnswer.push_back(framePacket(servedFrameSpec(n)));
    script.cacheAnswer.push_back({51017, testsupport::makeStatusRecord(1, 5)});
    script.cacheAnswer.push_back(framePacket(servedFrameSpec(6, 'A')));
    script.cacheAnswer.push_back({51010, {}});
    FakeParentPeer peer(script);
    ParentLinkRig rig;
    connect(rig, peer);

    // 7111 -> 52015 with our own stream bit (ORI: 1).
    ASSERT_TRUE(peer.waitForPacket(52015, 1, 5s));
    EXPECT_EQ(peer.received(52015)[0].body, (std::vector<uint8_t>{1, 0, 0, 0}));
    // 51015 -> 52016 from the player's buffer setting.
    ASSERT_TRUE(peer.waitForPacket(52016, 1, 5s));
    const auto request = FakeParentPeer::readCacheDataRequest(peer.received(52016)[0].body);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->streamType, 0u);  // the header's StreamType as received
    EXPECT_EQ(request->frameNo, 0);
    EXPECT_EQ(request->pushTime, 3);

    ASSERT_TRUE(rig.waitFor(MsgTarget::FeatureSocketHandler, MsgAction::ReqCacheStop, 1));
    rig.drain();
    // Frames in order, each 8 x 0xFF and the packet (video raised by 300 for
    // codec 40; audio as it came).
    const auto frames = delivered(rig);
    ASSERT_EQ(frames.size(), 6u);
    for (int64_t n = 1; n <= 6; ++n) {
        EXPECT_EQ(frames[n - 1].frameNo, n);
        EXPECT_EQ(frames[n - 1].bytes, playerMessage(servedFrameSpec(n, n == 6 ? 'A' : 0), 300)) << n;
    }
    EXPECT_EQ(rig.broad().qualitySwitch.lastFrameNo(), 6);
    EXPECT_EQ(rig.broad().qualitySwitch.lastIFrameNo(), 1);
    EXPECT_TRUE(rig.info->streamReceived.load());
    EXPECT_EQ(rig.info->streamHeader->getNVideoFourCC(), 40u);

    // The player's message shares the queued frame's bytes.
    const auto message = std::get<FramePayload>(rig.to(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb)[2].payload);
    EXPECT_EQ(message.data.shared(), rig.info->streamQueue->getFrameByNo(3)->data);

    // Texts: the parent kind, the catch-up start (0, by the header's type:
    // 0 maps to 2) and the push (1).
    const auto texts = rig.playerTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], R"({"DATA":{"quality":2,"status":0},"RESULT":0,"SVC":50})");
    EXPECT_EQ(texts[2], R"({"DATA":{"quality":2,"status":1},"RESULT":0,"SVC":50})");
    const auto textMessages = rig.to(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb);
    EXPECT_EQ(textMessages[1].broadNo, 0);
    EXPECT_EQ(textMessages[1].quality, 0);
    EXPECT_EQ(textMessages[2].broadNo, 77);
    EXPECT_TRUE(rig.broad().pushFrameSent.load());

    // The status record is queued and the checker told.
    EXPECT_EQ(rig.info->streamQueue->statusCount(), 1u);
    EXPECT_EQ(rig.to(MsgTarget::StreamStatusChecker, MsgAction::CheckStreamStatus).size(), 1u);
    EXPECT_TRUE(rig.newParents().empty());
}

TEST(ParentStream, ANewParentContinuesRightAfterTheLastFrameThePlayerGot) {
    FakeParentPeer::Script script;
    for (int64_t n = 1; n <= 4; ++n) script.cacheAnswer.push_back(framePacket(servedFrameSpec(n)));
    FakeParentPeer first(script);
    ParentLinkRig rig;
    connect(rig, first);
    ASSERT_TRUE(waitFor([&] { return rig.broad().qualitySwitch.lastFrameNo() == 4; }, 5s));

    first.close(0);
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
    FakeParentPeer second;
    connect(rig, second);
    ASSERT_TRUE(second.waitForPacket(52016, 1, 5s));
    const auto request = FakeParentPeer::readCacheDataRequest(second.received(52016)[0].body);
    EXPECT_EQ(request->frameNo, 5);
    EXPECT_EQ(request->pushTime, -1);

    // A frame the queue holds already is not delivered twice.
    second.sendFrame(0, servedFrameSpec(4));
    second.sendFrame(0, servedFrameSpec(5));
    ASSERT_TRUE(waitFor([&] { return rig.broad().qualitySwitch.lastFrameNo() == 5; }, 5s));
    rig.drain();
    EXPECT_EQ(deliveredNumbers(rig), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST(ParentStream, RefusalsAndFailedChecksAskForTheirReasonPair) {
    struct Case {
        const char* name;
        // Prepares the rig (before the connect) and the peer's script.
        std::function<void(ParentLinkRig&, FakeParentPeer::Script&)> setUp;
        // Sent by the peer once the stream runs (after 52016); may be empty.
        std::vector<Outgoing> then;
        int allocType, detailReason;
    };
    const int64_t base = 100 * kSecond;
    auto queued = [=](ParentLinkRig& rig) {
        // Our newest frame, at time `base`.
        rig.info->streamQueue->addFrame(testsupport::makeSharedLiveCache2({50, 'I', base}));
    };
    auto badHeaderSize = testsupport::makeLiveCache2(servedFrameSpec(7));
    wire::writeU16(badHeaderSize.data() + 2, 70);
    const std::vector<Case> cases = {
        {"7103: no stream", [](auto&, auto& s) { s.streamAnswer = 7103; }, {}, 6, 0},
        {"51003: no stream", [](auto&, auto& s) { s.streamAnswer = 51003; }, {}, 6, 0},
        {"10021: full", [](auto&, auto& s) { s.streamAnswer = 10021; }, {}, 7, -1},
        {"bad LIVE_CACHE2", [](auto&, auto&) {}, {{51016, badHeaderSize}}, 5, 10},
        {"gap of 501 ms to the parent's newest frame",
         [&](auto& rig, auto& s) {
             queued(rig);
             s.lastPts = base - 501 * 10000;
         },
         {}, 3, 4},
        {"gap of 9 s to the parent's newest frame",
         [&](auto& rig, auto& s) {
             queued(rig);
             s.lastPts = base - 9000 * 10000;
         },
         {}, 3, 4},
        {"frame 3 s older than our newest",
         [&](auto& rig, auto& s) {
             queued(rig);
             s.lastPts = base;
         },
         {framePacket({51, 'P', base - 3 * kSecond})}, 3, 3},
        {"frame number out of range",
         [](auto& rig, auto&) { rig.broad().studioFrameNo = 100000; },
         {framePacket({50000, 'I', 0})}, 4, 6},
        // Times and numbers from the peer at the ends of their range: the
        // differences must not overflow (UBSan would stop the test).
        {"parent's newest time at the far past",
         [&](auto& rig, auto& s) {
             queued(rig);
             s.lastPts = std::numeric_limits<int64_t>::min();
         },
         {}, 3, 4},
        {"frame time at the far past",
         [&](auto& rig, auto& s) {
             queued(rig);
             s.lastPts = base;
         },
         {framePacket({51, 'P', std::numeric_limits<int64_t>::min()})}, 3, 3},
        {"reference frame number at the far end",
         [](auto& rig, auto&) { rig.broad().studioFrameNo = std::numeric_limits<int64_t>::min(); },
         {framePacket({std::numeric_limits<int64_t>::max(), 'I', 0})}, 4, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeParentPeer::Script script;
        script.cacheAnswer = c.then;
        testsupport::LogCapture logs;
        ParentLinkRig rig;
        rig.clock->install();
        c.setUp(rig, script);
        FakeParentPeer peer(script);
        connect(rig, peer);
        // At once: the rig's clock does not move.
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
        rig.drain();
        EXPECT_EQ(rig.newParents()[0], newParentJson(c.allocType, c.detailReason, "127.0.0.1", peer.port()));
        EXPECT_TRUE(rig.to(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb).empty());
        // The link stays until the center names another parent.
        EXPECT_FALSE(peer.peerClosed(0));
    }
}

TEST(ParentStream, StreamResultChecks) {
    const int64_t base = 100 * kSecond;
    struct Case {
        const char* name;
        uint16_t answer;
        std::optional<std::vector<uint8_t>> body;  // none: a 24-byte result
        uint32_t streamType;
        int64_t lastPts;
        int parentType;
        bool headerAsked;
        bool newParent;
    };
    const std::vector<Case> cases = {
        {"gap of exactly 500 ms passes", 7111, {}, 1, base - 500 * 10000, 0, true, false},
        {"a parent newer than us passes", 7111, {}, 1, base + 5 * kSecond, 0, true, false},
        {"server-kind parents skip the gap check", 7111, {}, 1, 0, 1, true, false},
        {"another stream type is refused silently", 7111, {}, 4, base, 0, false, false},
        {"type bits in common are enough", 51014, {}, 3, base, 0, true, false},
        {"7111 of 23 bytes is too short", 7111, std::vector<uint8_t>(23, 0), 0, 0, 0, false, false},
        // 4 to 19 bytes carry no time to compare: no gap check (a read
        // past the body otherwise).
        {"51014 of 4 bytes skips the gap check", 51014, std::vector<uint8_t>{1, 0, 0, 0}, 0, 0, 0, true, false},
        {"51014 of 19 bytes skips the gap check", 51014,
         [] {
             std::vector<uint8_t> b(19, 0);
             b[0] = 1;
             return b;
         }(),
         0, 0, 0, true, false},
        {"51014 of 3 bytes is too short", 51014, std::vector<uint8_t>{1, 0, 0}, 0, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        FakeParentPeer::Script script;
        script.streamAnswer = c.answer;
        script.streamType = c.streamType;
        script.lastPts = c.lastPts;
        script.streamResultBody = c.body;
        script.answerHeader = false;
        FakeParentPeer peer(script);
        ParentLinkRig rig;
        rig.info->streamQueue->addFrame(testsupport::makeSharedLiveCache2({50, 'I', base}));
        connect(rig, peer, c.parentType);
        if (c.headerAsked) {
            ASSERT_TRUE(peer.waitForPacket(52015, 1, 5s));
            EXPECT_EQ(peer.received(52015)[0].body, (std::vector<uint8_t>{1, 0, 0, 0}));
        } else {
            ASSERT_TRUE(waitFor([&] { return logs.contains("BROADCAST_STREAM(") || logs.contains("패킷 크기 부족"); }, 5s));
            rig.drain();
            EXPECT_EQ(peer.count(52015), 0u);
        }
        EXPECT_EQ(rig.newParents().empty(), !c.newParent);
    }
    {
        testsupport::LogCapture logs;
        FakeParentPeer::Script script;
        script.streamResultBody = std::vector<uint8_t>(23, 0);
        FakeParentPeer peer(script);
        ParentLinkRig rig;
        connect(rig, peer);
        ASSERT_TRUE(waitFor([&] { return logs.contains("패킷 크기 부족: 23 < 24"); }, 5s)) << logs.text();
    }
}

TEST(ParentStream, TheGapLimitIsRelaxedAtTheTwelfthViolation) {
    const int64_t base = 100 * kSecond;
    testsupport::LogCapture logs;
    FakeParentPeer::Script script;
    script.lastPts = base - 1000 * 10000;  // 1,000 ms behind us
    script.answerHeader = false;
    FakeParentPeer peer(script);
    ParentLinkRig rig;
    rig.info->streamQueue->addFrame(testsupport::makeSharedLiveCache2({50, 'I', base}));
    connect(rig, peer);
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
    // The parent resends its answer: each is a violation (the request itself
    // waits for the next connect result).
    for (int i = 2; i <= 12; ++i) peer.send(0, 7111, FakeParentPeer::streamResult(1, 0, base - 1000 * 10000));
    ASSERT_TRUE(waitFor([&] { return logs.count("시차 과다 발생") == 12; }, 5s)) << logs.text();
    EXPECT_EQ(logs.count("시차 과다 발생 (Gap: 1000, Limit: 500)"), 11u);
    EXPECT_EQ(logs.count("시차 기준 자동 완화: 1700"), 1u);
    // Relaxed to 1,700 at the 12th, and still refused then.
    EXPECT_EQ(logs.count("시차 과다 발생 (Gap: 1000, Limit: 1700)"), 1u);
    // From then on 1,000 ms passes.
    peer.send(0, 7111, FakeParentPeer::streamResult(1, 0, base - 1000 * 10000));
    ASSERT_TRUE(peer.waitForPacket(52015, 1, 5s));
}

TEST(ParentStream, OtherServicesOfTheParent) {
    testsupport::LogCapture logs;
    FakeParentPeer::Script script;
    script.streamAnswer = 7102;  // a version-1 parent
    FakeParentPeer peer(script);
    ParentLinkRig rig;
    connect(rig, peer);
    // Version 1: the cache-header request, then the ignore-frame request.
    ASSERT_TRUE(peer.waitForPacket(52004, 2, 5s));
    EXPECT_EQ(peer.received(52004)[0].body, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(peer.received(52004)[1].body, std::vector<uint8_t>(12, 0));

    // 52001 is answered with one 7102 of 20 zero bytes.
    peer.send(0, 52001, {9, 9});
    ASSERT_TRUE(peer.waitForPacket(7102, 1, 5s));
    EXPECT_EQ(peer.received(7102)[0].body, std::vector<uint8_t>(20, 0));

    // Silent codes; an unhandled one; a version-1 header (logged only).
    logs.clear();
    peer.send(0, 0, {});
    peer.send(0, 7110, {1, 2, 3});
    peer.send(0, 7108, {1, 2, 3});  // not 4 bytes: dropped silently
    peer.send(0, 7104, {});
    peer.send(0, 7105, std::vector<uint8_t>(31, 0));
    std::vector<uint8_t> v1(32, 0);
    wire::writeU32(v1.data(), 640);
    wire::writeU32(v1.data() + 24, 48000 * 10000 + 96);
    peer.send(0, 51005, v1);
    peer.send(0, 52001, {});
    ASSERT_TRUE(peer.waitForPacket(7102, 2, 5s));
    rig.drain();
    EXPECT_EQ(logs.count("처리되지 않은 패킷 서비스 코드 7104"), 1u);
    EXPECT_EQ(logs.count("패킷 크기 부족: 31 < 32"), 1u);
    EXPECT_EQ(logs.count("REP_LIVE_CACHE_HEADER(51005) 수신"), 1u);
    EXPECT_TRUE(logs.contains(" - uWidth: 640\n")) << logs.text();
    EXPECT_TRUE(logs.contains(" - uAudioSampling: 48000\n - uAudioBitRate: 96\n")) << logs.text();
    // 0, 7110 and the short 7108 leave no trace.
    EXPECT_EQ(logs.count("[error]"), 2u) << logs.text();
    EXPECT_EQ(logs.count("[warning]"), 0u) << logs.text();
    EXPECT_EQ(logs.count("[info]"), 2u) << logs.text();
    EXPECT_TRUE(rig.newParents().empty());

    // A push notice for a quality the player is not watching is only logged.
    rig.broad().qualitySwitch.start(1);
    rig.broad().pushFrameSent = false;
    peer.send(0, 51010, {});
    ASSERT_TRUE(waitFor([&] { return logs.contains("S2V_REP_PUSH_FRAME(51010) 수신"); }, 5s));
    rig.drain();
    EXPECT_FALSE(rig.broad().pushFrameSent.load());
    EXPECT_TRUE(rig.to(MsgTarget::FeatureSocketHandler, MsgAction::ReqCacheStop).empty());

    // Short status records.
    peer.send(0, 51017, {});
    peer.send(0, 51017, std::vector<uint8_t>(25, 0));
    ASSERT_TRUE(waitFor([&] { return logs.contains("패킷 데이터가 너무 작습니다"); }, 5s));
    EXPECT_EQ(logs.count("잘못된 패킷"), 1u);
    EXPECT_TRUE(rig.to(MsgTarget::StreamStatusChecker, MsgAction::CheckStreamStatus).empty());
}

TEST(ParentStream, AHeaderWithoutItsCodecBytesIsTakenWithoutThem) {
    FakeParentPeer::Script script;
    // Announces an 8-byte audio header but carries 4 of its bytes.
    auto header = FakeParentPeer::initHeader(1, 25.0f, 50);
    header.resize(40);
    script.headerBody = header;
    FakeParentPeer peer(script);
    ParentLinkRig rig;
    connect(rig, peer);
    ASSERT_TRUE(peer.waitForPacket(52016, 1, 5s));
    rig.drain();
    EXPECT_EQ(rig.info->streamHeader->getFrameRate(), 25.0f);
    EXPECT_EQ(rig.info->streamHeader->getNVideoFourCC(), 0u);
    // A header too short for the record asks for nothing.
    peer.send(0, 51015, std::vector<uint8_t>(35, 0));
    rig.drain();
    EXPECT_FALSE(peer.waitForPacket(52016, 2, 300ms));
}

TEST(ParentStream, AFailureWhileHandlingAPacketDoesNotStopTheOnesBehindIt) {
    testsupport::LogCapture logs;
    FakeParentPeer::Script script;
    script.answerHeader = false;
    FakeParentPeer peer(script);
    ParentLinkRig rig;
    // A queue whose clock fails when it stamps a status record.
    StreamQueue::Options options;
    options.nowMs = []() -> int64_t { throw std::runtime_error("clock failure"); };
    rig.onStrand([&](ParentSocketHandler&) {
        rig.info->streamQueue = std::make_shared<StreamQueue>(ParentLinkRig::kBroadNo, 2u, options);
    });
    connect(rig, peer);
    ASSERT_TRUE(peer.waitForPacket(52015, 1, 5s));

    // One chunk: the status record fails, the frame and the push behind it
    // are still handled.
    std::vector<uint8_t> chunk = testsupport::makeP2PPacket(51017, testsupport::makeStatusRecord(1, 1));
    for (auto& p : {testsupport::makeP2PPacket(51016, testsupport::makeLiveCache2(servedFrameSpec(1))),
                    testsupport::makeP2PPacket(51010, {})})
        chunk.insert(chunk.end(), p.begin(), p.end());
    peer.sendRaw(0, chunk);
    ASSERT_TRUE(rig.waitFor(MsgTarget::FeatureSocketHandler, MsgAction::ReqCacheStop, 1));
    EXPECT_TRUE(logs.contains("부모 패킷 처리 중 오류 (service 51017): clock failure")) << logs.text();
    EXPECT_EQ(deliveredNumbers(rig), (std::vector<int64_t>{1}));
}

TEST(ParentStream, QualitySwitchCatchUp) {
    // The player watches quality 1 and asked for 2 (ours); it was given
    // frames up to F - 5 by the other quality.
    constexpr int64_t F = 200;
    struct Case {
        const char* name;
        std::vector<int64_t> queued;  // frames of ours before F
        char typeOfF;
        std::vector<int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"delta frame: the missed frames first", {F - 5, F - 4, F - 3, F - 2, F - 1}, 'P', {F - 4, F - 3, F - 2, F - 1, F}},
        {"stops at the first gap", {F - 5, F - 4, F - 3, F - 1}, 'P', {F - 4, F - 3, F}},
        {"a key frame needs none", {F - 5, F - 4, F - 3, F - 2, F - 1}, 'I', {F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeParentPeer peer;
        ParentLinkRig rig;
        rig.broad().qualitySwitch.start(1);
        rig.broad().qualitySwitch.request(2);
        rig.broad().qualitySwitch.advance(F - 5, 10);
        connect(rig, peer);
        ASSERT_TRUE(peer.waitForPacket(52016, 1, 5s));
        // Ours, not yet shown: F - 5 is a key frame newer than the player's.
        for (int64_t n : c.queued) peer.sendFrame(0, servedFrameSpec(n, n == F - 5 ? 'I' : 'P'));
        ASSERT_TRUE(waitFor([&] { return rig.info->streamQueue->frameCount() == c.queued.size(); }, 5s));
        // The current quality reached its own key frame: the switch is armed.
        ASSERT_EQ(rig.broad().qualitySwitch.decide(1, 1), QualitySwitch::Decision::No);
        peer.sendFrame(0, servedFrameSpec(F, c.typeOfF));
        ASSERT_TRUE(rig.waitFor(MsgTarget::StreamStatusChecker, MsgAction::Start, 2));
        ASSERT_TRUE(waitFor([&] { return rig.broad().qualitySwitch.lastFrameNo() == F; }, 5s));
        rig.drain();
        EXPECT_EQ(deliveredNumbers(rig), c.expected);
        EXPECT_EQ(rig.broad().qualitySwitch.current(), 2);
        EXPECT_TRUE(rig.broad().pushFrameSent.load());
        EXPECT_EQ(rig.broad().qualitySwitch.lastIFrameNo(), c.typeOfF == 'I' ? F : F - 5);
        ASSERT_EQ(rig.to(MsgTarget::WebClientSocketHandler, MsgAction::ChangeQuality).size(), 1u);
        const auto check = rig.to(MsgTarget::CenterSocketHandler, MsgAction::CheckQuality);
        ASSERT_EQ(check.size(), 1u);
        EXPECT_EQ(std::get<bool>(check[0].payload), false);
        EXPECT_EQ(check[0].quality, 2);
    }
}

TEST(ParentStream, FrameNumberRangeAndTheJumpReport) {
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt redirect(collector.baseUrl());
    testsupport::LogCapture logs;
    FakeParentPeer::Script script;  // 30 fps header: range (30 + 2) * 600 = 19,200
    script.lastPts = 1000 * kSecond;  // never behind us
    FakeParentPeer peer(script);
    ParentLinkRig rig;
    connect(rig, peer);
    ASSERT_TRUE(peer.waitForPacket(52016, 1, 5s));
    rig.drain();

    // The reference: 100,000. 80,801 is 19,199 away and passes (and moves
    // the reference); 80,800 and 119,200 are refused.
    rig.broad().studioFrameNo = 100000;
    peer.sendFrame(0, {80801, 'I', 1 * kSecond});
    ASSERT_TRUE(waitFor([&] { return rig.broad().studioFrameNo.load() == 80801; }, 5s));
    rig.broad().studioFrameNo = 100000;
    peer.sendFrame(0, {80800, 'I', 2 * kSecond});
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
    EXPECT_EQ(rig.newParents()[0], newParentJson(4, 6, "127.0.0.1", peer.port()));
    EXPECT_TRUE(logs.contains("ERR FrameGap: 19200 (Range: 19200), cur_fno: 80800, studio_fno: 100000"));
    // Within 3,000 ms: logged and dropped, no request (Stop clears the
    // outstanding one so a request would show).
    rig.send(MsgAction::Stop);
    rig.connectTo(peer.port());
    ASSERT_TRUE(peer.waitForPacket(52016, 2, 5s));
    rig.drain();
    rig.clock->advance(3000);
    peer.sendFrame(1, {119200, 'I', 3 * kSecond});
    ASSERT_TRUE(waitFor([&] { return logs.count("ERR FrameGap") == 2; }, 5s));
    rig.clock->advance(1);
    peer.sendFrame(1, {119200, 'I', 3 * kSecond});
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 2));
    EXPECT_EQ(deliveredNumbers(rig), (std::vector<int64_t>{80801}));

    // No reference: no check. More than five minutes (9,000 frames) ahead of
    // the queue is reported, at most once per 600,000 ms; a number that far
    // beyond the stream is not taken.
    rig.broad().studioFrameNo = 0;
    peer.sendFrame(1, {80801 + 9001, 'P', 4 * kSecond});
    ASSERT_TRUE(collector.waitForRequests(1, 5s));
    ASSERT_TRUE(peer.waitForPacket(7212, 1, 5s));
    EXPECT_EQ(wire::readU32(peer.received(7212)[0].body.data()), 1234u);
    EXPECT_TRUE(logs.contains("[BUG_FIND] p2pStatus:306(5MinGap), sess:1234 [fps:30, last_fno:80801, cur_fno:89802, "
                              "parent:16777343], [1, 69, 0, 16, 89802, 4369, 34, P, 40000000, 13107, 68, 5.500]"))
        << logs.text();
    const std::string record = testsupport::collectorRecord(collector.requests()[0]);
    EXPECT_NE(record.find(testsupport::collectorField("child_cnt", "1234")), std::string::npos) << record;
    ASSERT_TRUE(waitFor([&] { return logs.contains("실시간보다 앞선 프레임 - 프레임 거부 (frameNo: 89802"); }, 5s));
    EXPECT_EQ(rig.broad().qualitySwitch.lastFrameNo(), 80801);
    EXPECT_EQ(rig.broad().studioFrameNo.load(), 0);

    // Ten minutes on the broadcast has gone on by as much: numbers twice
    // that far on.
    rig.clock->advance(600000);
    peer.sendFrame(1, {80801 + 40000, 'P', 5 * kSecond});
    EXPECT_FALSE(collector.waitForRequests(2, 300ms));
    rig.clock->advance(1);
    peer.sendFrame(1, {80801 + 40001, 'P', 6 * kSecond});
    ASSERT_TRUE(collector.waitForRequests(2, 5s));
    rig.drain();
    EXPECT_EQ(deliveredNumbers(rig), (std::vector<int64_t>{80801}));
}

TEST(ParentStream, BufferFilledReportFollowsTheFrames) {
    FakeParentPeer peer;
    ParentLinkRig rig;
    connect(rig, peer);
    ASSERT_TRUE(peer.waitForPacket(52016, 1, 5s));
    for (int64_t n = 1; n <= 61; ++n) peer.sendFrame(0, servedFrameSpec(n));
    ASSERT_TRUE(waitFor([&] { return rig.broad().qualitySwitch.lastFrameNo() == 61; }, 5s));
    rig.drain();
    // Checked before each frame is stored: the 62nd frame finds 61.
    EXPECT_TRUE(rig.to(MsgTarget::CenterSocketHandler, MsgAction::WritePacket).empty());
    for (int64_t n = 62; n <= 70; ++n) peer.sendFrame(0, servedFrameSpec(n));
    ASSERT_TRUE(waitFor([&] { return rig.broad().qualitySwitch.lastFrameNo() == 70; }, 5s));
    rig.drain();
    EXPECT_EQ(rig.to(MsgTarget::CenterSocketHandler, MsgAction::WritePacket).size(), 1u);
}
