#pragma once

#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

// The worker pool that runs the one I/O context.
namespace IoContextRunner {

// The hardware threads the process may run on (platform::usableCpuCount),
// clamped to 4..8 (0, meaning unknown, gives 4).
unsigned workerCount(unsigned hardwareThreads);

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Runs ioc on `count` new threads and joins them in creation order, then
// logs. If a thread cannot be started, the context is stopped, the threads
// already running are joined and the error is thrown on.
void runIoContext(boost::asio::io_context& ioc, unsigned count, const ThreadStarter& startThread = {});

}  // namespace IoContextRunner
