#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace testsupport {

// One I/O context run by a few worker threads for the life of the object,
// as the agent runs its actors. Declare it before the actors that use it,
// so they are gone before it stops.
class IoContextThreads {
public:
    explicit IoContextThreads(int threads = 3) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~IoContextThreads() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    IoContextThreads(const IoContextThreads&) = delete;
    IoContextThreads& operator=(const IoContextThreads&) = delete;

    boost::asio::io_context& ioc() { return ioc_; }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(ioc_)};
    std::vector<std::thread> threads_;
};

}  // namespace testsupport
