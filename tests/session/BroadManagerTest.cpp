#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "AgentParts.h"
#include "child/ListenSocket.h"
#include "fakes/LoopbackServers.h"
#include "p2p/P2PManager.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/OffStrandLookup.h"
#include "session/BroadManager.h"
#include "LogCapture.h"
#include "session/P2PInfo.h"
#include "session/RecordingActors.h"
#include "session/WebClientSocketHandler.h"

using testsupport::LogCapture;

namespace {

// A session handler stand-in: records its messages, its info and stop calls.
class RecordingHandler : public BaseHandler {
public:
    // The target is recorded during construction, so the shared vector shows the order in which
    // the manager builds its handlers, apart from when it starts them. The vector is held by raw
    // pointer and must outlive the constructor call.
    RecordingHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m, MsgTarget t,
                     std::vector<MsgTarget>* created)
        : BaseHandler(ioc, std::move(m)), target(t) {
        created->push_back(t);
    }
    void onMessage(const Message& m) override { log.add(m); }
    void start() override {}
    void stop() override { ++stops; }
    // Overriding one setInfo hides the base's other overloads by C++ name lookup; the using
    // declaration below makes them callable on this type again.
    void setInfo(std::shared_ptr<BroadInfo> i) override { info = std::move(i); }
    using BaseHandler::setInfo;

    MsgTarget target;
    MessageLog log;
    std::shared_ptr<BroadInfo> info;
    // Atomic so that a test can read the count whichever thread makes the stop call.
    std::atomic<int> stops{0};
};

// A P2P manager stand-in that records instead of building its group.
class RecordingP2P : public P2PManager {
public:
    using P2PManager::P2PManager;
    void onMessage(const Message& m) override { log.add(m); }
    MessageLog log;
};

class BroadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = std::make_shared<RecordingManager>(io.ioc);
        BroadManager::Parts parts;
        // This order differs on purpose-free grounds from the build order that the first test
        // expects, so that order has to come from the manager and not from this list.
        for (MsgTarget t : {MsgTarget::WebClientSocketHandler, MsgTarget::GatewaySocketHandler,
                            MsgTarget::AliveChkSocketHandler, MsgTarget::CenterSocketHandler,
                            MsgTarget::ListenSocket, MsgTarget::UPnPSocketHandler}) {
            // The target t is captured by value because the factory runs long after the loop has
            // ended. The map keeps a second strong reference, so a handler stays alive after the
            // manager drops it until the test clears the map.
            parts.handlers[t] = [this, t](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m) {
                auto h = std::make_shared<RecordingHandler>(ioc, std::move(m), t, &created);
                handlers[t] = h;
                return h;
            };
        }
        // The group gets empty Parts: its overridden onMessage only records, so a Start never
        // reaches the real manager's handling. p2ps grows by one for each group made, which lets a
        // test count creations.
        parts.makeP2PManager = [this](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner,
                                      std::shared_ptr<P2PInfo> info) {
            auto p = std::make_shared<RecordingP2P>(ioc, std::move(owner), std::move(info), P2PManager::Parts{});
            p2ps.push_back(p);
            return p;
        };
        parts.makeQualityState = AgentParts::qualityState;
        broad = std::make_shared<BroadManager>(io.ioc, session, std::move(parts));
        // A value that differs from the broadcast numbers used in the tests, so the update
        // message's payload shows which field it was read from.
        broad->broadInfo()->broadNoUuid = 42;
    }
    // The manager goes first, while the maps, vectors and io context that its parts refer to still
    // exist.
    void TearDown() override { broad.reset(); }

    // Posts the message to the manager and waits until it has been handled.
    void send(Message m) {
        // Only the manager's own queue is drained. Whatever it passes on runs in the receiving
        // part later, so a test still has to drain that part or wait on its log.
        broad->post(std::move(m));
        io.drain(*broad);
    }

    testsupport::LoopbackServers loopback;
    LogCapture logs;
    IoRunner io;
    std::shared_ptr<RecordingManager> session;
    std::shared_ptr<BroadManager> broad;
    std::vector<MsgTarget> created;
    std::map<MsgTarget, std::shared_ptr<RecordingHandler>> handlers;
    std::vector<std::shared_ptr<RecordingP2P>> p2ps;
};

}  // namespace

