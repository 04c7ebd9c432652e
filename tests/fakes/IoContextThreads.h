#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "TestSupport.h"

namespace testsupport {

// One I/O context run by a few worker threads for the life of the object,
// as the agent runs its actors. Declare it before the actors that use it,
// so they are gone before it stops.
class IoContextThreads {
public:
    explicit IoContextThreads(int threads = 3) { start(threads); }
    ~IoContextThreads() { stop(); }
    IoContextThreads(const IoContextThreads&) = delete;
    IoContextThreads& operator=(const IoContextThreads&) = delete;

    boost::asio::io_context& ioc() { return ioc_; }

    // More workers, for a fixture whose set-up must run before any of them
    // does (construct with 0, start later).
    void start(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }

    // Stops the context and joins the workers, for a fixture that must know
    // them gone before it tears down what they touch. With a drain bound it
    // first lets the queued work run out (bounded). Later calls do nothing.
    void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0)) {
        work_.reset();
        if (drain.count() > 0) waitFor([this] { return ioc_.stopped(); }, drain);
        ioc_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(ioc_)};
    std::vector<std::thread> threads_;
};

}  // namespace testsupport
