#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

// The clock a StrandTimer waits on. With none installed (the program) the
// timer waits on the real steady clock through its own asio timer, at no
// cost beyond that. A test installs one that it moves by hand, so that a
// handler's deadlines and retry waits run when the test says and a window
// in which nothing must happen passes at once.
class TimerClock {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    TimerClock() = default;
    TimerClock(const TimerClock&) = delete;
    TimerClock& operator=(const TimerClock&) = delete;
    virtual ~TimerClock() = default;

    virtual TimePoint steadyNow() const = 0;
    // Runs due on strand once the clock has reached at (never for
    // TimePoint::max()). Any thread.
    virtual void schedule(const Strand& strand, TimePoint at, std::function<void()> due) = 0;

    // The clock that waits armed from now on use; null for the real one.
    static TimerClock* installed() { return installed_.load(std::memory_order_acquire); }
    // Tests only: install before the timers it drives arm, uninstall
    // (nullptr) once they are gone or no longer armed.
    static void install(TimerClock* clock) { installed_.store(clock, std::memory_order_release); }

private:
    static inline std::atomic<TimerClock*> installed_{nullptr};
};