TEST_F(BroadManagerTest, StartBuildsHandlersInOrderAndStartsAllButThePlayerLinkAndThePeerListener) {
    send(Message(MsgTarget::BroadManager, MsgAction::Start));
    const std::vector<MsgTarget> order = {MsgTarget::AliveChkSocketHandler, MsgTarget::GatewaySocketHandler,
                                          MsgTarget::CenterSocketHandler,   MsgTarget::UPnPSocketHandler,
                                          MsgTarget::ListenSocket,          MsgTarget::WebClientSocketHandler};
    EXPECT_EQ(created, order);
    // Comparing the pointers shows that the handlers share the manager's one BroadInfo and do not
    // hold copies, so a change made there is seen by each of them.
    for (auto& [t, h] : handlers) {
        EXPECT_EQ(h->info, broad->broadInfo()) << toString(t);
        if (t == MsgTarget::WebClientSocketHandler || t == MsgTarget::ListenSocket) continue;
        ASSERT_TRUE(h->log.waitFor(1)) << toString(t);
        auto m = h->log.all().front();
        EXPECT_EQ(m.action, MsgAction::Start);
        EXPECT_EQ(m.broadNo, -1);
        EXPECT_EQ(m.quality, -1);
    }
    // The two parts left out of the start are drained before their logs are read; without that, an
    // empty log could just mean a Start that had not run yet.
    io.drain(*handlers[MsgTarget::WebClientSocketHandler]);
    io.drain(*handlers[MsgTarget::ListenSocket]);
    EXPECT_EQ(handlers[MsgTarget::WebClientSocketHandler]->log.size(), 0u);
    EXPECT_EQ(handlers[MsgTarget::ListenSocket]->log.size(), 0u);
    EXPECT_TRUE(logs.text().empty()) << logs.text();
}

// A session holds a peer port only once its center link is ordered to join
// a channel, whoever orders it (the player's init, the gateway's opening
// notice or reallocation, a reconnect): the first such order starts the
// listener, ahead of the center's order; later ones leave it alone.
class BroadManagerJoinOrder : public BroadManagerTest, public ::testing::WithParamInterface<MsgAction> {};

TEST_P(BroadManagerJoinOrder, TheFirstJoinOrderStartsThePeerListenerOnce) {
    send(Message(MsgTarget::BroadManager, MsgAction::Start));
    auto& listener = handlers[MsgTarget::ListenSocket];
    auto& center = handlers[MsgTarget::CenterSocketHandler];
    // Two center messages that are not join orders. They reach the center but must leave the
    // listener unstarted, which shows that the trigger is the action and not the target.
    send(Message(MsgTarget::CenterSocketHandler, MsgAction::SendGetChInfoEx, 0, -1));
    send(Message(MsgTarget::CenterSocketHandler, MsgAction::UpdateUploadSpeed, 0, -1));
    io.drain(*listener);
    EXPECT_EQ(listener->log.size(), 0u);

    auto order = std::make_shared<nlohmann::json>(nlohmann::json{{"QUALITY", 2}});
    send(Message(MsgTarget::CenterSocketHandler, GetParam(), 0, 2, order));
    io.drain(*listener);
    ASSERT_EQ(listener->log.size(), 1u);
    EXPECT_EQ(listener->log.all()[0].action, MsgAction::Start);

    // The loop sends the three join actions again, including the one given as parameter, so both a
    // repeat of the same order and a change to another are covered.
    for (MsgAction later : {MsgAction::ConnectCenterServer, MsgAction::DelayedReConnectServer,
                            MsgAction::ReConnectServer})
        send(Message(MsgTarget::CenterSocketHandler, later, 0, 2, order));
    io.drain(*listener);
    io.drain(*center);
    EXPECT_EQ(listener->log.size(), 1u);
    const auto orders = center->log.all();
    ASSERT_EQ(orders.size(), 7u);  // Start, the two requests, the four join orders
    // Entries 0 to 2 are Start and the two requests, so entry 3 is the first join order: starting
    // the listener does not use the order up, and the center still gets it.
    EXPECT_EQ(orders[3].action, GetParam());
}

