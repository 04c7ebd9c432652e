/*
 * Collects log records in memory so that tests can assert on them. LogCapture installs a logger
 * whose sink appends each formatted record to one string; the query methods work on copies of that
 * string, so logging may go on meanwhile.
 */
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/Logger.h"

// Keeps formatted records in memory; safe to read while workers log.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(m_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(m_);
        text_.clear();
    }

protected:
    // The base class calls this holding its own mutex, which covers the formatter; m_ guards only
    // text_, which text() and clear() reach without the base's lock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::lock_guard lock(m_);
        text_.append(buf.data(), buf.size());
    }
    void flush_() override {}

private:
    std::mutex m_;
    std::string text_;
};

// Routes the agent's log records into memory for the life of the object.
class LogCapture {
public:
    LogCapture() {
        ::setenv("APP_FORCE_DEBUG", "1", 1);
        sink_ = std::make_shared<MemorySink>();
        // A warning "x" becomes the line "warning|x".
        sink_->set_pattern("%l|%v");
        auto lg = std::make_shared<spdlog::logger>("captured", sink_);
        lg->set_level(spdlog::level::trace);
        Logger::logger.store(lg);
    }
    // Leaves no logger rather than the earlier one, so captures must not be nested.
    ~LogCapture() { Logger::logger.store(nullptr); }

    std::string text() { return sink_->text(); }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Counts matching lines, not occurrences: a needle twice in one line counts once.
    size_t count(const std::string& needle) {
        auto l = lines();
        return static_cast<size_t>(std::count_if(
            l.begin(), l.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<MemorySink> sink_;
};
