/*
 * Swaps the logger the agent's code writes to for one that appends each formatted record to a
 * string, so that a test can read back what was logged. LogCapture owns the sink and installs the
 * logger on construction; every query then starts from a fresh copy of the text, taken under the
 * sink's mutex. Since the destructor puts back the logger it found, nested captures must end in
 * reverse order of creation.
 */
#pragma once

#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/Logger.h"

namespace testsupport {

// A sink that keeps every formatted record in memory; readable from any
// thread while writers are active.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        text_.clear();
    }

protected:
    // base_sink holds mutex_ while it calls this, so locking here would deadlock; text() and
    // clear() are called from outside and lock for themselves.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        this->formatter_->format(msg, buf);
        text_.append(buf.data(), buf.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// Installs an in-memory logger as the agent's logger for the scope; the
// previous one comes back afterwards.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<MemorySink>()) {
        ::setenv("APP_FORCE_DEBUG", "1", 1);
        // No time or thread id, so the text is predictable: a warning "x" is stored as "[warning]
        // x" and a line end.
        sink_->set_pattern("[%l] %v");
        auto lg = std::make_shared<spdlog::logger>("capture", sink_);
        lg->set_level(spdlog::level::trace);
        previous_ = Logger::logger.exchange(lg);
    }
    ~LogCapture() { Logger::logger.store(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() { return sink_->text(); }
    void clear() { sink_->clear(); }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    size_t count(const std::string& needle) {
        const std::string all = text();
        size_t n = 0;
        // The search moves on by one character, so overlapping matches count: "aa" is found twice
        // in "aaa".
        for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::shared_ptr<MemorySink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
