/*
 * Checks the records that the collector logger sends, from the text put together in a fixed buffer
 * to the signed query that reaches a fake HTTP server. The fixture points the global configuration
 * at that server; sendOne runs one sender and picks out its request by the count taken beforehand,
 * and expectedHash signs the received values again for comparison. Requests run on detached
 * threads while the logger and its configuration are shared by the whole process, so SetUp resets
 * the configuration and the user id, and TearDown waits for the threads. The tests without the
 * fixture cover the text helpers and a thread that cannot start.
 */
#include "telemetry/CollectorLog.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <regex>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "core/Utils.h"
#include "fakes/FakeHttpServer.h"

using fakes::FakeHttpServer;
using testsupport::LogCapture;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

// Inside a record the separators are wrapped in 0x06 bytes, so a plain '=' or '&' in a value, such
// as the name "a&b=c" below, is not taken for one.
const std::string kEq = std::string("\x06") + "=" + "\x06";
const std::string kJoin = std::string("\x06") + "&" + "\x06";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The joiner goes between fields only, so one field alone has none: k=v and key=val give 5 + 3 + 9
// = 17 bytes, as each separator is three bytes long.
std::string joinFields(const Fields& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += kJoin;
        out += k + kEq + v;
    }
    return out;
}

// Gives 32 lower-case hex digits for the 16 digest bytes. The bytes are unsigned, so "%02x" never
// prints more than two digits and hex[3] has room for them and the NUL.
std::string md5Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    char hex[3];
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", md[i]);
        out += hex;
    }
    return out;
}

// One request as the server saw it. The query keeps the encoded values because the signature is
// made over those, while the record is decoded to be compared with plain text.
struct Received {
    std::string target;
    std::map<std::string, std::string> query;  // values still encoded
    std::string a;                              // decoded record text
};

class CollectorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration and the logger outlive a test, so whatever an earlier one left in them
        // is overwritten here. The server is a member and already exists, so its address can be
        // read.
        DefaultConfig::values = DefaultConfig{};
        DefaultConfig::values.collectorProductionDomain = server.baseUrl();
        DefaultConfig::values.collectorProofWord = "testkey";
        CollectorLog::getInstance()->setUserId("");
    }
    void TearDown() override {
        // Request threads are detached: let them finish before the fake goes.
        EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
        // The values are global: without this, later tests would still point at the address of a
        // server that is gone.
        DefaultConfig::values = DefaultConfig{};
    }

    // Runs the sender and returns the one request it caused.
    Received sendOne(const std::function<void()>& send) {
        // The request is found by its index, so nothing else may be sending meanwhile; a late
        // request from an earlier call would be taken for this one. If none arrives in 5 seconds
        // the expectation fails and an empty Received comes back, on which a caller's query.at()
        // throws.
        const size_t before = server.requestCount();
        send();
        EXPECT_TRUE(server.waitForRequests(before + 1, 5s));
        const auto all = server.requests();
        if (all.size() <= before) return {};
        Received r;
        r.target = all[before].target;
        r.query = FakeHttpServer::parseQuery(r.target);
        r.a = FakeHttpServer::percentDecode(r.query.at("a"));
        return r;
    }

    // The signature, recomputed from the request's own values.
    static std::string expectedHash(const Received& r, const std::string& proof = "testkey") {
        // Works on a copy because operator[] may insert. A key absent from the request then counts
        // as empty text and shows up as a hash that differs, not as an exception. The proof word
        // comes last in the signed text and is not itself a query value.
        auto q = r.query;
        return md5Hex("VN|CSTATUS|1.1|" + q["tm"] + "|pc|" + q["cs"] + "|" + q["uid"] + "|" + q["a"] + "|" + proof);
    }

    FakeHttpServer server;
    CollectorLog* log_ = CollectorLog::getInstance();
};

