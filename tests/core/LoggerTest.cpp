/*
 * Tests the logger inside the test process: how a class name is cut out of a function signature,
 * what a record looks like, when a record is dropped and how threads are numbered. Most tests go
 * through a fixture that puts a logger writing to a string stream into the global Logger::logger
 * slot and empties the slot afterwards. That slot and the APP_ environment variables are shared by
 * the whole process, so each test sets the state it depends on.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "core/Logger.h"
#include "core/Utils.h"

namespace {

struct ClassNameCase {
    const char* signature;
    const char* expected;
};

// The name wanted is the word just before the function name, ahead of the first parameter list. In
// crash::mac::findErrorCode( that is mac, although it is a namespace, since the text alone cannot
// tell the two apart. A free function, a destructor and a member of a template give unknown.
TEST(ClassName, TakesTheWordBeforeTheFunctionName) {
    const ClassNameCase cases[] = {
        ClassNameCase{"void BaseSocket::write(const void *, std::size_t)", "BaseSocket"},
        ClassNameCase{"auto BaseSocket::connect(const Endpoint &)::(anonymous class)::operator()() const",
                      "BaseSocket"},
        // The compiler spells lambdas its own way; the enclosing class still wins.
        ClassNameCase{"BaseSocket::connect(const Endpoint&)::<lambda(const boost::system::error_code&)>",
                      "BaseSocket"},
        ClassNameCase{"static std::pair<std::string, std::string> CertificateManager::findCertificateFiles()",
                      "CertificateManager"},
        ClassNameCase{"YAML::Node YamlConfig::getNode(const std::string &) const", "YamlConfig"},
        ClassNameCase{"std::string crash::mac::findErrorCode(const json &)", "mac"},
        ClassNameCase{"int main()", "unknown"},
        ClassNameCase{"virtual ListenSocket::~ListenSocket()", "unknown"},
        ClassNameCase{"void StreamPacket<_PACKET_HEADER>::consume(std::size_t) [PACKET_TYPE = _PACKET_HEADER]",
                      "unknown"},
        ClassNameCase{"", "unknown"}};
    for (const auto& c : cases) EXPECT_EQ(Logger::extractClassName(c.signature), c.expected) << c.signature;
}

// A writer that took the logger before shutdown (a detached collector
// request) may still be writing while the process's statics are destroyed.
TEST(ClassName, LateWriterAfterStaticDestructionStillReadsTheSignature) {
    // The check needs a real process exit, so it runs in a forked child and the test runner lives
    // on to read the status.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Registered before the first lookup makes the pattern, so it runs
        // after the statics made later are gone, as a late writer would.
        std::atexit([] {
            std::string name;
            std::thread([&] { name = Logger::extractClassName("void Late::write()"); }).join();
            // _Exit ends the child at once with its own code; calling exit again from inside an
            // exit handler is undefined.
            if (name != "Late") std::_Exit(3);
        });
        // This first lookup has to come after the atexit call, because exit undoes things in
        // reverse order. Code 2 means this lookup failed, code 3 the late one.
        if (Logger::extractClassName("void Early::write()") != "Early") std::_Exit(2);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, as after a use of destroyed data, fails here and not at the exit
    // code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Installs a logger that writes the bare record into a string stream.
class CapturedLog : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("APP_FORCE_DEBUG", "1", 1);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        // Only level and message are written, so a line starts with text such as "info|" and has
        // no time that changes between runs.
        sink_->set_pattern("%l|%v");
        auto lg = std::make_shared<spdlog::logger>("captured", sink_);
        lg->set_level(spdlog::level::info);
        Logger::logger.store(lg);
    }
    // The sink keeps a reference to stream_, so the global slot lets go of the logger before the
    // fixture's stream is destroyed.
    void TearDown() override { Logger::logger.store(nullptr); }

    // The stream is not cleared, so this returns everything written since the test began.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The macros take the class and function from the place where they are used, so the calls sit in
// members of a named type.
struct Sample {
    void record(int v) { LOG_INFO("값: {}", v); }
    void tagged(int bn) { LOG_BN_WARN(bn, "태그"); }
    void taggedQuality(int bn, unsigned q) { LOG_BQ_ERROR(bn, getQualityName(q), "품질"); }
    void taggedNumber(int bn, int q) { LOG_BQ_INFO(bn, q, "숫자"); }
    void taggedText(int bn, const std::string& q) { LOG_BQ_INFO(bn, q, "빈"); }
};

TEST_F(CapturedLog, RecordHeadCarriesThreadClassFunctionAndLine) {
    Sample s;
    s.record(7);
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    // The prefix stops at the opening bracket because the line number that follows would change
    // with every edit above it.
    const std::string prefix = "info|[" + std::to_string(Logger::getThreadIndex()) + "] [Sample::record(";
    EXPECT_EQ(l[0].rfind(prefix, 0), 0u) << l[0];
    EXPECT_NE(l[0].find(")] 값: 7"), std::string::npos) << l[0];
}

TEST_F(CapturedLog, TagsForBroadcastAndQuality) {
    Sample s;
    s.tagged(-1);
    s.tagged(0);
    // Here the number goes through getQualityName: 2 becomes ORI and 7 becomes NORMAL.
    // taggedNumber passes 2 as it is and the tag shows 2, while an empty text leaves nothing after
    // "QL:".
    s.taggedQuality(271, 2);
    s.taggedQuality(1234, 7);
    s.taggedNumber(1234, 2);
    s.taggedText(1234, "");
    auto l = lines();
    ASSERT_EQ(l.size(), 6u);
    EXPECT_NE(l[0].find(")] [BN:-1] 태그"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find(")] [BN:0] 태그"), std::string::npos) << l[1];
    EXPECT_NE(l[2].find(")] [BN:271/QL:ORI] 품질"), std::string::npos) << l[2];
    EXPECT_EQ(l[2].rfind("error|", 0), 0u);
    EXPECT_NE(l[3].find("[BN:1234/QL:NORMAL] "), std::string::npos) << l[3];
    EXPECT_NE(l[4].find("[BN:1234/QL:2] 숫자"), std::string::npos) << l[4];
    EXPECT_NE(l[5].find("[BN:1234/QL:] 빈"), std::string::npos) << l[5];
    EXPECT_EQ(l[1].rfind("warning|", 0), 0u);
}

TEST_F(CapturedLog, BadRecordsAreDroppedSilentlyAndTheNextOneIsWritten) {
    // The first four records are bad: an unclosed brace, a field without a value, a null text and
    // a string format for a number. None may throw into the caller, so of seven calls three lines
    // remain.
    const char* nullText = nullptr;
    LOG_INFO("외톨이 {");
    LOG_INFO("빈 필드 {}");
    LOG_INFO("널 {}", nullText);
    LOG_INFO("정수에 문자열 형식 {:s}", 5);
    LOG_INFO("중괄호 {{}} 하나");
    // The array is formatted as a C string, so the text ends at the first zero and "def" is not
    // written.
    char buffer[16] = "abc\0def";
    LOG_INFO("버퍼 {}", buffer);
    LOG_WARN("다음 {}", 1);
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[0].find("중괄호 {} 하나"), std::string::npos);
    EXPECT_NE(l[1].find("버퍼 abc"), std::string::npos);
    EXPECT_EQ(l[1].find("def"), std::string::npos);
    EXPECT_NE(l[2].find("다음 1"), std::string::npos);
}

TEST_F(CapturedLog, LevelBelowTheLoggerIsNotWritten) {
    Logger::logger.load()->set_level(spdlog::level::warn);
    LOG_INFO("안 보임");
    LOG_ERROR("보임");
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("보임"), std::string::npos);
}

TEST_F(CapturedLog, ClosedGateBuildsNoArguments) {
    ::unsetenv("APP_FORCE_DEBUG");
    ::unsetenv("APP_DISABLE_PRODUCTION");
    ::setenv("APP_BUNDLE_MODE", "", 1);  // empty value counts as set
    // Counts how often the argument is evaluated. It stays 0 only if the macro checks the gate
    // before it touches its arguments.
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    LOG_INFO("{}", arg());
    ::unsetenv("APP_BUNDLE_MODE");
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(lines().empty());
    ::setenv("APP_DISABLE_PRODUCTION", "", 1);
    // The gate follows the environment at the time of the call: the same process has just seen it
    // closed.
    EXPECT_TRUE(Logger::shouldLog());
    ::unsetenv("APP_DISABLE_PRODUCTION");
}

TEST(LoggerNoLogger, WritesNothingAndDrawsNoThreadNumber) {
    Logger::logger.store(nullptr);
    std::thread t([] {
        // Calls the function behind the macros directly, so the empty slot and not the gate is
        // what stops the record.
        Logger::logInternal(spdlog::level::err, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__, "x {}", 1);
    });
    t.join();
    // A thread that only wrote while no logger existed took no number, so
    // the next new thread gets the very next one.
    uint32_t mine = Logger::getThreadIndex();
    uint32_t next = 0;
    std::thread([&] { next = Logger::getThreadIndex(); }).join();
    EXPECT_EQ(next, mine + 1);
}

TEST(LoggerThreads, EachThreadKeepsOneNumberAcrossWriters) {
    uint32_t a1 = 0, a2 = 0, b = 0;
    std::thread([&] {
        a1 = Logger::getThreadIndex();
        a2 = Logger::getThreadIndex();
    }).join();
    // The first thread has been joined before this one starts, so the numbers are drawn in a known
    // order and b has to be the larger.
    std::thread([&] { b = Logger::getThreadIndex(); }).join();
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    EXPECT_GT(b, a1);
}

TEST(LoggerShutdown, ConcurrentWriterRacingShutdownNeverTouchesAFreedLogger) {
    ::setenv("APP_FORCE_DEBUG", "1", 1);
    // Declared outside the loop because the sinks of all rounds write to it by reference.
    std::ostringstream sinkText;
    for (int round = 0; round < 20; ++round) {
        auto lg = std::make_shared<spdlog::logger>("race", std::make_shared<spdlog::sinks::ostream_sink_mt>(sinkText));
        Logger::logger.store(lg);
        // Leaves the global slot as the only owner. The store of nullptr below then frees the
        // logger unless the writer holds a reference of its own at that moment, which is the race
        // wanted.
        lg.reset();
        std::atomic<bool> go{true};
        std::thread writer([&] {
            for (int i = 0; i < 200 && go; ++i) LOG_INFO("기록 {}", i);
        });
        Logger::logger.store(nullptr);  // what shutdown does
        go = false;
        writer.join();
    }
    // No text is compared, since how many records get through depends on timing. The test passes
    // by reaching this point without a crash.
    SUCCEED();
}

}  // namespace
