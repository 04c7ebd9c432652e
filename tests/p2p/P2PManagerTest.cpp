#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/LoopbackServers.h"
#include "AgentParts.h"
#include "p2p/P2PManager.h"
#include "session/BroadInfo.h"
#include "LogCapture.h"
#include "session/P2PInfo.h"
#include "session/RecordingActors.h"

using testsupport::LogCapture;

namespace {

std::shared_ptr<P2PInfo> makeInfo(int quality, int broadNo) {
    auto info = std::make_shared<P2PInfo>(quality);
    info->broadInfo = std::make_shared<BroadInfo>();
    info->broadInfo->broadNo = broadNo;
    return info;
}

// What the stand-in handlers of one group did, in the order it happened.
class Journal {
public:
    void add(std::string e) {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    long indexOf(const std::string& e) const {
        auto ev = events();
        for (size_t i = 0; i < ev.size(); ++i)
            if (ev[i] == e) return static_cast<long>(i);
        return -1;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> events_;
};

// A group member that journals its making, its P2PInfo, and every message.
class JournalHandler : public BaseHandler {
public:
    JournalHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m, MsgTarget self, Journal& journal)
        : BaseHandler(ioc, std::move(m)), self_(self), journal_(journal) {
        journal_.add("make " + name());
    }
    void setInfo(std::shared_ptr<P2PInfo> info) override {
        info_ = info;
        journal_.add("info " + name());
    }
    void onMessage(const Message& m) override {
        journal_.add(std::string(m.action == MsgAction::Start ? "start " : "msg ") + name());
        log.add(m);
    }
    void start() override {}
    void stop() override {}
    std::string name() const { return toString(self_); }
    using BaseHandler::routeToManager;

    std::shared_ptr<P2PInfo> info_;
    MessageLog log;

private:
    MsgTarget self_;
    Journal& journal_;
};

P2PManager::Parts journalParts(Journal& journal) {
    P2PManager::Parts parts;
    for (auto t : {MsgTarget::FeatureSocketHandler, MsgTarget::ParentSocketHandler, MsgTarget::ChildSocketHandler,
                   MsgTarget::IntegrationSocketHandler, MsgTarget::StreamStatusChecker})
        parts.handlers[t] = [t, &journal](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m) {
            return std::make_shared<JournalHandler>(ioc, std::move(m), t, journal);
        };
    return parts;
}

JournalHandler& member(const P2PManager& p2p, MsgTarget t) {
    return static_cast<JournalHandler&>(*p2p.handlers().at(t));
}

// A P2P manager of journalling members under a recording owner, started.
class P2PGroup : public ::testing::Test {
protected:
    void startGroup(int quality, int broadNo) {
        owner = std::make_shared<RecordingManager>(io.ioc);
        info = makeInfo(quality, broadNo);
        p2p = std::make_shared<P2PManager>(io.ioc, owner, info, journalParts(journal));
        p2p->post(Message(MsgTarget::P2PManager, MsgAction::Start, broadNo, quality));
        io.drain(*p2p);
    }

    testsupport::LoopbackServers loopback;
    LogCapture logs;
    IoRunner io;
    Journal journal;
    std::shared_ptr<RecordingManager> owner;
    std::shared_ptr<P2PInfo> info;
    std::shared_ptr<P2PManager> p2p;
};

}  // namespace

TEST_F(P2PGroup, MakesTheGroupInOrderWithItsInfoBeforeEachStartAndLeavesTheCheckerIdle) {
    startGroup(3, 12);
    for (auto& [t, h] : p2p->handlers()) io.drain(*h);

    const std::vector<std::string> order = {"FeatureSocketHandler", "ParentSocketHandler", "ChildSocketHandler",
                                            "IntegrationSocketHandler", "StreamStatusChecker"};
    // Made and given the info one after the other, in the group's order.
    std::vector<std::string> made;
    for (auto& e : journal.events())
        if (e.rfind("make ", 0) == 0 || e.rfind("info ", 0) == 0) made.push_back(e);
    std::vector<std::string> expected;
    for (auto& n : order) {
        expected.push_back("make " + n);
        expected.push_back("info " + n);
    }
    EXPECT_EQ(made, expected);
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_GE(journal.indexOf("start " + order[i]), 0);
        EXPECT_LT(journal.indexOf("info " + order[i]), journal.indexOf("start " + order[i]));
    }
    for (auto& [t, h] : p2p->handlers()) {
        SCOPED_TRACE(toString(t));
        auto& jh = member(*p2p, t);
        EXPECT_EQ(jh.info_, info);
        auto got = jh.log.all();
        if (t == MsgTarget::StreamStatusChecker) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].target, t);
        EXPECT_EQ(got[0].action, MsgAction::Start);
        EXPECT_EQ(got[0].broadNo, -1);
        EXPECT_EQ(got[0].quality, -1);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(got[0].payload));
    }
}

