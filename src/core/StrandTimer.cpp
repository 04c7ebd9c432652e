#include "core/StrandTimer.h"

struct StrandTimer::State {
    explicit State(const Strand& strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    uint64_t round = 0;
    bool pending = false;
};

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

void StrandTimer::wait(const std::shared_ptr<State>& state, uint64_t round, Duration delay, bool periodic,
                       std::function<void()> work) {
    using Clock = boost::asio::steady_timer::clock_type;
    const auto now = Clock::now();
    const Duration room = Clock::time_point::max() - now;
    state->timer.expires_at(delay >= room ? Clock::time_point::max() : now + (delay < Duration::zero() ? Duration::zero() : delay));
    state->pending = true;
    state->timer.async_wait([weak = std::weak_ptr<State>(state), round, delay, periodic,
                             work = std::move(work)](const boost::system::error_code& ec) mutable {
        auto state = weak.lock();
        if (!state || ec || state->round != round) return;
        if (!periodic) {
            state->pending = false;
            work();
            return;
        }
        // Armed again before the work, so that the work can cancel it.
        auto next = work;
        wait(state, round, delay, true, std::move(next));
        work();
    });
}
