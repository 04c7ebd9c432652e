/*
 * Sizes a worker pool and runs one I/O context on it, blocking the caller until the workers have
 * returned from ioc.run().
 */
#include "core/IoContextRunner.h"

#include <algorithm>
#include <vector>

#include "core/Logger.h"

namespace IoContextRunner {

unsigned workerCount(unsigned hardwareThreads) { return std::clamp(hardwareThreads, 4u, 8u); }

void runIoContext(boost::asio::io_context& ioc, unsigned count, const ThreadStarter& startThread) {
    std::vector<std::thread> threads;
    // Room is reserved before any thread starts: a push_back that failed to grow would destroy a
    // joinable thread and end the process.
    threads.reserve(count);
    auto body = [&ioc] { ioc.run(); };
    try {
        for (unsigned i = 0; i < count; ++i) {
            threads.push_back(startThread ? startThread(body) : std::thread(body));
        }
    } catch (...) {
        // Leaving with joinable threads would call std::terminate.
        ioc.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        throw;
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    LOG_INFO("모든 스레드가 종료되었습니다.");
}

}  // namespace IoContextRunner