TEST_F(CollectorLogTest, StartUpRecordReachesTheCollectorSigned) {
    LogCapture log;
    const Received r = sendOne([&] { log_->startActionLog(); });

    // rfind with position 0 can match only at the start, which makes it a prefix test; the time
    // that follows differs from run to run and is checked on its own.
    EXPECT_EQ(r.target.rfind("/gather?sv=VN&ns=CSTATUS&ver=1.1&tm=", 0), 0u) << r.target;
    EXPECT_TRUE(std::regex_search(r.target, std::regex("&ht=pc&cs=fagt&uid=&a=[^&]+&hash=[0-9a-f]{32}$"))) << r.target;
    EXPECT_NEAR(std::stol(r.query.at("tm")), std::time(nullptr), 5);
    EXPECT_EQ(r.query.at("hash"), expectedHash(r));
    EXPECT_NE(r.query.at("hash"), expectedHash(r, "example"));  // the configured word is used

    const std::string head = joinFields(
        {{"m_type", "F"}, {"s_type", "4"}, {"action", "1"}, {"build_date", getBuildVersion()}, {"os", "mac"}});
    ASSERT_EQ(r.a.rfind(head + kJoin + "boot_time" + kEq, 0), 0u) << r.a;
    // Skips the head, the joiner, the 9 characters of "boot_time" and the equals mark, which
    // leaves the time alone. Hours may have more than two digits.
    EXPECT_TRUE(std::regex_match(r.a.substr(head.size() + kJoin.size() + 9 + kEq.size()),
                                 std::regex("[0-9]{2,}:[0-5][0-9]:[0-5][0-9]")))
        << r.a;
    EXPECT_TRUE(log.contains("szData after makeActionLog: "));
    // The record text is logged, but the word that signs it must not appear in the log.
    EXPECT_FALSE(log.contains("testkey"));
}

TEST_F(CollectorLogTest, SleepRecordQueryMatchesTheWireForm) {
    const Received r = sendOne([] { CollectorLog::powerStatusLog(POWER_STATUS_SLEEP); });
    // Spells the encoding out by hand, so a change in the encoder cannot hide behind the decoder:
    // 0x06 is %06, '=' is %3D and '&' is %26. The build version is put in as it is, so this holds
    // only while it has no character that needs encoding.
    const std::string expected = "/gather?sv=VN&ns=CSTATUS&ver=1.1&tm=" + r.query.at("tm") +
                                 "&ht=pc&cs=fagt&uid=&a=m_type%06%3D%06F%06%26%06s_type%06%3D%064%06%26%06action%06%"
                                 "3D%062%06%26%06build_date%06%3D%06" +
                                 getBuildVersion() + "%06%26%06os%06%3D%06mac&hash=" + expectedHash(r);
    EXPECT_EQ(r.target, expected);
}

