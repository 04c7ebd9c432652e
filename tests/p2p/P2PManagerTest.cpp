#include <gtest/gtest.h>

#include "p2p/P2PManager.h"
#include "session/BroadInfo.h"
#include "session/LogCapture.h"
#include "session/P2PInfo.h"
#include "session/RecordingActors.h"

namespace {

std::shared_ptr<P2PInfo> makeInfo(int quality, int broadNo) {
    auto info = std::make_shared<P2PInfo>(quality);
    info->broadInfo = std::make_shared<BroadInfo>();
    info->broadInfo->broadNo = broadNo;
    return info;
}

}  // namespace

TEST(P2PManager, StartBuildsItsGroupAndRoutesUpAndDown) {
    LogCapture logs;
    IoRunner io;
    auto owner = std::make_shared<RecordingManager>(io.ioc);
    auto info = makeInfo(2, 77);
    auto p2p = std::make_shared<P2PManager>(io.ioc, owner, info);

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
    // Beside the feature link's own lines: its start-up lookup of the
    // unconfigured load balancer fails, whenever that job runs.
    size_t ownLines = 0;
    for (const auto& line : logs.lines())
        ownLines += line.find("HTTP 요청 중 예외 발생") == std::string::npos &&
                    line.find("피처 서버 연결 실패") == std::string::npos;
    EXPECT_EQ(ownLines, 4u) << logs.text();

    // A second Start replaces the group; the old handlers go.
    std::weak_ptr<BaseHandler> oldParent = hs.at(MsgTarget::ParentSocketHandler);
    p2p->post(Message(MsgTarget::P2PManager, MsgAction::Start, 77, 2));
    io.drain(*p2p);
    EXPECT_TRUE(oldParent.expired());

    std::weak_ptr<BaseHandler> parent = p2p->handlers().at(MsgTarget::ParentSocketHandler);
    p2p.reset();
    EXPECT_TRUE(testsupport::waitFor([&] { return parent.expired(); }, std::chrono::seconds(2)));
    // A feature link lets go once its lookup job (at most its 3 s limit) ends.
    EXPECT_TRUE(testsupport::waitFor([&] { return info.use_count() == 1; }, std::chrono::seconds(10)))
        << info.use_count();
}
