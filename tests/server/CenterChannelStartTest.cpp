// Channel start and parent assignment against a scripted fake center: the
// player's start reply, the parent requests the link writes, and what each
// parent list makes the session do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/FakeHttpServer.h"
#include "server/CCPPacket.h"
#include "server/ChInfo.h"
#include "telemetry/CollectorLog.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CenterLinkHarness;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::le32;
using testsupport::lengthPrefixed;
using testsupport::waitFor;
using Fields = std::map<std::string, std::string>;

constexpr auto keyValues = testsupport::keyValueText;

const std::string kChannelText = keyValues({{"broadno", "1234"},
                                            {"broadnopar", "-7"},
                                            {"rate", "70000"},
                                            {"devtype", "3"},
                                            {"support_1440p", "1"},
                                            {"chatip", "16777343"},
                                            {"chatport", "36895"},
                                            {"title", "live now"},
                                            {"hash_tag", "tag"}});

// The session-level messages a parent list gives, one line each:
// "CreateChild q", "ConnectIntegration q", "ConnectParent q {json}".
std::vector<std::string> parentOrders(const std::vector<Message>& sent) {
    std::vector<std::string> out;
    for (const auto& m : sent) {
        const std::string q = " " + std::to_string(m.quality);
        if (m.action == MsgAction::CreateChild && m.target == MsgTarget::BroadManager) out.push_back("CreateChild" + q);
        if (m.action == MsgAction::ConnectIntegration && m.target == MsgTarget::IntegrationSocketHandler)
            out.push_back("ConnectIntegration" + q);
        if (m.action == MsgAction::ConnectParent && m.target == MsgTarget::ParentSocketHandler)
            out.push_back("ConnectParent" + q + " " + std::get<std::shared_ptr<json>>(m.payload)->dump());
    }
    return out;
}

// A link whose clock moves 1234 ms at each reading, against a center that
// answers the join sequence (JOINCH only when joinAnswered) and GETCHINFO
// with kChannelText; parent requests are answered by the test.
class CenterChannelStartTest : public ::testing::Test {
protected:
    CenterChannelStartTest() : link(timing()) {}

    void SetUp() override {
        saved_ = DefaultConfig::values;
        DefaultConfig::values.collectorProductionDomain = collector.baseUrl();
        center.replyTo(2, encodeCenterPacket(2, le32(60) + le32(0)));
        center.replyTo(3, encodeCenterPacket(3, std::string("\x01\x00\x00\x7F", 4) + le32(55)));
        center.onService(70, [this](size_t, const testsupport::CenterPacket&) {
            return joinAnswered ? encodeCenterPacket(70, le32(1234) + std::string(16, '\0')) : std::string();
        });
        center.replyTo(80, encodeCenterPacket(80, le32(0) + kChannelText + std::string(1, '\0')));
        // Every quality has its intake already: the start asks for the
        // watched quality's parent only, none for qualities to relay.
        for (auto* active : {&link.info->activeOri, &link.info->active8000K, &link.info->activeHd,
                             &link.info->activeNormal, &link.info->activeLow})
            *active = true;
    }

