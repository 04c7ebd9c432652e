#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// A thread's event loop for power notices: run() performs the jobs posted to
// it, on the running thread, until stop(). A stop that arrives before run()
// is kept, so the next run() returns at once instead of hanging.
class PowerRunLoop {
public:
    // The calling thread's loop, made on first use. Owners share it, so a
    // notice posted after the thread ended is dropped, not a dangling write.
    static std::shared_ptr<PowerRunLoop> current();

    void run();
    void stop();
    // Queues a job for the loop's thread. False once the loop's thread is gone.
    bool perform(std::function<void()> job);

private:
    friend struct PowerRunLoopOwner;
    void orphan();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
    bool orphaned_ = false;
};

}  // namespace platform
