/*
 * Runs the real agent binary as a child process and checks how it ends after one signal, after
 * two, and after a failed start. The fixture prepares a working folder with certificate and
 * config, a separate home folder and a fake collector. The signal tests wait for the start-up line
 * in the captured output before they send anything, so that no signal lands in the middle of
 * start-up; all tests then judge the exit status and the printed messages.
 */
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/TestCert.h"

using namespace std::chrono_literals;

using testsupport::countOf;
using testsupport::freePort;

namespace {

// Both texts are matched byte for byte, line end included, so they must change together with the
// agent's messages. The first one speaks of Ctrl+C, yet it is expected for SIGTERM too.
const std::string kFirst = "Ctrl+C 신호를 받았습니다. 프로그램을 종료합니다.\n";
const std::string kSecond = "강제 종료합니다.\n";

class ProcessSignalTest : public ::testing::Test {
protected:
    testsupport::TempDir work;
    testsupport::TempDir home;
    fakes::FakeHttpServer collector;

    void SetUp() override {
        ASSERT_TRUE(testsupport::makeCertPair(work.path()));
        // Both collector domains lead to the fake, so either choice stays inside the test.
        testsupport::writeFile(work.path() / "config.yaml",
                               "ws:\n  port: " + std::to_string(freePort()) + "\nwss:\n  port: " +
                                   std::to_string(freePort()) + "\nshutdown:\n  idle_timeout_seconds: 1\n" +
                                   "collector:\n  production_domain: \"" + collector.baseUrl() +
                                   "\"\n  test_domain: \"" + collector.baseUrl() + "\"\n" +
                                   testsupport::loopbackServersConfig());
    }

    std::map<std::string, std::string> env() {
        // The child does not inherit the test's environment: it gets these two, PATH and the
        // sanitizer options. HOME must be the temporary folder, because crashStateFile() looks
        // below it.
        return {{"HOME", home.path().string()}, {"APP_FORCE_DEBUG", "1"}};
    }

    // Started: the session manager has run its start-up steps.
    static bool ready(const testsupport::ChildProcess& child) {
        // The output file is read afresh on each call, which lets waitFor() poll this while the
        // child runs.
        return child.currentOut().find("세션 종료 체크 작업 시작") != std::string::npos;
    }

    std::filesystem::path crashStateFile() const {
        return home.path() / "Library" / "Application Support" / "VORN" / "VOZARUVAroduzez_crashTime.log";
    }
};

}  // namespace

TEST_F(ProcessSignalTest, FirstSignalStopsInOrderWithStatusZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        testsupport::ChildProcess child(testsupport::agentBinary(), work.path(), env());
        ASSERT_TRUE(testsupport::waitFor([&] { return ready(child); }, 20s)) << child.currentOut();
        child.sendSignal(sig);
        // A stop that hangs is killed after 20 s; timedOut is then true and exitCode stays -1, so
        // both checks below fail.
        auto r = child.wait(20s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(countOf(r.out, kFirst), 1u) << r.out;
        EXPECT_EQ(countOf(r.out, kSecond), 0u);
        EXPECT_NE(r.out.find("sessionManager 정리완료"), std::string::npos);
        EXPECT_NE(r.out.find("모든 스레드가 종료되었습니다."), std::string::npos);
        EXPECT_NE(r.out.find("프로그램 종료 절차가 완료되었습니다."), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(crashStateFile()));
    }
}

TEST_F(ProcessSignalTest, SecondSignalEndsAtOnceWithStatusOne) {
    // The orderly stop takes well under a millisecond, and a signal that
    // arrives after the context has stopped is never handled. Two signals sent
    // back to back almost always land before that; when the stop wins, the run
    // must still be a clean first-signal stop, and the case is tried again.
    bool forced = false;
    for (int attempt = 0; attempt < 5 && !forced; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        testsupport::ChildProcess child(testsupport::agentBinary(), work.path(), env());
        ASSERT_TRUE(testsupport::waitFor([&] { return ready(child); }, 20s)) << child.currentOut();
        child.sendSignal(SIGINT);
        // Standard signals do not queue: a second SIGINT sent while the first is pending would
        // merge with it. Two different signals are both delivered.
        child.sendSignal(SIGTERM);
        auto r = child.wait(20s);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(countOf(r.out, kFirst), 1u) << r.out;
        // Status 1 is the forced end and finishes the loop. Status 0 means the orderly stop won,
        // which leads to another attempt with a new process; any other status, such as -1 after
        // death by a signal, fails the test at once.
        if (r.exitCode == 1) {
            forced = true;
            EXPECT_EQ(countOf(r.out, kSecond), 1u) << r.out;
            EXPECT_EQ(r.out.find("프로그램 종료 절차가 완료되었습니다."), std::string::npos) << "no orderly tear-down";
        } else {
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(countOf(r.out, kSecond), 0u) << r.out;
        }
    }
    EXPECT_TRUE(forced) << "the second signal never arrived while the agent was still running";
    EXPECT_TRUE(std::filesystem::exists(crashStateFile()));
}

TEST_F(ProcessSignalTest, FailedStartExitsWithStatusOne) {
    // Without the certificate pair the listener cannot be built.
    std::filesystem::remove(work.path() / "localhost.crt");
    // No signal is sent here, so the agent has to end by itself within the bound.
    auto r = testsupport::runProcess(testsupport::agentBinary(), work.path(), env(), 20s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("프로그램 실행 중 오류: "), std::string::npos) << r.out;
}