    void TearDown() override {
        waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s);
        DefaultConfig::values = saved_;
    }

    CenterLinkTiming timing() {
        CenterLinkTiming t;
        t.nowMs = [this] { return 1'000'000 + 1234 * ticks++; };
        return t;
    }

    // Joins with this quality and waits for the JOINCH reply's texts.
    void join(int quality) {
        json init = CenterLinkHarness::initData(center.port());
        init["QUALITY"] = quality;
        link.post(MsgAction::Start);
        link.postJson(MsgAction::ConnectCenterServer, init);
        ASSERT_TRUE(center.waitForService(70, 1, 10s));
        ASSERT_TRUE(waitFor([&] { return link.playerTexts().size() >= 3; }, 10s));
    }

    // The player's start request; waits for the n-th parent request.
    void startChannel(size_t n) {
        link.postJson(MsgAction::SendGetChInfoEx, {{"BNO", 1234}});
        ASSERT_TRUE(center.waitForService(105, n, 10s)) << logs.text();
    }

    // The JSON text of the n-th parent request (u32 length, then the text).
    std::string parentRequest(size_t n) {
        EXPECT_TRUE(center.waitForService(105, n, 10s));
        const auto all = center.receivedService(105);
        if (all.size() < n) return {};
        const std::string& body = all[n - 1].body;
        EXPECT_EQ(body.substr(0, 4), le32(static_cast<uint32_t>(body.size() - 4)));
        return body.substr(4);
    }

    // Sends a parent list and waits until it produced `orders` lines.
    std::vector<std::string> answerParents(const std::string& body, size_t orders) {
        const size_t before = parentOrders(link.sent()).size();
        center.send(0, CCP_SVC_GETNODE_EX, body);
        EXPECT_TRUE(waitFor([&] { return parentOrders(link.sent()).size() >= before + orders; }, 10s));
        link.drain();
        auto all = parentOrders(link.sent());
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    }
    std::vector<std::string> answerParents(const json& reply, size_t orders) {
        return answerParents(lengthPrefixed(reply.dump()), orders);
    }

    // Collector records with this field value (in arrival order); waits
    // for n of them.
    std::vector<Fields> records(const std::string& key, const std::string& value, size_t n) {
        std::vector<Fields> out;
        waitFor(
            [&] {
                out.clear();
                for (const auto& r : collector.requests()) {
                    Fields f = fakes::FakeHttpServer::collectorFields(r.target);
                    if (f[key] == value) out.push_back(f);
                }
                return out.size() >= n;
            },
            10s);
        return out;
    }

    std::atomic<int64_t> ticks{0};
    std::atomic<bool> joinAnswered{true};
    testsupport::LogCapture logs;
    fakes::FakeHttpServer collector;
    FakeCenterServer center;
    CenterLinkHarness link;

private:
    DefaultConfig saved_;
};

TEST_F(CenterChannelStartTest, StartReplyAndTheFirstParentRequest) {
    join(10);
    startChannel(1);
    ASSERT_TRUE(waitFor([&] { return link.playerTexts().size() >= 4; }, 10s));
    const ChInfo channel = CenterSocketHandler::parseChInfo(kChannelText.c_str());
    EXPECT_EQ(link.playerTexts()[3], R"({"SVC":5,"RESULT":0,"DATA":)" + chinfo::makeData(channel, "tag").dump() + "}");
    EXPECT_EQ(parentRequest(1), R"({"list":[{"parent_ip":0,"parent_port":0,"quality":16,"alloc_type":1}]})");
    EXPECT_EQ(center.receivedService(80)[0].body, le32(1234));

    // The record's four fields are the session's now.
    EXPECT_EQ(link.info->rate.load(), 4464);
    EXPECT_EQ(link.info->devType.load(), 3);
    EXPECT_EQ(link.info->support1440p.load(), 1);
    EXPECT_EQ(link.info->parentBroadNo.load(), -7);
    EXPECT_TRUE(logs.contains("새 부모 요청 전송 완료 (streamType=16, allocType=1, detailReason=0)"));
    // No broadcaster id yet: the request goes, its record does not.
    EXPECT_TRUE(logs.contains("bjId가 없어서 reqParentLog를 건너뜁니다"));

    // JOINCH written at the third clock reading, its reply at the fourth.
    auto joins = records("s_type", "3", 1);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["join_elapsed"], "1.234");
    EXPECT_EQ(joins[0]["my_sess"], "55");
}

