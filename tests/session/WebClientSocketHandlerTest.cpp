/*
 * Drives one WebClientSocketHandler over a real loopback WebSocket and checks both of its outputs:
 * the replies the player reads and the messages it routes to other actors. Player requests enter
 * as frames from the client, while events from the server side are posted to the handler directly.
 * Routed messages end in the log of the recording manager, where tests compare target, action,
 * numbers and payload in order. The BroadInfo given to the handler is shared with the test, so
 * quality state can be prepared and inspected. Routing is asynchronous, so a test first waits for
 * a message count, drains the actors or makes a probe round trip before it reads the logs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "fakes/TestCert.h"
#include "fakes/WsTestClient.h"
#include "session/BroadInfo.h"
#include "session/RecordingActors.h"
#include "session/WebClientSocketHandler.h"
#include "telemetry/CollectorLog.h"

using testsupport::LogCapture;

using boost::asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One player handler under a recording manager, with a real player
// connected over ws (or wss) on 127.0.0.1.
class PlayerLink : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_shared<RecordingManager>(io.ioc);
        info = std::make_shared<BroadInfo>();
        // The two numbers differ on purpose, so an assertion shows which one a message carries:
        // RemoveBroad names the session by 42, while CreateChild and SendQuitChannel name the
        // broadcast by 271.
        info->broadNoUuid = 42;
        info->broadNo = 271;
        handler = std::make_shared<WebClientSocketHandler>(io.ioc, manager);
        handler->setInfo(info);
    }
    void TearDown() override {
        client.reset();
        handler.reset();
    }

    // Listens on port 0 so the system picks a free port, then connects the client to it. The
    // client's connect covers the opening handshake, so when this returns without a failure the
    // link is ready for messages. A test that wants a small send buffer must set sendBuffer before
    // calling this.
    void connect(bool tls) {
        acceptor =
            std::make_unique<tcp::acceptor>(io.ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        if (tls) {
            ASSERT_TRUE(testsupport::makeCertPair(certDir.path()));
            sslContext = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            sslContext->use_certificate_chain_file((certDir.path() / "localhost.crt").string());
            sslContext->use_private_key_file((certDir.path() / "localhost.key").string(),
                                             boost::asio::ssl::context::pem);
        }
        // The accepted socket gets its own strand as executor, so its completion handlers do not
        // run concurrently even if several threads run the io_context.
        acceptor->async_accept(
            boost::asio::make_strand(io.ioc), [this, tls](boost::system::error_code ec, tcp::socket s) {
                if (ec) return;
                if (sendBuffer > 0) s.set_option(boost::asio::socket_base::send_buffer_size(sendBuffer), ec);
                auto shared = std::make_shared<tcp::socket>(std::move(s));
                MessagePayload payload;
                if (tls)
                    payload = SSLSocketPayload{shared, sslContext.get()};
                else
                    payload = shared;
                // The socket has to be posted before Start: a Start that finds no socket only
                // writes a log line, and the client's handshake would then get no answer.
                handler->post(Message(MsgTarget::WebClientSocketHandler,
                                      tls ? MsgAction::WssSocketAccepted : MsgAction::WsSocketAccepted, 42, 0,
                                      std::move(payload)));
                handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, 42, -1));
            });
        client = std::make_unique<testsupport::WsTestClient>(tls);
        ASSERT_FALSE(client->connect(acceptor->local_endpoint().port(), "agent"));
    }

    void sendText(const std::string& text) { ASSERT_FALSE(client->send(text, true)); }

    // Reads the next message within 5 seconds and expects a text frame without error. Parsing runs
    // with exceptions off, so bad JSON gives a discarded value, which compares unequal to the
    // expected reply, instead of a parse exception.
    json readJson() {
        auto r = client->read(5s);
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_TRUE(r.text);
        return json::parse(r.data, nullptr, false);
    }

    // Sends an SVC 30 probe and expects its reply as the next message: the
    // connection still works and nothing else was sent before it. Then waits
    // until what the handler routed has reached the manager.
    void probe() {
        sendText(R"({"SVC":30,"DATA":{"UID":"probe"}})");
        EXPECT_EQ(readJson(), json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})"));
        // The handler is drained first because its work posts to the manager. In the opposite
        // order the manager could be idle already while the handler still had a message to route,
        // and a check for an empty log would pass too early.
        io.drain(*handler);
        io.drain(*manager);
    }

    int sendBuffer = 0;  // SO_SNDBUF of the accepted socket (0: system default)
    LogCapture logs;
    // Declared ahead of the acceptor, manager, handler and client, and so destroyed after them:
    // members go in reverse order, and these hold objects bound to its io_context.
    IoRunner io;
    testsupport::TempDir certDir;
    // The handler receives only a raw pointer to this context, so it must outlive the connection;
    // standing before the handler in the class gives that order.
    std::unique_ptr<boost::asio::ssl::context> sslContext;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<RecordingManager> manager;
    std::shared_ptr<BroadInfo> info;
    std::shared_ptr<WebClientSocketHandler> handler;
    std::unique_ptr<testsupport::WsTestClient> client;
};

// Gives a valid DATA body for a service, with every key that service requires. Codes without
// required keys, and the pass-through codes 102 and 1000, get an empty object. A service that
// gains a required key needs it here too, or the tests that send complete bodies will see it
// dropped.
json fullData(int svc) {
    switch (svc) {
        case 40:
            return {{"BJID", "bj"},         {"JOINLOG", "j"}, {"addinfo", ""}, {"broadno", 271},
                    {"category", "c"},      {"cli_type", 1},  {"cookie", "k"}, {"fanticket", ""},
                    {"gate_ip", "1.2.3.4"}, {"gate_port", 1}, {"guid", "g"}};
        case 4:
            return {{"APPDATA", ""}, {"CIP", "1.2.3.4"}, {"CPORT", 1},    {"PARENTBNO", 0},
                    {"SSBUF", 3},    {"QUALITY", 2},     {"TICKET", "t"}, {"TICKETLEN", 1}};
        case 18:
        case 49: return {{"BNO", 7}, {"QUALITY", 3}};
        case 30: return {{"UID", "viewer"}};
        case 52: return {{"BUFFER_LEFT", 1.5}};
        case 38: return {{"CenterIp", "1.2.3.4"}, {"CenterPort", 1}, {"DevType", 0}};
        default: return json::object();
    }
}

// {"SVC":svc,"DATA":{"n":[[...]]}} with `levels` arrays: the message is
// nested levels + 2 deep.
std::string deepMessage(int svc, std::size_t levels) {
    // "SVC" is written before the nested part so that a parser stopping at the depth bound has
    // already read it and can answer under that code. With levels = 62 the text is 64 deep and
    // still accepted; with 63 it is 65 deep and refused.
    return R"({"SVC":)" + std::to_string(svc) + R"(,"DATA":{"n":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
}

// What one request must cause. Both lists are compared in order, and two empty lists mean the
// request is dropped with neither a reply nor a routed message.
struct Expect {
    std::vector<std::pair<MsgTarget, MsgAction>> routed;
    std::vector<int> replies;  // SVC of each reply, in order
};

}  // namespace

TEST_F(PlayerLink, EachServiceWithAllItsKeys) {
    connect(false);
    // The map is walked in ascending code order over one connection and one BroadInfo, so state
    // left by a row, such as the quality set by SVC 4, is still there for SVC 18 and 49. Of the
    // codes without a service of their own, -5, 0, 2 and 101 vanish silently, while 102 and 1000
    // are forwarded to the center.
    const std::map<int, Expect> table = {
        {40, {{{MsgTarget::GatewaySocketHandler, MsgAction::ConnectGWServer}}, {}}},
        {4,
         {{{MsgTarget::BroadManager, MsgAction::CreateChild},
           {MsgTarget::CenterSocketHandler, MsgAction::ConnectCenterServer}},
          {18}}},
        {5, {{{MsgTarget::CenterSocketHandler, MsgAction::SendGetChInfoEx}}, {}}},
        {18,
         {{{MsgTarget::StreamStatusChecker, MsgAction::Stop},
           {MsgTarget::CenterSocketHandler, MsgAction::CheckQuality}},
          {}}},
        {49, {{{MsgTarget::ParentSocketHandler, MsgAction::HandleAdaptive}}, {}}},
        {30, {{}, {45}}},
        {35, {{{MsgTarget::GatewaySocketHandler, MsgAction::SendAgentGwSvcModeChange}}, {}}},
        {39, {{{MsgTarget::GatewaySocketHandler, MsgAction::SendAgentGwSvcCertTicketx}}, {}}},
        {38, {{{MsgTarget::GatewaySocketHandler, MsgAction::SendGwSvcRegOpeningBroadNoti}}, {}}},
        {500, {{{MsgTarget::GatewaySocketHandler, MsgAction::SendAgentSvcSvrUtc}}, {}}},
        {52, {{{MsgTarget::FeatureSocketHandler, MsgAction::HandleBufferLowLevel}}, {}}},
        {1, {}},
        {51, {}},
        {2, {}},
        {101, {}},
        {0, {}},
        {-5, {}},
        {102, {{{MsgTarget::CenterSocketHandler, MsgAction::HandleSendCenter}}, {}}},
        {1000, {{{MsgTarget::CenterSocketHandler, MsgAction::HandleSendCenter}}, {}}},
    };
    for (const auto& [svc, expect] : table) {
        SCOPED_TRACE("SVC " + std::to_string(svc));
        manager->log.clear();
        logs.clear();
        json msg = {{"SVC", svc}, {"DATA", fullData(svc)}, {"EXTRA", "ignored"}};
        sendText(msg.dump());
        // Expected replies must be read before the probe, which insists that its own reply is the
        // very next message. SVC 4, for instance, first answers with an SVC 18 notice.
        for (int reply : expect.replies) EXPECT_EQ(readJson().value("SVC", -1), reply);
        probe();
        auto got = manager->log.all();
        // Stops the test on a wrong count, because the loop below indexes the expected list by the
        // position in the received one.
        ASSERT_EQ(got.size(), expect.routed.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].target, expect.routed[i].first) << i;
            EXPECT_EQ(got[i].action, expect.routed[i].second) << i;
        }
        EXPECT_TRUE(logs.text().empty()) << logs.text();
        // Pass-through requests travel whole, "SVC" included.
        if (svc >= 102 && svc != 500) {
            auto j = std::get<std::shared_ptr<json>>(got[0].payload);
            EXPECT_EQ((*j)["SVC"], svc);
            EXPECT_EQ((*j)["DATA"], json::object());
        }
    }
}

// Checks the service table itself, without a connection. Key order is part of the contract because
// the check of a request reports the first missing key in row order.
TEST(PlayerServices, RequiredFieldRowsKeepTheirOrder) {
    const std::map<int, std::vector<std::string>> expected = {
        {40,
         {"BJID", "JOINLOG", "addinfo", "broadno", "category", "cli_type", "cookie", "fanticket", "gate_ip",
          "gate_port", "guid"}},
        {4, {"APPDATA", "CIP", "CPORT", "PARENTBNO", "SSBUF", "QUALITY", "TICKET", "TICKETLEN"}},
        {5, {}},
        {18, {"BNO", "QUALITY"}},
        {49, {"BNO", "QUALITY"}},
        {30, {"UID"}},
        {35, {}},
        {39, {}},
        {52, {"BUFFER_LEFT"}},
        {51, {}},
        {38, {"CenterIp", "CenterPort", "DevType"}},
        {500, {}},
        {1, {}},
    };
    const auto& services = WebClientSocketHandler::playerServices();
    // Together with the lookup of each code below, the size check makes a newly added service fail
    // here until its row is listed.
    EXPECT_EQ(services.size(), expected.size());
    for (const auto& [code, keys] : expected) {
        // A plain copy, since a structured binding cannot be captured by a lambda in C++17.
        const int svc = code;
        auto it = std::find_if(services.begin(), services.end(), [svc](const auto& s) { return s.svc == svc; });
        ASSERT_NE(it, services.end()) << code;
        EXPECT_EQ(it->required, keys) << code;
        // Only the two read-and-left codes have no handler.
        EXPECT_EQ(it->handle == nullptr, code == 1 || code == 51) << code;
    }
}

TEST_F(PlayerLink, EachMissingKeyAndNonObjectDataIsDroppedAndReported) {
    connect(false);
    // Walks the handler's own table, so a new service is covered as soon as fullData has a body
    // for it. Each round removes exactly one key and expects one log line, no reply and nothing
    // routed.
    for (const auto& [svc, keys, handle] : WebClientSocketHandler::playerServices()) {
        for (const auto& key : keys) {
            SCOPED_TRACE("SVC " + std::to_string(svc) + " without " + key);
            manager->log.clear();
            logs.clear();
            json data = fullData(svc);
            data.erase(key);
            sendText(json{{"SVC", svc}, {"DATA", data}}.dump());
            probe();
            EXPECT_EQ(manager->log.size(), 0u);
            EXPECT_EQ(logs.count("[BN:271] [" + std::to_string(svc) + "] 필수 필드 누락 : " + key), 1u) << logs.text();
        }
        // Services without required keys have nothing to miss, so for them an array as DATA is no
        // error; SVC 5 with [1] is even routed. For the others an array holds no named keys, and
        // the first key of the row is reported.
        if (keys.empty()) continue;
        SCOPED_TRACE("SVC " + std::to_string(svc) + " with array DATA");
        logs.clear();
        sendText(json{{"SVC", svc}, {"DATA", json::array({1, 2})}}.dump());
        probe();
        EXPECT_EQ(logs.count("[" + std::to_string(svc) + "] 필수 필드 누락 : " + keys.front()), 1u);
    }
    // The first missing key of the row is the one reported.
    logs.clear();
    json data = fullData(4);
    // Removed in the opposite order to the row, where APPDATA comes first, to show that the table
    // decides which key is named and that reporting stops after one.
    data.erase("SSBUF");
    data.erase("APPDATA");
    sendText(json{{"SVC", 4}, {"DATA", data}}.dump());
    probe();
    EXPECT_EQ(logs.count("[4] 필수 필드 누락 : APPDATA"), 1u);
    EXPECT_EQ(logs.count("SSBUF"), 0u);
}

TEST_F(PlayerLink, MalformedMessagesAreDroppedAndTheLinkStays) {
    connect(false);
    struct Case {
        std::string text;
        std::string log;  // expected log text; empty: none at all
        size_t routed;
        bool binary = false;  // the stream refuses text frames that are not UTF-8
    };
    // Integers are accepted from -2147483648 to 4294967295, and the part above the signed range
    // wraps: 4294967295 - 4294967296 = -1, an SVC without a service. -2147483649 lies one below
    // the range and is refused. A fraction is cut, so 5.7 acts as 5, and SVC 18 takes BNO 7.9. The
    // BNO 4294967303 of SVC 49 is 2^32 + 7 and must be refused rather than act as 7. SVC 18 counts
    // as two routed messages because it sends both a stop and a quality check.
    const std::vector<Case> cases = {
        {"{not json", "JSON 파싱 오류: ", 0},
        {"", "JSON 파싱 오류: ", 0},
        {"[1,2]", "전달된 패킷에 SVC가 누락되었습니다", 0},
        {"17", "전달된 패킷에 SVC가 누락되었습니다", 0},
        {R"({"DATA":{}})", "전달된 패킷에 SVC가 누락되었습니다", 0},
        {R"({"SVC":5})", "전달된 패킷에 DATA가 누락되었습니다", 0},
        {R"({"SVC":"5","DATA":{}})", "JSON 파싱 오류: ", 0},
        {R"({"SVC":null,"DATA":{}})", "JSON 파싱 오류: ", 0},
        {R"({"SVC":[5],"DATA":{}})", "JSON 파싱 오류: ", 0},
        {R"({"SVC":4294967301,"DATA":{}})", "JSON 파싱 오류: ", 0},  // 2^32 + 5 must not act as 5
        {R"({"SVC":-2147483649,"DATA":{}})", "JSON 파싱 오류: ", 0},
        {R"({"SVC":4294967295,"DATA":{}})", "", 0},  // acts as -1: dropped without a trace
        {R"({"SVC":1e20,"DATA":{}})", "JSON 파싱 오류: ", 0},
        {R"({"SVC":true,"DATA":{}})", "", 0},  // acts as 1: dropped without a trace
        {R"({"SVC":5.7,"DATA":{}})", "", 1},   // acts as 5
        {R"({"SVC":5,"DATA":[1]})", "", 1},    // no keys needed: the array goes on
        {"{\"SVC\":30,\"DATA\":{\"UID\":\"\xff\xfe\"}}", "JSON 파싱 오류: ", 0, true},  // not UTF-8
        {R"({"SVC":4,"DATA":{"APPDATA":"","CIP":"","CPORT":1,"PARENTBNO":0,"SSBUF":"x","QUALITY":2,"TICKET":"","TICKETLEN":0}})",
         "JSON 데이터 필드 검증 실패 : ", 0},
        {R"({"SVC":4,"DATA":{"APPDATA":"","CIP":"","CPORT":1,"PARENTBNO":0,"SSBUF":1,"QUALITY":1e12,"TICKET":"","TICKETLEN":0}})",
         "JSON 데이터 필드 검증 실패 : ", 0},
        // A boolean is not a number, though SVC itself may be one.
        {R"({"SVC":4,"DATA":{"APPDATA":"","CIP":"","CPORT":1,"PARENTBNO":0,"SSBUF":1,"QUALITY":true,"TICKET":"","TICKETLEN":0}})",
         "JSON 데이터 필드 검증 실패 : key 'QUALITY': type must be number, but is boolean", 0},
        {R"({"SVC":4,"DATA":{"APPDATA":"","CIP":"","CPORT":1,"PARENTBNO":0,"SSBUF":false,"QUALITY":2,"TICKET":"","TICKETLEN":0}})",
         "JSON 데이터 필드 검증 실패 : key 'SSBUF': type must be number, but is boolean", 0},
        // Numbers beyond 32 bits are refused, never wrapped (2^32 + 2 must
        // not act as 2); a fraction is cut off.
        {R"({"SVC":4,"DATA":{"APPDATA":"","CIP":"","CPORT":1,"PARENTBNO":0,"SSBUF":1,"QUALITY":4294967298,"TICKET":"","TICKETLEN":0}})",
         "JSON 데이터 필드 검증 실패 : key 'QUALITY': number out of range -2147483648..4294967295: 4294967298", 0},
        {R"({"SVC":4,"DATA":{"APPDATA":"","CIP":"","CPORT":1,"PARENTBNO":0,"SSBUF":1e10,"QUALITY":2,"TICKET":"","TICKETLEN":0}})",
         "JSON 데이터 필드 검증 실패 : key 'SSBUF': number out of range", 0},
        {R"({"SVC":18,"DATA":{"BNO":7.9,"QUALITY":3.5}})", "", 2},
        // Whatever 32 bits carry is taken, the unsigned half wrapped.
        {R"({"SVC":18,"DATA":{"BNO":4294967295,"QUALITY":2147483648}})", "", 2},
        {R"({"SVC":18,"DATA":{"BNO":-4294967297,"QUALITY":3}})",
         "JSON 데이터 구성 실패 : key 'BNO': number out of range -2147483648..4294967295: -4294967297", 0},
        {R"({"SVC":49,"DATA":{"BNO":4294967303,"QUALITY":3}})", "JSON 데이터 구성 실패", 0},
        {R"({"SVC":18,"DATA":{"BNO":7,"QUALITY":true}})",
         "JSON 데이터 구성 실패 : key 'QUALITY': type must be number, but is boolean", 0},
        {R"({"SVC":18,"DATA":{"BNO":"7","QUALITY":3}})", "JSON 데이터 구성 실패 : ", 0},
        {R"({"SVC":49,"DATA":{"BNO":"7","QUALITY":3}})", "JSON 데이터 구성 실패", 0},
        {R"({"SVC":30,"DATA":{"UID":17}})", "JSON 데이터 구성 실패 : key 'UID': type must be string, but is number", 0},
        // Up to the nesting bound a message goes on as any other.
        {deepMessage(102, 62), "", 1},
        {deepMessage(500, 62), "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        manager->log.clear();
        logs.clear();
        // The row with invalid UTF-8 goes out as a binary frame. The handler parses its content as
        // JSON all the same, which is why a parse error is expected there too.
        ASSERT_FALSE(client->send(c.text, !c.binary));
        probe();  // no reply came before the probe's, and the link still works
        EXPECT_EQ(manager->log.size(), c.routed);
        if (c.log.empty())
            EXPECT_TRUE(logs.text().empty()) << logs.text();
        else
            EXPECT_EQ(logs.count(c.log), 1u) << logs.text();
    }
    // SVC 30 puts its UID into the process-wide CollectorLog, so the value of the last probe
    // stands here. As a singleton it keeps this value for later tests in the same process.
    EXPECT_EQ(CollectorLog::getInstance()->getUserId(), "probe");
}

// Nesting past the bound is refused before anything walks or writes it: the
// player gets the generic error reply under the message's SVC (0 when it
// cannot be read), one line is logged and the link goes on.
TEST_F(PlayerLink, MessagesNestedPastTheBoundGetAnErrorReply) {
    connect(false);
    struct Case {
        std::string text;
        int replySvc;
    };
    // Recursive code, such as a JSON dump, can exhaust the stack at 100,000 levels, so these rows
    // need the refusal to come first. The last row never closes its brackets, yet the depth is
    // reported and not the syntax error, because the bound is met before the end of the text.
    const std::vector<Case> cases = {
        {deepMessage(102, 100'000), 102},
        {deepMessage(500, 100'000), 500},
        {deepMessage(30, 100'000), 30},
        {deepMessage(4, 63), 4},  // 65 levels: one past the bound
        {R"({"DATA":)" + std::string(70, '[') + std::string(70, ']') + R"(,"SVC":102})", 0},  // SVC after the cut
        {std::string(100'000, '['), 0},
    };
    for (const auto& c : cases) {
        // Only the start of the text goes into the trace; the deep rows are up to about 200,000
        // characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        manager->log.clear();
        logs.clear();
        sendText(c.text);
        EXPECT_EQ(
            readJson(),
            json({{"SVC", c.replySvc}, {"RESULT", -1}, {"DATA", {{"ERRCODE", -1}, {"ERRMSG", "System Error."}}}}));
        probe();
        EXPECT_EQ(manager->log.size(), 0u);
        EXPECT_EQ(logs.count("JSON 파싱 오류: nesting deeper than 64 levels"), 1u) << logs.text();
    }
}

TEST_F(PlayerLink, InitBroadTellsThePlayerFirstThenCreatesAndConnects) {
    connect(false);
    sendText(json{{"SVC", 4}, {"DATA", fullData(4)}}.dump());
    EXPECT_EQ(readJson(), json::parse(R"({"SVC":18,"RESULT":0,"DATA":{"QUALITY":2}})"));
    // The reply says nothing about routing being finished, so the two messages are awaited
    // separately before they are indexed.
    ASSERT_TRUE(manager->log.waitFor(2));
    auto got = manager->log.all();
    EXPECT_EQ(got[0].target, MsgTarget::BroadManager);
    EXPECT_EQ(got[0].action, MsgAction::CreateChild);
    EXPECT_EQ(got[0].broadNo, 271);
    EXPECT_EQ(got[0].quality, 2);
    EXPECT_EQ(got[1].target, MsgTarget::CenterSocketHandler);
    EXPECT_EQ(got[1].quality, 2);
    // Here the payload has the DATA fields at its top level, unlike the pass-through requests,
    // whose payload is the whole message.
    EXPECT_EQ((*std::get<std::shared_ptr<json>>(got[1].payload))["SSBUF"], 3);
    // The first quality becomes current and requested at once, so no change is pending after the
    // start; a later SVC 18 moves only the requested one.
    EXPECT_EQ(info->qualitySwitch.current(), 2);
    EXPECT_EQ(info->qualitySwitch.requested(), 2);
}

TEST_F(PlayerLink, QualityRequestsAndAdaptiveChecks) {
    connect(false);
    // Puts the session at quality 1 without an SVC 4 exchange, which would add its own reply and
    // routed messages to the count.
    info->qualitySwitch.start(1);
    // Set beforehand so that the last check proves the requests cleared it, not that it was false
    // from the start.
    info->pushFrameSent = true;
    // No change pending: the adaptive check goes to the current quality.
    sendText(R"({"SVC":49,"DATA":{"BNO":7,"QUALITY":3}})");
    sendText(R"({"SVC":18,"DATA":{"BNO":7,"QUALITY":3}})");
    sendText(R"({"SVC":49,"DATA":{"BNO":7,"QUALITY":3}})");
    sendText(R"({"SVC":35,"DATA":{}})");
    sendText(R"({"SVC":52,"DATA":{"BUFFER_LEFT":0}})");
    probe();
    auto got = manager->log.all();
    // One message each for the first SVC 49, the second SVC 49, SVC 35 and SVC 52, and two for SVC
    // 18: 4 + 2 = 6.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].action, MsgAction::HandleAdaptive);
    EXPECT_EQ(got[0].broadNo, 7);
    // The QUALITY 3 in the request is not what counts: the handler fills in the current quality 1,
    // and further down the pending 3, while BNO 7 is taken from the player.
    EXPECT_EQ(got[0].quality, 1);
    EXPECT_EQ(got[1].target, MsgTarget::StreamStatusChecker);
    EXPECT_EQ(got[1].action, MsgAction::Stop);
    EXPECT_EQ(got[1].broadNo, 7);
    EXPECT_EQ(got[1].quality, 1);
    EXPECT_EQ(got[2].action, MsgAction::CheckQuality);
    EXPECT_EQ(got[2].broadNo, 7);
    EXPECT_EQ(got[2].quality, 3);
    EXPECT_EQ(std::get<bool>(got[2].payload), true);
    EXPECT_EQ(got[3].action, MsgAction::HandleAdaptive);
    EXPECT_EQ(got[3].quality, 3);  // the pending change's quality
    EXPECT_EQ(got[4].target, MsgTarget::GatewaySocketHandler);
    EXPECT_EQ(got[4].broadNo, 0);
    EXPECT_EQ(got[4].quality, 0);
    EXPECT_EQ(got[5].action, MsgAction::HandleBufferLowLevel);
    // SVC 52 has no BNO, so broadcast and quality come from the shared info: 271, and the current
    // quality 1 even though 3 is pending.
    EXPECT_EQ(got[5].broadNo, 271);
    EXPECT_EQ(got[5].quality, 1);
    // Asking for quality 3 only records the request. Nothing here completes the switch, so the
    // current quality stays 1.
    EXPECT_EQ(info->qualitySwitch.requested(), 3);
    EXPECT_EQ(info->qualitySwitch.current(), 1);
    EXPECT_FALSE(info->pushFrameSent.load());
}

TEST_F(PlayerLink, OutboundTextFramesAndQualityNoticesKeepTheirOrder) {
    connect(false);
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, 0, 0,
                          std::make_shared<std::string>(R"({"SVC":50,"RESULT":0,"DATA":{}})")));
    FramePayload frame;
    const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    // The frame is split over two places: the body starts at offset 2 and is 11 - 2 = 9 bytes
    // long, and the head holds the first 2 bytes. The client must receive all 11 as a single
    // binary message, head first.
    frame.data = GatherBuffer(makeSharedBytes(bytes), 2, bytes.size() - 2);
    frame.data.setHead(bytes.data(), 2);
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, 0, 0, frame));
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::ChangeQuality, 0, 4));
    // Payloads of the wrong kind are ignored silently.
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, 0, 0, 5));
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, 0, 0, 5));

    EXPECT_EQ(readJson()["SVC"], 50);
    auto bin = client->read(5s);
    EXPECT_FALSE(bin.text);
    EXPECT_EQ(bin.data, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(readJson(), json::parse(R"({"SVC":18,"RESULT":0,"DATA":{"QUALITY":4}})"));
    probe();
    EXPECT_TRUE(logs.text().empty()) << logs.text();
}

TEST_F(PlayerLink, ExistBroadNoAnswersThenEndsTheSessionByItsKey) {
    connect(false);
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo, 42, -1));
    EXPECT_EQ(
        readJson(),
        json::parse(R"({"SVC":5,"RESULT":-39998,"DATA":{"ERRCODE":-39998,"ERRMSG":"이미 시청중인 방송입니다."}})"));
    ASSERT_TRUE(manager->log.waitFor(1));
    auto m = manager->log.all()[0];
    EXPECT_EQ(m.target, MsgTarget::SessionManager);
    EXPECT_EQ(m.action, MsgAction::RemoveBroad);
    EXPECT_EQ(m.broadNo, 42);
}

// The evicted viewer learns why even when frames are queued ahead of the
// reply: the close writes the queued text before its close frame.
TEST_F(PlayerLink, EvictedPlayerGetsTheReasonBeforeTheCloseEvenBehindFrames) {
    // With 40 frames of 64 KiB, 2.5 MiB in all, against a small socket buffer, and a client that
    // is not reading yet, writes stall and the reply really waits behind frames.
    sendBuffer = 16 * 1024;
    connect(false);
    probe();
    const auto bytes = makeSharedBytes(std::vector<uint8_t>(64 * 1024, 0x5a));
    for (int i = 0; i < 40; ++i) {
        FramePayload frame;
        frame.data = GatherBuffer(bytes);
        handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, 0, 0, std::move(frame)));
    }
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo, 42, -1));
    // RemoveBroad arrives although the client has read none of the frames, so ending the session
    // does not wait for the reply to be delivered.
    ASSERT_TRUE(manager->log.waitFor(1));
    EXPECT_EQ(manager->log.all()[0].action, MsgAction::RemoveBroad);
    // After this the handler has worked off its queue, so no pending job should keep it alive and
    // the reset below can run the destructor.
    io.drain(*handler);

    // The session goes, as the session manager lets it: its last owner
    // releases the handler, whose destructor closes the connection.
    auto releasing = std::async(std::launch::async, [&] { handler.reset(); });
    testsupport::WsTestClient::Received got;
    int frames = 0;
    // Allows 42 reads: 40 frames, the reply and one to spare. The loop ends at the first text or
    // error, and the number of frames that arrived is only reported, not checked, as the reply is
    // what must not be lost.
    for (int i = 0; i <= 41; ++i) {
        got = client->read(5s);
        if (got.ec || got.text) break;
        ++frames;
    }
    ASSERT_FALSE(got.ec) << got.ec.message() << " after " << frames << " frames";
    EXPECT_EQ(
        json::parse(got.data, nullptr, false),
        json::parse(R"({"SVC":5,"RESULT":-39998,"DATA":{"ERRCODE":-39998,"ERRMSG":"이미 시청중인 방송입니다."}})"));
    // The close frame must follow the reply directly, with the normal code; a bare reset would
    // give another error here.
    const auto end = client->read(5s);
    EXPECT_EQ(end.ec, boost::beast::websocket::error::closed) << end.ec.message();
    EXPECT_EQ(client->closeCode(), static_cast<uint16_t>(boost::beast::websocket::close_code::normal));
    EXPECT_EQ(releasing.wait_for(5s), std::future_status::ready);
}

TEST_F(PlayerLink, DisconnectTellsTheCenterThenTheSessionManager) {
    connect(false);
    // Ends the connection from the player's side with no message to the handler, so both notices
    // must come from the handler noticing the loss. The center is told first, by broadcast number
    // 271, then the session is removed by its key 42.
    client->dropConnection();
    ASSERT_TRUE(manager->log.waitFor(2));
    auto got = manager->log.all();
    EXPECT_EQ(got[0].target, MsgTarget::CenterSocketHandler);
    EXPECT_EQ(got[0].action, MsgAction::SendQuitChannel);
    EXPECT_EQ(got[0].broadNo, 271);
    EXPECT_EQ(got[1].action, MsgAction::RemoveBroad);
    EXPECT_EQ(got[1].broadNo, 42);
}

TEST_F(PlayerLink, SecureLinkAnswersLikeThePlainOne) {
    connect(true);
    probe();
    sendText(json{{"SVC", 4}, {"DATA", fullData(4)}}.dump());
    EXPECT_EQ(readJson()["DATA"]["QUALITY"], 2);
}

TEST_F(PlayerLink, WithoutASocketEverySendOnlyLogs) {
    // Drains after each post, so the log is complete when the lines are counted and each message
    // is handled before the next one arrives.
    auto post = [&](Message m) {
        handler->post(std::move(m));
        io.drain(*handler);
    };
    post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start));
    post(
        Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, 0, 0, std::make_shared<std::string>("x")));
    post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, 0, 0, FramePayload{}));
    post(Message(MsgTarget::WebClientSocketHandler, MsgAction::ChangeQuality, 0, 2));
    post(Message(MsgTarget::WebClientSocketHandler, MsgAction::ExistBroadNo));
    post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WsSocketAccepted, 0, 0, 5));
    // A bare TCP socket is the wrong payload for the secure variant, which takes an
    // SSLSocketPayload; with the number 5 sent to the plain variant this makes the two rejected
    // hand-overs counted below.
    post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WssSocketAccepted, 0, 0,
                 std::make_shared<tcp::socket>(io.ioc)));
    post(Message(MsgTarget::CenterSocketHandler, MsgAction::Start));  // not ours: ignored
    // This text and the next differ by one space. The 4 + 1 = 5 lines belong to Start, the text,
    // the frame, the quality change and ExistBroadNo, the five messages here that need a socket.
    EXPECT_EQ(logs.count("WebSocket이 존재하지않습니다."), 4u) << logs.text();
    EXPECT_EQ(logs.count("WebSocket이 존재하지 않습니다."), 1u);
    EXPECT_EQ(logs.count("잘못된 웹소켓 수신"), 2u);
    // The session still ends on ExistBroadNo.
    ASSERT_TRUE(manager->log.waitFor(1));
    EXPECT_EQ(manager->log.all()[0].action, MsgAction::RemoveBroad);
}

TEST_F(PlayerLink, AFailedHandOverEndsOnlyThatSession) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    // A socket that was never opened: setting its options throws.
    auto closed = std::make_shared<tcp::socket>(io.ioc);
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WssSocketAccepted, 42, 0,
                          SSLSocketPayload{closed, &ctx}));
    handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, 42, -1));
    ASSERT_TRUE(manager->log.waitFor(1));
    // RemoveBroad comes from the failed hand-over, with Start still possibly queued behind it.
    // Draining lets Start run, so its log line is there to be counted.
    io.drain(*handler);
    auto m = manager->log.all()[0];
    EXPECT_EQ(m.target, MsgTarget::SessionManager);
    EXPECT_EQ(m.action, MsgAction::RemoveBroad);
    EXPECT_EQ(m.broadNo, 42);
    EXPECT_EQ(logs.count("플레이어 소켓 생성 실패: "), 1u) << logs.text();
    EXPECT_EQ(logs.count("WebSocket이 존재하지않습니다."), 1u);  // the Start that follows
}
