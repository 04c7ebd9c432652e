/*
 * Drives a SessionManager with posted messages and checks what it builds, routes, evicts and shuts
 * down, using recording substitutes handed in through its Parts. The substitutes write into one
 * Recorder, mostly from worker threads, and the tests read copies of it or search the captured
 * log. A typical test calls startAgent, posts with send or one of its wrappers, then uses settle
 * or waitFor before asserting, because posted work runs on other threads. The key tests at the end
 * need no workers and call the manager directly.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "LogCapture.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "core/SignalManager.h"
#include "session/BroadManager.h"
#include "session/SessionManager.h"

using testsupport::LogCapture;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps just the routing fields of a message. broadNo is the number the message carried; the key
// of the session that received it is stored beside this struct in broadMessages.
struct Seen {
    MsgTarget target;
    MsgAction action;
    int32_t broadNo;
};

// Everything the stand-ins observe, in order.
struct Recorder {
    // Guards the containers below, which workers fill while the test thread reads. Some
    // substitutes lock it directly, and they must not call add() or another locking method while
    // they hold it, since std::mutex is not recursive.
    std::mutex m;
    std::vector<std::string> events;
    std::vector<std::pair<int, Seen>> broadMessages;  // (session key, message)
    // One entry for each ShutdownComplete that reaches the signal manager, so its size is the
    // number of shutdowns requested.
    std::vector<Clock::time_point> shutdowns;
    // Every session made, so that a test can let what was routed to it run.
    std::vector<std::weak_ptr<BaseAsyncActor>> broads;

    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
    // Returns a copy, so a test can search it without the lock while workers go on appending.
    std::vector<std::string> eventList() {
        std::lock_guard lock(m);
        return events;
    }
    // Keeps arrival order within one session, which is what lets a test index the result as
    // seen[0], seen[1]. A key that received nothing gives an empty vector.
    std::vector<Seen> messagesFor(int key) {
        std::lock_guard lock(m);
        std::vector<Seen> out;
        for (auto& [k, s] : broadMessages)
            if (k == key) out.push_back(s);
        return out;
    }
    // Takes no lock of its own because messagesFor does; locking here as well would deadlock.
    size_t countFor(int key, MsgTarget t, MsgAction a) {
        size_t n = 0;
        for (auto& s : messagesFor(key))
            if (s.target == t && s.action == a) ++n;
        return n;
    }
    size_t shutdownCount() {
        std::lock_guard lock(m);
        return shutdowns.size();
    }
};

std::string targetNo(MsgTarget t) { return std::to_string(static_cast<int>(t)); }

class RecordingSessionHandler : public BaseHandler {
public:
    RecordingSessionHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m, MsgTarget self, Recorder& rec)
        : BaseHandler(ioc, std::move(m)), self_(self), rec_(rec) {
        // Recorded during construction, so the place of this entry among the others shows when the
        // manager called the factory.
        rec_.add("make " + targetNo(self_));
    }
    void onMessage(const Message& msg) override {
        // The target is written as a number and the action as text. An action that toString does
        // not name comes out as "Unknown", which is why the routing test looks for "msg 1103
        // Unknown" after sending StartSpeedCheck.
        rec_.add("msg " + targetNo(msg.target) + " " + toString(msg.action));
    }
    void start() override {}
    void stop() override {}
    // Overriding one setInfo hides the base class's other functions of that name; the
    // using-declaration below makes them callable again.
    void setInfo(std::shared_ptr<SessionInfo>) override { rec_.add("setInfo " + targetNo(self_)); }
    using BaseHandler::setInfo;

private:
    MsgTarget self_;
    Recorder& rec_;
};

// A session that records what is routed to it and handles nothing further.
class RecordingBroad : public BroadManager {
public:
    RecordingBroad(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner, Recorder& rec)
        : BroadManager(ioc, std::move(owner), Parts{}), rec_(rec) {}
    void onMessage(const Message& msg) override {
        std::lock_guard lock(rec_.m);
        // The key is read when the message arrives, not in the constructor: the factory is not
        // given a key, and the manager fills in broadNoUuid once the session exists.
        rec_.broadMessages.push_back({broadInfo_->broadNoUuid.load(), Seen{msg.target, msg.action, msg.broadNo}});
    }

private:
    Recorder& rec_;
};

class RecordingSignalManager : public SignalManager {
public:
    RecordingSignalManager(boost::asio::io_context& ioc, Recorder& rec) : SignalManager(ioc, std::weak_ptr<BaseManager>{}), rec_(rec) {}
    void onMessage(const Message& msg) override {
        // Other messages are dropped without a record, so shutdownCount() counts completed
        // shutdowns and nothing else.
        if (msg.target == MsgTarget::SignalManager && msg.action == MsgAction::ShutdownComplete) {
            std::lock_guard lock(rec_.m);
            rec_.shutdowns.push_back(Clock::now());
        }
        // The context keeps running so the test can go on observing.
    }

private:
    Recorder& rec_;
};

class SessionManagerTest : public ::testing::Test {
protected:
    testsupport::IoContextThreads io{0};  // workers from startAgent on
    boost::asio::io_context& ioc = io.ioc();
    // The idle timer's clock, for the tests that install it.
    testsupport::ManualClock clock;
    // The substitutes hold references to this, so it is declared before sm and signal and outlives
    // them.
    Recorder rec;
    testsupport::LogCapture log;
    std::shared_ptr<SessionManager> sm;
    std::shared_ptr<RecordingSignalManager> signal;
    // Read when the fixture is constructed, before a test can change the process-wide value.
    // TearDown puts it back, so one test's timeout does not reach the next.
    int savedTimeout = DefaultConfig::values.shutdownIdleTimeoutSeconds;

    // The factories capture this fixture, so the manager built from them must not outlive it. With
    // withSleepObserver false that factory stays empty, which gives the routing test a known
    // target with no handler behind it.
    SessionManager::Parts parts(bool withSleepObserver = true) {
        SessionManager::Parts p;
        p.loadConfig = [this] {
            rec.add("config");
            return std::shared_ptr<YamlConfig>();
        };
        // Binds a target number into a factory of the form the manager expects. The inner lambda
        // holds its own copies of this and t, so it stays valid after parts() has returned.
        auto maker = [this](MsgTarget t) {
            return [this, t](boost::asio::io_context& c, std::weak_ptr<BaseManager> m) -> std::shared_ptr<BaseHandler> {
                return std::make_shared<RecordingSessionHandler>(c, std::move(m), t, rec);
            };
        };
        // This factory takes an additional key allocator. It is ignored here, so the sessions in
        // these tests have only the keys the tests choose.
        p.makeWebListenSock = [maker](boost::asio::io_context& c, std::weak_ptr<BaseManager> m,
                                      SessionManager::KeyAllocator) { return maker(MsgTarget::WebListenSock)(c, m); };
        p.makeSpeedChkSocketHandler = maker(MsgTarget::SpeedChkSocketHandler);
        if (withSleepObserver) p.makeSleepObserverHandler = maker(MsgTarget::SleepObserverHandler);
        p.makeBroadManager = [this](boost::asio::io_context& c, std::weak_ptr<BaseManager> m) {
            auto broad = std::make_shared<RecordingBroad>(c, std::move(m), rec);
            std::lock_guard lock(rec.m);
            // Stored as a weak reference, so the record does not keep a session alive after the
            // manager drops it.
            rec.broads.push_back(broad);
            return broad;
        };
        // The log is searched at the moment of the call, which turns the order of two different
        // effects, a log line and a callback, into one recorded event.
        p.startActionLog = [this] {
            rec.add(log.contains("세션 종료 체크 작업 시작") ? "actionLog after timer" : "actionLog before timer");
        };
        p.startCrashLogAsyncOnce = [this] { rec.add("crashLog"); };
        return p;
    }

    void startAgent(int idleSeconds = 1, bool withSleepObserver = true) {
        // Set before the manager is built, so the test's value is in place whenever the manager
        // reads it.
        DefaultConfig::values.shutdownIdleTimeoutSeconds = idleSeconds;
        sm = std::make_shared<SessionManager>(ioc, parts(withSleepObserver));
        signal = std::make_shared<RecordingSignalManager>(ioc, rec);
        sm->setSignalManager(signal);
        sm->start();
        // Workers start last. Whatever start() posts waits in the queue until set-up is finished,
        // so the recorded construction order does not depend on thread timing.
        io.start(3);
    }

    void TearDown() override {
        // Stopping the workers first means no handler is running on them while the managers are
        // released.
        io.stop();
        signal.reset();
        sm.reset();
        DefaultConfig::values.shutdownIdleTimeoutSeconds = savedTimeout;
    }

    // Every message goes to the manager, whatever its target, so the manager's routing is what
    // gets exercised. The call returns before the message is handled.
    void send(MsgTarget t, MsgAction a, int32_t bn, MessagePayload p = {}) { sm->post(Message(t, a, bn, -1, std::move(p))); }
    // Returns once the new session has received its Start, so it is registered by then. A key that
    // had a Start earlier in the test meets the condition at once, so a repeated key has to be
    // sent with send() and settle() instead.
    void createSession(int key) {
        send(MsgTarget::SessionManager, MsgAction::CreateChild, key);
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return rec.countFor(key, MsgTarget::BroadManager, MsgAction::Start) >= 1; }, 5s))
            << "session " << key << " not started";
    }
    // Only posts the request, unlike createSession; call settle() before asserting that the
    // session is gone.
    void removeSession(int key) { send(MsgTarget::SessionManager, MsgAction::RemoveBroad, key); }
    void updateBroadNo(const nlohmann::json& j) {
        send(MsgTarget::SessionManager, MsgAction::updateBroadNo, 0, std::make_shared<nlohmann::json>(j));
    }
    // Lets everything already posted to the manager run, and then what it
    // forwarded to the sessions.
    void settle() {
        // The manager is drained first because handling a CreateChild adds to rec.broads and posts
        // to sessions. A list copied earlier could miss a session that is still to be made.
        ASSERT_TRUE(testsupport::drainActors(*sm));
        std::vector<std::weak_ptr<BaseAsyncActor>> broads;
        {
            // The lock covers the copy alone. The sessions take the same mutex in onMessage, so
            // holding it during the drain would block the very jobs being waited for.
            std::lock_guard lock(rec.m);
            broads = rec.broads;
        }
        for (const auto& weak : broads) {
            if (auto broad = weak.lock()) {
                ASSERT_TRUE(testsupport::drainActors(*broad));
            }
        }
    }
};

}  // namespace

TEST_F(SessionManagerTest, StartBuildsTheSessionGroupInOrder) {
    startAgent();
    // Eleven is the eight construction and report entries listed below plus one Start for each of
    // the three handlers.
    ASSERT_TRUE(testsupport::waitFor([&] { return rec.eventList().size() >= 11; }, 5s));
    auto ev = rec.eventList();
    std::vector<std::string> sync(ev.begin(), ev.end());
    // Construction, set-up and reports happen on the calling thread in this
    // order; the three Start messages arrive through the handlers' strands.
    std::vector<std::string> expectedOrder = {"config",          "make 1102", "setInfo 1102", "make 1103",
                                              "setInfo 1103",    "make 1104", "actionLog after timer",
                                              "crashLog"};
    // The "msg" entries come from workers and have no fixed order among themselves, so they are
    // set aside here and checked for presence only.
    std::vector<std::string> nonStart;
    for (auto& e : sync)
        if (e.rfind("msg ", 0) != 0) nonStart.push_back(e);
    EXPECT_EQ(nonStart, expectedOrder);
    for (const char* t : {"1102", "1103", "1104"})
        EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("msg ") + t + " Start"), ev.end()) << t;
    EXPECT_TRUE(log.contains("생성자 호출"));
}

TEST_F(SessionManagerTest, CreateChildRegistersAndRemoveBroadEndsTheSession) {
    // An idle time of 60 s keeps the shutdown timer out of a test that should finish well before
    // it.
    startAgent(60);
    createSession(7);
    send(MsgTarget::WebClientSocketHandler, MsgAction::Start, 7);
    send(MsgTarget::WebClientSocketHandler, MsgAction::Start, 8);  // no such session
    send(MsgTarget::StreamStatusChecker, MsgAction::Stop, 7);
    settle();
    // The three are the Start from creation and the two messages sent for key 7. The one for key 8
    // must not turn up here.
    ASSERT_TRUE(testsupport::waitFor([&] { return rec.messagesFor(7).size() == 3; }, 5s));
    auto seen = rec.messagesFor(7);
    EXPECT_EQ(seen[0].target, MsgTarget::BroadManager);
    EXPECT_EQ(seen[0].broadNo, 7);
    EXPECT_EQ(seen[1].target, MsgTarget::WebClientSocketHandler);
    EXPECT_EQ(seen[2].target, MsgTarget::StreamStatusChecker);
    EXPECT_TRUE(log.contains("createBroad 실행 7"));
    EXPECT_TRUE(log.contains("첫 번째 세션이 연결됨, 종료 타이머 활성화"));

    // Same key again, a negative key and key 0.
    send(MsgTarget::SessionManager, MsgAction::CreateChild, 7);
    send(MsgTarget::SessionManager, MsgAction::CreateChild, -5);
    // Waiting for its Start proves that key 0 is accepted while -5 is refused. Being posted last,
    // it also runs after the two rejected requests.
    createSession(0);
    settle();
    EXPECT_TRUE(log.contains("이미 존재하는 방송번호입니다. : 7"));
    EXPECT_TRUE(log.contains("유효하지않은 방송번호입니다. : -5"));
    EXPECT_EQ(rec.countFor(7, MsgTarget::BroadManager, MsgAction::Start), 1u);
    EXPECT_EQ(rec.countFor(-5, MsgTarget::BroadManager, MsgAction::Start), 0u);

    removeSession(7);
    removeSession(4242);  // unknown: nothing
    settle();
    send(MsgTarget::WebClientSocketHandler, MsgAction::Start, 7);
    settle();
    EXPECT_EQ(rec.messagesFor(7).size(), 3u) << "a removed session gets nothing more";
    EXPECT_FALSE(log.contains("모든 세션이 제거됨")) << "session 0 is still there";
}

TEST_F(SessionManagerTest, BroadInfoGetsTheKeyAndTheSessionInfo) {
    std::shared_ptr<RecordingBroad> made;
    DefaultConfig::values.shutdownIdleTimeoutSeconds = 60;
    // startAgent is not used, because this test needs its own factory and no workers. createBroad
    // and removeBroad can then be called straight from the test thread.
    auto p = parts();
    p.makeBroadManager = [&](boost::asio::io_context& c, std::weak_ptr<BaseManager> m) {
        made = std::make_shared<RecordingBroad>(c, std::move(m), rec);
        return made;
    };
    sm = std::make_shared<SessionManager>(ioc, p);
    sm->start();
    sm->createBroad(31);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->broadInfo()->broadNoUuid.load(), 31);
    EXPECT_EQ(made->broadInfo()->sessionInfo, sm->sessionInfo());
    EXPECT_EQ(made->broadInfo()->broadNo.load(), 0);
    EXPECT_EQ(sm->sessionInfo()->uploadSpeed.load(), 50);
    std::weak_ptr<RecordingBroad> weak = made;
    // The test's own reference has to go first; otherwise the weak pointer could not expire,
    // whatever removeBroad did.
    made.reset();
    sm->removeBroad(31);
    EXPECT_TRUE(weak.expired()) << "the registry held the only strong reference";
}

TEST_F(SessionManagerTest, IdleShutdownOneIdleTimeAfterTheLastSessionLeaves) {
    // Installed before the manager exists, so its idle timer uses the manual clock from the start.
    clock.install();
    startAgent(1);
    // Moves the idle timer's clock and lets what it set off reach the signal
    // manager.
    auto pass = [&](std::chrono::milliseconds by) {
        ASSERT_TRUE(clock.advance(by));
        // Covers both hops, the timer's work on the manager and the message it sends to the signal
        // manager. Without this, a count of 0 could just mean that the shutdown had not arrived
        // yet.
        ASSERT_TRUE(testsupport::drainActors(*sm, *signal));
    };
    // Nothing seen yet: an empty registry never shuts down.
    removeSession(99);
    settle();
    pass(10s);
    EXPECT_EQ(rec.shutdownCount(), 0u);

    createSession(1);
    createSession(2);
    removeSession(1);
    settle();
    pass(10s);
    EXPECT_EQ(rec.shutdownCount(), 0u) << "a session is still open";

    removeSession(2);
    settle();
    // The two steps pin the limit to the millisecond: 999 ms is one short of the 1 s idle time,
    // and the next 1 ms reaches 1000, which is enough.
    pass(999ms);
    EXPECT_EQ(rec.shutdownCount(), 0u);
    pass(1ms);
    ASSERT_TRUE(testsupport::waitFor([&] { return rec.shutdownCount() == 1; }, 5s));
    EXPECT_TRUE(log.contains("모든 세션이 제거됨, 1초 대기 후 프로그램 종료"));
    EXPECT_TRUE(log.contains("대기 시간(1초) 경과, 프로그램 종료"));
    pass(10s);
    EXPECT_EQ(rec.shutdownCount(), 1u) << "one shutdown only";
}

TEST_F(SessionManagerTest, NewSessionCancelsThePendingIdleShutdown) {
    clock.install();
    startAgent(1);
    auto pass = [&](std::chrono::milliseconds by) {
        ASSERT_TRUE(clock.advance(by));
        ASSERT_TRUE(testsupport::drainActors(*sm, *signal));
    };
    createSession(1);
    removeSession(1);
    settle();
    pass(400ms);  // partway through the idle time
    createSession(2);
    // Ten idle times pass with session 2 open, so a timer left over from the first removal would
    // have fired.
    pass(10s);
    EXPECT_EQ(rec.shutdownCount(), 0u);

    removeSession(2);
    settle();
    // Had the earlier 400 ms been carried over, the shutdown would come after 600 ms and this step
    // would already show it.
    pass(999ms);
    EXPECT_EQ(rec.shutdownCount(), 0u) << "the idle time starts again in full";
    pass(1ms);
    EXPECT_TRUE(testsupport::waitFor([&] { return rec.shutdownCount() == 1; }, 5s));
}

TEST_F(SessionManagerTest, ZeroIdleTimeoutShutsDownAtOnce) {
    startAgent(0);
    // A session has to come and go first, since a manager that has never had one does not shut
    // down. This test uses the real clock, and the 2 s below is only the longest it will wait.
    createSession(1);
    removeSession(1);
    ASSERT_TRUE(testsupport::waitFor([&] { return rec.shutdownCount() == 1; }, 2s)) << log.text();
}

TEST_F(SessionManagerTest, UpdateBroadNoEvictsTheOlderSessionOfTheSameBroadcast) {
    startAgent(60);
    createSession(1);
    createSession(2);
    createSession(3);
    // Ties key 1 to broadcast 271. No other session holds that number yet, so nobody is told.
    updateBroadNo({{"broadNo", 271}, {"broadNoToUuid", 1}});
    settle();
    EXPECT_EQ(rec.countFor(1, MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo), 0u);

    updateBroadNo({{"broadNo", 271}, {"broadNoToUuid", 2}});
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return rec.countFor(1, MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo) == 1; }, 5s));
    // The wait above ends with the notice to session 1. Settling again gives a stray notice to
    // session 2 or 3 time to arrive before the zero counts are read.
    settle();
    EXPECT_EQ(rec.countFor(2, MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo), 0u);
    EXPECT_EQ(rec.countFor(3, MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo), 0u);

    // The same session reporting again is told itself (and so is session 1,
    // which still holds the number).
    updateBroadNo({{"broadNo", 271}, {"broadNoToUuid", 2}});
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return rec.countFor(2, MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo) == 1; }, 5s));

    // The registry is never re-keyed: session 2 is still reached by its key.
    send(MsgTarget::CenterSocketHandler, MsgAction::SendQuitChannel, 2);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return rec.countFor(2, MsgTarget::CenterSocketHandler, MsgAction::SendQuitChannel) == 1; }, 5s));
}

TEST_F(SessionManagerTest, UpdateBroadNoRejectsBadPayloads) {
    startAgent(60);
    createSession(1);
    struct Case {
        MessagePayload payload;
        const char* line;
    };
    // Covers four grounds for refusal: no payload, a required key missing or not an integer, a
    // broadcast number of 0, and a key with no session. An array payload is expected to fail with
    // the same line as a missing key.
    const std::vector<Case> cases = {
        {MessagePayload{}, "updateBroadNo payload 없음"},
        {std::make_shared<nlohmann::json>(nlohmann::json{{"broadNo", "271"}, {"broadNoToUuid", 1}}),
         "필수 key(broadNo, broadNoToUuid)가 없거나 정수가 아닙니다."},
        {std::make_shared<nlohmann::json>(nlohmann::json{{"broadNo", 1.5}, {"broadNoToUuid", 1}}),
         "필수 key(broadNo, broadNoToUuid)가 없거나 정수가 아닙니다."},
        {std::make_shared<nlohmann::json>(nlohmann::json{{"broadNo", 271}}),
         "필수 key(broadNo, broadNoToUuid)가 없거나 정수가 아닙니다."},
        {std::make_shared<nlohmann::json>(nlohmann::json::array({1, 2})),
         "필수 key(broadNo, broadNoToUuid)가 없거나 정수가 아닙니다."},
        {std::make_shared<nlohmann::json>(nlohmann::json{{"broadNo", 0}, {"broadNoToUuid", 1}}),
         "잘못된 방송번호 입니다. : 0"},
        {std::make_shared<nlohmann::json>(nlohmann::json{{"broadNo", 5}, {"broadNoToUuid", 77}}),
         "broadNoToUuid에 해당되는 방송이 존재하지않습니다. : 77"},
    };
    for (const auto& c : cases) {
        send(MsgTarget::SessionManager, MsgAction::updateBroadNo, 0, c.payload);
        settle();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // None of them tied session 1 to a number: a real report now evicts nobody.
    updateBroadNo({{"broadNo", 5}, {"broadNoToUuid", 1}});
    settle();
    EXPECT_EQ(rec.countFor(1, MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo), 0u);
}

TEST_F(SessionManagerTest, UploadSpeedReachesEveryCenterLink) {
    startAgent(60);
    for (int k : {4, 5, 6}) createSession(k);
    sm->sessionInfo()->uploadSpeed = 1234;
    // The message carries no speed; the value sits in the SessionInfo that the manager shares with
    // its sessions. The -1 names no session, yet each of the three must get the notice exactly
    // once.
    send(MsgTarget::SessionManager, MsgAction::UpdateUploadSpeed, -1);
    for (int k : {4, 5, 6}) {
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return rec.countFor(k, MsgTarget::CenterSocketHandler, MsgAction::UpdateUploadSpeed) == 1; }, 5s))
            << "session " << k;
    }
}

TEST_F(SessionManagerTest, RoutingWarnsAboutUnknownTargetsAndMissingHandlers) {
    startAgent(60, /*withSleepObserver=*/false);
    // A number cast to the enum, used to show that a target without a name is logged as "Unknown"
    // and not forwarded.
    send(static_cast<MsgTarget>(1150), MsgAction::Start, -1);
    send(MsgTarget::SessionGroupEnd, MsgAction::Start, -1);
    send(MsgTarget::None, MsgAction::Start, -1);
    send(MsgTarget::SpeedChkSocketHandler, MsgAction::StartSpeedCheck, -1);
    send(MsgTarget::SessionManager, MsgAction::Start, -1);  // own target, other action: dropped
    send(MsgTarget::SleepObserverHandler, MsgAction::Stop, -1);
    settle();
    EXPECT_TRUE(log.contains("알 수 없는 MsgTarget=Unknown"));
    EXPECT_TRUE(log.contains("알 수 없는 MsgTarget=SessionGroupEnd"));
    EXPECT_TRUE(log.contains("알 수 없는 MsgTarget=None"));
    EXPECT_TRUE(log.contains("그룹에서 처리되지 않은 target=Unknown, action=Start"));
    // Comes from the SleepObserverHandler message, the only Stop sent in this test: the target is
    // known, but its factory was left empty.
    EXPECT_TRUE(log.contains("그룹에서 처리되지 않은 target=Unknown, action=Stop"));
    // settle() drains the manager and the sessions but not this handler, so its message needs a
    // wait of its own.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            auto ev = rec.eventList();
            return std::find(ev.begin(), ev.end(), "msg 1103 Unknown") != ev.end();
        },
        5s));
    EXPECT_EQ(rec.shutdownCount(), 0u);
    // A message for 1001 is handed to the signal manager.
    send(MsgTarget::SignalManager, MsgAction::ShutdownComplete, -1);
    EXPECT_TRUE(testsupport::waitFor([&] { return rec.shutdownCount() == 1; }, 5s));
}

