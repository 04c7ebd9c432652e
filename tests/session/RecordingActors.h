#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "fakes/IoContextThreads.h"
#include "core/BaseHandler.h"
#include "core/BaseManager.h"

// Keeps every message that reaches it, in arrival order.
class MessageLog {
public:
    void add(const Message& m) {
        std::lock_guard lock(m_);
        msgs_.push_back(m);
    }
    std::vector<Message> all() const {
        std::lock_guard lock(m_);
        return msgs_;
    }
    size_t size() const {
        std::lock_guard lock(m_);
        return msgs_.size();
    }
    bool waitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        return testsupport::waitFor([&] { return size() >= n; }, bound);
    }
    // The messages for one target, in order.
    std::vector<Message> to(MsgTarget t) const {
        std::vector<Message> out;
        for (auto& m : all())
            if (m.target == t) out.push_back(m);
        return out;
    }
    void clear() {
        std::lock_guard lock(m_);
        msgs_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<Message> msgs_;
};

// A manager that only records what reaches it.
class RecordingManager : public BaseManager {
public:
    using BaseManager::BaseManager;
    void onMessage(const Message& m) override { log.add(m); }
    void start() override {}
    void stop() override {}
    MessageLog log;
};

// Runs an I/O context on a few threads for the life of the object; the
// context is a member, as these tests name it.
class IoRunner {
public:
    explicit IoRunner(int threads = 2) : threads_(threads) {}
    // Waits until every job posted so far on the strand of `actor` has run.
    template <typename Actor>
    void drain(Actor& actor) {
        EXPECT_TRUE(testsupport::drainActors(actor));
    }

private:
    testsupport::IoContextThreads threads_;

public:
    boost::asio::io_context& ioc = threads_.ioc();
};
