/*
 * Runs one-shot and periodic work on a strand and makes a cancel final even for a completion
 * already queued. arm() and repeat() raise the round and hand it to wait(), which sets the
 * deadline on the installed test clock or on the asio timer. The completion comes back through
 * fire(), which compares its round with the current one before it runs the work. State is shared
 * without a lock, so the calls must stay on the strand.
 */
#include "core/StrandTimer.h"

#include "core/TimerClock.h"

struct StrandTimer::State {
    explicit State(const Strand& s) : strand(s), timer(s) {}
    Strand strand;
    boost::asio::steady_timer timer;
    uint64_t round = 0;
    bool pending = false;
};

namespace {

// now + delay, clamped to the clock's range; a delay past it waits for ever.
template <typename TimePoint, typename Duration>
TimePoint deadline(TimePoint now, Duration delay) {
    // Compares with the room left instead of adding first, since now + delay could overflow the
    // clock's signed count.
    const Duration room = TimePoint::max() - now;
    if (delay >= room) return TimePoint::max();
    return now + (delay < Duration::zero() ? Duration::zero() : delay);
}

}  // namespace

StrandTimer::StrandTimer(const Strand& strand) : state_(std::make_shared<State>(strand)) {}

StrandTimer::~StrandTimer() { cancel(); }

void StrandTimer::arm(Duration delay, std::function<void()> work) {
    wait(state_, ++state_->round, delay, false, std::move(work));
}

void StrandTimer::repeat(Duration period, std::function<void()> work) {
    wait(state_, ++state_->round, period, true, std::move(work));
}

void StrandTimer::cancel() {
    ++state_->round;
    state_->pending = false;
    state_->timer.cancel();
}

bool StrandTimer::armed() const { return state_->pending; }

std::chrono::steady_clock::time_point StrandTimer::now() {
    if (const TimerClock* clock = TimerClock::installed()) return clock->steadyNow();
    return std::chrono::steady_clock::now();
}

void StrandTimer::wait(const std::shared_ptr<State>& state, uint64_t round, Duration delay, bool periodic,
                       std::function<void()> work) {
    state->pending = true;
    if (TimerClock* clock = TimerClock::installed()) {
        // The round check in fire() covers a cancel and an owner gone here
        // as well: the clock keeps the wait until due and then runs nothing.
        const auto at = deadline(clock->steadyNow(), delay);
        // Nothing is scheduled, yet pending stays true: armed() reports the endless wait until
        // cancel() or a new arm.
        if (at == TimerClock::TimePoint::max()) return;
        clock->schedule(state->strand, at,
                        [weak = std::weak_ptr<State>(state), round, delay, periodic, work = std::move(work)]() mutable {
                            fire(weak, round, delay, periodic, work);
                        });
        return;
    }
    using Clock = boost::asio::steady_timer::clock_type;
    state->timer.expires_at(deadline(Clock::now(), delay));
    state->timer.async_wait([weak = std::weak_ptr<State>(state), round, delay, periodic,
                             work = std::move(work)](const boost::system::error_code& ec) mutable {
        if (ec) return;
        fire(weak, round, delay, periodic, work);
    });
}

void StrandTimer::fire(const std::weak_ptr<State>& weak, uint64_t round, Duration delay, bool periodic,
                       std::function<void()>& work) {
    auto state = weak.lock();
    if (!state || state->round != round) return;
    if (!periodic) {
        // Cleared before the work runs, so that an arm() inside the work keeps its own pending
        // flag.
        state->pending = false;
        work();
        return;
    }
    // Armed again before the work, so that the work can cancel it.
    auto next = work;
    // wait() moves the work it is given, hence the copy. The next period counts from this moment,
    // not from the due time: a 100 ms period fired 5 ms late is next due at 205 ms.
    wait(state, round, delay, true, std::move(next));
    work();
}