// GoogleTest allows only letters, digits and underscores in these names, so the action's number is
// appended to a word.
INSTANTIATE_TEST_SUITE_P(Orders, BroadManagerJoinOrder,
                         ::testing::Values(MsgAction::ConnectCenterServer, MsgAction::DelayedReConnectServer,
                                           MsgAction::ReConnectServer),
                         [](const auto& info) { return "Action" + std::to_string(static_cast<int>(info.param)); });

TEST_F(BroadManagerTest, RoutesByTarget) {
    send(Message(MsgTarget::BroadManager, MsgAction::Start));
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 2));
    auto& center = handlers[MsgTarget::CenterSocketHandler];
    // The Start from the session's opening is awaited and then cleared. Otherwise it could arrive
    // after the clear and take index 0, where the routed message is expected.
    ASSERT_TRUE(center->log.waitFor(1));
    center->log.clear();

    send(Message(MsgTarget::CenterSocketHandler, MsgAction::SendQuitChannel, 271, -1));
    send(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, 42, -1));
    // Messages for a part of a quality group are routed by their quality. With only quality 2
    // created, this one reaches its group and the next one, for quality 3, finds none.
    send(Message(MsgTarget::ParentSocketHandler, MsgAction::HandleAdaptive, 7, 2));
    send(Message(MsgTarget::ParentSocketHandler, MsgAction::HandleAdaptive, 7, 3));  // no quality-3 manager
    // Three targets that cannot be delivered. The first is known but not handled in this group,
    // the other two are unknown, and the two cases log different texts.
    send(Message(MsgTarget::FireWallController, MsgAction::Start));
    send(Message(MsgTarget::SignalManager, MsgAction::ShutdownComplete));
    send(Message(MsgTarget::BroadGroupEnd, MsgAction::Start));

    ASSERT_TRUE(center->log.waitFor(1));
    EXPECT_EQ(center->log.all()[0].action, MsgAction::SendQuitChannel);
    EXPECT_EQ(center->log.all()[0].broadNo, 271);
    ASSERT_TRUE(session->log.waitFor(1));
    EXPECT_EQ(session->log.all()[0].action, MsgAction::RemoveBroad);
    ASSERT_EQ(p2ps.size(), 1u);
    ASSERT_TRUE(p2ps[0]->log.waitFor(2));  // Start, then the adaptive request
    // The group receives the message with its original target, so it can pass it on to the right
    // handler itself.
    EXPECT_EQ(p2ps[0]->log.all()[1].target, MsgTarget::ParentSocketHandler);

    EXPECT_EQ(logs.count("그룹에서 처리되지 않은 target=FireWallController, action=Start"), 1u);
    EXPECT_EQ(logs.count("알 수 없는 MsgTarget=SignalManager"), 1u);
    EXPECT_EQ(logs.count("알 수 없는 MsgTarget=BroadGroupEnd"), 1u);
    // The tag shows 0 because no broadcast number was set. One unhandled and two unknown targets
    // make three tagged lines, so the message for quality 3 added none.
    EXPECT_EQ(logs.count("[BN:0] "), 3u);
    io.drain(*session);
    EXPECT_EQ(session->log.size(), 1u);  // nothing else went up
}

