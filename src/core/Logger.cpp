/*
 * Builds the process's spdlog logger, decides whether call sites may log, and supplies the thread
 * number and class name printed in a record. Logger::init turns the environment and the
 * executable's path into a mode, makes the sinks for it and publishes the logger in
 * Logger::logger, where the header's templates pick it up. Setup progress goes to stdout and
 * stderr, since the logger is not ready yet. Logger::shutdown empties that slot before tearing
 * spdlog down, after which init may run again. One thread at a time may call init, because the
 * saved working directory is a plain string.
 */
#include "core/Logger.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "platform/ExecutablePath.h"

AtomicSharedPtr<spdlog::logger> Logger::logger;
std::atomic<bool> Logger::initialized{false};
std::atomic<bool> Logger::productionMode{false};

namespace {

std::string savedWorkingDirectory = ".";

// %^ and %$ bound the coloured part, so on a colour terminal the level name alone is tinted.
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v";
// 5,242,880 bytes per file; with three rotated files kept beside the current one, an appName's
// logs take about 20 MiB.
constexpr std::size_t kMaxFileSize = 5 * 1024 * 1024;
constexpr std::size_t kMaxFiles = 3;

// Presence is what counts: a variable set to "0" or to nothing is still set.
bool isSet(const char* name) { return std::getenv(name) != nullptr; }

void out(const std::string& line) { std::cout << line << std::endl; }
void err(const std::string& line) { std::cerr << line << std::endl; }

// The match is exact and case-sensitive, so "WARN" or "warning" falls through to debug.
spdlog::level::level_enum levelFromText(const std::string& text) {
    if (text == "trace") return spdlog::level::trace;
    if (text == "debug") return spdlog::level::debug;
    if (text == "info") return spdlog::level::info;
    if (text == "warn") return spdlog::level::warn;
    if (text == "error") return spdlog::level::err;
    if (text == "critical") return spdlog::level::critical;
    return spdlog::level::debug;
}

// The variable wins over the path. Without it, an executable at
// /Applications/X.app/Contents/MacOS/X counts as bundled, and a path that cannot be resolved does
// not.
bool isBundleMode() {
    if (isSet("APP_BUNDLE_MODE")) return true;
    auto exe = platform::canonicalExecutablePath();
    return exe && exe->find(".app/Contents/MacOS") != std::string::npos;
}

void rememberWorkingDirectory() {
    try {
        savedWorkingDirectory = std::filesystem::current_path().string();
    } catch (const std::exception& e) {
        err(std::string("현재 작업 디렉토리 저장 실패: ") + e.what());
        savedWorkingDirectory = ".";
    }
}

// A bundle runs silent (production) unless the environment forces debugging.
struct LogMode {
    bool bundle = false;
    bool production = false;
    bool forced = false;
};

// Forcing beats the bundle, but mode.bundle stays true, so a forced bundle still logs under
// Library. A plain run leaves productionMode as it was.
LogMode chooseMode() {
    LogMode mode;
    mode.forced = isSet("APP_FORCE_DEBUG") || isSet("APP_DISABLE_PRODUCTION");
    if (mode.forced) out("디버그 모드 강제 활성화됨");
    mode.bundle = isBundleMode();
    mode.production = !mode.forced && mode.bundle;
    if (mode.production) {
        Logger::productionMode = true;
        out("앱 번들 환경 감지: 프로덕션 모드 자동 활성화");
    } else if (mode.forced) {
        Logger::productionMode = false;
        out("디버그 모드 강제 활성화: 프로덕션 모드 비활성화");
    }
    return mode;
}

// A bundle logs under the user's Library, anything else beside where it ran.
std::optional<std::filesystem::path> logFolder(bool bundleMode) {
    if (!bundleMode) return std::filesystem::path(savedWorkingDirectory) / "logs";
    auto home = platform::homeDirectory();
    // Without a home directory there is no file sink, and the console sink works alone.
    if (!home) return std::nullopt;
    auto folder = std::filesystem::path(*home) / "Library" / "Logs" / "VOZARUVAroduzez";
    out("앱 번들 로그 디렉토리 설정: " + folder.string());
    return folder;
}

// Adds the rotating file sink; returns the file's path, empty when the
// folder or the file could not be set up (the console still logs).
std::string addFileSink(std::vector<spdlog::sink_ptr>& sinks, const std::filesystem::path& folder,
                        const std::string& appName) {
    std::string filePath;
    try {
        if (!std::filesystem::exists(folder)) {
            std::filesystem::create_directories(folder);
            out("로그 디렉토리 생성 완료: " + folder.string());
        }
        filePath = (folder / (appName + ".log")).string();
        out("로그 파일 경로: " + filePath);
        // The final false means no rotation on open: a restart appends to the existing file. The
        // sink joins the list only once constructed, so a throw leaves the console sink usable.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filePath, kMaxFileSize, kMaxFiles, false));
        out("로그 파일 싱크 생성 완료");
    } catch (const std::exception& e) {
        err(std::string("로그 파일 설정 중 오류 발생: ") + e.what());
    }
    return filePath;
}

std::vector<spdlog::sink_ptr> makeSinks(const LogMode& mode, const std::string& appName, std::string& filePath) {
    std::vector<spdlog::sink_ptr> sinks;
    // Returning here keeps production from creating a log folder or file; filePath stays empty.
    if (mode.production) {
        out("프로덕션 모드: 모든 로그 출력 비활성화");
        sinks.push_back(std::make_shared<spdlog::sinks::null_sink<spdlog::details::null_mutex>>());
        return sinks;
    }
    sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>(
        spdlog::color_mode::automatic));
    if (auto folder = logFolder(mode.bundle)) filePath = addFileSink(sinks, *folder, appName);
    return sinks;
}