// Field order counts here, as the whole text is compared. The user id is set for all the cases,
// yet only the "html5" records are expected to carry it; the "fagt" ones send an empty uid.
TEST_F(CollectorLogTest, EachRecordKindHasItsExactText) {
    log_->setUserId("viewer1");
    const std::string b = getBuildVersion();
    const std::string add600(600, 'x');
    struct Case {
        const char* name;
        std::function<void()> send;
        const char* cs;
        Fields fields;
    };
    // Optional fields differ by kind. An empty add info is left out of a p2p status but kept,
    // empty, in a stream status; a null one is left out of a close record. The 600-byte text is
    // cut to 511 in the p2p and upnp records and stays whole in the close record. A join time of
    // 1234 is written as 1.234.
    const std::vector<Case> cases = {
        {"wake", [] { CollectorLog::powerStatusLog(POWER_STATUS_WAKE); }, "fagt",
         {{"m_type", "F"}, {"s_type", "4"}, {"action", "3"}, {"build_date", b}, {"os", "mac"}}},
        {"p2p status without add info",
         [&] { log_->sendP2PStatusLog("bjid", 101, 102, 5, 77, P2P_STATUS_FRAME_GAP, 3, 4, 12, ""); }, "html5",
         {{"bj", "bjid"}, {"bno", "101"}, {"pbno", "102"}, {"quality", "5"}, {"build_date", b}, {"my_sess", "77"},
          {"os", "mac"}, {"m_type", "F"}, {"s_type", "1"}, {"c_num", "13"}, {"p2p_status", "306"},
          {"old_parent", "3"}, {"child_cnt", "4"}, {"detail_reason", "12"}}},
        {"p2p status with a long add info",
         [&] { log_->sendP2PStatusLog("bjid", 1, 0, 2, 3, P2P_STATUS_BAD_LIVE_CACHE2, 4, 5, 0, add600); }, "html5",
         {{"bj", "bjid"}, {"bno", "1"}, {"pbno", "0"}, {"quality", "2"}, {"build_date", b}, {"my_sess", "3"},
          {"os", "mac"}, {"m_type", "F"}, {"s_type", "1"}, {"c_num", "13"}, {"p2p_status", "401"},
          {"old_parent", "4"}, {"child_cnt", "5"}, {"detail_reason", "0"}, {"add_info", std::string(511, 'x')}}},
        {"center close, nothing optional",
         [] { collectorLogCloseInfoLog("abc", 101, 101, SOCKET_CLOSE_CENTER, 0, 0, 0, 0, nullptr); }, "html5",
         {{"bj", "abc"}, {"bno", "101"}, {"pbno", "101"}, {"build_date", b}, {"os", "mac"}, {"m_type", "F"},
          {"s_type", "1"}, {"c_num", "15"}, {"close_server", "1"}}},
        {"feature close",
         [] {
             // The address is printed as the number given, 0x04030201 = 67305985, but the port has
             // its two bytes swapped: 0x3327 becomes 0x2733 = 10035.
             collectorLogCloseInfoLog("abc", 1, 2, SOCKET_CLOSE_FEATURE, 4, 7, 0x04030201u, 0x3327u, "End of file");
         },
         "html5",
         {{"bj", "abc"}, {"bno", "1"}, {"pbno", "2"}, {"build_date", b}, {"os", "mac"}, {"m_type", "F"},
          {"s_type", "1"}, {"c_num", "15"}, {"quality", "4"}, {"close_server", "2"}, {"feat_ip", "67305985"},
          {"feat_port", "10035"}, {"reason", "1"}, {"add_info", "End of file"}}},
        {"gateway close keeps a long add info whole",
         [&] { collectorLogCloseInfoLog("a&b=c", 1, 1, SOCKET_CLOSE_GATEWAY, 0, 0, 9, 9, add600.c_str()); }, "html5",
         {{"bj", "a&b=c"}, {"bno", "1"}, {"pbno", "1"}, {"build_date", b}, {"os", "mac"}, {"m_type", "F"},
          {"s_type", "1"}, {"c_num", "15"}, {"close_server", "3"}, {"add_info", add600}}},
        {"upnp status",
         [&] { log_->upnpStatusLog("bj", 1, 2, 1, 0, 718, 1, add600, 2048); }, "html5",
         {{"bj", "bj"}, {"bno", "1"}, {"pbno", "2"}, {"build_date", b}, {"os", "mac"}, {"m_type", "F"},
          {"s_type", "30"}, {"c_num", "17"}, {"has_nat", "1"}, {"upnp_success", "0"}, {"upnp_error_code", "718"},
          {"peerhit_success", "1"}, {"peerhit_reason", std::string(511, 'x')}, {"upload_speed_kbps", "2048"}}},
        {"join time", [&] { log_->joinElapsedLog("bj", -1, 2, 1234, 9); }, "html5",
         {{"bj", "bj"}, {"bno", "-1"}, {"pbno", "2"}, {"build_date", b}, {"os", "mac"}, {"m_type", "F"},
          {"s_type", "3"}, {"join_elapsed", "1.234"}, {"my_sess", "9"}}},
        {"parent request", [&] { log_->reqParentLog("bj", 1, 2, 3, 2, 5, 9); }, "html5",
         {{"bj", "bj"}, {"bno", "1"}, {"pbno", "2"}, {"quality", "3"}, {"build_date", b}, {"my_sess", "9"},
          {"os", "mac"}, {"m_type", "F"}, {"s_type", "1"}, {"c_num", "11"}, {"alloc_type", "2"},
          {"detail_reason", "5"}}},
        {"stream status with empty add info",
         [&] { log_->sendStreamStatusLog("bj", 4000000000u, 0, STREAM_STATUS_EMERGENCY, ""); }, "html5",
         {{"bj", "bj"}, {"bno", "4000000000"}, {"pbno", "0"}, {"build_date", b}, {"os", "mac"}, {"m_type", "F"},
          {"s_type", "1"}, {"c_num", "14"}, {"stream_status", "1006"}, {"add_info", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Received r = sendOne(c.send);
        EXPECT_EQ(r.a, joinFields(c.fields));
        EXPECT_EQ(r.query.at("cs"), c.cs);
        EXPECT_EQ(r.query.at("uid"), std::string(c.cs) == "html5" ? "viewer1" : "");
        EXPECT_EQ(r.query.at("hash"), expectedHash(r));
    }
}

TEST_F(CollectorLogTest, RecordAtTheLimitIsSentCutAndOneByteMoreIsNot) {
    // Center close with add info: the text is this prefix, the joiner and the field.
    const std::string prefix = joinFields({{"bj", "abc"}, {"bno", "1"}, {"pbno", "1"}, {"build_date", getBuildVersion()},
                                           {"os", "mac"}, {"m_type", "F"}, {"s_type", "1"}, {"c_num", "15"},
                                           {"close_server", "1"}});
    // 8191 is the 8192-byte buffer less its NUL. The 6 stands for the joiner and the equals mark,
    // three bytes each. With a prefix of 150 bytes, for example, the value may have 8191 - 150 -
    // 14 = 8027 bytes.
    const size_t fitting = 8191 - prefix.size() - (6 + std::string("add_info").size());
    const std::string addFits(fitting, 'y');

    const Received r = sendOne(
        [&] { collectorLogCloseInfoLog("abc", 1, 1, SOCKET_CLOSE_CENTER, 0, 0, 0, 0, addFits.c_str()); });
    // Encoded, the record outgrows 4095 characters: it goes out cut, still signed.
    EXPECT_LE(r.query.at("a").size(), 4095u);
    EXPECT_GT(r.query.at("a").size(), 4090u);
    // What was sent, once decoded, must be the beginning of the full record: the cut drops the
    // tail and changes nothing before it. The hash below is made over the cut value, so the
    // signing has to come after the cut.
    EXPECT_EQ((prefix + kJoin + "add_info" + kEq + addFits).rfind(r.a, 0), 0u);
    EXPECT_EQ(r.query.at("hash"), expectedHash(r));

    LogCapture log;
    // One more byte makes the text 8192 long, which leaves no room for the NUL. The log is read
    // straight after the call, so the refusal has to happen in the calling thread.
    const std::string addTooLong(fitting + 1, 'y');
    const size_t before = server.requestCount();
    collectorLogCloseInfoLog("abc", 1, 1, SOCKET_CLOSE_CENTER, 0, 0, 0, 0, addTooLong.c_str());
    EXPECT_TRUE(log.contains("버퍼 크기 부족 - 현재 크기: 8192 필요 크기: 8192"));
    EXPECT_TRUE(log.contains("버퍼 크기 부족 - 현재 크기: 8192 필요 크기: -1"));
    // A marker record proves the refused one never left.
    const Received marker = sendOne([] { CollectorLog::powerStatusLog(POWER_STATUS_WAKE); });
    EXPECT_EQ(server.requestCount(), before + 1);
    EXPECT_NE(marker.a.find("action" + kEq + "3"), std::string::npos);
}

TEST_F(CollectorLogTest, OversizedHeadIsRefused) {
    LogCapture log;
    const size_t before = server.requestCount();
    // The name alone is longer than the 8192-byte buffer, so the record already fails at its first
    // fields. The record sent afterwards must then be the only new request.
    log_->sendStreamStatusLog(std::string(9000, 'b'), 1, 1, STREAM_STATUS_EMERGENCY, "");
    EXPECT_TRUE(log.contains("버퍼 크기 부족 - 현재 크기: 8192"));
    sendOne([] { CollectorLog::powerStatusLog(POWER_STATUS_WAKE); });
    EXPECT_EQ(server.requestCount(), before + 1);
}

TEST_F(CollectorLogTest, UserIdIsEncodedAndCannotAddQueryKeys) {
    log_->setUserId("a&b=c d");
    const Received r = sendOne([&] { log_->joinElapsedLog("bj", 1, 1, 1, 1); });
    EXPECT_EQ(r.query.at("uid"), "a%26b%3Dc%20d");
    EXPECT_EQ(r.query.count("b"), 0u);
    // The nine keys are sv, ns, ver, tm, ht, cs, uid, a and hash. An unencoded '&' in the id would
    // have made "b" a tenth.
    EXPECT_EQ(r.query.size(), 9u);
    EXPECT_EQ(r.query.at("hash"), expectedHash(r));
}

TEST_F(CollectorLogTest, UserIdSurvivesConcurrentWritersAndReaders) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Alternates a long and a one-character value so that a read in the middle of a write
        // would show up as a mix of the two. The reader also accepts an empty id, since it may run
        // before the first write and see what SetUp left.
        for (int i = 0; !stop; ++i) log_->setUserId(i % 2 ? std::string(100, 'x') : "y");
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string id = log_->getUserId();
        ASSERT_TRUE(id == "y" || id == std::string(100, 'x') || id.empty());
    }
    stop = true;
    writer.join();
}

TEST_F(CollectorLogTest, UnreachableCollectorIsOnlyLogged) {
    boost::asio::io_context ioc;
    // Binding to port 0 gets a free port from the system; once the acceptor is closed nothing
    // listens there, so the connection is refused.
    boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc.local_endpoint().port();
    acc.close();
    DefaultConfig::values.collectorProductionDomain = "http://127.0.0.1:" + std::to_string(port);

    LogCapture log;
    CollectorLog::powerStatusLog(POWER_STATUS_SLEEP);
    EXPECT_TRUE(waitFor([&] { return log.contains("curl 요청 실패 ["); }, 10s));
    EXPECT_TRUE(log.contains("]: http://127.0.0.1:" + std::to_string(port) + "/gather?sv=VN"));
    // Waits for the request thread to end before counting, so that a second attempt would already
    // be in the log.
    EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 10s));
    EXPECT_EQ(log.count("curl 요청 실패 ["), 1u);  // one attempt, no retry
}

