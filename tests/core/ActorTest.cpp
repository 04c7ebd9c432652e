/*
 * Pins the contract of the actor messaging layer: the numbers and texts of targets and actions,
 * the layout of the payload variant, and the way posted messages travel. A post is queued and
 * later reaches onMessage on a thread running the io_context, one message at a time, in each
 * sender's order, and without keeping the actor alive. Handlers pass messages on with
 * routeToManager, which prefers a live direct route for the target and otherwise uses the manager.
 * Most tests queue work first and then call ioc.run(), which returns once nothing is left; the
 * threaded ones wait for a count instead.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/BaseAsyncActor.h"
#include "core/BaseHandler.h"
#include "core/BaseManager.h"
#include "core/Message.h"
#include "fakes/IoContextThreads.h"

using namespace std::chrono_literals;

namespace {

// Runs a test's lambda for each delivered message. Instances that receive posts must be owned by a
// shared_ptr, because post() throws otherwise.
class FnActor : public BaseAsyncActor {
public:
    using Fn = std::function<void(const Message&)>;
    FnActor(boost::asio::io_context& ioc, Fn fn) : BaseAsyncActor(ioc), fn_(std::move(fn)) {}
    void onMessage(const Message& msg) override { fn_(msg); }

private:
    Fn fn_;
};

// Gives a manager the same lambda hook, so a test can see what routeToManager delivers. start and
// stop are empty because the tests drive it by messages alone.
class FnManager : public BaseManager {
public:
    FnManager(boost::asio::io_context& ioc, FnActor::Fn fn) : BaseManager(ioc), fn_(std::move(fn)) {}
    void onMessage(const Message& msg) override { fn_(msg); }
    void start() override {}
    void stop() override {}

private:
    FnActor::Fn fn_;
};

// Adds no behaviour of its own, so whatever a test observes through it comes from BaseHandler.
class PlainHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}
};

// The tests use bn, which becomes broadNo, as a serial number to recognise a message. The target
// plays no part in post(): the message goes to the actor it is posted on, whatever target it
// names.
Message msgWithAction(MsgAction a, int32_t bn = -1) { return Message(MsgTarget::SessionManager, a, bn, -1); }

}  // namespace

TEST(MessageTexts, TargetTable) {
    // The group markers have texts of their own, while a number inside a group without a text,
    // such as 1104 or 1150, falls back to "Unknown" just like one far outside, such as 65535.
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "None"},
        {1001, "SignalManager"},
        {1100, "SessionGroupBegin"},
        {1101, "SessionManager"},
        {1102, "WebListenSock"},
        {1103, "SpeedChkSocketHandler"},
        {1104, "Unknown"},
        {1105, "SessionGroupEnd"},
        {1150, "Unknown"},
        {1200, "BroadGroupBegin"},
        {1201, "BroadManager"},
        {1202, "FireWallController"},
        {1203, "SocketFactory"},
        {1204, "WebClientSocketHandler"},
        {1205, "GatewaySocketHandler"},
        {1206, "AliveChkSocketHandler"},
        {1207, "CenterSocketHandler"},
        {1208, "ListenSocket"},
        {1209, "UPnPSocketHandler"},
        {1210, "BroadGroupEnd"},
        {1300, "P2PGroupBegin"},
        {1301, "P2PManager"},
        {1302, "ParentSocketHandler"},
        {1303, "ChildSocketHandler"},
        {1304, "IntegrationSocketHandler"},
        {1305, "ReverseParentSocketHandler"},
        {1306, "FeatureSocketHandler"},
        {1307, "StreamStatusChecker"},
        {1308, "P2PGroupEnd"},
        {1, "Unknown"},
        {65535, "Unknown"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_STREQ(toString(static_cast<MsgTarget>(value)), text) << "target " << value;
}

TEST(MessageTexts, ActionTable) {
    const std::vector<std::pair<int, const char*>> named = {
        {0, "None"},          {1, "ShutdownComplete"},      {2, "Start"},          {3, "Stop"},
        {4, "WsSocketAccepted"}, {5, "WssSocketAccepted"}, {8, "ConnectGWServer"}, {9, "ConnectCenterServer"},
        {16, "SendGwSvcFlashLogin"}, {17, "SendSvcSendLog"}, {20, "HandleBufferLowLevel"}, {25, "ChangeQuality"},
        {26, "CheckQuality"}, {30, "ChangeParent"},        {37, "NewParent"},     {38, "CreateChild"},
        {41, "updateBroadNo"}, {43, "ConnectParent"},      {50, "ReqFrameCheck"},
    };
    // Sweeping the whole range pins the gaps too: 6 has no row, so expected stays "Unknown".
    // Giving another action in this range a text needs a row above.
    for (int v = 0; v <= 60; ++v) {
        const char* expected = "Unknown";
        for (const auto& [value, text] : named)
            if (value == v) expected = text;
        EXPECT_STREQ(toString(static_cast<MsgAction>(v)), expected) << "action " << v;
    }
    // An action can be in real use and still have no text, so "Unknown" in a log does not prove a
    // bad value.
    EXPECT_STREQ(toString(MsgAction::RemoveBroad), "Unknown");
}

TEST(MessageTexts, CatalogueValues) {
    // Values other components put on the wire between actors.
    EXPECT_EQ(static_cast<int>(MsgAction::SendTextToWeb), 13);
    EXPECT_EQ(static_cast<int>(MsgAction::SendGetChInfoEx), 18);
    EXPECT_EQ(static_cast<int>(MsgAction::HandleBufferLowLevel), 20);
    EXPECT_EQ(static_cast<int>(MsgAction::ChangeParent), 30);
    EXPECT_EQ(static_cast<int>(MsgAction::HandleEmergencyMode), 31);
    EXPECT_EQ(static_cast<int>(MsgAction::CheckStreamStatus), 33);
    EXPECT_EQ(static_cast<int>(MsgAction::WritePacket), 46);
    EXPECT_EQ(static_cast<int>(MsgAction::ReConnectServer), 48);
    EXPECT_EQ(static_cast<int>(MsgAction::DelayedReConnectServer), 49);
    EXPECT_EQ(static_cast<int>(MsgAction::ReqFrameCheck), 50);
    // The markers checked here lie outside their own group. StreamStatusChecker, 1307, is the last
    // value inside the P2P group, and P2PGroupEnd, 1308, is already out.
    EXPECT_FALSE(isSessionGroup(MsgTarget::SessionGroupBegin));
    EXPECT_TRUE(isSessionGroup(MsgTarget::SleepObserverHandler));
    EXPECT_FALSE(isBroadGroup(MsgTarget::BroadGroupEnd));
    EXPECT_TRUE(isP2PGroup(MsgTarget::StreamStatusChecker));
    EXPECT_FALSE(isP2PGroup(MsgTarget::P2PGroupEnd));
}

TEST(MessageTest, PayloadIndicesAndMove) {
    // payload.index() is only a position, so an alternative inserted ahead of these would silently
    // change what an index means. The asserts turn that into a compile error.
    static_assert(std::is_same_v<std::variant_alternative_t<1, MessagePayload>, std::shared_ptr<nlohmann::json>>);
    static_assert(std::is_same_v<std::variant_alternative_t<5, MessagePayload>, bool>);
    static_assert(std::is_same_v<std::variant_alternative_t<6, MessagePayload>, int>);
    static_assert(std::is_same_v<std::variant_alternative_t<9, MessagePayload>, FramePayload>);
    static_assert(std::is_same_v<std::variant_alternative_t<10, MessagePayload>, ReqNewParentPayload>);

    FramePayload frame;
    frame.frameNo = 77;
    frame.data = GatherBuffer(makeSharedBytes(std::vector<uint8_t>(1000, 0xAB)));
    Message a(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, 5, 2, std::move(frame));
    Message b(std::move(a));
    EXPECT_EQ(b.target, MsgTarget::WebClientSocketHandler);
    EXPECT_EQ(b.broadNo, 5);
    EXPECT_EQ(b.quality, 2);
    ASSERT_EQ(b.payload.index(), 9u);
    EXPECT_EQ(std::get<FramePayload>(b.payload).data.size(), 1000u);
    // Reading a after the move is deliberate. A moved-from variant keeps its alternative, so
    // std::get does not throw, and the empty buffer shows that the 1000 bytes were handed over and
    // not left behind in the source.
    EXPECT_TRUE(std::get<FramePayload>(a.payload).data.empty());

    Message empty;
    EXPECT_EQ(empty.broadNo, -1);
    EXPECT_EQ(empty.payload.index(), 0u);
}

TEST(ActorTest, PostNeverRunsInlineEvenOnOwnStrand) {
    boost::asio::io_context ioc;
    std::vector<int> order;
    std::shared_ptr<FnActor> actor;
    // The lambda captures the shared_ptr variable by reference, so the actor can post to itself
    // without owning itself. A captured copy would form a cycle and the actor would never be
    // freed.
    actor = std::make_shared<FnActor>(ioc, [&](const Message& m) {
        if (m.broadNo == 1) {
            // The push comes after the post on purpose: if post() ran the handler inline, 2 would
            // be recorded before 1.
            actor->post(msgWithAction(MsgAction::Start, 2));
            order.push_back(1);
        } else {
            order.push_back(m.broadNo);
        }
    });
    actor->post(msgWithAction(MsgAction::Start, 1));
    // No thread runs the context yet, so a non-empty list here would mean that post() called the
    // handler directly.
    EXPECT_TRUE(order.empty());
    ioc.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ActorTest, MessageToDestroyedActorIsDroppedSilently) {
    testsupport::LogCapture log;
    boost::asio::io_context ioc;
    std::atomic<int> calls{0};
    auto actor = std::make_shared<FnActor>(ioc, [&](const Message&) { ++calls; });
    std::weak_ptr<FnActor> weak = actor;
    actor->post(msgWithAction(MsgAction::Start));
    actor.reset();
    EXPECT_TRUE(weak.expired()) << "a queued message must not keep its receiver alive";
    ioc.run();
    EXPECT_EQ(calls.load(), 0);
    // Messages still queued when an actor goes away are normal at shutdown, so dropping them must
    // not leave a log line.
    EXPECT_EQ(log.text(), "");
}

TEST(ActorTest, PostOnUnownedActorThrowsBadWeakPtr) {
    boost::asio::io_context ioc;
    // No shared_ptr owns this stack object, so post() cannot tie the queued job to the actor's
    // lifetime and throws to the caller. For the same reason an actor cannot post to itself from
    // its constructor.
    FnActor actor(ioc, [](const Message&) {});
    EXPECT_THROW(actor.post(msgWithAction(MsgAction::Start)), std::bad_weak_ptr);
}

TEST(ActorTest, RouteToManagerReachesLiveManagerAndDropsOtherwise) {
    boost::asio::io_context ioc;
    std::vector<Message> got;
    auto manager = std::make_shared<FnManager>(ioc, [&](const Message& m) { got.push_back(m); });
    auto handler = std::make_shared<PlainHandler>(ioc, manager);
    auto orphan = std::make_shared<PlainHandler>(ioc, std::weak_ptr<BaseManager>());

    handler->routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, 9, -1));
    // An empty manager reference is allowed: the message vanishes without an exception, and only
    // number 9 arrives.
    orphan->routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, 10, -1));
    ioc.run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].broadNo, 9);

    manager.reset();
    // run() leaves the context stopped when it runs out of work. Without restart() the next run()
    // would return at once, and the final check would pass without having tested anything.
    ioc.restart();
    EXPECT_NO_THROW(handler->routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, 11, -1)));
    ioc.run();
    EXPECT_EQ(got.size(), 1u);
}

TEST(ActorTest, DirectRouteSkipsTheManagerForItsTargetWhileTheActorLives) {
    boost::asio::io_context ioc;
    std::vector<Message> viaManager, direct;
    auto manager = std::make_shared<FnManager>(ioc, [&](const Message& m) { viaManager.push_back(m); });
    auto player = std::make_shared<FnActor>(ioc, [&](const Message& m) { direct.push_back(m); });
    auto handler = std::make_shared<PlainHandler>(ioc, manager);
    // The route applies to this one target and must not own the player, since the test later
    // destroys the player by resetting its own pointer.
    handler->setDirectRoute(MsgTarget::WebClientSocketHandler, player);

    for (int i = 1; i <= 3; ++i)
        handler->routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, i, 2));
    // No direct route exists for this target, so the message takes the manager's way although the
    // player is alive.
    handler->routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::CheckQuality, 4, 2));
    ioc.run();
    ASSERT_EQ(direct.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(direct[i].broadNo, i + 1) << "in the order sent";
    ASSERT_EQ(viaManager.size(), 1u);
    EXPECT_EQ(viaManager[0].target, MsgTarget::CenterSocketHandler);

    // With the actor gone its messages take the manager's way again.
    player.reset();
    ioc.restart();
    handler->routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, 5, 2));
    ioc.run();
    ASSERT_EQ(viaManager.size(), 2u);
    EXPECT_EQ(viaManager[1].broadNo, 5);
}

TEST(ActorTest, HandlerDefaultsDoNothing) {
    boost::asio::io_context ioc;
    auto handler = std::make_shared<PlainHandler>(ioc, std::weak_ptr<BaseManager>());
    // The handler's default number is 0, unlike the -1 of a default Message.
    EXPECT_EQ(handler->getBroadNo(), 0);
    EXPECT_EQ(handler->getBroadNoUuid(), 0);
    // These calls have no expectation to meet: the test passes if the base versions return without
    // throwing, even with no manager behind the handler.
    handler->handleReceiveData(std::vector<uint8_t>{1, 2}, 2);
    handler->handleReceiveData(std::string("x"));
    handler->connectServer(MessagePayload{});
}

TEST(ActorTest, OrderedPerSenderAndNeverConcurrent) {
    // Four workers share the context, so two messages of one actor could really overlap if its
    // strand failed to keep them apart.
    testsupport::IoContextThreads io{4};
    boost::asio::io_context& ioc = io.ioc();
    constexpr int kPerThread = 2000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> handled{0};
    // Starts at -1 so that each sender's first message, number 0, counts as in order.
    std::vector<int> lastSeen(2, -1);
    bool outOfOrder = false;  // touched only inside onMessage, i.e. on the strand

    auto actor = std::make_shared<FnActor>(ioc, [&](const Message& m) {
        // fetch_add returns the value before the addition, so anything but 0 means another worker
        // is already inside the handler.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // quality carries the sender's index and broadNo its running number.
        const int sender = m.quality;
        // The <= catches a repeated message as well as an overtaken one. A gap would pass here,
        // but the total awaited below would then not be reached.
        if (m.broadNo <= lastSeen[sender]) outOfOrder = true;
        lastSeen[sender] = m.broadNo;
        // A moment inside, for another worker to come in if it could. A
        // spin, not a yield: on busy cores a yield gives the core away for a
        // whole time slice per message.
        for (int i = 0; i < 500; ++i) overlapped.load(std::memory_order_relaxed);
        inside.fetch_sub(1);
        // Counted last, so once the waiting thread sees the full total, the order and overlap
        // checks of every message have been made.
        ++handled;
    });

    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerThread; ++i)
                actor->post(Message(MsgTarget::SessionManager, MsgAction::Start, i, s));
        });
    }
    // The join must come before the test leaves this scope, because the senders use the actor and
    // the locals by reference.
    for (auto& t : senders) t.join();
    // A bound for a stuck strand, not a timing.
    EXPECT_TRUE(testsupport::waitFor([&] { return handled.load() == 2 * kPerThread; }, 60s)) << handled.load();
    // The workers are stopped before outOfOrder is read, since it is a plain bool written on their
    // threads.
    io.stop();
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(outOfOrder);
}

TEST(ActorTest, EscapingExceptionIsLoggedAndNextMessageHandled) {
    testsupport::LogCapture log;
    boost::asio::io_context ioc;
    std::vector<int> handled;
    auto actor = std::make_shared<FnActor>(ioc, [&](const Message& m) {
        if (m.broadNo == 1) throw std::runtime_error("boom");
        // An int is not a std::exception, so this message is survived only if the actor also
        // catches everything else.
        if (m.broadNo == 2) throw 42;
        handled.push_back(m.broadNo);
    });
    actor->post(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 1, -1));
    actor->post(Message(MsgTarget::BroadManager, MsgAction::ConnectParent, 2, -1));
    actor->post(Message(MsgTarget::BroadManager, MsgAction::Start, 3, -1));
    // An exception that got out of the handler would leave run() and strand the messages queued
    // behind it, so message 3 would not be handled.
    EXPECT_NO_THROW(ioc.run());
    EXPECT_EQ(handled, std::vector<int>{3});
    const std::string text = log.text();
    EXPECT_NE(text.find("[error]"), std::string::npos) << text;
    // The log has to carry the derived class's name and the action, which tell a maintainer where
    // the failure came from. For the thrown 42 there is no what() text, so only its action is
    // checked.
    EXPECT_NE(text.find("FnActor"), std::string::npos) << text;
    EXPECT_NE(text.find("action=CreateChild"), std::string::npos) << text;
    EXPECT_NE(text.find("boom"), std::string::npos) << text;
    EXPECT_NE(text.find("action=ConnectParent"), std::string::npos) << text;
}

TEST(ActorTest, PostsFromHandlerToSameActorQueueBehindEarlierOnes) {
    // 200 posts from outside, and a post to itself from every 50th one: the
    // self-posts come after everything already queued, across batches.
    boost::asio::io_context ioc;
    std::vector<int> order;
    std::shared_ptr<FnActor> actor;
    actor = std::make_shared<FnActor>(ioc, [&](const Message& m) {
        order.push_back(m.broadNo);
        // The bound of 1000 keeps the self-posts from breeding more: 1050 is a multiple of 50 too
        // and would otherwise post 2050. Messages 0, 50, 100 and 150 yield 1000, 1050, 1100 and
        // 1150.
        if (m.broadNo < 1000 && m.broadNo % 50 == 0) actor->post(msgWithAction(MsgAction::Start, 1000 + m.broadNo));
        // By the time 1000 is handled, 1050, 1100 and 1150 are already waiting, so 2000 must come
        // out last.
        if (m.broadNo == 1000) actor->post(msgWithAction(MsgAction::Start, 2000));
    });
    for (int i = 0; i < 200; ++i) actor->post(msgWithAction(MsgAction::Start, i));
    ioc.run();
    std::vector<int> expected;
    for (int i = 0; i < 200; ++i) expected.push_back(i);
    for (int i : {1000, 1050, 1100, 1150, 2000}) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(ActorTest, DestroyedActorFreesQueuedMessagesAndDeliversNone) {
    boost::asio::io_context ioc;
    std::atomic<int> calls{0};
    auto actor = std::make_shared<FnActor>(ioc, [&](const Message&) { ++calls; });
    auto payload = std::make_shared<std::string>(4096, 'x');
    std::weak_ptr<std::string> payloadWeak = payload;
    for (int i = 0; i < 100; ++i)
        actor->post(Message(MsgTarget::SessionManager, MsgAction::SendTextToWeb, i, -1, payload));
    // Each message holds its own copy of the shared_ptr. With the test's reference gone, only the
    // queued messages keep the string alive, so payloadWeak shows when the last of them is
    // released.
    payload.reset();
    EXPECT_FALSE(payloadWeak.expired());
    actor.reset();
    // The test does not care whether the messages are freed by the reset or during this run, only
    // that none is left when it returns.
    ioc.run();
    EXPECT_EQ(calls.load(), 0);
    // The dropped jobs released their messages (ASan checks nothing leaks).
    EXPECT_TRUE(payloadWeak.expired());
}

TEST(ActorTest, OwnerReleasingActorMidQueueDropsTheRest) {
    boost::asio::io_context ioc;
    std::vector<int> handled;
    std::shared_ptr<FnActor> owner;
    owner = std::make_shared<FnActor>(ioc, [&](const Message& m) {
        handled.push_back(m.broadNo);
        // The delivery in progress has to hold the actor itself. Otherwise this reset would
        // destroy the actor, and with it the lambda being executed, in the middle of the call.
        if (m.broadNo == 1) owner.reset();  // the last owner lets go while messages are still queued
    });
    std::weak_ptr<FnActor> weak = owner;
    for (int i = 0; i < 5; ++i) owner->post(msgWithAction(MsgAction::Start, i));
    ioc.run();
    // Ownership is checked again between messages: 1 finishes normally, while 2, 3 and 4 are
    // dropped although they were queued while the actor was alive.
    EXPECT_EQ(handled, (std::vector<int>{0, 1}));
    // The reference held during delivery must be let go as well, or the actor would outlive its
    // owner.
    EXPECT_TRUE(weak.expired());
}

TEST(ActorTest, ManyProducersEachMessageOnceInOrderNeverConcurrent) {
    testsupport::IoContextThreads io{4};
    boost::asio::io_context& ioc = io.ioc();
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 5000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> handled{0};
    std::vector<int> next(kProducers, 0);  // touched only inside onMessage
    // Needs no atomic: it is changed only inside the handler, one message at a time, and read
    // after io.stop().
    int misordered = 0;

    auto actor = std::make_shared<FnActor>(ioc, [&](const Message& m) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Strictly consecutive per producer: no loss, no duplicate, no reorder.
        if (m.broadNo != next[m.quality]) ++misordered;
        // Set from the number received, not simply incremented, so that after a single gap the
        // count falls into step again and one fault is not reported for all later messages.
        next[m.quality] = m.broadNo + 1;
        inside.fetch_sub(1);
        ++handled;
    });

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                actor->post(Message(MsgTarget::SessionManager, MsgAction::Start, i, p));
                if (i % 500 == 0) std::this_thread::yield();  // let the mailbox run dry now and then
            }
        });
    }
    for (auto& t : producers) t.join();
    // With >= a duplicate also ends the wait, and the exact comparison below then reports it. An
    // equality test could miss the total and run into the timeout.
    EXPECT_TRUE(testsupport::waitFor([&] { return handled.load() >= kProducers * kPerProducer; }, 20s));
    io.stop();
    EXPECT_EQ(handled.load(), kProducers * kPerProducer);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(misordered, 0);
    // Each slot ends at 5000 only if the last message handled from that producer was number 4999.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << "producer " << p;
}

TEST(ActorTest, ActorStaysUsableAfterQueueRunsDryRepeatedly) {
    // Idle, busy, idle again: every round must schedule a fresh delivery.
    boost::asio::io_context ioc;
    int handled = 0;
    auto actor = std::make_shared<FnActor>(ioc, [&](const Message&) { ++handled; });
    for (int round = 1; round <= 5; ++round) {
        for (int i = 0; i < round * 30; ++i) actor->post(msgWithAction(MsgAction::Start, i));
        // Needed from the second round on, because the previous run() left the context stopped.
        // Posting before the restart is fine: a stopped context keeps its queued work.
        ioc.restart();
        ioc.run();
    }
    // The rounds send 30, 60, 90, 120 and 150 messages, 450 in all. If the actor failed to
    // schedule itself again after running dry, the later rounds would be missing.
    EXPECT_EQ(handled, 30 * (1 + 2 + 3 + 4 + 5));
}