TEST_F(CenterChannelStartTest, EmptyChannelTextStillAnswersAndAsksForAParent) {
    center.replyTo(80, encodeCenterPacket(80, le32(0)));
    join(2);
    link.info->rate = 5;
    link.info->parentBroadNo = 9;
    startChannel(1);
    // Twice: two answers, two requests, two records.
    startChannel(2);
    ASSERT_TRUE(waitFor([&] { return link.playerTexts().size() >= 5; }, 10s));
    EXPECT_EQ(link.playerTexts()[3], R"({"SVC":5,"RESULT":0,"DATA":)" + chinfo::makeData(ChInfo{}, "").dump() + "}");
    EXPECT_EQ(link.playerTexts()[4], link.playerTexts()[3]);
    EXPECT_EQ(link.info->rate.load(), 0);
    EXPECT_EQ(link.info->parentBroadNo.load(), 0);
    EXPECT_EQ(parentRequest(2), R"({"list":[{"parent_ip":0,"parent_port":0,"quality":1,"alloc_type":1}]})");
    EXPECT_EQ(records("s_type", "3", 2).size(), 2u);
}

TEST_F(CenterChannelStartTest, ChannelInfoBetweenAReconnectsJoinAndItsAnswerGivesNoHugeJoinTime) {
    join(2);
    joinAnswered = false;
    link.postJson(MsgAction::DelayedReConnectServer,
                  {{"centerIp", "127.0.0.1"}, {"centerPort", center.port()}, {"rejoinDelay", 0}});
    ASSERT_TRUE(center.waitForService(70, 2, 10s));
    startChannel(1);
    auto joins = records("s_type", "3", 1);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["join_elapsed"], "0.000");
}

