/*
 * Tests the steps that lead from the report folder to parsed reports: listing files by name,
 * filtering them by the stored time, and cutting a file into JSON blocks. Real files are written
 * under a temporary HOME, and the returned paths, blocks or error texts are compared. The error
 * texts contain the full path, so the helpers and the expectations build it from the same folder
 * and file name.
 */
#include "telemetry/CrashReportFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/SyntheticCrashReport.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::LogCapture;
using testsupport::TempDir;
using namespace crash::mac;

namespace {

// Report times are local times: the tests pin the zone and the home folder.
class CrashReportFilesTest : public ::testing::Test {
protected:
    fs::path dir() const { return fakes::crashReportDir(home.path()); }
    // Returns the path in the same form as the listing does, so the result can be compared with it
    // directly.
    std::string write(const std::string& name, const std::string& text) {
        fs::create_directories(dir());
        testsupport::writeFile(dir() / name, text);
        return (dir() / name).string();
    }
    // The runtime error text of readJsonBlocks on this content.
    std::string errorOf(const std::string& text, std::size_t maxBytes = kMaxCrashReportBytes) {
        // The name is fixed, so each call overwrites the file before it and an expected error can
        // be written with the path known in advance.
        const auto path = write("VOZARUVAroduzez-2024-01-01-000000.ips", text);
        try {
            // Only runtime errors are caught. The JSON library's own exceptions are not derived
            // from that type, so one that escaped unwrapped would fail the test instead of being
            // returned as text.
            readJsonBlocks(path, maxBytes);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }

    TempDir home;
    testsupport::ScopedEnv homeEnv_{"HOME", home.path().string()};
    testsupport::ScopedEnv tzEnv_{"TZ", "UTC"};
};

TEST_F(CrashReportFilesTest, BlocksAreCutAtTopLevelObjects) {
    // Braces inside strings must not count, nor may an escaped quote end the string: the first
    // value holds }{ followed by an escaped quote and an escaped backslash. Text before and after
    // an object is skipped, an object may span lines, and the last one needs no line break.
    const std::string text =
        "junk before {\"a\": \"}{ \\\" \\\\\", \"n\": {\"x\": [1, {\"y\": 2}]}} trailing\n"
        "{\n  \"multi\": \"line\",\n  \"s\": \"brace } in string\"\n}\n"
        "{\"third\": true}";
    const auto path = write("VOZARUVAroduzez-2024-01-01-000000.ips", text);
    const auto blocks = readJsonBlocks(path);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], json::parse(R"({"a": "}{ \" \\", "n": {"x": [1, {"y": 2}]}})"));
    EXPECT_EQ(blocks[1], json({{"multi", "line"}, {"s", "brace } in string"}}));
    EXPECT_EQ(blocks[2], json({{"third", true}}));

    const auto report = fakes::writeCrashReport(home.path(), "2024-01-01-000001", fakes::defaultIpsText());
    const auto real = readJsonBlocks(report.string());
    // A real report has two blocks, the header first and the body second.
    ASSERT_EQ(real.size(), 2u);
    EXPECT_EQ(real[0], fakes::crashHeader());
    EXPECT_EQ(real[1], fakes::crashBody());
}

