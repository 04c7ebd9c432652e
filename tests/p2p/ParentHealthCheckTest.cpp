#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/WireBytes.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/ParentLinkRig.h"

using testsupport::LogCapture;

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::FakeParentPeer;
using testsupport::newParentJson;
using testsupport::ParentLinkRig;
using testsupport::waitFor;
using Ticks = ParentSocketHandler::CheckTicks;

namespace {

constexpr auto kNever = std::chrono::hours(1);
constexpr auto kFast = std::chrono::milliseconds(3);
// The audio-rate check takes a sample at every tick, so a test that judges
// rates needs exactly one tick per step of its clock: a period long enough
// that none falls between two of its steps, also on a loaded machine.
constexpr auto kSampling = std::chrono::milliseconds(1000);

// Checks at the given periods (the others never run); verdicts and windows
// follow the rig's manual clock.
ParentSocketHandler::Timing checkPeriods(std::chrono::milliseconds health, std::chrono::milliseconds rtt,
                                         std::chrono::milliseconds aps, std::chrono::milliseconds receive) {
    ParentSocketHandler::Timing t;
    t.healthCheck = health;
    t.rttCheck = rtt;
    t.apsCheck = aps;
    t.receiveCheck = receive;
    return t;
}

// Moves the clock and waits for the one audio-rate tick that follows.
void apsStep(ParentLinkRig& rig, int64_t ms) {
    const uint64_t before = rig.handler->checkTicks().aps;
    rig.clock->advance(ms);
    ASSERT_TRUE(waitFor([&] { return rig.handler->checkTicks().aps >= before + 1; }, 5s));
}

// Waits until the check has run twice more: the second run began after
// whatever the test changed before the call.
template <typename Field>
void waitTwoTicks(ParentLinkRig& rig, Field field) {
    const uint64_t before = rig.handler->checkTicks().*field;
    ASSERT_TRUE(waitFor([&] { return rig.handler->checkTicks().*field >= before + 2; }, 5s));
}

// Moves the clock past the quiet time after the connect and lets the
// health check see it.
void pastQuietTime(ParentLinkRig& rig) {
    rig.clock->advance(ParentSocketHandler::kCheckSettleMs);
    waitTwoTicks(rig, &Ticks::health);
}

// A peer that answers the requests but does not echo health probes; the
// test sends the replies it wants.
FakeParentPeer::Script quietPeer() {
    FakeParentPeer::Script s;
    s.healthEchoDelay.reset();
    return s;
}

void connectAndStream(ParentLinkRig& rig, FakeParentPeer& peer, int type = 0) {
    rig.connectTo(peer.port(), 7, type);
    ASSERT_TRUE(peer.waitForPacket(52016, 1, 5s));
}

// Makes sure every packet the peer sent so far has been handled: 52001 is
// answered in order.
void sync(ParentLinkRig& rig, FakeParentPeer& peer) {
    const size_t before = peer.count(7102);
    peer.send(0, 52001, {});
    ASSERT_TRUE(peer.waitForPacket(7102, before + 1, 5s));
    rig.drain();
}

// A health reply as the parent echoes it: our clock's low 32 bits back
// then, `roundTrip` ms ago.
std::vector<uint8_t> echo(const ParentLinkRig& rig, int64_t roundTripMs) {
    std::vector<uint8_t> b(4);
    wire::writeU32(b.data(), static_cast<uint32_t>(static_cast<uint64_t>(rig.clock->now() - roundTripMs)));
    return b;
}

class AudioFeed {
public:
    // `after`: audio frames 1..after have come already.
    AudioFeed(ParentLinkRig& rig, FakeParentPeer& peer, int64_t after = 0)
        : rig_(rig), peer_(peer), frameNo_(after), sent_(static_cast<uint64_t>(after)) {}
    // Sends n audio frames and waits until the queue has them.
    void send(int n) {
        for (int i = 0; i < n; ++i) {
            ++frameNo_;
            peer_.sendFrame(0, {frameNo_, 'A', frameNo_ * 100'000});
        }
        const uint64_t want = sent_ += static_cast<uint64_t>(n);
        ASSERT_TRUE(waitFor([&] { return rig_.info->streamQueue->getAudioFrameCount() >= want; }, 5s));
    }

private:
    ParentLinkRig& rig_;
    FakeParentPeer& peer_;
    int64_t frameNo_;
    uint64_t sent_;
};

// A peer that sends audio frame 1 as soon as it is asked for frames, so a
// silence can only begin after it; `echoes`: it answers health checks.
FakeParentPeer::Script streamingPeer(bool echoes) {
    FakeParentPeer::Script s = quietPeer();
    if (echoes) s.healthEchoDelay = std::chrono::milliseconds(0);
    s.cacheAnswer.push_back({51016, testsupport::makeLiveCache2({1, 'A', 100'000})});
    return s;
}
// Receive-check ticks for silence tests: the silence begins half a second
// after the last frame, long after the first frame has come.
constexpr auto kSilenceTick = std::chrono::milliseconds(100);

// Connects to a streamingPeer and waits for its first frame.
void connectAndGetFirstFrame(ParentLinkRig& rig, FakeParentPeer& peer) {
    connectAndStream(rig, peer);
    ASSERT_TRUE(waitFor([&] { return rig.info->streamQueue->getAudioFrameCount() >= 1; }, 5s));
}

std::optional<int> askQuality(ParentLinkRig& rig) {
    const size_t before = rig.playerTexts().size();
    rig.send(MsgAction::HandleAdaptive, std::make_shared<json>(json{{"BNO", 77}, {"QUALITY", 2}}));
    rig.drain();
    const auto texts = rig.playerTexts();
    if (texts.size() == before) return std::nullopt;
    return json::parse(texts.back()).at("RESULT").get<int>();
}

}  // namespace

TEST(ParentHealth, ProbesGoOutWhileFewerThanOnePointEightAudioFramesASecondArrive) {
    struct Case {
        int framesPerSecond;
        bool probes;
    };
    for (const Case c : {Case{1, true}, Case{2, false}, Case{0, false}}) {
        SCOPED_TRACE(c.framesPerSecond);
        FakeParentPeer peer(quietPeer());
        ParentLinkRig rig(checkPeriods(kFast, kNever, kNever, kNever));
        connectAndStream(rig, peer);
        AudioFeed feed(rig, peer);
        pastQuietTime(rig);

        // Steps of 500 ms; the frames of a step arrive before its end.
        for (int step = 0; step < 12; ++step) {
            feed.send((step + 1) * c.framesPerSecond / 2 - step * c.framesPerSecond / 2);
            rig.clock->advance(500);
            waitTwoTicks(rig, &Ticks::health);
        }
        sync(rig, peer);
        const auto probes = peer.received(7108);
        if (!c.probes) {
            EXPECT_TRUE(probes.empty());
            continue;
        }
        // A probe at the end of every 1.5 s window: 4 in 6 s (3 when the
        // first window opened late), 1,500 ms apart, carrying our clock.
        ASSERT_GE(probes.size(), 3u);
        ASSERT_LE(probes.size(), 4u);
        for (size_t i = 1; i < probes.size(); ++i)
            EXPECT_EQ(wire::readU32(probes[i].body.data()) - wire::readU32(probes[i - 1].body.data()), 1500u);
        EXPECT_EQ(wire::readU32(probes.back().body.data()),
                  static_cast<uint32_t>(static_cast<uint64_t>(rig.clock->now())));
    }
}

TEST(ParentHealth, TheThirdSlowReplyAsksForANewParent) {
    struct Case {
        std::vector<int64_t> roundTrips;
        size_t askingReply;  // 0: none
    };
    const std::vector<Case> cases = {
        {{150, 20, 150, 150}, 4},   // a fast reply between changes nothing
        {{101, 100, 101, 101}, 4},  // 100 ms is fast, 101 slow
        {{100, 100, 100, 100, 150, 150}, 0},
    };
    for (const auto& c : cases) {
        FakeParentPeer peer(quietPeer());
        ParentLinkRig rig(checkPeriods(kNever, kNever, kNever, kNever));
        connectAndStream(rig, peer);
        for (size_t i = 0; i < c.roundTrips.size(); ++i) {
            peer.send(0, 7108, echo(rig, c.roundTrips[i]));
            sync(rig, peer);
            EXPECT_EQ(rig.newParents().size(), c.askingReply != 0 && i + 1 >= c.askingReply ? 1u : 0u) << i;
        }
        if (c.askingReply) {
            EXPECT_EQ(rig.newParents()[0], newParentJson(11, 0, "127.0.0.1", peer.port()));
        }
    }
}

TEST(ParentHealth, SlowRepliesAreForgivenOneAtATimeAfterTwoMinutesWithoutAProbe) {
    FakeParentPeer peer(quietPeer());
    ParentLinkRig rig(checkPeriods(kFast, kNever, kNever, kNever));
    connectAndStream(rig, peer);
    AudioFeed feed(rig, peer);
    pastQuietTime(rig);
    // One audio frame in a window: a probe goes out.
    feed.send(1);
    rig.clock->advance(1500);
    waitTwoTicks(rig, &Ticks::health);
    ASSERT_TRUE(peer.waitForPacket(7108, 1, 5s));

    for (int i = 0; i < 2; ++i) peer.send(0, 7108, echo(rig, 300));
    sync(rig, peer);
    rig.clock->advance(120000);
    waitTwoTicks(rig, &Ticks::health);
    // Two slow replies were counted; one is forgiven, so the next slow one
    // does not ask yet, the one after does.
    peer.send(0, 7108, echo(rig, 300));
    sync(rig, peer);
    EXPECT_TRUE(rig.newParents().empty());
    peer.send(0, 7108, echo(rig, 300));
    sync(rig, peer);
    ASSERT_EQ(rig.newParents().size(), 1u);
    EXPECT_EQ(rig.newParents()[0], newParentJson(11, 0, "127.0.0.1", peer.port()));
}

TEST(ParentHealth, VerdictsAnswerThePlayersQualityQuestion) {
    FakeParentPeer peer(quietPeer());
    ParentLinkRig rig(checkPeriods(kNever, kFast, kSampling, kNever));
    connectAndStream(rig, peer);
    AudioFeed feed(rig, peer);
    feed.send(2);

    // Within 3 s of the connect nothing is judged.
    apsStep(rig, 3000);
    EXPECT_EQ(askQuality(rig), 0);

    // Audio at 2 frames a second: good at the third good sample in a row.
    apsStep(rig, 1);  // the first sample
    for (int sample = 1; sample <= 3; ++sample) {
        EXPECT_EQ(askQuality(rig), 0) << sample;
        feed.send(2);
        apsStep(rig, 1000);
    }
    EXPECT_EQ(askQuality(rig), 1);

    // No audio: bad at once. With the round trip not judged: 0.
    apsStep(rig, 1000);
    EXPECT_EQ(askQuality(rig), 0);

    // Both bad: 1. An average round trip of exactly 150 ms is bad.
    peer.send(0, 7108, echo(rig, 150));
    sync(rig, peer);
    waitTwoTicks(rig, &Ticks::rtt);
    EXPECT_EQ(askQuality(rig), 1);

    // A new parent starts with both verdicts unjudged.
    FakeParentPeer next(quietPeer());
    connectAndStream(rig, next);
    EXPECT_EQ(askQuality(rig), 0);
}

TEST(ParentHealth, RoundTripVerdictTurnsGoodAtTheThirdFastEvaluation) {
    FakeParentPeer peer(quietPeer());
    ParentLinkRig rig(checkPeriods(kNever, kFast, kSampling, kNever));
    connectAndStream(rig, peer);
    AudioFeed feed(rig, peer);
    feed.send(2);
    apsStep(rig, 3001);  // the first sample
    apsStep(rig, 1000);  // no audio since: bad
    // The answer is 1 only while the round trip is bad as well. Averages
    // 400, 200, 133, 100, 80: bad, bad, then good at the third fast one.
    const int expected[] = {1, 1, 1, 1, 0};
    for (int evaluation = 0; evaluation < 5; ++evaluation) {
        peer.send(0, 7108, echo(rig, evaluation == 0 ? 400 : 0));
        sync(rig, peer);
        waitTwoTicks(rig, &Ticks::rtt);
        EXPECT_EQ(askQuality(rig), expected[evaluation]) << evaluation;
    }
}

TEST(ParentHealth, ChecksWaitOutTheQuietTimeAfterAConnect) {
    FakeParentPeer peer(quietPeer());
    ParentLinkRig rig(checkPeriods(kFast, kFast, kFast, kNever));
    // The chains' waits run on the rig's clock: each tick when the test
    // moves it, and all that fall in a step within that step.
    rig.clock->install();
    connectAndStream(rig, peer);
    rig.drain();
    auto expectTicks = [&](uint64_t n) {
        const Ticks t = rig.handler->checkTicks();
        EXPECT_EQ(t.health, n);
        EXPECT_EQ(t.rtt, n);
        EXPECT_EQ(t.aps, n);
    };
    // The chains were armed before the connect time was stored: one check
    // each, then only alignment ticks up to the end of the quiet time.
    ASSERT_TRUE(rig.clock->advance(kFast));
    expectTicks(1);
    ASSERT_TRUE(rig.clock->advance(ParentSocketHandler::kCheckSettleMs - kFast.count() - 1));
    expectTicks(1);
    // Its last alignment tick falls on its end; the checks go on one period
    // later.
    ASSERT_TRUE(rig.clock->advance(1));
    expectTicks(1);
    ASSERT_TRUE(rig.clock->advance(kFast));
    expectTicks(2);
    ASSERT_TRUE(rig.clock->advance(kFast));
    expectTicks(3);
}

TEST(ParentHealth, ReceiveCheckWarnsOnceTheStreamIsASecondBehindTheClock) {
    testsupport::LogCapture logs;
    FakeParentPeer peer(quietPeer());
    // A tick every millisecond of the rig's clock, which runs the waits.
    ParentLinkRig rig(checkPeriods(kNever, kNever, kNever, 1ms));
    rig.clock->install();
    connectAndStream(rig, peer);
    rig.drain();
    ASSERT_TRUE(rig.clock->advance(999));
    EXPECT_EQ(logs.count("부모로 부터 1초간 패킷 미수신"), 0u);
    ASSERT_TRUE(rig.clock->advance(1));
    EXPECT_EQ(logs.count("부모로 부터 1초간 패킷 미수신"), 1u);
    ASSERT_TRUE(rig.clock->advance(1000));
    rig.send(MsgAction::Stop);
    rig.drain();
    const uint64_t ticks = rig.handler->checkTicks().receive;
    EXPECT_GE(ticks, 2000u);
    EXPECT_EQ(logs.count("부모로 부터 1초간 패킷 미수신"), 1u);
    // Stopped: the chain has ended.
    ASSERT_TRUE(rig.clock->advance(100));
    EXPECT_EQ(rig.handler->checkTicks().receive, ticks);
}

// An audio frame whose time is `ms` after frame 1's: a backlog that makes up
// for a silence of that length.
void sendBacklog(FakeParentPeer& peer, int64_t frameNo, int64_t ms) {
    peer.sendFrame(0, {frameNo, 'A', 100'000 + ms * 10'000});
}

TEST(ParentHealth, ASilenceIsWarnedAndCheckedOnceAndItsEndLoggedWithItsLength) {
    testsupport::LogCapture logs;
    FakeParentPeer peer(streamingPeer(false));
    ParentLinkRig rig(checkPeriods(kNever, kNever, kNever, kSilenceTick));
    connectAndGetFirstFrame(rig, peer);
    for (int silence = 1; silence <= 2; ++silence) {
        SCOPED_TRACE(silence);
        // The health check goes out when the silence begins, with the
        // warning; neither repeats while it lasts.
        rig.clock->advance(1000);
        ASSERT_TRUE(peer.waitForPacket(7108, static_cast<size_t>(silence), 5s));
        rig.clock->advance(2000);
        waitTwoTicks(rig, &Ticks::receive);
        sync(rig, peer);
        EXPECT_EQ(peer.count(7108), static_cast<size_t>(silence));
        EXPECT_EQ(logs.count("부모로 부터 1초간 패킷 미수신"), static_cast<size_t>(silence));
        // The frames of the 3 s come at last.
        sendBacklog(peer, 1 + silence, 3000 * silence);
        sync(rig, peer);
    }
    EXPECT_EQ(logs.count("부모로 부터 3000ms간 패킷 미수신 후 수신 재개"), 2u);
}

// A request of the status checker while the parent is silent (the stall
// bound, or a low buffer's second emergency) is held, not dropped: it goes
// out by itself, once, when the silence's verdict is to leave. A parent that
// leaves its health check unanswered is left at the stall bound (its answer
// may still be on its way before that); one that answers
// is starving upstream and is kept until the silence reaches the longer
// bound.
TEST(ParentHealth, AHeldRequestGoesOutByItselfOnceTheSilenceLeavesTheParent) {
    struct Case {
        const char* name;
        bool answers;
        int detailReason;
        int64_t leaveAtMs;  // after the last frame
        int64_t stallMs;    // the link's own bound
    };
    constexpr int64_t kPatienceMs = 6000;
    const Case cases[] = {
        {"stuck", false, 5, 2500, 2500},
        {"starving", true, 5, kPatienceMs, 60000},
        {"starving, low buffer", true, 8, kPatienceMs, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        FakeParentPeer peer(streamingPeer(c.answers));
        auto timing = checkPeriods(kNever, kNever, kNever, kSilenceTick);
        timing.stallPatienceMs = kPatienceMs;
        timing.stallMs = c.stallMs;
        ParentLinkRig rig(timing);
        connectAndGetFirstFrame(rig, peer);
        // The silence begins: its check goes out and, from the answering
        // parent, comes back.
        rig.clock->advance(1000);
        ASSERT_TRUE(peer.waitForPacket(7108, 1, 5s));
        sync(rig, peer);
        // The checker asks once (it stops itself after a request).
        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, c.detailReason});
        rig.drain();
        EXPECT_TRUE(rig.newParents().empty());
        rig.clock->advance(c.leaveAtMs - 1000 - 1);
        waitTwoTicks(rig, &Ticks::receive);
        EXPECT_TRUE(rig.newParents().empty());
        rig.clock->advance(1);
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
        rig.clock->advance(1000);
        waitTwoTicks(rig, &Ticks::receive);
        rig.drain();
        ASSERT_EQ(rig.newParents().size(), 1u);
        EXPECT_EQ(rig.newParents()[0]["allocType"], 3);
        EXPECT_EQ(rig.newParents()[0]["detailReason"], c.detailReason);
        EXPECT_EQ(logs.count("새 부모 요청 보류 - 부모 상태 확인 중"), 1u);
        EXPECT_EQ(logs.count("부모 상태 확인 무응답 - 새 부모 요청"), c.answers ? 0u : 1u);
        EXPECT_EQ(logs.count("부모 상태 확인 응답 - 부모의 수신 복구 대기"), c.answers ? 1u : 0u);
        EXPECT_EQ(peer.count(7108), 1u);
    }
}

// A parent that answers its check but whose frames only trickle in (a link
// too slow for the stream, its source fine) is left at the stall bound, not
// after the patience a starving parent gets: the wait would only take the
// agent out of every window a new parent holds, and its children with it.
TEST(ParentHealth, AnAnsweringParentWhoseFramesOnlyTrickleIsLeftAtTheStallBound) {
    testsupport::LogCapture logs;
    FakeParentPeer peer(streamingPeer(true));
    auto timing = checkPeriods(kNever, kNever, kNever, kSilenceTick);
    timing.stallPatienceMs = 8000;
    timing.stallMs = 4000;
    ParentLinkRig rig(timing);
    connectAndGetFirstFrame(rig, peer);
    rig.clock->advance(1000);
    ASSERT_TRUE(peer.waitForPacket(7108, 1, 5s));
    sync(rig, peer);
    rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
    rig.drain();
    // 600 ms of stream in 2.3 s of silence: too slow to end it.
    rig.clock->advance(1700);
    sendBacklog(peer, 2, 300);
    sync(rig, peer);
    rig.clock->advance(600);
    sendBacklog(peer, 3, 600);
    sync(rig, peer);
    // The stream is 4 s behind the clock at 4.6 s.
    rig.clock->advance(1299);
    waitTwoTicks(rig, &Ticks::receive);
    EXPECT_TRUE(rig.newParents().empty());
    rig.clock->advance(1);
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
    rig.drain();
    ASSERT_EQ(rig.newParents().size(), 1u);
    EXPECT_EQ(rig.newParents()[0]["allocType"], 3);
    EXPECT_EQ(rig.newParents()[0]["detailReason"], 5);
    EXPECT_EQ(logs.count("부모 응답하나 스트림 진행 느림"), 1u);
    EXPECT_EQ(logs.count("부모로 부터 1초간 패킷 미수신"), 1u);
}

// A silent parent that answered its check is kept past the stall bound only
// while it goes on answering: it is checked again every 2 s. One that
// stopped since its answer is left a second after the re-check, not at the
// end of the patience; one that answers is kept, its wait logged once and
// its re-checks' replies judged as no round trip.
TEST(ParentHealth, PastTheStallBoundAnAnsweringParentIsCheckedAgainAndLeftOnceItStopsAnswering) {
    struct Case {
        const char* name;
        bool keepsAnswering;
        int64_t leaveAtMs;  // after the last frame
    };
    const Case cases[] = {
        {"stopped after its answer", false, 4000},
        {"keeps answering", true, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        FakeParentPeer peer(streamingPeer(c.keepsAnswering));
        auto timing = checkPeriods(kNever, kNever, kNever, kSilenceTick);
        timing.stallPatienceMs = 6000;
        timing.stallMs = 2500;
        ParentLinkRig rig(timing);
        connectAndGetFirstFrame(rig, peer);
        rig.clock->advance(1000);
        ASSERT_TRUE(peer.waitForPacket(7108, 1, 5s));
        if (!c.keepsAnswering) peer.send(0, 7108, echo(rig, 0));
        sync(rig, peer);
        // Past the bound (2.5 s) the answer is 1.5 s old: no re-check yet.
        rig.clock->advance(1500);
        waitTwoTicks(rig, &Ticks::receive);
        EXPECT_EQ(peer.count(7108), 1u);
        rig.clock->advance(500);
        ASSERT_TRUE(peer.waitForPacket(7108, 2, 5s));
        rig.clock->advance(c.leaveAtMs - 3000 - 1);
        waitTwoTicks(rig, &Ticks::receive);
        sync(rig, peer);
        EXPECT_TRUE(rig.newParents().empty());
        rig.clock->advance(1);
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
        rig.drain();
        ASSERT_EQ(rig.newParents().size(), 1u);
        EXPECT_EQ(rig.newParents()[0]["allocType"], 3);
        EXPECT_EQ(logs.count("부모 상태 확인 무응답 - 새 부모 요청"), c.keepsAnswering ? 0u : 1u);
        EXPECT_EQ(logs.count("부모 상태 확인 응답 - 부모의 수신 복구 대기"), 1u);
        EXPECT_EQ(logs.count("부모와의 시간 차이로 인한 부모 재요청"), 0u);
    }
}

// While the stream keeps up, late status records (three in a row) do not
// move the agent at once: the parent is asked, and only one that never
// answers within the patience is left; an answer, however late, keeps it.
// A stall seen in the records is old and dropped; other causes go out.
TEST(ParentHealth, WhileTheStreamKeepsUpLateRecordsLeaveOnlyAParentThatNeverAnswers) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> echo;
        bool leaves;
    };
    constexpr int64_t kPatienceMs = 6000;
    const Case cases[] = {
        {"answers after 1.5 s", 1500ms, false},
        {"never answers", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        FakeParentPeer::Script script;
        script.healthEchoDelay = c.echo;
        FakeParentPeer peer(script);
        auto timing = checkPeriods(kNever, kNever, kNever, kSilenceTick);
        timing.stallPatienceMs = kPatienceMs;
        ParentLinkRig rig(timing);
        connectAndStream(rig, peer);
        int64_t frameNo = 1;
        sendBacklog(peer, frameNo, 0);
        sync(rig, peer);

        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
        rig.drain();
        EXPECT_TRUE(rig.newParents().empty());
        EXPECT_EQ(peer.count(7108), 0u);

        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 7});
        ASSERT_TRUE(peer.waitForPacket(7108, 1, 5s));
        // The peer queued its late echo before it recorded the probe: the
        // sync's packet goes out behind it.
        sync(rig, peer);
        // The stream keeps flowing while the patience passes.
        for (int64_t ms = 500; ms <= kPatienceMs; ms += 500) {
            rig.clock->advance(500);
            sendBacklog(peer, ++frameNo, ms);
            sync(rig, peer);
            waitTwoTicks(rig, &Ticks::receive);
        }
        rig.drain();
        if (c.leaves) {
            ASSERT_EQ(rig.newParents().size(), 1u);
            EXPECT_EQ(rig.newParents()[0], newParentJson(3, 7, "127.0.0.1", peer.port()));
            continue;
        }
        EXPECT_TRUE(rig.newParents().empty());
        EXPECT_EQ(logs.count("상태 간격 지연으로 인한 새 부모 요청 취소"), 1u);
        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 8});
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
        EXPECT_EQ(rig.newParents()[0]["detailReason"], 8);
        EXPECT_EQ(peer.count(7108), 1u);
    }
}

// A process that stood still (stopped) sees the stall bound before its
// receive check saw any silence: the request waits for the check it begins.
TEST(ParentHealth, AStallNobodySawBeginIsCheckedBeforeTheParentIsLeft) {
    testsupport::LogCapture logs;
    FakeParentPeer peer(quietPeer());
    ParentLinkRig rig(checkPeriods(kNever, kNever, kNever, kNever));
    connectAndStream(rig, peer);
    AudioFeed feed(rig, peer);
    feed.send(1);
    rig.clock->advance(10000);
    rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
    ASSERT_TRUE(peer.waitForPacket(7108, 1, 5s));
    rig.drain();
    EXPECT_TRUE(rig.newParents().empty());
    EXPECT_EQ(logs.count("부모로 부터 1초간 패킷 미수신"), 1u);
    // The backlog arrives: the silence is over, nothing was asked.
    sendBacklog(peer, 2, 10000);
    sync(rig, peer);
    EXPECT_EQ(logs.count("부모로 부터 10000ms간 패킷 미수신 후 수신 재개"), 1u);
    EXPECT_EQ(logs.count("보류했던 새 부모 요청 취소 - 수신 재개"), 1u);
    EXPECT_TRUE(rig.newParents().empty());
}

TEST(ParentHealth, AServerKindParentGetsNoProbesAndAGoodRoundTrip) {
    FakeParentPeer peer(quietPeer());
    ParentLinkRig rig(checkPeriods(kFast, kFast, kSampling, kNever));
    connectAndStream(rig, peer, 1);
    AudioFeed feed(rig, peer);
    feed.send(1);
    apsStep(rig, 3001);  // the first sample
    // Exactly one audio frame a second is a bad sample; at 2 a second the
    // verdict turns good, and with the round trip good from the connect the
    // answer is 1.
    for (int step = 0; step < 3; ++step) {
        feed.send(1);
        apsStep(rig, 1000);
    }
    EXPECT_EQ(askQuality(rig), 0);
    for (int step = 0; step < 3; ++step) {
        feed.send(2);
        apsStep(rig, 1000);
    }
    EXPECT_EQ(askQuality(rig), 1);
    sync(rig, peer);
    EXPECT_EQ(rig.handler->checkTicks().health, 0u);
    EXPECT_EQ(rig.handler->checkTicks().rtt, 0u);
    EXPECT_EQ(peer.count(7108), 0u);
}
