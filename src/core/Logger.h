/*
 * Turns a logging macro into one text line and hands it to the installed spdlog logger. A macro
 * tests the gate, then calls the entry point for its kind: plain, with a broadNo, or with a
 * broadNo and a quality. That function takes a strong copy of the logger, gives up if there is
 * none, builds the tag and passes everything to write, which joins prefix and message. Errors
 * thrown on the way end in the entry point, so logging never throws into the caller. Records sent
 * before Logger::init or after Logger::shutdown are dropped.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/AtomicSharedPtr.h"

// Static logging facade over spdlog. Every call site goes through the gate
// (Logger::shouldLog) first, so a closed gate builds no arguments at all.
class Logger {
public:
    Logger() = delete;

    // A call while a logger is installed leaves that logger and its appName in place; shutdown has
    // to come first to change them.
    static void init(const std::string& appName);
    // Says nothing about whether a logger exists: the entry points check that themselves.
    static bool shouldLog();
    // Flushes, releases and uninstalls the logger; late writers drop records.
    static void shutdown();

    static std::string extractClassName(const std::string& prettyFunction);
    static uint32_t getThreadIndex();

    // noexcept holds because the formatting and the write run inside a catch-all. The format is
    // checked against the arguments at run time, so a mismatch costs the record and not the build.
    template <typename... Args>
    static void logInternal(spdlog::level::level_enum level, const char* file, int line, const char* function,
                            const char* prettyFunction, const char* format, Args&&... args) noexcept;

    // BroadNo may be any type fmt can format, as it is only printed into the tag.
    template <typename BroadNo, typename... Args>
    static void logWithBroadNoOnly(spdlog::level::level_enum level, BroadNo broadNo, const char* file, int line,
                                   const char* function, const char* prettyFunction, const char* format,
                                   Args&&... args) noexcept;

    template <typename BroadNo, typename Quality, typename... Args>
    static void logWithBroadQuality(spdlog::level::level_enum level, BroadNo broadNo, Quality quality,
                                    const char* file, int line, const char* function, const char* prettyFunction,
                                    const char* format, Args&&... args) noexcept;

    // The installed logger. Writers take a strong copy, so a shutdown racing a
    // detached thread leaves that thread either writing to a live logger or
    // finding none.
    static AtomicSharedPtr<spdlog::logger> logger;
    // Guards init and shutdown against repetition. Writers look at logger instead, so they need
    // not agree with this flag at any instant.
    static std::atomic<bool> initialized;
    // Set by init: true for an unforced bundle, false when debugging is forced.
    static std::atomic<bool> productionMode;

private:
    static const std::string& classNameFor(const char* prettyFunction);
    // May throw, for instance on a bad format string, so it is to be called from inside a try
    // block.
    template <typename... Args>
    static void write(const std::shared_ptr<spdlog::logger>& lg, spdlog::level::level_enum level, int line,
                      const char* function, const char* prettyFunction, const std::string& tag, const char* format,
                      Args&&... args);
};

template <typename... Args>
void Logger::write(const std::shared_ptr<spdlog::logger>& lg, spdlog::level::level_enum level, int line,
                   const char* function, const char* prettyFunction, const std::string& tag, const char* format,
                   Args&&... args) {
    const std::string& className = classNameFor(prettyFunction);
    const uint32_t thread = getThreadIndex();
    std::string record = fmt::format("[{}] [{}::{}({})] {}", thread, className, function, line, tag);
    // Formatted apart from the prefix, so braces in a function name or tag are never read as
    // placeholders. The arguments are passed as lvalues because make_format_args keeps references
    // to them, which stay valid until vformat returns.
    record += fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...));
    // The finished string goes in as a plain message, so braces that came from an argument are not
    // parsed again. The level filter applies here, after the text is built.
    lg->log(level, record);
}

template <typename... Args>
void Logger::logInternal(spdlog::level::level_enum level, const char*, int line, const char* function,
                         const char* prettyFunction, const char* format, Args&&... args) noexcept {
    auto lg = logger.load(std::memory_order_acquire);
    if (!lg) return;
    // An exception leaving a noexcept function would end the process, so a failed record is
    // swallowed instead.
    try {
        write(lg, level, line, function, prettyFunction, std::string(), format, std::forward<Args>(args)...);
    } catch (...) {
    }
}

template <typename BroadNo, typename... Args>
void Logger::logWithBroadNoOnly(spdlog::level::level_enum level, BroadNo broadNo, const char*, int line,
                                const char* function, const char* prettyFunction, const char* format,
                                Args&&... args) noexcept {
    auto lg = logger.load(std::memory_order_acquire);
    if (!lg) return;
    try {
        // The tag is built inside the try as well, so a broadNo that fails to format loses just
        // this record. A broadNo of 7 gives "[BN:7] ".
        write(lg, level, line, function, prettyFunction, fmt::format("[BN:{}] ", broadNo), format,
              std::forward<Args>(args)...);
    } catch (...) {
    }
}

template <typename BroadNo, typename Quality, typename... Args>
void Logger::logWithBroadQuality(spdlog::level::level_enum level, BroadNo broadNo, Quality quality, const char*,
                                 int line, const char* function, const char* prettyFunction, const char* format,
                                 Args&&... args) noexcept {
    auto lg = logger.load(std::memory_order_acquire);
    if (!lg) return;
    try {
        // A broadNo of 7 and a quality of 2 give "[BN:7/QL:2] ".
        write(lg, level, line, function, prettyFunction, fmt::format("[BN:{}/QL:{}] ", broadNo, quality), format,
              std::forward<Args>(args)...);
    } catch (...) {
    }
}

// Call-site shorthands: the gate is tested first and the arguments are only
// evaluated when it passes.
#define AGENT_LOG_AT(lvl, fmtText, ...)                                                                     \
    do {                                                                                                  \
        if (::Logger::shouldLog())                                                                        \
            ::Logger::logInternal(lvl, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__,                  \
                                  fmtText __VA_OPT__(, ) __VA_ARGS__);                                    \
    } while (0)
// __VA_OPT__ adds the comma only when arguments follow, so LOG_INFO("done") expands without a
// stray one.
#define LOG_INFO(fmtText, ...) AGENT_LOG_AT(::spdlog::level::info, fmtText __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(fmtText, ...) AGENT_LOG_AT(::spdlog::level::warn, fmtText __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(fmtText, ...) AGENT_LOG_AT(::spdlog::level::err, fmtText __VA_OPT__(, ) __VA_ARGS__)

// The do/while makes the expansion a single statement, so it can stand in an unbraced if with an
// else. bn appears once in it and is evaluated at most once.
#define AGENT_LOG_BN_AT(lvl, bn, fmtText, ...)                                                             \
    do {                                                                                                  \
        if (::Logger::shouldLog())                                                                        \
            ::Logger::logWithBroadNoOnly(lvl, bn, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__,       \
                                         fmtText __VA_OPT__(, ) __VA_ARGS__);                             \
    } while (0)
#define LOG_BN_INFO(bn, fmtText, ...) AGENT_LOG_BN_AT(::spdlog::level::info, bn, fmtText __VA_OPT__(, ) __VA_ARGS__)
#define LOG_BN_WARN(bn, fmtText, ...) AGENT_LOG_BN_AT(::spdlog::level::warn, bn, fmtText __VA_OPT__(, ) __VA_ARGS__)
#define LOG_BN_ERROR(bn, fmtText, ...) AGENT_LOG_BN_AT(::spdlog::level::err, bn, fmtText __VA_OPT__(, ) __VA_ARGS__)

// Both bn and ql are skipped along with the other arguments when the gate is closed, so neither
// should carry a side effect the program relies on.
#define AGENT_LOG_BQ_AT(lvl, bn, ql, fmtText, ...)                                                         \
    do {                                                                                                  \
        if (::Logger::shouldLog())                                                                        \
            ::Logger::logWithBroadQuality(lvl, bn, ql, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__,  \
                                          fmtText __VA_OPT__(, ) __VA_ARGS__);                            \
    } while (0)
#define LOG_BQ_INFO(bn, ql, fmtText, ...) AGENT_LOG_BQ_AT(::spdlog::level::info, bn, ql, fmtText __VA_OPT__(, ) __VA_ARGS__)
#define LOG_BQ_WARN(bn, ql, fmtText, ...) AGENT_LOG_BQ_AT(::spdlog::level::warn, bn, ql, fmtText __VA_OPT__(, ) __VA_ARGS__)
#define LOG_BQ_ERROR(bn, ql, fmtText, ...) AGENT_LOG_BQ_AT(::spdlog::level::err, bn, ql, fmtText __VA_OPT__(, ) __VA_ARGS__)
