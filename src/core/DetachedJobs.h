#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>

// Blocking work (HTTP requests, router discovery) runs on detached threads
// of its own so that no worker of the shared I/O context waits for it. They
// are counted here so that shutdown can wait for them rather than tear the
// process down under them: a thread still running during static
// destruction would use loggers and settings already gone.
//
// The registry is made at the first job, after the settings and loggers a
// job reads, so it goes before them and waits for the jobs as it goes.
class DetachedJobs {
public:
    static DetachedJobs& instance();

    // Starts `job` on a thread of its own; false when no thread could be
    // started (the job has not run; `error` says why).
    bool run(std::function<void()> job, std::error_code* error = nullptr);

    // Waits until no job runs, at most `limit`; true when none is left.
    bool waitIdle(std::chrono::milliseconds limit) const;
    int inFlight() const { return inFlight_.load(); }

    DetachedJobs(const DetachedJobs&) = delete;
    DetachedJobs& operator=(const DetachedJobs&) = delete;

private:
    DetachedJobs();
    ~DetachedJobs();

    std::atomic<int> inFlight_{0};
};