TEST_F(CenterChannelStartTest, NewParentRequestsFromTheParentLink) {
    join(10);
    std::atomic_store(&link.info->bjId, std::make_shared<const std::string>("bj01"));
    link.info->parentBroadNo = -2;
    const struct {
        const char* what;
        MessagePayload payload;
        int quality;
        const char* request;
    } cases[] = {
        {"address and port",
         std::make_shared<json>(
             json{{"allocType", 3}, {"detailReason", 4}, {"parentIp", "1.2.3.4"}, {"parentPort", 8080}}),
         2, R"({"list":[{"parent_ip":67305985,"parent_port":36895,"quality":1,"alloc_type":3}]})"},
        {"no address: the empty text", std::make_shared<json>(json{{"allocType", 3}, {"detailReason", 4}}), 3,
         R"({"list":[{"parent_ip":4294967295,"parent_port":0,"quality":4,"alloc_type":3}]})"},
        {"no document", MessagePayload{}, 11,
         R"({"list":[{"parent_ip":0,"parent_port":0,"quality":32,"alloc_type":6}]})"},
        {"quality 0 is the watched one", std::make_shared<json>(json{{"allocType", 1}, {"parentIp", "0.0.0.0"}}), 0,
         R"({"list":[{"parent_ip":0,"parent_port":0,"quality":16,"alloc_type":1}]})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link.post(MsgAction::NewParent, c.payload, c.quality);
        EXPECT_EQ(parentRequest(++n), c.request);
    }
    EXPECT_TRUE(logs.contains("connectServer JsonPayload 없음 또는 비어있음"));

    // Documents of the wrong shape are dropped with a log line each.
    link.postJson(MsgAction::NewParent, {{"allocType", "three"}}, 2);
    link.postJson(MsgAction::NewParent, json::array({1, 2}), 2);
    link.drain();
    EXPECT_EQ(center.countService(105), n);
    EXPECT_EQ(logs.count("NewParent payload 형식 오류"), 2u);

    // One parent-request record per request, with the quality it was for.
    auto sent = records("c_num", "11", n);
    ASSERT_EQ(sent.size(), n);
    // Each record goes out on a thread of its own: they arrive in any order.
    const auto count = [&](const char* allocType, const char* detailReason) {
        return std::count_if(sent.begin(), sent.end(), [&](auto& r) {
            return r["alloc_type"] == allocType && r["detail_reason"] == detailReason;
        });
    };
    EXPECT_EQ(count("3", "4"), 2);
    EXPECT_EQ(count("6", "-1"), 1);
    for (auto& r : sent) EXPECT_EQ(r["pbno"], "4294967294");
}

TEST_F(CenterChannelStartTest, ParentListsBecomeIntakesAndParentEndpoints) {
    ASSERT_TRUE(link.connectTo(center));
    const json parent1 = {{"parent_ip", 16777343}, {"parent_port", 36895}, {"parent_sess", 7}, {"quality", 1}};
    const json fallback98 = {{"parent_ip", 0}, {"parent_port", -98}, {"skip_frame", -98}, {"quality", 4}};
    const struct {
        const char* what;
        json list;
        std::vector<std::string> orders;
    } cases[] = {
        {"three qualities in order",
         {parent1, {{"quality", 4}, {"parent_ip", 67305985}, {"parent_port", 8270}}, {{"quality", 8}}},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"127.0.0.1","parentPort":8080,"parentSess":7,"parentType":0})",
          "CreateChild 3",
          R"(ConnectParent 3 {"curFrameNo":0,"parentIp":"1.2.3.4","parentPort":20000,"parentSess":0,"parentType":0})",
          "CreateChild 4",
          R"(ConnectParent 4 {"curFrameNo":0,"parentIp":"0.0.0.0","parentPort":0,"parentSess":0,"parentType":0})"}},
        {"live fallback in second place ends the list",
         {parent1, fallback98, parent1},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"127.0.0.1","parentPort":8080,"parentSess":7,"parentType":0})",
          "CreateChild 3", "ConnectIntegration 3"}},
        {"both markers -99",
         {{{"parent_port", -99}, {"skip_frame", -99}, {"quality", 16}}},
         {"CreateChild 10", "ConnectIntegration 10"}},
        {"mixed markers are a parent of type 1",
         {{{"parent_port", -98}, {"skip_frame", -99}, {"quality", 32}}},
         {"CreateChild 11",
          R"(ConnectParent 11 {"curFrameNo":0,"parentIp":"0.0.0.0","parentPort":40703,"parentSess":0,"parentType":1})"}},
        {"port 20280 is of type 1",
         {{{"parent_port", 14415}, {"parent_sess", -3}}},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"0.0.0.0","parentPort":20280,"parentSess":-3,"parentType":1})"}},
        {"a negative skip_frame is type 1",
         {{{"parent_port", 36895}, {"skip_frame", -1}}},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"0.0.0.0","parentPort":8080,"parentSess":0,"parentType":1})"}},
        {"not an object, and members that are not integers",
         {7, {{"quality", "4"}, {"parent_ip", 1.5}, {"parent_port", nullptr}}},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"0.0.0.0","parentPort":0,"parentSess":0,"parentType":0})",
          "CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"0.0.0.0","parentPort":0,"parentSess":0,"parentType":0})"}},
        // Beyond 32 bits: refused by name and counted as not given, never
        // wrapped onto the address, port or type its low bits name.
        {"members beyond 32 bits",
         {{{"parent_ip", (uint64_t{1} << 32) + 16777343},
           {"parent_port", (uint64_t{1} << 32) + 36895},
           {"quality", (uint64_t{1} << 32) + 4},
           {"parent_sess", -(int64_t{1} << 32) - 1}}},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"0.0.0.0","parentPort":0,"parentSess":0,"parentType":0})"}},
        {"32-bit words either way",
         {{{"parent_ip", -16777343}, {"parent_port", 4294967198LL}, {"skip_frame", -98}}},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":0,"parentIp":"129.255.255.254","parentPort":40703,"parentSess":0,"parentType":1})"}},
        // The broadcast's number goes to the parent link with its parent.
        {"the broadcast's number",
         {{{"parent_port", 36895}, {"cur_frame_no", 5000}}},
         {"CreateChild 2",
          R"(ConnectParent 2 {"curFrameNo":5000,"parentIp":"0.0.0.0","parentPort":8080,"parentSess":0,"parentType":0})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto orders = answerParents(json{{"list", c.list}}, c.orders.size());
        EXPECT_EQ(orders, c.orders);
    }
    for (const auto& m : link.sent()) {
        if (m.action != MsgAction::CreateChild && m.action != MsgAction::ConnectParent &&
            m.action != MsgAction::ConnectIntegration)
            continue;
        EXPECT_EQ(m.broadNo, 1234);
        if (m.action != MsgAction::ConnectParent) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(m.payload));
        }
    }

    for (const char* key : {"parent_ip", "parent_port", "quality", "parent_sess"})
        EXPECT_EQ(logs.count(std::string("GetNodeEx: 항목 값 무시: key '") + key + "': number out of range"), 1u)
            << key;

    // The frame number of the list becomes the studio's; 0 leaves it.
    answerParents(json{{"list", {{{"cur_frame_no", -5}}, {{"cur_frame_no", 0}}}}}, 4);
    EXPECT_EQ(link.info->studioFrameNo.load(), -5);
    EXPECT_TRUE(logs.contains("GetNodeEx: Live fallback 조건 충족, ISS 연결 요청"));
}