TEST_F(SessionManagerTest, StopDropsEverySessionAndReportsShutdown) {
    startAgent(60);
    createSession(1);
    createSession(2);
    sm->postStop();
    // The idle time is 60 s, so a shutdown seen within 5 s comes from the stop itself.
    ASSERT_TRUE(testsupport::waitFor([&] { return rec.shutdownCount() == 1; }, 5s));
    EXPECT_TRUE(log.contains("sessionManager 정리완료"));
    send(MsgTarget::WebClientSocketHandler, MsgAction::Start, 1);
    settle();
    // The one message is the Start from creation; what was posted after the stop did not get
    // through.
    EXPECT_EQ(rec.messagesFor(1).size(), 1u);
}

TEST(SessionKeyTest, DrawsEveryKeyOnceThenRefuses) {
    boost::asio::io_context ioc;
    auto sm = std::make_shared<SessionManager>(ioc, SessionManager::Parts{});
    // Sized 10001 so that key 10000 is a valid index; index 0 stays unused.
    std::vector<bool> seen(10001, false);
    // With 10000 draws, no repeats and a range of 1 to 10000, each key must come up exactly once.
    // No session is created, so a key counts as taken from the moment it is drawn.
    for (int i = 0; i < 10000; ++i) {
        const int key = sm->allocateBroadNumber();
        ASSERT_GE(key, 1);
        ASSERT_LE(key, 10000);
        ASSERT_FALSE(seen[key]) << "key " << key << " drawn twice";
        seen[key] = true;
    }
    EXPECT_EQ(sm->allocateBroadNumber(), -1);
}

TEST(SessionKeyTest, RegisteredKeyIsNeverDrawnAndRemovedKeyComesBack) {
    boost::asio::io_context ioc;
    SessionManager::Parts p;
    p.makeBroadManager = [](boost::asio::io_context& c, std::weak_ptr<BaseManager> m) {
        return std::make_shared<BroadManager>(c, std::move(m), BroadManager::Parts{});
    };
    auto sm = std::make_shared<SessionManager>(ioc, p);
    std::vector<int> keys;
    // Takes all but one of the 10000 keys, so the next draw has a single key left to return.
    for (int i = 0; i < 9999; ++i) keys.push_back(sm->allocateBroadNumber());
    // Register them all, then free exactly one: the next draw must be it.
    for (int k : keys) sm->createBroad(k);
    int last = sm->allocateBroadNumber();
    ASSERT_NE(last, -1);
    sm->createBroad(last);
    // With all 10000 keys registered, the freed one is the only candidate, so the next draw can be
    // predicted whatever order the allocator uses.
    sm->removeBroad(keys[123]);
    EXPECT_EQ(sm->allocateBroadNumber(), keys[123]);
}
