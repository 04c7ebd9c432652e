/*
 * Checks how the tracker starts up from a HOME folder: it creates the state file when there is
 * none, loads the stored time when there is one, and stays uninitialised when the folder cannot be
 * used. The tracker is shared by the process, so each test resets it and points HOME at a
 * temporary folder before calling initialize.
 */
#include "telemetry/CrashLogTracker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "TestSupport.h"
#include "LogCapture.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

class CrashLogTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CrashLogTracker::resetForTests();
        // Copied into a string at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("HOME")) oldHome_ = old;
        ::setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        CrashLogTracker::resetForTests();
        if (oldHome_)
            ::setenv("HOME", oldHome_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    fs::path stateFile() const {
        return home.path() / "Library" / "Application Support" / "VORN" / "VOZARUVAroduzez_crashTime.log";
    }

    TempDir home;
    // Empty means that HOME was not set at all, which TearDown restores with unsetenv; a HOME set
    // to "" is kept as a value.
    std::optional<std::string> oldHome_;
};

TEST_F(CrashLogTrackerTest, FirstStartCreatesFolderAndEmptyStateFile) {
    LogCapture log;
    CrashLogTracker::initialize("VOZARUVAroduzez");
    EXPECT_TRUE(CrashLogTracker::isInitialized());
    ASSERT_TRUE(fs::is_regular_file(stateFile()));
    EXPECT_EQ(fs::file_size(stateFile()), 0u);
    EXPECT_EQ(CrashLogTracker::processedCrashFilePath(), stateFile());
    EXPECT_EQ(CrashLogTracker::processedTimestamp(), "");
    EXPECT_TRUE(log.contains("로그 파일이 새로 생성되었습니다: " + stateFile().string()));
    EXPECT_TRUE(log.contains("저장된 timestamp가 존재하지 않습니다."));

    // A second call without a reset is harmless and leaves only a log line.
    CrashLogTracker::initialize("VOZARUVAroduzez");
    EXPECT_TRUE(log.contains("이미 초기화되어 있습니다."));
}

TEST_F(CrashLogTrackerTest, StoredTimestampIsLoaded) {
    // Only the first line counts, and it is taken without its line break.
    testsupport::writeFile(stateFile(), "2024-05-10-142345\nignored second line\n");
    LogCapture log;
    CrashLogTracker::initialize("VOZARUVAroduzez");
    EXPECT_TRUE(CrashLogTracker::isInitialized());
    EXPECT_EQ(CrashLogTracker::processedTimestamp(), "2024-05-10-142345");
    EXPECT_TRUE(log.contains("저장된 timestamp 불러옴: 2024-05-10-142345"));
    EXPECT_FALSE(log.contains("로그 파일이 새로 생성되었습니다"));
}

TEST_F(CrashLogTrackerTest, NoUsableHomeLeavesTheTrackerUninitialised) {
    struct Case {
        const char* name;
        std::string home;
        const char* line;
    };
    // No folder can be created beneath a regular file, so this path as HOME makes the folder step
    // fail.
    testsupport::writeFile(home.path() / "plain-file", "x");
    const Case cases[] = {
        {"empty HOME", "", "사용자 홈 디렉토리를 찾을 수 없습니다."},
        {"HOME is a file", (home.path() / "plain-file").string(), "로그 디렉토리 생성 실패: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to start uninitialised, or the check after initialize could reflect the
        // case before it.
        CrashLogTracker::resetForTests();
        ::setenv("HOME", c.home.c_str(), 1);
        LogCapture log;
        EXPECT_NO_THROW(CrashLogTracker::initialize("VOZARUVAroduzez"));
        EXPECT_FALSE(CrashLogTracker::isInitialized());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

}  // namespace
