/*
 * Drives a logged-in gateway link from both ends and checks what crosses it. Packets from the fake
 * gateway must come out as JSON texts for the player or as orders to other handlers, and requests
 * posted to the handler must come out as exact bytes at the gateway. Small builders lay out the
 * longer packet bodies, and the fixture gives back the handler's messages by target. The link
 * works asynchronously, so a check that something happened waits for it, while a check that
 * nothing happened leans on a drained queue or on a later event.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "fakes/ByteText.h"
#include "server/GatewayTestFixture.h"

using namespace std::chrono_literals;
using namespace bytetext;
using gwtest::GatewayLinkTest;
using nlohmann::json;
using testsupport::FakeGatewayServer;
using testsupport::LogCapture;
using testsupport::waitFor;

namespace {

// A certificate ticket whose variable part is n bytes: the ticket text in
// n - 28 bytes, 20 append bytes 0..19, the address 10.1.2.3 and port 8080.
std::string certTicket(uint32_t broadId, const std::string& ticket, int32_t n) {
    // n must be at least 28 (20 append bytes, 4 of address, 4 of port), as the subtraction below
    // is unsigned. The whole body is 16 + n bytes: n = 48 leaves 20 bytes for the text and makes
    // 64. The port is 0x1F90 in network order followed by two zero bytes, and the explicit lengths
    // keep those NULs in the strings.
    std::string append;
    for (int i = 0; i < 20; ++i) append += static_cast<char>(i);
    return le32(broadId) + i32(1) + i32(7) + i32(n) + field(ticket, static_cast<size_t>(n) - 28) + append +
           std::string("\x0A\x01\x02\x03", 4) + std::string("\x1F\x90\0\0", 4);
}

// A broadcast-opening notice.
std::string openingNotice(uint32_t broadNo, const std::string& bj, int32_t delay) {
    return le32(broadNo) + field(bj, 26) + std::string(8, '\0') + std::string("\x7F\0\0\x02", 4) +
           std::string("\x23\x28", 2) + std::string(2, '\0') + i32(delay) + std::string(4, '\0');
}

// Null when the payload is of another kind or its pointer is empty. The result is borrowed: it is
// good only while some shared_ptr still holds the document.
const json* jsonPayload(const Message& m) {
    auto* doc = std::get_if<std::shared_ptr<json>>(&m.payload);
    return doc && *doc ? doc->get() : nullptr;
}

}  // namespace

TEST_F(GatewayLinkTest, RepliesReachThePlayerInTheirOwnKeyOrder) {
    loginAndWait();
    // The result goes into the packet header, not the body. The mode change and the goodbye are
    // sent with 9 and 5 but expect RESULT 0, so these two replies do not pass the header's value
    // on, while the login's -3 and the sole server's 1 come through.
    struct Case {
        uint32_t svc;
        int32_t result;
        std::string body;
        std::string text;  // empty: no reply
    };
    // Replies are compared as text because key order is part of what is checked: some start with
    // SVC, others are sorted and start with DATA. Addresses and the ticket's port reach the player
    // as the raw little-endian number: 0A 01 02 03 reads as 50462986, and 1F 90 00 00 as 36895
    // rather than 8080.
    const std::vector<Case> cases = {
        {GW_SVC_LOGIN, -3,
         field("user01", 26) + i32(30) + i32(1) + i32(3600) + i32(0x0100007F) + i32(2) + field("skin.css", 65),
         R"({"SVC":41,"RESULT":-3,"DATA":{"cUserId":"user01","iKeepAliveTime":30,"iMode":1,"iExpireTime":3600,)"
         R"("iIpAddr":16777343,"iFreeEventType":2,"cSkinFile":"skin.css"}})"},
        {GW_SVC_NOTIFY, 0, i32(5) + i32(2) + i32(4) + "app!",
         R"({"SVC":43,"RESULT":0,"DATA":{"iAction":2,"iErr":5,"nLenApp":4,"pAppData":"app!"}})"},
        {GW_SVC_UINF_TICKET, 0, std::string(8, '\0') + "uinf", ""},
        {GW_SVC_GET_SOLESVR, 1, i32(3) + field("10.0.0.1:8000", 24),
         R"({"SVC":37,"RESULT":1,"DATA":{"iType":3,"cAddr":"10.0.0.1:8000"}})"},
        {GW_SVC_MODE_CHANGE, 9, i32(1) + i32(2) + i32(3) + i32(4),
         R"({"DATA":{"iExpireTime":2,"iFreeEventType":4,"iIpAddr":3,"iMode":1},"RESULT":0,"SVC":35})"},
        {GW_SVC_QUERY_POST_ADV, 0, i32(1), R"({"SVC":36,"RESULT":0,"DATA":{"iViewAdv":1}})"},
        {GW_SVC_CERT_TICKETX, 0, certTicket(271, "TICKET-TEXT", 48),
         R"({"SVC":39,"RESULT":0,"DATA":{"iKeyIndex":7,"iTicketLen":20,"iTicketType":1,"pcTicket":"TICKET-TEXT",)"
         R"("uiBroadId":271,"uiIpAddr":50462986,"iPort":36895,"pcAppendDat":"AAECAwQFBgcICQoLDA0ODxAREhM="}})"},
        {GW_SVC_SVR_UTC, 0, i32(0), ""},
        {GW_SVC_OPENING_BROAD_NOTI, 5, openingNotice(0, "bj01", 0),
         R"({"DATA":{"MSG":"참여해 주셔서 감사합니다!\n다음 방송시간에 또 만나요.","MSGLEN":74,"TYPE":1},"RESULT":0,"SVC":6})"},
    };
    // All in one write: the link frames them in order.
    std::string all;
    // Seven of the nine packets have a reply. The two silent ones sit among them, so a stray text
    // would shift the list and fail the comparison.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        all += FakeGatewayServer::encode(c.svc, c.body, c.result);
        if (!c.text.empty()) expected.push_back(c.text);
    }
    gateway_.sendRaw(0, all);
    ASSERT_TRUE(waitForPlayerTexts(expected.size()));
    EXPECT_EQ(playerTexts(), expected);
    for (const auto& m : messagesTo(MsgTarget::WebClientSocketHandler)) {
        EXPECT_EQ(m.broadNo, kBroadNo);
        EXPECT_EQ(m.quality, 0);
    }

    // The login result asks for the certificate ticket at once: 71 bytes
    // with the empty fan ticket.
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_CERT_TICKETX, 1, 5s));
    const std::string request = gateway_.receivedService(GW_SVC_CERT_TICKETX)[0].body;
    EXPECT_EQ(request, i32(kBroadNo) + i32(1) + std::string(25, '\0') + field("bj01", 26) + i32(45) + i32(130000) +
                           i32(0));

    // The certificate ticket hands its server to the speed check and the
    // peer-hit test; the broadcast's end removes the session.
    ASSERT_TRUE(waitFor([&] { return !messagesTo(MsgTarget::SessionManager).empty(); }, 5s));
    // The broadcast's end is the last packet of the write and packets are handled in order, so
    // once its removal is recorded the ticket's orders are recorded too.
    const auto speed = messagesTo(MsgTarget::SpeedChkSocketHandler);
    const auto upnp = messagesTo(MsgTarget::UPnPSocketHandler);
    ASSERT_EQ(speed.size(), 1u);
    ASSERT_EQ(upnp.size(), 1u);
    EXPECT_EQ(speed[0].action, MsgAction::ConnectSpeedChkServer);
    EXPECT_EQ(upnp[0].action, MsgAction::ConnectUPnPServer);
    EXPECT_EQ(speed[0].broadNo, kBroadNo);
    EXPECT_EQ(speed[0].quality, 0);
    ASSERT_TRUE(jsonPayload(speed[0]));
    // Here the port is converted from network order, unlike in the player's reply: 1F 90 gives
    // 8080.
    EXPECT_EQ(*jsonPayload(speed[0]), (json{{"serverIp", "10.1.2.3"}, {"serverPort", 8080}}));
    // Pointers are compared, not contents: both orders share one document, so neither receiver may
    // change it.
    EXPECT_EQ(jsonPayload(upnp[0]), jsonPayload(speed[0]));

    const auto remove = messagesTo(MsgTarget::SessionManager);
    ASSERT_EQ(remove.size(), 1u);
    EXPECT_EQ(remove[0].action, MsgAction::RemoveBroad);
    // The removal is addressed by the session key with quality -1, whereas the messages to the
    // player carry the broadcast number and quality 0.
    EXPECT_EQ(remove[0].broadNo, kSessionKey);
    EXPECT_EQ(remove[0].quality, -1);
    EXPECT_TRUE(messagesTo(MsgTarget::CenterSocketHandler).empty());

    // A second ticket gives only its reply.
    gateway_.send(0, GW_SVC_CERT_TICKETX, certTicket(271, "T2", 30));
    // The 30-byte variable part leaves 2 bytes for the text, which "T2" fills. The speed check and
    // the peer-hit test were ordered by the first ticket and must not start again on this link.
    ASSERT_TRUE(waitForPlayerTexts(expected.size() + 1));
    EXPECT_EQ(messagesTo(MsgTarget::SpeedChkSocketHandler).size(), 1u);
    EXPECT_EQ(messagesTo(MsgTarget::UPnPSocketHandler).size(), 1u);
}

TEST_F(GatewayLinkTest, OpeningNoticeSendsTheCenterLinkToItsNewCenter) {
    loginAndWait();
    // The negative delay must come out as 0 in the order below.
    gateway_.send(0, GW_SVC_REG_OPENING_BROAD_NOTI, openingNotice(5555, "newbj", -5));
    ASSERT_TRUE(waitFor([&] { return !messagesTo(MsgTarget::CenterSocketHandler).empty(); }, 5s));
    const auto order = messagesTo(MsgTarget::CenterSocketHandler)[0];
    EXPECT_EQ(order.action, MsgAction::DelayedReConnectServer);
    // The message itself keeps the current broadcast number, while the new one, 5555, travels only
    // in the payload.
    EXPECT_EQ(order.broadNo, kBroadNo);
    EXPECT_EQ(order.quality, 0);
    ASSERT_TRUE(jsonPayload(order));
    EXPECT_EQ(*jsonPayload(order), (json{{"bjId", "newbj"},
                                         {"broadNo", 5555},
                                         {"centerIp", "127.0.0.2"},
                                         {"centerPort", 9000},
                                         {"rejoinDelay", 0},
                                         {"ticket", ""}}));
    // Unlike the broadcast's end, this notice is not shown to the player and leaves the session in
    // place.
    EXPECT_TRUE(playerTexts().empty());
    EXPECT_TRUE(messagesTo(MsgTarget::SessionManager).empty());
}

TEST_F(GatewayLinkTest, ShortAndOverlongBodiesAreBounded) {
    LogCapture log;
    loginAndWait();
    // The fixed part of each record. A login result is 26 + 5 * 4 + 65 = 111; a ticket is 16, the
    // four numbers ahead of its variable part, whose length is checked separately.
    const std::vector<std::pair<uint32_t, size_t>> minimum = {
        {GW_SVC_LOGIN, 111},    {GW_SVC_NOTIFY, 12},      {GW_SVC_UINF_TICKET, 8},
        {GW_SVC_GET_SOLESVR, 28}, {GW_SVC_MODE_CHANGE, 16}, {GW_SVC_QUERY_POST_ADV, 4},
        {GW_SVC_CERT_TICKETX, 16}, {GW_SVC_REG_OPENING_BROAD_NOTI, 54}, {GW_SVC_OPENING_BROAD_NOTI, 54},
        {GW_SVC_SVR_UTC, 4},
    };
    // One short of the minimum: only the size error.
    std::string shortOnes;
    for (const auto& [svc, min] : minimum) shortOnes += FakeGatewayServer::encode(svc, std::string(min - 1, 'x'));
    gateway_.sendRaw(0, shortOnes);
    for (const auto& [svc, min] : minimum) {
        const std::string line = "패킷 크기 부족: " + std::to_string(min - 1) + " < " + std::to_string(min);
        EXPECT_TRUE(waitFor([&] { return log.contains(line); }, 5s)) << svc;
    }
    // The size errors are logged by now. Draining both actors also lets through any reply they
    // might have set off, so the empty list below means something.
    ASSERT_TRUE(testsupport::drainActors(*handler_, *manager_));
    EXPECT_TRUE(playerTexts().empty());
    // A login result that is too short must not lead to a ticket request either.
    EXPECT_EQ(gateway_.countService(GW_SVC_CERT_TICKETX), 0u);

    // Far longer than the record, without one NUL and not UTF-8: texts stop
    // at their field or the body's end and reach the player as valid JSON.
    std::string longOnes;
    for (const auto& [svc, min] : minimum)
        longOnes += FakeGatewayServer::encode(svc, std::string(min + 5000, '\xFF'));
    gateway_.sendRaw(0, longOnes);
    // The notice behind this order comes after the ticket and the five answered services in the
    // list, so its arrival shows that those were handled.
    ASSERT_TRUE(waitFor([&] { return !messagesTo(MsgTarget::CenterSocketHandler).empty(); }, 5s));
    ASSERT_TRUE(waitForPlayerTexts(5));  // 41, 43, 37, 35, 36; the 0xFF ticket has broadcast id -1
    for (const auto& text : playerTexts()) EXPECT_TRUE(json::accept(text)) << text;
    // The login result was first in the write, so its reply is the first text. Its user id is 26
    // bytes of 0xFF, which is not UTF-8, and is replaced whole.
    EXPECT_NE(playerTexts()[0].find(R"x("cUserId":"(인코딩 오류)")x"), std::string::npos);
    EXPECT_EQ(log.count("유효하지 않은 UTF-8 문자열 감지: 안전한 값으로 대체"), 2u);  // user id and skin file
    EXPECT_TRUE(log.contains("잘못된 ticketBroadNo: -1"));
    const json* order = jsonPayload(messagesTo(MsgTarget::CenterSocketHandler)[0]);
    ASSERT_TRUE(order);
    // With no NUL to end it, the id runs to the full width of its field, 26 bytes, and no further.
    // The delay of four 0xFF bytes is -1 and is raised to 0.
    EXPECT_EQ((*order)["bjId"].get<std::string>().size(), 26u);
    EXPECT_EQ((*order)["rejoinDelay"], 0);

    // Ticket lengths that leave the body, or leave no room for the fixed
    // tail, are dropped; one that fills the body exactly is taken.
    const std::string okTicket = certTicket(271, "x", 29);
    // The body must hold 16 + n bytes and n must be at least 28. 27 fits its 43-byte body but is
    // one short of the tail; 29 needs 45 bytes and has 44. -1 tests the sign, and 2147483647 would
    // overflow if 16 were added to it in 32 bits.
    const std::vector<std::pair<std::string, std::string>> tickets = {
        {le32(271) + i32(1) + i32(1) + i32(27) + std::string(27, 'a'), "잘못된 티켓 길이: 27 (본문 43바이트)"},
        {okTicket.substr(0, okTicket.size() - 1), "잘못된 티켓 길이: 29 (본문 44바이트)"},
        {le32(271) + i32(1) + i32(1) + i32(-1) + std::string(40, 'a'), "잘못된 티켓 길이: -1 (본문 56바이트)"},
        {le32(271) + i32(1) + i32(1) + i32(0x7FFFFFFF) + std::string(40, 'a'), "잘못된 티켓 길이: 2147483647"},
    };
    for (const auto& [body, line] : tickets) gateway_.send(0, GW_SVC_CERT_TICKETX, body);
    for (const auto& ticket : tickets) {
        const std::string& line = ticket.second;
        EXPECT_TRUE(waitFor([&] { return log.contains(line); }, 5s)) << line;
    }
    // Read after the refusals are logged, so the next text to come belongs to the good ticket. Its
    // reported length is the text alone, 29 - 28 = 1.
    const size_t before = playerTexts().size();
    gateway_.send(0, GW_SVC_CERT_TICKETX, okTicket);
    ASSERT_TRUE(waitForPlayerTexts(before + 1));
    EXPECT_NE(playerTexts().back().find(R"("iTicketLen":1,"iTicketType":1,"pcTicket":"x")"), std::string::npos);

    // Codes the agent sends but does not take are only logged.
    gateway_.send(0, GW_SVC_KEEPALIVE);
    gateway_.send(0, GW_SVC_AUTH, "x");
    EXPECT_TRUE(waitFor([&] { return log.contains("처리되지 않은 패킷 서비스 코드 1001"); }, 5s));
    EXPECT_TRUE(waitFor([&] { return log.contains("처리되지 않은 패킷 서비스 코드 991"); }, 5s));
    // Still the first connection: neither malformed bodies nor unknown codes make the link
    // reconnect.
    EXPECT_EQ(gateway_.connectionCount(), 1u);
}

TEST_F(GatewayLinkTest, PlayerRequestsBecomeGatewayPackets) {
    LogCapture log;
    // Set before makeHandler(), so that the handler built there runs with the 300 ms delay.
    timings_.registrationDelay = 300ms;
    makeHandler();
    loginAndWait();
    auto doc = [](json j) { return std::make_shared<json>(std::move(j)); };

    post(MsgAction::SendAgentGwSvcModeChange, doc({{"iMode", 3}}));
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_MODE_CHANGE, 1, 5s));
    EXPECT_EQ(gateway_.receivedService(GW_SVC_MODE_CHANGE)[0].body, i32(3));
    EXPECT_TRUE(waitFor([&] { return log.contains("모드 변경 패킷 전송 완료 - mode: 3"); }, 5s));

    post(MsgAction::SendAgentGwSvcCertTicketx, doc({{"TicketType", 2},
                                                    {"Category", "00130000"},
                                                    {"BjId", std::string(30, 'b')},
                                                    {"FanTicket", "FAN"}}));
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_CERT_TICKETX, 1, 5s));
    // The 30-character id is cut to 25 so that a NUL still fits its 26-byte field. The last number
    // is the length of the fan ticket, 3, and the text follows without a NUL.
    EXPECT_EQ(gateway_.receivedService(GW_SVC_CERT_TICKETX)[0].body,
              i32(kBroadNo) + i32(2) + std::string(25, '\0') + field(std::string(25, 'b'), 26) + i32(45) +
                  i32(130000) + i32(3) + "FAN");

    post(MsgAction::SendAgentSvcSvrUtc, doc({{"time", "x"}, {"n", 1}}));
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_SVR_UTC, 1, 5s));
    // The document goes out as compact text with its keys sorted, so "n" comes before "time"
    // although it was given second. The length in front counts the text only, 18 bytes here.
    const std::string utc = R"({"n":1,"time":"x"})";
    EXPECT_EQ(gateway_.receivedService(GW_SVC_SVR_UTC)[0].body, le32(static_cast<uint32_t>(utc.size())) + utc);

    // The registration goes out one delay later, 46 bytes; absent keys are
    // zero (the empty address converts to inet_addr's "none").
    clock_.install();
    post(MsgAction::SendGwSvcRegOpeningBroadNoti, doc({{"BjId", std::string(25, 'r')},
                                                       {"DevType", 1},
                                                       {"Upband", 2048},
                                                       {"BroadNo", 271},
                                                       {"CenterIp", "10.1.2.3"},
                                                       {"CenterPort", 8080}}));
    // The delay must be armed before the clock moves, or it would count from a later time. The
    // first request then falls due at 300 ms and the second, posted at 100 ms, at 400 ms.
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(clock_.advance(100ms));
    post(MsgAction::SendGwSvcRegOpeningBroadNoti, doc(json::object()));
    // 26 characters leave no room for the NUL in the 26-byte field. Here the id is refused, not
    // cut as in the ticket request.
    post(MsgAction::SendGwSvcRegOpeningBroadNoti, doc({{"BjId", std::string(26, 'r')}}));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    // A request written now goes out behind anything already written: once
    // it is there, what came before it is there too.
    auto barrier = [&] {
        // The count is taken before posting, so the wait is for this very request and not for an
        // earlier one. A failed ASSERT in here leaves only the lambda, not the test.
        const size_t before = gateway_.countService(GW_SVC_SVR_UTC);
        post(MsgAction::SendAgentSvcSvrUtc, doc({{"n", before}}));
        ASSERT_TRUE(gateway_.waitForService(GW_SVC_SVR_UTC, before + 1, 5s));
    };
    // 100 + 199 = 299 ms, one short of the first request's time. The next steps reach 300 and then
    // 400 ms, so each registration is seen to keep its own delay.
    ASSERT_TRUE(clock_.advance(199ms));
    barrier();
    EXPECT_EQ(gateway_.countService(GW_SVC_REG_OPENING_BROAD_NOTI), 0u) << "not before its delay";
    ASSERT_TRUE(clock_.advance(1ms));
    barrier();
    ASSERT_EQ(gateway_.countService(GW_SVC_REG_OPENING_BROAD_NOTI), 1u) << "the first, one delay after it came";
    ASSERT_TRUE(clock_.advance(100ms));
    barrier();
    ASSERT_EQ(gateway_.countService(GW_SVC_REG_OPENING_BROAD_NOTI), 2u);
    const auto regs = gateway_.receivedService(GW_SVC_REG_OPENING_BROAD_NOTI);
    // 26 + 3 * 4 + 8 = 46 bytes. The center's address and port are in network order, the port
    // again followed by two zero bytes.
    EXPECT_EQ(regs[0].body, field(std::string(25, 'r'), 26) + i32(1) + i32(2048) + i32(271) +
                                std::string("\x0A\x01\x02\x03\x1F\x90\0\0", 8));
    EXPECT_EQ(regs[1].body, std::string(38, '\0') + std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
    EXPECT_TRUE(log.contains("BjId 길이 초과: 26"));
    // The refused third never follows.
    ASSERT_TRUE(clock_.advance(10s));
    barrier();
    EXPECT_EQ(gateway_.countService(GW_SVC_REG_OPENING_BROAD_NOTI), 2u);
}

TEST_F(GatewayLinkTest, BadRequestsWriteNothing) {
    LogCapture log;
    loginAndWait();
    auto doc = [](json j) { return std::make_shared<json>(std::move(j)); };
    struct Case {
        MsgAction action;
        MessagePayload payload;
        std::string logText;
    };
    // Three kinds of bad request: no usable payload, a key that is absent or of the wrong type,
    // and a number outside its range. The large numbers are chosen to look valid if cut to 32
    // bits: 2^32 + 1 would become 1, 2^32 + 80 port 80, and -2^32 - 1 would become -1.
    const std::vector<Case> cases = {
        {MsgAction::SendAgentGwSvcModeChange, {}, "payload 없음"},
        {MsgAction::SendAgentGwSvcModeChange, doc({{"iMode", "3"}}), "필수 필드가 누락되었습니다. : iMode"},
        {MsgAction::SendAgentGwSvcModeChange, doc(json::array()), "필수 필드가 누락되었습니다. : iMode"},
        {MsgAction::SendAgentGwSvcModeChange, doc({{"iMode", 2.5}}), "필수 필드가 누락되었습니다. : iMode"},
        {MsgAction::SendAgentGwSvcModeChange, doc({{"iMode", (uint64_t{1} << 32) + 1}}),
         "sendAgentGwSvcModeChange JSON 파싱 실패: key 'iMode': number out of range"},
        {MsgAction::SendAgentGwSvcModeChange, doc({{"iMode", -(int64_t{1} << 32) - 1}}),
         "sendAgentGwSvcModeChange JSON 파싱 실패: key 'iMode': number out of range"},
        {MsgAction::SendAgentGwSvcCertTicketx, std::make_shared<std::string>("x"), "payload 없음"},
        {MsgAction::SendAgentGwSvcCertTicketx, doc({{"TicketType", 1}, {"Category", "1"}, {"BjId", "b"}}),
         "sendAgentGwSvcCertTicketx JSON 파싱 실패: key 'FanTicket' not found"},
        {MsgAction::SendAgentGwSvcCertTicketx,
         doc({{"TicketType", 1e10}, {"Category", "1"}, {"BjId", "b"}, {"FanTicket", ""}}),
         "sendAgentGwSvcCertTicketx JSON 파싱 실패: key 'TicketType': number out of range"},
        {MsgAction::SendAgentGwSvcCertTicketx, doc("text"), "sendAgentGwSvcCertTicketx JSON 파싱 실패: "},
        {MsgAction::SendGwSvcRegOpeningBroadNoti, {}, "sendGwSvcRegOpeningBraodNoti: JsonPayload 없음"},
        {MsgAction::SendGwSvcRegOpeningBroadNoti, doc({{"CenterPort", "80"}}),
         "sendGwSvcRegOpeningBraodNoti JSON 파싱 실패: key 'CenterPort': type must be number, but is string"},
        {MsgAction::SendGwSvcRegOpeningBroadNoti, doc({{"CenterPort", (uint64_t{1} << 32) + 80}}),
         "sendGwSvcRegOpeningBraodNoti JSON 파싱 실패: key 'CenterPort': number out of range 0..65535"},
        {MsgAction::SendGwSvcRegOpeningBroadNoti, doc({{"BroadNo", -(int64_t{1} << 32) - 1}}),
         "sendGwSvcRegOpeningBraodNoti JSON 파싱 실패: key 'BroadNo': number out of range"},
        {MsgAction::SendAgentSvcSvrUtc, {}, "sendAgentSvcSvrUtc: JsonPayload 없음"},
    };
    clock_.install();
    for (const auto& c : cases) {
        // Several cases expect the same line, so the log is emptied first and a match can only
        // come from the request just posted.
        log.clear();
        post(c.action, c.payload);
        EXPECT_TRUE(waitFor([&] { return log.contains(c.logText); }, 5s)) << c.logText;
    }
    // Past any delay a request could have been given, then one request that
    // goes out at once: once it is there, nothing went before it.
    ASSERT_TRUE(clock_.advance(10s));
    post(MsgAction::SendAgentSvcSvrUtc, doc({{"n", 1}}));
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_SVR_UTC, 1, 5s));
    EXPECT_EQ(gateway_.received(0).size(), 3u);  // the two login packets and the last request
}
