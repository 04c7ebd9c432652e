#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

// One timer of one strand, for deadlines, retry waits and periodic work.
//
// A wait whose time has come has its completion queued already, and no
// cancel reaches it: it would still run with success after its owner was
// told to stop. Here every arm and cancel starts a new round, and a
// completion of an older round does nothing, so cancel() really ends the
// wait, also one already due. The completion holds only the timer's shared
// state: an owner gone meanwhile (the timer with it) ends the wait too.
//
// The wait runs on the real steady clock, or on the test clock installed
// when it was armed (TimerClock).
//
// All calls on the strand the timer was made on; the work runs there.
class StrandTimer {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using Duration = std::chrono::steady_clock::duration;

    explicit StrandTimer(const Strand& strand);
    ~StrandTimer();
    StrandTimer(const StrandTimer&) = delete;
    StrandTimer& operator=(const StrandTimer&) = delete;

    // Runs work once after delay, unless cancelled or armed again first.
    // A delay too large for the clock waits for ever.
    void arm(Duration delay, std::function<void()> work);
    // Runs work every period, the first time one period from now, until
    // cancelled or armed again (the work itself may do either).
    void repeat(Duration period, std::function<void()> work);
    void cancel();
    // Now on the clock the waits run on: a deadline kept beside a timer
    // reads this, so that both move with a test's clock.
    static std::chrono::steady_clock::time_point now();
    // A wait is pending: armed and neither run (once) nor cancelled.
    bool armed() const;

private:
    struct State;
    static void wait(const std::shared_ptr<State>& state, uint64_t round, Duration delay, bool periodic,
                     std::function<void()> work);
    static void fire(const std::weak_ptr<State>& weak, uint64_t round, Duration delay, bool periodic,
                     std::function<void()>& work);

    std::shared_ptr<State> state_;
};