// A collector's redirect is not followed (the record and the user id in its
// query go nowhere else), and a status of its own is no failure.
TEST_F(CollectorLogTest, ARedirectIsNotFollowed) {
    fakes::HttpReply moved;
    moved.status = 302;
    // The target is this same server, so a redirect that was followed would be counted as a second
    // request.
    moved.headers = {{"Location", server.baseUrl() + "/elsewhere"}};
    server.queueReply(moved);
    LogCapture log;
    sendOne([] { CollectorLog::powerStatusLog(POWER_STATUS_SLEEP); });
    EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 10s));
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(log.contains("curl 요청 실패")) << log.text();
}

TEST_F(CollectorLogTest, RequestsInFlightAreCappedAndFlowAgainWhenTheCollectorAnswers) {
    constexpr int kCap = CollectorLog::kMaxRequestsInFlight;
    constexpr int kExtra = 20;
    // Unanswered requests stay in flight, which keeps the number pending exact: of the 52 calls in
    // a burst, 32 go out and 20 are dropped.
    fakes::HttpReply hang;
    hang.neverAnswer = true;
    server.setDefaultReply(hang);
    LogCapture log;
    for (int burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        for (int i = 0; i < kCap + kExtra; ++i) CollectorLog::powerStatusLog(POWER_STATUS_WAKE);
        EXPECT_EQ(CollectorLog::pendingRequests(), kCap);
        ASSERT_TRUE(server.waitForRequests(static_cast<size_t>(kCap * burst), 10s));
        // Every request in flight has arrived and none has ended: a dropped
        // record that had left would be one more.
        EXPECT_EQ(CollectorLog::pendingRequests(), kCap);
        // The server's count runs on over both bursts, 32 and then 64, while the number pending
        // starts again from 0.
        EXPECT_EQ(server.requestCount(), static_cast<size_t>(kCap * burst));
        // One line for each burst, not for each of the 20 dropped records. The text names 32, so a
        // change of kMaxRequestsInFlight has to be made here too.
        EXPECT_EQ(log.count("collector 요청이 32개 진행 중이어서 기록을 버립니다"), static_cast<size_t>(burst));
        // The collector answers: the threads end and new records go out.
        server.answerHeld(fakes::HttpReply{});
        ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 10s));
    }
    // Without this the last record would hang like the others, and the wait in TearDown would run
    // out.
    server.setDefaultReply(fakes::HttpReply{});
    const Received r = sendOne([] { CollectorLog::powerStatusLog(POWER_STATUS_SLEEP); });
    EXPECT_NE(r.a.find("action" + kEq + "2"), std::string::npos);
    EXPECT_EQ(log.count("collector 요청 재개 - 버린 기록 20개"), 2u);
    EXPECT_EQ(log.count("collector 요청이 32개 진행 중"), 2u);
}