TEST_F(CenterChannelStartTest, DebugSwitchesOverrideTheParent) {
    ASSERT_TRUE(link.connectTo(center));
    const json list = {
        {"list",
         {{{"parent_ip", 16777343}, {"parent_port", 14415}, {"parent_sess", 9}, {"quality", 4}}, {{"quality", 8}}}}};
    DefaultConfig::values.forDebugIsParentEndpoint = true;
    DefaultConfig::values.forDebugParentIp = "10.0.0.9";
    DefaultConfig::values.forDebugParentPort = -1;
    EXPECT_EQ(
        answerParents(list, 4),
        (std::vector<std::string>{
            "CreateChild 3",
            R"(ConnectParent 3 {"curFrameNo":0,"parentIp":"10.0.0.9","parentPort":-1,"parentSess":9,"parentType":0})",
            "CreateChild 4",
            R"(ConnectParent 4 {"curFrameNo":0,"parentIp":"10.0.0.9","parentPort":-1,"parentSess":0,"parentType":0})"}));

    DefaultConfig::values.forDebugIsISSMode = true;
    EXPECT_EQ(answerParents(list, 2), (std::vector<std::string>{"CreateChild 3", "ConnectIntegration 3"}));
}

TEST_F(CenterChannelStartTest, BrokenOrIgnoredListsChangeNothing) {
    ASSERT_TRUE(link.connectTo(center));
    const json good = {{"list", {{{"quality", 2}, {"cur_frame_no", 11}}}}};
    link.info->studioFrameNo = 3;

    // In the non-stop state a whole reply is dropped.
    link.info->isNonStop = true;
    center.send(0, CCP_SVC_GETNODE_EX, lengthPrefixed(good.dump()));
    ASSERT_TRUE(waitFor([&] { return logs.contains("무중단 상태 중 들어온 CCP_SVC_GETNODE_EX 이므로 무시"); }, 10s));
    link.drain();
    EXPECT_EQ(link.info->studioFrameNo.load(), 3);
    link.info->isNonStop = false;

    const std::string text = good.dump();
    const struct {
        const char* what;
        std::string body;
        const char* log;
    } broken[] = {
        {"three bytes", "abc", "패킷 크기 부족: 3 < 4"},
        {"zero length", le32(0) + text, "GetNodeEx: 데이터 비어있음 (len=0)"},
        {"negative length", le32(0xFFFFFFFF) + text, "GetNodeEx: 데이터 비어있음 (len=-1)"},
        {"length past the body", le32(static_cast<uint32_t>(text.size() + 1)) + text, "GetNodeEx: 길이 오류"},
        {"huge length", le32(0x7FFFFFFF) + text, "GetNodeEx: 길이 오류"},
        {"not JSON", lengthPrefixed("{\"list\":["), "GetNodeEx JSON 파싱 실패"},
        // Refused before the reply is written into the log (a recursive dump).
        {"nested 100,000 deep",
         lengthPrefixed(R"({"list":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
         "GetNodeEx JSON 파싱 실패"},
        {"no list", lengthPrefixed(R"({"lst":[]})"), "GetNodeEx: list 배열 없음"},
        {"list not an array", lengthPrefixed(R"({"list":{}})"), "GetNodeEx: list 배열 없음"},
        {"not an object", lengthPrefixed("[1]"), "GetNodeEx: list 배열 없음"},
        {"empty list", lengthPrefixed(R"({"list":[]})"), R"(GetNodeEx 응답: {"list":[]})"},
    };
    for (const auto& b : broken) center.send(0, CCP_SVC_GETNODE_EX, b.body);
    // A good list after them still works: the link stayed up.
    EXPECT_EQ(answerParents(good, 2).size(), 2u);
    EXPECT_EQ(parentOrders(link.sent()).size(), 2u);
    EXPECT_EQ(link.info->studioFrameNo.load(), 11);
    for (const auto& b : broken) EXPECT_TRUE(logs.contains(b.log)) << b.what;
}

}  // namespace