// Registration comes before set_pattern and flush_on because both act on the registered loggers.
// Flushing from debug up means a crash loses few records, at the price of a flush for each one.
void install(const std::shared_ptr<spdlog::logger>& lg) {
    Logger::logger.store(lg);
    spdlog::register_logger(lg);
    spdlog::set_default_logger(lg);
    spdlog::set_pattern(kPattern, spdlog::pattern_time_type::local);
    spdlog::flush_on(spdlog::level::debug);
}

// A record must pass the logger's level and then each sink's, so both are set together.
void setLevel(spdlog::logger& lg, spdlog::level::level_enum level) {
    lg.set_level(level);
    for (auto& s : lg.sinks()) s->set_level(level);
}

spdlog::level::level_enum levelFromEnvironment() {
    std::string levelText = "debug";
    if (const char* env = std::getenv("APP_LOG_LEVEL")) levelText = env;
    return levelFromText(levelText);
}

void reportSettings(spdlog::logger& lg, spdlog::level::level_enum level) {
    lg.debug("디버그 로깅 활성화");
    lg.debug("현재 작업 디렉토리: {}", savedWorkingDirectory);
    lg.debug("프로세스 ID: {}", static_cast<long>(::getpid()));
    lg.debug("로그 레벨 설정: {}", spdlog::level::to_string_view(level));
}

void reportReady(spdlog::logger& lg, const std::string& appName, const std::string& filePath) {
    lg.info("로거 초기화 완료: {}", appName);
    lg.info("로그 레벨: {}", spdlog::level::to_string_view(lg.level()));
    if (!filePath.empty()) lg.info("로그 파일 경로: {}", filePath);
    lg.flush();
    lg.debug("디버그 로그 테스트");
    lg.info("정보 로그 테스트");
    lg.flush();
}

}  // namespace

void Logger::init(const std::string& appName) {
    // Runs even when init then returns early, so a repeated call refreshes the saved directory
    // while the open log file stays where it is.
    rememberWorkingDirectory();
    if (initialized.load()) {
        out("로거가 이미 초기화되었습니다.");
        return;
    }

    try {
        const LogMode mode = chooseMode();
        // register_logger throws on a name already taken, so an older logger of this name has to
        // go first.
        if (spdlog::get(appName)) spdlog::drop(appName);
        std::string filePath;
        auto sinks = makeSinks(mode, appName, filePath);
        auto lg = std::make_shared<spdlog::logger>(appName, sinks.begin(), sinks.end());
        install(lg);
        const auto level = levelFromEnvironment();

        // APP_LOG_LEVEL has no effect in production: the level is fixed at info and the null sink
        // discards what passes.
        if (mode.production) {
            setLevel(*lg, spdlog::level::info);
            initialized = true;
            return;
        }

        setLevel(*lg, level);
        reportSettings(*lg, level);
        initialized = true;
        reportReady(*lg, appName, filePath);
    } catch (const spdlog::spdlog_ex& e) {
        // install publishes the logger before registering it, so a failure has to withdraw it or
        // writers would go on using a half-configured one.
        err(std::string("로거 초기화 실패: ") + e.what());
        logger.store(nullptr);
        initialized = false;
    }
}

// Worked out afresh on each call from the environment and the current directory, without reading
// initialized or productionMode. The forcing variables are tested first, so they override
// APP_BUNDLE_MODE. A directory such as /X.app/Contents/Resources closes the gate, while / leaves
// it open.
bool Logger::shouldLog() {
    if (isSet("APP_FORCE_DEBUG")) return true;
    if (isSet("APP_DISABLE_PRODUCTION")) return true;
    if (isSet("APP_BUNDLE_MODE")) return false;
    char buf[4096];
    // A working directory that vanished mid-run cannot be tested: keep logging.
    if (::getcwd(buf, sizeof(buf)) == nullptr) return true;
    return std::string_view(buf).find(".app/Contents") == std::string_view::npos;
}

void Logger::shutdown() {
    // Makes a second shutdown, or one without a successful init, do nothing.
    if (!initialized.load()) return;
    // Writers still holding a copy finish into the live logger; new ones find none.
    logger.store(nullptr);
    spdlog::shutdown();
    initialized = false;
}

// The leftmost Class::method( wins: "void ns::Foo::bar(int)" gives "Foo", since "ns::Foo" is not
// followed by a parenthesis. A free function such as "int main()" gives "unknown".
std::string Logger::extractClassName(const std::string& prettyFunction) {
    // Never destroyed: a detached thread (a collector request) that took the
    // logger before shutdown may still write while the process exits.
    static const std::regex& pattern = *new std::regex(R"((\w+)::\w+\s*\()", std::regex::ECMAScript);
    std::smatch match;
    if (std::regex_search(prettyFunction, match, pattern)) return match[1].str();
    return "unknown";
}

const std::string& Logger::classNameFor(const char* prettyFunction) {
    // Call sites pass string literals, so the pointer identifies the signature.
    thread_local std::unordered_map<const char*, std::string> cache;
    auto it = cache.find(prettyFunction);
    if (it != cache.end()) return it->second;
    return cache.emplace(prettyFunction, extractClassName(prettyFunction ? prettyFunction : "")).first->second;
}

uint32_t Logger::getThreadIndex() {
    // Numbers start at 1 and are handed out at a thread's first call: the third thread to ask gets
    // 3 and keeps it for life.
    static std::atomic<uint32_t> sCounter{1};
    thread_local uint32_t threadIndex = sCounter.fetch_add(1);
    return threadIndex;
}