// A session's end waits behind what its parts sent the player before it:
// the player link has taken the goodbye before its session is removed.
TEST_F(BroadManagerTest, TheSessionsEndFollowsTheTextsQueuedForThePlayer) {
    send(Message(MsgTarget::BroadManager, MsgAction::Start));
    auto& web = handlers[MsgTarget::WebClientSocketHandler];
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    // Occupies the player link's strand, so nothing posted to it afterwards can run until the gate
    // opens. The future is shared because the posted job holds a copy. The ten-second limit keeps
    // a failing test from blocking the strand for good.
    boost::asio::post(web->strand(), [opened] { opened.wait_for(std::chrono::seconds(10)); });

    send(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, 271, 0,
                 std::make_shared<std::string>("goodbye")));
    send(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, 42, -1));
    // The session is drained while the gate is still shut, so an end sent straight up would
    // already be in its log.
    io.drain(*session);
    EXPECT_EQ(session->log.size(), 0u) << "the end overtook the text still queued for the player";

    gate.set_value();
    ASSERT_TRUE(session->log.waitFor(1));
    EXPECT_EQ(session->log.all()[0].action, MsgAction::RemoveBroad);
    // The player link gets no Start, so the text is its only entry. It is read once the end has
    // arrived, which shows that the text was handled before it.
    ASSERT_EQ(web->log.size(), 1u);
    EXPECT_EQ(web->log.all()[0].action, MsgAction::SendTextToWeb);
}

TEST_F(BroadManagerTest, CreateAndRemoveQualities) {
    auto info = broad->broadInfo();
    // Set before the first create, because the group's Start and its stream queue take their
    // number from here.
    info->broadNo = 9;
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 2));
    // A second create for the same quality is ignored: the factory is not called again, and the
    // group below has logged a single Start.
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 2));
    ASSERT_EQ(p2ps.size(), 1u);
    io.drain(*p2ps[0]);
    ASSERT_EQ(p2ps[0]->log.size(), 1u);
    auto start = p2ps[0]->log.all()[0];
    EXPECT_EQ(start.target, MsgTarget::P2PManager);
    EXPECT_EQ(start.action, MsgAction::Start);
    // The create message carried broadcast number 0, yet the Start carries 9: the number comes
    // from the shared info, not from the request.
    EXPECT_EQ(start.broadNo, 9);
    EXPECT_EQ(start.quality, 2);
    auto p2pInfo = p2ps[0]->info();
    EXPECT_EQ(p2pInfo->quality.load(), 2);
    EXPECT_EQ(p2pInfo->broadInfo, info);
    ASSERT_TRUE(p2pInfo->streamQueue);
    EXPECT_EQ(p2pInfo->streamQueue->broadNo(), 9);
    EXPECT_EQ(p2pInfo->streamQueue->quality(), 2u);
    EXPECT_TRUE(p2pInfo->streamHeader);
    EXPECT_TRUE(info->activeOri.load());

    // Invalid quality: logged, nothing created, no flag touched.
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 5));
    EXPECT_EQ(p2ps.size(), 1u);
    EXPECT_EQ(logs.count("[BN:9] 잘못된 화질 번호 : 5"), 1u);

    // 10 shares the HD flag with 1.
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 10));
    // Creating 10 and then 1 gives two managers but one flag.
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 1));
    EXPECT_TRUE(info->checkQualityEnable(1));
    send(Message(MsgTarget::BroadManager, MsgAction::RemoveP2P, 0, 10));
    // Removing 10 clears the shared flag although quality 1's manager is still in the map, so
    // activeHd alone does not tell whether a manager exists.
    EXPECT_FALSE(info->activeHd.load());
    EXPECT_EQ(broad->p2pManagers().count(1), 1u);
    EXPECT_EQ(broad->p2pManagers().count(10), 0u);

    // A quality without a manager still has its flag cleared, silently.
    info->activeNormal = true;
    logs.clear();
    send(Message(MsgTarget::BroadManager, MsgAction::RemoveP2P, 0, 3));
    EXPECT_FALSE(info->activeNormal.load());
    send(Message(MsgTarget::BroadManager, MsgAction::RemoveP2P, 0, 12));
    EXPECT_EQ(logs.count("잘못된 화질 번호 : 12"), 1u);
    // The single line comes from the invalid 12, so the removal of quality 3 before it logged
    // nothing.
    EXPECT_EQ(logs.lines().size(), 1u);

    // All removed: flags stay, P2P messages go nowhere.
    send(Message(MsgTarget::BroadManager, MsgAction::RemoveAllP2P));
    EXPECT_TRUE(broad->p2pManagers().empty());
    EXPECT_TRUE(info->checkQualityEnable(2));
    EXPECT_FALSE(info->checkQualityEnable(1));  // cleared with quality 10 earlier
    // Quality 2's group. The test's own strong references are dropped next, so expiry proves that
    // the manager has let go of it too.
    std::weak_ptr<RecordingP2P> first = p2ps[0];
    p2ps.clear();
    EXPECT_TRUE(first.expired());  // released without a Stop
}