TEST_F(P2PGroup, RoutesDownToItsMembersAndUpUnchanged) {
    startGroup(2, 77);

    // Down: each member gets its own messages, payload and all.
    auto doc = std::make_shared<nlohmann::json>(nlohmann::json{{"parentIp", "127.0.0.1"}, {"parentPort", 1}});
    p2p->post(Message(MsgTarget::ParentSocketHandler, MsgAction::ConnectParent, 77, 2, doc));
    p2p->post(Message(MsgTarget::StreamStatusChecker, MsgAction::Start, 77, 2));
    p2p->post(Message(MsgTarget::IntegrationSocketHandler, MsgAction::ConnectIntegration, 77, 2));
    io.drain(*p2p);
    for (auto& [t, h] : p2p->handlers()) io.drain(*h);
    auto parent = member(*p2p, MsgTarget::ParentSocketHandler).log.all();
    ASSERT_EQ(parent.size(), 2u);
    EXPECT_EQ(parent[1].action, MsgAction::ConnectParent);
    EXPECT_EQ(std::get<std::shared_ptr<nlohmann::json>>(parent[1].payload), doc);
    EXPECT_EQ(member(*p2p, MsgTarget::StreamStatusChecker).log.size(), 1u);
    EXPECT_EQ(member(*p2p, MsgTarget::IntegrationSocketHandler).log.to(MsgTarget::IntegrationSocketHandler).back().action,
              MsgAction::ConnectIntegration);

    // Up: a member's new-parent request reaches the broadcast manager as sent.
    auto ask = std::make_shared<nlohmann::json>(nlohmann::json{{"allocType", 3}, {"detailReason", 12}});
    member(*p2p, MsgTarget::ParentSocketHandler)
        .routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 77, 2, ask));
    ASSERT_TRUE(owner->log.waitFor(1));
    auto up = owner->log.all();
    EXPECT_EQ(up[0].target, MsgTarget::CenterSocketHandler);
    EXPECT_EQ(up[0].action, MsgAction::NewParent);
    EXPECT_EQ(up[0].broadNo, 77);
    EXPECT_EQ(up[0].quality, 2);
    EXPECT_EQ(std::get<std::shared_ptr<nlohmann::json>>(up[0].payload), ask);

    // Strangers and an address without a member are warned of; nothing else is.
    p2p->post(Message(static_cast<MsgTarget>(1100), MsgAction::Start));
    p2p->post(Message(MsgTarget::BroadGroupEnd, MsgAction::Start));
    io.drain(*p2p);
    EXPECT_EQ(logs.count("알 수 없는 MsgTarget=SessionGroupBegin"), 1u);
    EXPECT_EQ(logs.count("알 수 없는 MsgTarget=BroadGroupEnd"), 1u);

    // After stop every member address is unhandled, and the members are gone.
    std::vector<std::weak_ptr<BaseHandler>> members;
    for (auto& [t, h] : p2p->handlers()) members.push_back(h);
    boost::asio::post(p2p->strand(), [&] { p2p->stop(); });
    io.drain(*p2p);
    for (auto& w : members) EXPECT_TRUE(w.expired());
    for (int t = 1302; t <= 1307; ++t) p2p->post(Message(static_cast<MsgTarget>(t), MsgAction::Stop));
    io.drain(*p2p);
    EXPECT_EQ(logs.count("[BN:77/QL:ORI] 그룹에서 처리되지 않은 target="), 6u) << logs.text();
    EXPECT_EQ(owner->log.size(), 1u);
}