TEST(CollectorLogCrashHarvest, ThreadThatCannotStartIsReportedAsThreadConstructorFailed) {
    CollectorLog* collector = CollectorLog::getInstance();
    std::string what;
    {
        // Threads are barred only within this block, so the later checks and tests can start them
        // again. The exception has to reach the caller: if it were swallowed, the text would stay
        // empty and the prefix test would fail.
        testsupport::NoNewThreads noThreads;
        ASSERT_TRUE(noThreads.active());
        try {
            collector->startCrashLogAsyncOnce();
        } catch (const std::system_error& e) {
            what = e.what();
        }
    }
    EXPECT_EQ(what.rfind("thread constructor failed", 0), 0u) << what;
}

TEST(CollectorLogPieces, AddRearLogAndActionHead) {
    LogCapture log;
    char buf[64] = "k" "\x06" "=" "\x06" "v";
    EXPECT_EQ(addRearLog(nullptr, 64, "a", "b"), -1);
    EXPECT_EQ(addRearLog(buf, 64, nullptr, "b"), -1);
    EXPECT_EQ(addRearLog(buf, 64, "a", static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(log.count("버퍼가 유효하지 않음"), 3u);
    // The result is the new length of the whole text: 5 bytes already there, 3 for the joiner, 3
    // for the key, and 6 for the equals mark and the value.
    EXPECT_EQ(addRearLog(buf, 64, "key", "val"), 5 + 3 + 3 + 6);
    EXPECT_EQ(std::string(buf), joinFields({{"k", "v"}, {"key", "val"}}));

    // JSON values keep their quotes and are cut at 255 bytes.
    char big[8192] = "x" "\x06" "=" "\x06" "1";
    addRearLog(big, sizeof(big), "app_version", nlohmann::json("1.2.3"));
    addRearLog(big, sizeof(big), "build_ver", nlohmann::json(std::string(300, 'z')));
    // The cut counts the opening quote: the 302 bytes of quoted text become the quote and 254
    // letters, and the closing quote is lost.
    EXPECT_EQ(std::string(big), joinFields({{"x", "1"}, {"app_version", "\"1.2.3\""},
                                            {"build_ver", "\"" + std::string(254, 'z')}}));

    // Left uninitialised on purpose of the check: makeActionLog has to write from the start of the
    // buffer, unlike addRearLog, which appends to the text it finds.
    char head[8192];
    const int n = makeActionLog(head, sizeof(head), "F", 4, 2);
    EXPECT_EQ(std::string(head),
              joinFields({{"m_type", "F"}, {"s_type", "4"}, {"action", "2"}, {"build_date", getBuildVersion()},
                          {"os", "mac"}}));
    EXPECT_EQ(n, static_cast<int>(std::string(head).size()));
}

TEST(CollectorLogPieces, BootTimeText) {
    EXPECT_EQ(CollectorLog::bootTimeText(std::nullopt, 1000), "00:00:00");
    // 3661 seconds are one hour, one minute and one second.
    EXPECT_EQ(CollectorLog::bootTimeText(1000, 1000 + 3661), "01:01:01");
    // Hours do not wrap at 24, and a boot time of 0 is a real value, unlike the missing one above.
    EXPECT_EQ(CollectorLog::bootTimeText(0, 100 * 3600 + 59), "100:00:59");
    // A boot time later than now gives zero, not a negative time.
    EXPECT_EQ(CollectorLog::bootTimeText(2000, 1000), "00:00:00");
    EXPECT_TRUE(std::regex_match(CollectorLog::bootTimeText(), std::regex("[0-9]{2,}:[0-5][0-9]:[0-5][0-9]")));
    EXPECT_NE(CollectorLog::bootTimeText(), "00:00:00");  // the boot time is readable here
}

}  // namespace