TEST_F(BroadManagerTest, UpdateBroadNoForwarding) {
    send(Message(MsgTarget::BroadManager, MsgAction::updateBroadNo));
    io.drain(*session);
    EXPECT_EQ(session->log.size(), 0u);  // still 0: nothing goes up

    // A broadcast number other than 0 is what lets the update go up; the same message was held
    // back while it was 0.
    broad->broadInfo()->broadNo = 271;
    send(Message(MsgTarget::BroadManager, MsgAction::updateBroadNo));
    ASSERT_TRUE(session->log.waitFor(1));
    auto m = session->log.all()[0];
    EXPECT_EQ(m.target, MsgTarget::SessionManager);
    EXPECT_EQ(m.action, MsgAction::updateBroadNo);
    EXPECT_EQ(m.broadNo, 271);
    EXPECT_EQ(m.quality, 0);
    // std::get throws if the payload holds another type, so this line also checks that the message
    // carries JSON.
    auto j = std::get<std::shared_ptr<nlohmann::json>>(m.payload);
    EXPECT_EQ(*j, (nlohmann::json{{"broadNo", 271}, {"broadNoToUuid", 42}}));

    // Actions the manager does not take are ignored without a log.
    logs.clear();
    // Stop stands for an action the manager does not handle.
    send(Message(MsgTarget::BroadManager, MsgAction::Stop));
    EXPECT_TRUE(logs.text().empty());
}

TEST_F(BroadManagerTest, EndingTheSessionStopsThePeerListenerAndReleasesEverything) {
    send(Message(MsgTarget::BroadManager, MsgAction::Start));
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 4));
    // The listener is kept by a strong reference so that its stop count can be read after the
    // manager is gone. The center and the group are held weakly, because there the point is that
    // they are released.
    auto listener = handlers[MsgTarget::ListenSocket];
    std::weak_ptr<RecordingHandler> center = handlers[MsgTarget::CenterSocketHandler];
    std::weak_ptr<RecordingP2P> p2p = p2ps[0];
    // Their Start messages still in flight hold them; let those finish.
    io.drain(*handlers[MsgTarget::CenterSocketHandler]);
    io.drain(*p2ps[0]);
    handlers.clear();
    p2ps.clear();
    // No stop message is sent: destroying the manager is itself what stops the listener, exactly
    // once.
    broad.reset();
    EXPECT_EQ(listener->stops.load(), 1);
    EXPECT_TRUE(center.expired());
    EXPECT_TRUE(p2p.expired());
}

namespace {

// A stream source of a quality's group that the test keeps, as a job still
// running on its strand would, after its group is removed.
class LingeringSource : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    // The handler does nothing of its own; the test uses only the routeToManager it inherits,
    // called from outside as a late job would.
    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}
};

}  // namespace

// A quality's sources send frames straight to the player. Once the quality
// is removed (RemoveP2P, or RemoveAllP2P for the non-stop state), a source
// still finishing a job sends the player nothing more, as when its frames
// went through the removed manager.
class BroadManagerRemoval : public ::testing::TestWithParam<MsgAction> {};