TEST_F(P2PGroup, DestroyedOffItsStrandWhileMembersStillRouteToIt) {
    startGroup(4, 5);
    // A member that outlives its manager (held by a pending job) only loses
    // its way up; the manager's last reference goes without throwing.
    std::shared_ptr<BaseHandler> kept = p2p->handlers().at(MsgTarget::ParentSocketHandler);
    std::weak_ptr<BaseHandler> feature = p2p->handlers().at(MsgTarget::FeatureSocketHandler);
    p2p.reset();
    EXPECT_TRUE(testsupport::waitFor([&] { return feature.expired(); }, std::chrono::seconds(10)));
    static_cast<JournalHandler&>(*kept).routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::NewParent));
    io.drain(*owner);
    EXPECT_EQ(owner->log.size(), 0u);
    kept.reset();
    EXPECT_TRUE(testsupport::waitFor([&] { return info.use_count() == 1; }, std::chrono::seconds(10)));
}

TEST(P2PManager, StartBuildsItsGroupAndRoutesUpAndDown) {
    testsupport::LoopbackServers loopback;
    LogCapture logs;
    IoRunner io;
    auto owner = std::make_shared<RecordingManager>(io.ioc);
    auto info = makeInfo(2, 77);
    auto p2p = std::make_shared<P2PManager>(io.ioc, owner, info, AgentParts::p2p());

    p2p->post(Message(MsgTarget::P2PManager, MsgAction::Start, 77, 2));
    io.drain(*p2p);
    const auto& hs = p2p->handlers();
    EXPECT_EQ(hs.size(), 5u);
    for (auto t : {MsgTarget::FeatureSocketHandler, MsgTarget::ParentSocketHandler, MsgTarget::ChildSocketHandler,
                   MsgTarget::IntegrationSocketHandler, MsgTarget::StreamStatusChecker})
        EXPECT_EQ(hs.count(t), 1u) << toString(t);

    // Up: session and broadcast groups and the signal manager go to the owner.
    p2p->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, 77, 2));
    p2p->post(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, 1, -1));
    p2p->post(Message(MsgTarget::SignalManager, MsgAction::ShutdownComplete));
    ASSERT_TRUE(owner->log.waitFor(3));
    auto up = owner->log.all();
    EXPECT_EQ(up[0].target, MsgTarget::WebClientSocketHandler);
    EXPECT_EQ(up[1].target, MsgTarget::SessionManager);
    EXPECT_EQ(up[2].target, MsgTarget::SignalManager);

    // No actor at 1305; markers and strangers are unknown; Stop is ignored.
    p2p->post(Message(MsgTarget::ReverseParentSocketHandler, MsgAction::Start));
    p2p->post(Message(MsgTarget::P2PGroupBegin, MsgAction::Start));
    p2p->post(Message(MsgTarget::P2PGroupEnd, MsgAction::Start));
    p2p->post(Message(MsgTarget::P2PManager, MsgAction::Stop));
    io.drain(*p2p);
    EXPECT_EQ(logs.count("[BN:77/QL:ORI] 그룹에서 처리되지 않은 target=ReverseParentSocketHandler, action=Start"), 1u);
    EXPECT_EQ(logs.count("그룹에서 처리되지 않은 target=P2PGroupBegin"), 1u);
    EXPECT_EQ(logs.count("알 수 없는 MsgTarget=P2PGroupEnd"), 1u);
    EXPECT_EQ(logs.count("[BN:77/QL:ORI] P2P 그룹 시작"), 1u);
    // Only the manager's own lines: the feature link's start-up lookup of
    // the unconfigured load balancer fails and logs, whenever that job runs.
    size_t ownLines = 0;
    for (const auto& line : logs.lines()) ownLines += line.find("[P2PManager::") != std::string::npos;
    EXPECT_EQ(ownLines, 4u) << logs.text();

    // A second Start replaces the group; the old handlers go.
    std::weak_ptr<BaseHandler> oldParent = hs.at(MsgTarget::ParentSocketHandler);
    p2p->post(Message(MsgTarget::P2PManager, MsgAction::Start, 77, 2));
    io.drain(*p2p);
    // A job of the old handler's own that was running elsewhere may hold it
    // until that job ends.
    EXPECT_TRUE(testsupport::waitFor([&] { return oldParent.expired(); }, std::chrono::seconds(10)));

    std::weak_ptr<BaseHandler> parent = p2p->handlers().at(MsgTarget::ParentSocketHandler);
    p2p.reset();
    EXPECT_TRUE(testsupport::waitFor([&] { return parent.expired(); }, std::chrono::seconds(10)));
    // The other members may go a moment later, on the threads whose jobs held
    // them; a feature link lets go once its lookup job (at most 3 s) ends.
    EXPECT_TRUE(testsupport::waitFor([&] { return info.use_count() == 1; }, std::chrono::seconds(10)))
        << info.use_count();
}
