/*
 * Runs the crash harvest inside the test process: reports are written under a temporary HOME, a
 * harvest is started, and the requests that reach a loopback server are decoded and checked
 * together with the log and the state file. The state file links one simulated start to the next,
 * because harvest() drops the tracker's memory and loads it again from disk. Requests run on
 * detached threads, so a check first waits for arrivals or for the pending count to reach zero.
 * The last two tests skip the harvest and call makeCrashLog or the tracker directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/SyntheticCrashReport.h"
#include "telemetry/CollectorLog.h"
#include "telemetry/CrashLogTracker.h"
#include "telemetry/CrashReportFiles.h"
#include "telemetry/CrashReportSummary.h"

namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using nlohmann::json;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

// Key and value, and field and field, are separated by three bytes: 0x06, the sign, 0x06. A bare
// '=' or '&' inside a value therefore does not split it.
const std::string kHarvestEq = std::string("\x06") + "=" + "\x06";
const std::string kHarvestJoin = std::string("\x06") + "&" + "\x06";

// A record text split into its fields, in order.
std::vector<std::pair<std::string, std::string>> fieldsOf(const std::string& a) {
    // With S for the 0x06 byte, "aS=S1S&SbS=S2" gives {a,1}, {b,2}. Order and duplicates are kept,
    // so a test can compare the full key sequence.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = a.find(kHarvestJoin, pos);
        const std::string field = a.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const std::size_t eq = field.find(kHarvestEq);
        // A piece without the key separator becomes a key with an empty value: eq is npos then,
        // and substr(0, npos) is the whole piece. The last piece is stored before the loop
        // returns, so an empty text still yields one entry.
        out.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : field.substr(eq + kHarvestEq.size()));
        if (end == std::string::npos) return out;
        pos = end + kHarvestJoin.size();
    }
}

std::string fieldValue(const std::string& a, const std::string& key) {
    // The first match wins when a key is repeated. A missing key gives "<absent>" rather than an
    // empty text, so it cannot pass for a field that was sent empty.
    for (const auto& [k, v] : fieldsOf(a))
        if (k == key) return v;
    return "<absent>";
}

// The build version is how the tests tell records apart: it comes back in build_ver, so each
// report gets its own.
json headerWithBuild(const std::string& build) {
    json h = fakes::crashHeader();
    h["build_version"] = build;
    return h;
}

// The harvest as a fresh process sees it: HOME and the time zone pinned, the
// tracker loaded from the state file, the collector a loopback fake.
class CrashHarvestTest : public ::testing::Test {
protected:
    // Tracker and configuration are shared by the whole process, so leftovers of an earlier test
    // are cleared first. The collector address has to be set after the defaults are assigned, or
    // they would overwrite it. The server is a member and already has its address here.
    void SetUp() override {
        CrashLogTracker::resetForTests();
        DefaultConfig::values = DefaultConfig{};
        DefaultConfig::values.collectorProductionDomain = server.baseUrl();
    }
    void TearDown() override {
        // Request threads are detached: let them finish before the fake goes.
        EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
        DefaultConfig::values = DefaultConfig{};
        CrashLogTracker::resetForTests();
    }

    // A process start: the tracker reads the state file, then the harvest runs.
    void harvest() {
        // Without the reset, initialize would find the tracker already set up and would not read
        // the state file again, so a second harvest would not test what was stored on disk.
        CrashLogTracker::resetForTests();
        CrashLogTracker::initialize("VOZARUVAroduzez");
        CollectorLog::getInstance()->startCrashLog();
    }
    fs::path stateFile() const {
        return home.path() / "Library" / "Application Support" / "VORN" / "VOZARUVAroduzez_crashTime.log";
    }
    std::string report(const std::string& timestamp, const std::string& text) {
        return fakes::writeCrashReport(home.path(), timestamp, text).string();
    }
    // Decoded record texts of the requests since `from`.
    std::vector<std::string> records(std::size_t from = 0) const {
        // Results follow the server's request order, and `from` is an index into it: records(3)
        // starts with the fourth request. A request without an "a" parameter makes at() throw,
        // which fails the test.
        std::vector<std::string> out;
        const auto all = server.requests();
        for (std::size_t i = from; i < all.size(); ++i)
            out.push_back(FakeHttpServer::percentDecode(FakeHttpServer::parseQuery(all[i].target).at("a")));
        return out;
    }
    // True when nothing but a marker record sent now reaches the fake.
    bool nothingMoreSent(std::size_t expected) {
        // Absence cannot be waited for, so a marker is sent and counted. With expected = 2, three
        // requests must have arrived once no request is pending; a fourth would mean that
        // something else was sent. The marker stays in the server's list, so later counts in the
        // same test must include it.
        CollectorLog::powerStatusLog(POWER_STATUS_WAKE);
        return server.waitForRequests(expected + 1, 10s) &&
               waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s) &&
               server.requestCount() == expected + 1;
    }

    // Declaration order matters: homeEnv_ is initialised from home.path(), so home has to be built
    // before it and outlive it.
    TempDir home;
    testsupport::ScopedEnv homeEnv_{"HOME", home.path().string()};
    testsupport::ScopedEnv tzEnv_{"TZ", "UTC"};
    FakeHttpServer server;
};

TEST_F(CrashHarvestTest, BrokenReportDoesNotStopTheOthersAndTheTimeAdvances) {
    report("2024-03-01-120000", fakes::ipsText(headerWithBuild("101"), fakes::crashBody()));
    // The first line is a valid object and the second is not, so the failure belongs to block 1,
    // counted from 0. Its time lies between the two good reports, which shows that the loop goes
    // on after an exception.
    const auto broken = report("2024-03-01-120001", "{\"app_name\": \"x\"}\n{\"threads\": [tru]}\n");
    report("2024-03-01-120002", fakes::ipsText(headerWithBuild("103"), fakes::crashBody()));

    LogCapture log;
    harvest();
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    // Two detached requests may arrive in either order, so the texts are sorted before they are
    // checked by index.
    auto sent = records();
    std::sort(sent.begin(), sent.end());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(fieldValue(sent[0], "build_ver"), "\"101\"");
    EXPECT_EQ(fieldValue(sent[1], "build_ver"), "\"103\"");
    for (const auto& r : server.requests()) {
        const auto q = FakeHttpServer::parseQuery(r.target);
        EXPECT_EQ(q.at("cs"), "fagt");
        EXPECT_EQ(q.at("uid"), "");
    }
    // One time is stored for the whole run, that of the newest report. The broken one before it is
    // thereby passed over for good and is not tried again at the next start.
    EXPECT_EQ(testsupport::readFile(stateFile()), "2024-03-01-120002\n");
    EXPECT_TRUE(log.contains("'" + broken + "' 처리 중 예외 발생: JSON 파싱 실패 (Block 1): ")) << log.text();
    EXPECT_TRUE(log.contains("Crash 로그 처리 및 기록 완료: 2024-03-01-120000"));
    EXPECT_TRUE(log.contains("Crash 로그 처리 및 기록 완료: 2024-03-01-120002"));
    EXPECT_TRUE(log.contains("timestamp 기록 완료: 2024-03-01-120002"));

    // The next start finds nothing new and writes nothing.
    log.clear();
    // The content would look the same if the same time were written again; the modification time
    // shows that the file was not touched.
    const auto before = fs::last_write_time(stateFile());
    harvest();
    EXPECT_TRUE(log.contains("처리할 Crash 파일이 없습니다. (마지막 처리 시각: 2024-03-01-120002)")) << log.text();
    EXPECT_TRUE(nothingMoreSent(2));
    EXPECT_EQ(fs::last_write_time(stateFile()), before);

    // A report one second newer is the only one sent after that.
    report("2024-03-01-120003", fakes::ipsText(headerWithBuild("104"), fakes::crashBody()));
    harvest();
    // Two records and the marker from nothingMoreSent make three requests, so the new record is
    // the fourth and sits at index 3.
    ASSERT_TRUE(server.waitForRequests(4, 10s));
    EXPECT_EQ(fieldValue(records(3).at(0), "build_ver"), "\"104\"");
    EXPECT_EQ(testsupport::readFile(stateFile()), "2024-03-01-120003\n");
}

// Three outcomes are covered: a summary that lacks a required value or has the wrong type, a file
// that cannot be read as a report, and a build version that is missing or empty. None of them
// sends a record, yet the stored time still moves past all seven.
TEST_F(CrashHarvestTest, UnsendableReportsAreLoggedAndCountAsHarvested) {
    json noOs = fakes::crashHeader();
    noOs.erase("os_version");
    json noApp = fakes::crashHeader();
    noApp.erase("app_version");
    json noBuild = fakes::crashHeader();
    noBuild.erase("build_version");
    json osNumber = fakes::crashHeader();
    osNumber["os_version"] = 14;
    struct Case {
        const char* timestamp;
        std::string text;
        // Left empty for the two build version cases, which raise no exception line naming the
        // file; they are checked by count below.
        std::string log;  // after the path
    };
    const std::vector<Case> cases = {
        {"2024-03-01-100000", fakes::ipsText(noOs, fakes::crashBody()),
         "' 처리 중 예외 발생: crash 요약에 os_version 값이 없어 기록을 보내지 않습니다"},
        {"2024-03-01-100001", fakes::ipsText(noApp, fakes::crashBody()),
         "' 처리 중 예외 발생: crash 요약에 app_version 값이 없어 기록을 보내지 않습니다"},
        {"2024-03-01-100002", fakes::ipsText(osNumber, fakes::crashBody()), "' 처리 중 예외 발생: [json.exception.type_error"},
        {"2024-03-01-100003", fakes::crashHeader().dump() + "\n", "' 처리 중 예외 발생: Crash report 구조가 잘못되었습니다"},
        {"2024-03-01-100004", "this is not a crash report\n",
         "' 처리 중 예외 발생: [CrashReport] 파일에 유효한 JSON 블록이 없습니다: "},
        {"2024-03-01-100005", fakes::ipsText(noBuild, fakes::crashBody()), ""},
        {"2024-03-01-100006", fakes::ipsText(headerWithBuild(""), fakes::crashBody()), ""},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(report(c.timestamp, c.text));

    LogCapture log;
    harvest();
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (!cases[i].log.empty()) {
            EXPECT_TRUE(log.contains("'" + paths[i] + cases[i].log)) << cases[i].timestamp;
        }
    // A missing build version and an empty one are logged alike, with nothing between the quotes,
    // hence two lines.
    EXPECT_EQ(log.count("수집 대상에서 제외된 build_version: ''"), 2u);
    EXPECT_TRUE(nothingMoreSent(0));
    // The newest report is itself one that was not sent, so the time advances even when a run
    // delivers nothing.
    EXPECT_EQ(testsupport::readFile(stateFile()), "2024-03-01-100006\n");
}

TEST_F(CrashHarvestTest, CrashRecordText) {
    LogCapture log;
    // Parsed from text, as the harvest reads them (non-negative numbers unsigned).
    const json summary = crash::mac::summarizeCrashReport(
        {json::parse(fakes::crashHeader().dump()), json::parse(fakes::crashBody().dump())});
    // Called directly, so neither report files nor the stored time play a part; only the text
    // built from the summary is tested.
    CollectorLog::makeCrashLog(summary);
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    const std::string a = records().at(0);
    const auto fields = fieldsOf(a);
    std::vector<std::string> keys;
    for (const auto& f : fields) keys.push_back(f.first);
    // The whole list is compared, so an added, dropped or moved field fails here even if the
    // values checked below stay right.
    EXPECT_EQ(keys, (std::vector<std::string>{"m_type", "s_type", "os", "os_ver", "app_version", "boot_time",
                                              "build_ver", "apdata", "mac_suspect_symbol", "faulting_thread_state"}));
    EXPECT_EQ(fieldValue(a, "m_type"), "D");
    EXPECT_EQ(fieldValue(a, "s_type"), "1");
    EXPECT_EQ(fieldValue(a, "os"), "mac");
    EXPECT_EQ(fieldValue(a, "os_ver"), "14.2.1");
    // app_version and build_ver arrive as JSON text with their quotes, while os_ver arrives bare.
    // The two kinds also have different length limits, tested further down.
    EXPECT_EQ(fieldValue(a, "app_version"), "\"1.0.3\"");
    // Hours have at least two digits and no upper bound: 100:05:09 matches, 9:05:09 does not.
    EXPECT_TRUE(std::regex_match(fieldValue(a, "boot_time"), std::regex("[0-9]{2,}:[0-5][0-9]:[0-5][0-9]")));
    EXPECT_EQ(fieldValue(a, "build_ver"), "\"103\"");
    EXPECT_EQ(fieldValue(a, "apdata"), "2024/05/10 14:23:45: VOZARUVAroduzez: VOZARUVAroduzez: 0x1234: 0x1");
    EXPECT_EQ(fieldValue(a, "mac_suspect_symbol"), "[FTH][1] Agent::crashHere()(42) → Agent::run()");
    // rfind with start position 0 can only match at the front, so this is a prefix test; what
    // follows the image name is left open.
    EXPECT_EQ(fieldValue(a, "faulting_thread_state").rfind("[tid:1] pc=0x100001234 [VOZARUVAroduzez", 0), 0u);
    EXPECT_TRUE(log.contains("crash szData: m_type" + kHarvestEq + "D"));

    // Long values arrive cut: texts at 511 bytes, JSON texts at 255.
    json header = fakes::crashHeader();
    header["os_version"] = std::string(100000, 'v');
    header["app_version"] = std::string(1000, 'a');
    json body = fakes::crashBody();
    // Sixty more frames on thread 1 make the symbol chain longer than the limit for texts.
    for (int i = 0; i < 60; ++i)
        body["threads"][1]["frames"].push_back({{"imageIndex", 0}, {"symbol", "Deep::frame" + std::to_string(i)}});
    CollectorLog::makeCrashLog(crash::mac::summarizeCrashReport({header, body}));
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    const std::string b = records(1).at(0);
    EXPECT_EQ(fieldValue(b, "os_ver"), std::string(511, 'v'));
    // The opening quote counts towards the 255 bytes: 1 + 254 letters. The closing quote is cut
    // off, so the value that arrives is no longer complete JSON.
    EXPECT_EQ(fieldValue(b, "app_version"), "\"" + std::string(254, 'a'));
    const std::string suspect = fieldValue(b, "mac_suspect_symbol");
    EXPECT_EQ(suspect.size(), 511u);
    // Position 509 of 511 leaves the last two bytes.
    EXPECT_EQ(suspect.substr(509), "..");
}

TEST_F(CrashHarvestTest, StateFileIsReplacedWhole) {
    CrashLogTracker::markAsProcessed("2024-01-01-000000");  // uninitialised: nothing happens
    EXPECT_FALSE(fs::exists(stateFile()));

    CrashLogTracker::initialize("VOZARUVAroduzez");
    LogCapture log;
    CrashLogTracker::markAsProcessed("2024-05-10-142345");
    EXPECT_EQ(testsupport::readFile(stateFile()), "2024-05-10-142345\n");
    EXPECT_EQ(CrashLogTracker::processedTimestamp(), "2024-05-10-142345");
    EXPECT_TRUE(log.contains("timestamp 기록 완료: 2024-05-10-142345"));
    // The folder is read anew at each call, so a temporary file left by the write just made would
    // show up as a second name.
    const auto folderEntries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(stateFile().parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    };
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"VOZARUVAroduzez_crashTime.log"});  // no temporary left

    // A link in the state file's place is replaced, not written through.
    const auto target = home.path() / "other-file";
    testsupport::writeFile(target, "keep me\n");
    fs::remove(stateFile());
    // Opening the path for writing would follow the link and overwrite the target. The untouched
    // target and the vanished link show that the file itself was swapped.
    fs::create_symlink(target, stateFile());
    CrashLogTracker::markAsProcessed("2024-05-10-142346");
    EXPECT_EQ(testsupport::readFile(target), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(stateFile()));
    EXPECT_EQ(testsupport::readFile(stateFile()), "2024-05-10-142346\n");

    // A write that cannot complete leaves the stored time as it was.
    fs::remove(stateFile());
    // A folder with an entry in it now holds the state file's name. It can be neither overwritten
    // by a file nor removed as an empty folder, so the final step of the write has to fail.
    fs::create_directories(stateFile() / "blocker");
    CrashLogTracker::markAsProcessed("2024-05-10-142347");
    EXPECT_TRUE(log.contains("로그 파일 쓰기에 실패했습니다."));
    // The time in memory changes only with a successful write: it stays at 142346, the last one
    // stored, and does not become 142347. The listing below shows that the failed attempt also
    // cleaned up its temporary file.
    EXPECT_EQ(CrashLogTracker::processedTimestamp(), "2024-05-10-142346");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"VOZARUVAroduzez_crashTime.log"});
}

}  // namespace