TEST_P(BroadManagerRemoval, ARemovedQualitysSourceSendsThePlayerNothing) {
    LogCapture logs;
    IoRunner io;
    auto session = std::make_shared<RecordingManager>(io.ioc);
    std::vector<MsgTarget> created;
    std::shared_ptr<RecordingHandler> player;
    std::shared_ptr<LingeringSource> source;
    BroadManager::Parts parts;
    // The assignment both stores the handler for the test and returns it to the manager. Only the
    // player link gets a factory here, as it is the one receiver the test looks at.
    parts.handlers[MsgTarget::WebClientSocketHandler] = [&](boost::asio::io_context& ioc,
                                                            std::weak_ptr<BaseManager> m) {
        return player = std::make_shared<RecordingHandler>(ioc, std::move(m), MsgTarget::WebClientSocketHandler,
                                                           &created);
    };
    P2PManager::Parts group;
    group.handlers[MsgTarget::ParentSocketHandler] = [&](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m) {
        return source = std::make_shared<LingeringSource>(ioc, std::move(m));
    };
    // A real P2PManager is built, unlike in the fixture, so frames take the real route from source
    // to player.
    parts.makeP2PManager = [&](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner,
                               std::shared_ptr<P2PInfo> info) {
        return std::make_shared<P2PManager>(ioc, std::move(owner), std::move(info), group);
    };
    auto broad = std::make_shared<BroadManager>(io.ioc, session, std::move(parts));
    auto send = [&](Message m) {
        broad->post(std::move(m));
        io.drain(*broad);
    };
    send(Message(MsgTarget::BroadManager, MsgAction::Start));
    send(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 2));
    // The group's start has run and ended: nothing but the session holds
    // its manager.
    io.drain(*broad->p2pManagers().at(2));
    ASSERT_TRUE(source);
    // The number in the broadcast field tells the frames apart: 1 is sent before the removal, 2
    // after it.
    const auto frame = [](int32_t n) { return Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, n, 2); };
    // Proves that the route works while the quality exists; without this, silence after the
    // removal would show nothing.
    source->routeToManager(frame(1));
    ASSERT_TRUE(player->log.waitFor(1));

    // RemoveP2P names the quality it removes, here 2, while RemoveAllP2P needs none and carries
    // -1. Either way the map must end up empty.
    send(Message(MsgTarget::BroadManager, GetParam(), -1, GetParam() == MsgAction::RemoveP2P ? 2 : -1));
    EXPECT_TRUE(broad->p2pManagers().empty());
    source->routeToManager(frame(2));
    // A message for another target follows the late frame; it must not reach the player either.
    source->routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::CheckQuality, 0, 2, false));
    io.drain(*player);
    io.drain(*broad);
    // Still the one entry from frame 1.
    EXPECT_EQ(player->log.size(), 1u);
    source.reset();
    broad.reset();
}

INSTANTIATE_TEST_SUITE_P(Removals, BroadManagerRemoval,
                         ::testing::Values(MsgAction::RemoveP2P, MsgAction::RemoveAllP2P),
                         [](const auto& info) { return std::string(info.param == MsgAction::RemoveP2P ? "RemoveP2P" : "RemoveAllP2P"); });