TEST_F(CrashReportFilesTest, BrokenFilesThrowWithTheirReason) {
    const std::string path = (dir() / "VOZARUVAroduzez-2024-01-01-000000.ips").string();
    // Long enough to be cut: the excerpt is 300 bytes of the block, made of the brace, the quote
    // and 298 of these letters, and then three dots.
    const std::string big(300, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ends inside a block", "{\"a\": 1}\n{\"b\": \"}\"\n",
         "[CrashReport] JSON 블록이 정상적으로 종료되지 않았습니다: " + path},
        {"no block", "not json at all\n", "[CrashReport] 파일에 유효한 JSON 블록이 없습니다: " + path},
        {"empty file", "", "[CrashReport] 파일에 유효한 JSON 블록이 없습니다: " + path},
        {"second block does not parse", "{\"a\": 1}\n{\"b\": tru}\n",
         "JSON 파싱 실패 (Block 1): [json.exception.parse_error.101]"},
        {"comments are not JSON", "{\"a\": 1 // note\n}", "JSON 파싱 실패 (Block 0): "},
        {"long block shows its first 300 bytes", "{\"" + big + "\": x}",
         "\n내용 일부:\n{\"" + big.substr(0, 298) + "..."},
        {"nesting too deep", "{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}",
         "[CrashReport] JSON 중첩이 너무 깊습니다 (Block 0): " + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Searched for as a part, since the parser's own wording may follow the expected text.
        EXPECT_NE(errorOf(c.text).find(c.error), std::string::npos) << errorOf(c.text);
    }
    // Nesting up to the bound is fine.
    EXPECT_EQ(errorOf("{\"a\": " + std::string(254, '[') + std::string(254, ']') + "}"), "no error");
    // A report over the size bound is refused while it is read.
    EXPECT_EQ(errorOf("{\"a\": \"" + std::string(100, 'x') + "\"}", 64),
              "[CrashReport] 파일이 너무 큽니다 (최대 64 bytes): " + path);
    // Eight bytes fit into the same bound of 64 that refused the 109 bytes above.
    EXPECT_EQ(errorOf("{\"a\": 1}", 64), "no error");
}

TEST_F(CrashReportFilesTest, OnlyRegularFilesAreOpened) {
    fs::create_directories(dir());
    const std::string missing = (dir() / "VOZARUVAroduzez-2024-01-01-000000.ips").string();
    const std::string fifo = (dir() / "VOZARUVAroduzez-2024-01-01-000001.ips").string();
    const std::string folder = (dir() / "VOZARUVAroduzez-2024-01-01-000002.ips").string();
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait for ever
    // and hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(folder);
    for (const auto& path : {missing, fifo, folder}) {
        try {
            readJsonBlocks(path);  // a FIFO must not block here
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            // Missing, FIFO and folder share one message; the caller cannot tell them apart by it.
            EXPECT_EQ(std::string(e.what()), "[CrashReport] 파일을 열 수 없습니다: " + path);
        }
    }
    // Links to regular files count as reports.
    const auto target = home.path() / "elsewhere.ips";
    // Two empty objects with nothing between them are still two blocks.
    testsupport::writeFile(target, "{}{}");
    fs::create_symlink(target, dir() / "VOZARUVAroduzez-2024-01-01-000003.ips");
    EXPECT_EQ(readJsonBlocks((dir() / "VOZARUVAroduzez-2024-01-01-000003.ips").string()).size(), 2u);
    // Neither the FIFO nor the folder is listed.
    EXPECT_EQ(getAllCrashFiles(), std::vector<std::string>{(dir() / "VOZARUVAroduzez-2024-01-01-000003.ips").string()});
}

TEST_F(CrashReportFilesTest, ReportNamesAndTimes) {
    struct Case {
        const char* name;
        bool taken;
    };
    // The whole name has to match: a prefix, a suffix, another extension or a one-digit month is
    // enough to be refused. The last case puts path parts where the date belongs.
    const Case cases[] = {
        {"VOZARUVAroduzez-2024-01-01-000000.ips", true},
        {"VOZARUVAroduzez-2024-01-01-000000.ips.bak", false},
        {"VOZARUVAroduzez-2024-01-01-000000.crash", false},
        {"VOZARUVAroduzez-2024-01-01-000000-1.ips", false},
        {"OtherApp-2024-01-01-000000.ips", false},
        {"xVOZARUVAroduzez-2024-01-01-000000.ips", false},
        {"VOZARUVAroduzez-2024-1-01-000000.ips", false},
        {"VOZARUVAroduzez-../../etc-000000.ips", false},
    };
    for (const auto& c : cases) {
        std::tm t{};
        // A mark to recognise an untouched struct. Years count from 1900, so an accepted name from
        // 2024 sets 124, while a refused one must leave the 99 in place.
        t.tm_year = 99;
        EXPECT_EQ(isTargetCrashLog(fs::directory_entry(dir() / c.name), t), c.taken) << c.name;
        EXPECT_EQ(t.tm_year, c.taken ? 124 : 99) << c.name;
    }

    std::tm t = parseTimestamp("2024-05-10-142345");
    EXPECT_EQ(formatTimestamp(t), "2024-05-10-142345");
    EXPECT_EQ(t.tm_isdst, 0);
    // Text that is no time gives no error but a zeroed struct. Day 0 does not occur in a real
    // date, so it can be told from a parsed one.
    t = parseTimestamp("garbage");
    EXPECT_EQ(t.tm_year, 0);
    EXPECT_EQ(t.tm_mday, 0);
    t = parseTimestamp("2024-05-10");
    // A missing time of day counts as midnight.
    EXPECT_EQ(formatTimestamp(t), "2024-05-10-000000");
}

TEST_F(CrashReportFilesTest, ListingAndFilterByStoredTime) {
    LogCapture log;
    EXPECT_TRUE(getAllCrashFiles().empty());
    EXPECT_TRUE(log.contains("[CrashReport] Crash 디렉토리가 없습니다: " + dir().string()));

    const auto a = write("VOZARUVAroduzez-2024-03-01-120000.ips", "{}");
    const auto b = write("VOZARUVAroduzez-2024-03-01-120001.ips", "{}");
    const auto c = write("VOZARUVAroduzez-2023-12-31-235959.ips", "{}");
    write("Other-2024-03-01-120002.ips", "{}");
    fs::create_directories(dir() / "sub");
    // Newer than the others and correctly named, but one level down: the listing does not descend
    // into subfolders.
    write("sub/VOZARUVAroduzez-2025-01-01-000000.ips", "{}");
    // Oldest first, although c was written last. The harvest tests store the time of the newest
    // report, so order matters to callers.
    const std::vector<std::string> all = {c, a, b};
    EXPECT_EQ(getAllCrashFiles(), all);

    EXPECT_EQ(filterCrashFilesAfter(all, ""), all);
    EXPECT_TRUE(log.contains("[CrashReport] 이전 처리된 timestamp가 없습니다. 모든 로그파일을 검사합니다."));
    // The comparison is strict: a report with exactly the stored time counts as done, and only the
    // one a second later remains.
    EXPECT_EQ(filterCrashFilesAfter(all, "2024-03-01-120000"), std::vector<std::string>{b});
    EXPECT_EQ(filterCrashFilesAfter(all, "2024-03-01-115959"), (std::vector<std::string>{a, b}));
    // A stored text that cannot be parsed holds nothing back, just like an empty one.
    EXPECT_EQ(filterCrashFilesAfter(all, "not a time"), all);

    // The list still names the deleted file, as happens when a report disappears between listing
    // and filtering. It is skipped with a log line and the others are kept.
    fs::remove(a);
    EXPECT_EQ(filterCrashFilesAfter(all, "2020-01-01-000000"), (std::vector<std::string>{c, b}));
    EXPECT_TRUE(log.contains("[CrashReport] 삭제되었거나 접근 불가한 로그를 건너뜁니다: " + a));

    ::setenv("HOME", "", 1);
    EXPECT_TRUE(getAllCrashFiles().empty());
    EXPECT_TRUE(log.contains("[CrashReport] 사용자 홈 디렉토리를 찾을 수 없습니다."));
}

}  // namespace
