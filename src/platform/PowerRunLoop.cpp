/*
 * Runs posted jobs one at a time, in posting order, on the thread inside run(). One mutex guards
 * the queue and both flags, and a thread-local owner closes the loop to new posts when its thread
 * ends.
 */
#include "platform/PowerRunLoop.h"

#include <utility>

namespace platform {

// Marks the thread's loop ownerless when the thread ends, so later posts fail.
struct PowerRunLoopOwner {
    std::shared_ptr<PowerRunLoop> loop = std::make_shared<PowerRunLoop>();
    ~PowerRunLoopOwner() { loop->orphan(); }
};

std::shared_ptr<PowerRunLoop> PowerRunLoop::current() {
    thread_local PowerRunLoopOwner owner;
    return owner.loop;
}

void PowerRunLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        // Tested before the queue, so a stop leaves waiting jobs queued for the next run().
        if (stopped_) {
            stopped_ = false;
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released so that the job may call perform() or stop() without deadlocking.
        lock.unlock();
        job();
        lock.lock();
    }
}

void PowerRunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool PowerRunLoop::perform(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (orphaned_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
    return true;
}

void PowerRunLoop::orphan() {
    std::lock_guard lock(mutex_);
    orphaned_ = true;
    jobs_.clear();
}

}  // namespace platform