TEST(BroadManagerDefaults, BuildsTheRealHandlersAndQualityGroup) {
    testsupport::LoopbackServers loopback;
    LogCapture logs;
    IoRunner io;
    auto session = std::make_shared<RecordingManager>(io.ioc);
    auto broad = std::make_shared<BroadManager>(io.ioc, session, AgentParts::broad());
    // Both messages are queued before the single drain and are handled in the order posted, so the
    // handlers exist before the group is created.
    broad->post(Message(MsgTarget::BroadManager, MsgAction::Start));
    broad->post(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 0, 3));
    io.drain(*broad);
    EXPECT_EQ(broad->handlers().size(), 6u);
    EXPECT_TRUE(std::dynamic_pointer_cast<WebClientSocketHandler>(broad->handlers().at(MsgTarget::WebClientSocketHandler)));
    EXPECT_TRUE(std::dynamic_pointer_cast<ListenSocket>(broad->handlers().at(MsgTarget::ListenSocket)));
    ASSERT_EQ(broad->p2pManagers().count(3), 1u);
    auto p2p = std::static_pointer_cast<P2PManager>(broad->p2pManagers().at(3));
    io.drain(*p2p);
    EXPECT_EQ(p2p->handlers().size(), 5u);
    // A message for the player link without a socket is only logged.
    broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, 0, 0,
                        std::make_shared<std::string>("x")));
    // Polled, because the link handles the text after the manager has passed it on, and draining
    // the manager does not cover that.
    EXPECT_TRUE(testsupport::waitFor([&] { return logs.count("WebSocket이 존재하지않습니다.") == 1; },
                                     std::chrono::seconds(5)));
    // The session is dropped first, then the lookup is given up to 15 seconds to finish, so that
    // its thread does not run on into the destruction of the local objects or into the next test.
    broad.reset();
    // The quality group's feature lookup runs on a thread of its own.
    EXPECT_TRUE(DetachedJobs::instance().waitIdle(std::chrono::seconds(15)));
}

namespace {

// Counts this process's open descriptors through Linux's /proc. The iterator's own directory
// descriptor is included in each count, so it cancels out when two counts are compared.
long openDescriptors() {
    long n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

// An idle session (a player that never joined) costs its player connection
// alone: the center, gateway, alive-check and UPnP links and the peer
// listener open their sockets when first used.
TEST(BroadManagerDefaults, AnIdleSessionOpensNoDescriptor) {
    LogCapture logs;
    IoRunner io;
    auto session = std::make_shared<RecordingManager>(io.ioc);
    std::vector<std::shared_ptr<BroadManager>> broads;
    // The manager is drained before its handlers, because handling Start is what creates them and
    // queues their own Start messages.
    auto startAll = [&] {
        for (auto& b : broads) {
            io.drain(*b);
            for (const auto& [target, handler] : b->handlers()) io.drain(*handler);
        }
    };
    // One session first: what the process makes once (timers, the
    // collector's and the logger's resources) is not a session's.
    broads.push_back(std::make_shared<BroadManager>(io.ioc, session, AgentParts::broad()));
    broads.back()->post(Message(MsgTarget::BroadManager, MsgAction::Start));
    startAll();
    // Taken after the first session has fully started, so it already includes what is made once
    // per process.
    const long before = openDescriptors();
    // Eight more sessions make even one descriptor per session stand out as a difference of eight.
    for (int i = 0; i < 8; ++i) {
        broads.push_back(std::make_shared<BroadManager>(io.ioc, session, AgentParts::broad()));
        broads.back()->post(Message(MsgTarget::BroadManager, MsgAction::Start));
    }
    startAll();
    EXPECT_EQ(openDescriptors(), before);
    // The port stays 0 in the first session too: with no join order sent, no listener was started.
    for (auto& b : broads) EXPECT_EQ(b->broadInfo()->childTcpPort.load(), 0);
    broads.clear();
    EXPECT_TRUE(DetachedJobs::instance().waitIdle(std::chrono::seconds(15)));
}

TEST(BroadInfoTest, UnknownQualitiesAreLoggedUntaggedAndCountAsEnabled) {
    LogCapture logs;
    BroadInfo info;
    info.broadNo = 5;
    EXPECT_TRUE(info.checkQualityEnable(0));
    EXPECT_TRUE(info.checkQualityEnable(12));
    // 4 is a known quality whose flag is off by default, so it gives false and logs nothing,
    // unlike 0 and 12, which give true and log a line each.
    EXPECT_FALSE(info.checkQualityEnable(4));
    EXPECT_EQ(logs.count("잘못된 화질 번호 : 0"), 1u);
    EXPECT_EQ(logs.count("잘못된 화질 번호 : 12"), 1u);
    // The broadcast number is 5, yet the lines carry no tag, unlike the manager's own message for
    // an invalid quality, which is tagged with the number.
    EXPECT_EQ(logs.count("[BN:"), 0u);
}
