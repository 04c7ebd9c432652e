/*
 * Runs the real agent binary as a child process in temporary folders and judges its logging from
 * outside, by its console output and the log files it leaves. The fixture writes the configuration
 * first, then each test picks environment variables and hands runUntil a condition to wait for.
 * The files and output are checked once the child has been waited for. A derived fixture repeats
 * this with the binary copied into an app bundle layout.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;

// Runs the agent until pred holds on its state (or a bound passes), then
// stops it with SIGINT; the agent may also have ended by itself.
testsupport::ProcessResult runUntil(const std::string& exe, const std::filesystem::path& cwd,
                                    std::map<std::string, std::string> env,
                                    const std::function<bool(const ChildProcess&)>& pred) {
    // The result of waitFor is dropped, so a condition that never holds is not reported here. The
    // caller's own checks on the file or the output have to catch it.
    ChildProcess child(exe, cwd, env);
    testsupport::waitFor([&] { return pred(child); }, 20s);
    child.sendSignal(SIGINT);
    return child.wait(20s);
}

// Empty lines are left out, so index 0 is the first line with text and a blank line cannot fail a
// pattern check.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

class LoggerProcess : public ::testing::Test {
protected:
    // Free ports, and every server on loopback: the collector's start-up
    // record fails at once and no name is looked up.
    void SetUp() override {
        // The agent starts with work as its current folder, so the file has to be there before any
        // test launches it.
        testsupport::writeFile(work.path() / "config.yaml",
                               "ws:\n  port: " + std::to_string(testsupport::freePort()) + "\nwss:\n  port: " +
                                   std::to_string(testsupport::freePort()) +
                                   "\ncollector:\n  production_domain: http://127.0.0.1:1\n"
                                   "  test_domain: http://127.0.0.1:1\n" +
                                   testsupport::loopbackServersConfig());
    }

    // Two separate folders let a test tell whether the logs went beside the working directory or
    // under HOME.
    TempDir work;
    TempDir home;
    // Returns a new map on each call, so a test can add variables freely. HOME points into a
    // temporary folder, which keeps bundle logs out of the real home.
    std::map<std::string, std::string> baseEnv() { return {{"HOME", home.path().string()}}; }
};

TEST_F(LoggerProcess, ForcedDebugWritesTheLogFileInTheConsolePattern) {
    auto env = baseEnv();
    // The value is empty on purpose: the log is still expected, so being set is what counts.
    env["APP_FORCE_DEBUG"] = "";
    const auto logFile = work.path() / "logs" / "VOZARUVAroduzez.log";
    auto r = runUntil(testsupport::agentBinary(), work.path(), env, [&](const ChildProcess&) {
        return testsupport::readFile(logFile).find("정보 로그 테스트") != std::string::npos;
    });
    ASSERT_FALSE(r.timedOut);
    const auto text = testsupport::readFile(logFile);
    auto lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    // regex_match has to cover the whole line, so a record that spilled onto a second line without
    // its own head would fail the loop below.
    const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(trace|debug|info|warning|error|critical)\] .*)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, head)) << l;
    EXPECT_NE(text.find("] [debug] 디버그 로깅 활성화"), std::string::npos);
    EXPECT_NE(text.find("] [info] 로거 초기화 완료: VOZARUVAroduzez"), std::string::npos);
    EXPECT_NE(r.out.find("디버그 모드 강제 활성화됨"), std::string::npos);
    // No colour codes reach the file.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(LoggerProcess, WarnLevelDropsInfoLines) {
    auto env = baseEnv();
    env["APP_FORCE_DEBUG"] = "1";
    env["APP_LOG_LEVEL"] = "warn";
    const auto logFile = work.path() / "logs" / "VOZARUVAroduzez.log";
    // This waits on the console instead of the file, because at warn level the info record the
    // other tests wait for never reaches the file.
    auto r = runUntil(testsupport::agentBinary(), work.path(), env, [&](const ChildProcess& c) {
        return c.currentOut().find("로그 파일 싱크 생성 완료") != std::string::npos;
    });
    ASSERT_FALSE(r.timedOut);
    const auto text = testsupport::readFile(logFile);
    EXPECT_EQ(text.find("[info]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[debug]"), std::string::npos) << text;
}

TEST_F(LoggerProcess, AnExistingLogFileIsAppendedTo) {
    auto env = baseEnv();
    env["APP_FORCE_DEBUG"] = "1";
    const auto logFile = work.path() / "logs" / "VOZARUVAroduzez.log";
    testsupport::writeFile(logFile, "earlier line\n");
    auto r = runUntil(testsupport::agentBinary(), work.path(), env, [&](const ChildProcess&) {
        return testsupport::readFile(logFile).find("정보 로그 테스트") != std::string::npos;
    });
    ASSERT_FALSE(r.timedOut);
    // rfind with position 0 tests only the start of the text, so it is a prefix check: a truncated
    // file would no longer begin with the earlier line.
    EXPECT_EQ(testsupport::readFile(logFile).rfind("earlier line\n", 0), 0u);
}

class BundleProcess : public LoggerProcess {
protected:
    void SetUp() override {
        // The base set-up comes first because it writes the configuration into work. The folders
        // are made before the copy, since copy_file does not create missing parents.
        LoggerProcess::SetUp();
        bundleExe = work.path() / "T.app" / "Contents" / "MacOS" / "VOZARUVAroduzez";
        std::filesystem::create_directories(bundleExe.parent_path());
        std::filesystem::copy_file(testsupport::agentBinary(), bundleExe);
    }
    std::filesystem::path bundleExe;
};

TEST_F(BundleProcess, BundledBinaryRunsInProductionModeWithoutLogs) {
    // No override is passed, so the path of the executable alone has to switch production mode on.
    auto r = runUntil(bundleExe.string(), work.path(), baseEnv(), [&](const ChildProcess& c) {
        return c.currentOut().find("프로덕션 모드: 모든 로그 출력 비활성화") != std::string::npos;
    });
    ASSERT_FALSE(r.timedOut);
    auto lines = linesOf(r.out);
    // Stops the test here if output is short, because the next checks index the first two lines.
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "앱 번들 환경 감지: 프로덕션 모드 자동 활성화");
    EXPECT_EQ(lines[1], "프로덕션 모드: 모든 로그 출력 비활성화");
    // Both possible places are checked: the one a plain run uses and the one a bundle uses.
    EXPECT_FALSE(std::filesystem::exists(work.path() / "logs"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Library" / "Logs"));
}

TEST_F(BundleProcess, ForcedBundledBinaryLogsUnderTheHomeFolder) {
    auto env = baseEnv();
    env["APP_FORCE_DEBUG"] = "1";
    const auto logFile = home.path() / "Library" / "Logs" / "VOZARUVAroduzez" / "VOZARUVAroduzez.log";
    auto r = runUntil(bundleExe.string(), work.path(), env, [&](const ChildProcess&) {
        return testsupport::readFile(logFile).find("정보 로그 테스트") != std::string::npos;
    });
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("디버그 모드 강제 활성화: 프로덕션 모드 비활성화"), std::string::npos);
    EXPECT_NE(r.out.find("앱 번들 로그 디렉토리 설정: " + logFile.parent_path().string()), std::string::npos);
    // The working directory is still work, so this shows that the bundle's log moved and was not
    // written twice.
    EXPECT_FALSE(std::filesystem::exists(work.path() / "logs"));
}

TEST_F(LoggerProcess, ForcedBundleModeByEnvironmentLogsUnderHome) {
    auto env = baseEnv();
    env["APP_FORCE_DEBUG"] = "1";
    // The executable is the plain one outside any bundle, so this variable alone has to move the
    // log under HOME.
    env["APP_BUNDLE_MODE"] = "1";
    const auto logFile = home.path() / "Library" / "Logs" / "VOZARUVAroduzez" / "VOZARUVAroduzez.log";
    auto r = runUntil(testsupport::agentBinary(), work.path(), env, [&](const ChildProcess&) {
        return testsupport::readFile(logFile).find("정보 로그 테스트") != std::string::npos;
    });
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(std::filesystem::exists(logFile));
}

}  // namespace