namespace {

// The NewParent notices to the parent links, by quality, in order.
std::vector<int> noParentNotices(const std::vector<Message>& sent) {
    std::vector<int> out;
    for (const auto& m : sent)
        if (m.target == MsgTarget::ParentSocketHandler && m.action == MsgAction::NewParent) out.push_back(m.quality);
    return out;
}

}  // namespace

// The center answers parent requests in order, and an answer naming no
// parent names no quality either: it answers the oldest request still open,
// whose parent link is told. An answer naming a parent closes the oldest
// request for its stream type; requests of a closed connection get none.
TEST_F(CenterChannelStartTest, AnAnswerWithNoParentIsToldToTheParentLinkOfTheRequestItAnswers) {
    join(2);
    const auto ask = [&](int quality, size_t n) {
        link.postJson(MsgAction::NewParent, {{"allocType", 3}, {"detailReason", 5}}, quality);
        ASSERT_TRUE(center.waitForService(105, n, 10s));
    };
    const auto answer = [&](const std::string& body, size_t notices) {
        center.send(0, CCP_SVC_GETNODE_EX, body);
        EXPECT_TRUE(waitFor([&] { return noParentNotices(link.sent()).size() >= notices; }, 10s)) << logs.text();
        link.drain();
    };
    ask(3, 1);
    ask(4, 2);
    ask(10, 3);
    ask(2, 4);
    // The parent for quality 4 (stream type 8) comes first: 3, 10 and 2 stay
    // open, and the answers with nothing go to them in the order asked.
    answerParents(json{{"list", {{{"parent_ip", 16777343}, {"parent_port", 36895}, {"quality", 8}}}}}, 2);
    answer(lengthPrefixed(R"({"list":[]})"), 1);
    answer(le32(0), 2);
    answer(lengthPrefixed("{\"list\":["), 3);
    EXPECT_EQ(noParentNotices(link.sent()), (std::vector<int>{3, 10, 2}));
    // Nothing is left open: a further one tells nobody.
    center.send(0, CCP_SVC_GETNODE_EX, lengthPrefixed(R"({"list":[]})"));
    ASSERT_TRUE(waitFor([&] { return logs.count(R"(GetNodeEx 응답: {"list":[]})") == 2; }, 10s));
    link.drain();
    EXPECT_EQ(noParentNotices(link.sent()).size(), 3u);

    // A request of a connection that closed is answered by nobody.
    ask(3, 5);
    link.post(MsgAction::ReConnectServer);
    ASSERT_TRUE(center.waitForConnections(2, 10s));
    ASSERT_TRUE(center.waitForService(2, 2, 10s));
    center.send(1, CCP_SVC_GETNODE_EX, le32(0));
    ASSERT_TRUE(waitFor([&] { return logs.count("GetNodeEx: 데이터 비어있음 (len=0)") == 2; }, 10s));
    link.drain();
    EXPECT_EQ(noParentNotices(link.sent()).size(), 3u);
}
