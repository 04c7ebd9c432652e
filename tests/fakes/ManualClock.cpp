/*
 * Keeps a time that stands still until advance() moves it, as one elapsed count added to two
 * starting points, so now() and steadyNow() move together. Waits filed by schedule() sit in due
 * order; advance() takes out the first one due, sets the time to it, runs its job on its strand
 * and blocks until the job has ended. A job's new waits run in the same advance if they are due by
 * its target.
 */
#include "fakes/ManualClock.h"

#include <future>
#include <memory>

#include <boost/asio/post.hpp>

#include "core/Utils.h"

namespace testsupport {

namespace {
// A wait's work is a handler's timer job: it returns quickly unless the
// strand is stuck.
constexpr auto kRunBound = std::chrono::seconds(5);
// Runs of one advance; more means a wait that re-arms without moving time.
constexpr int kMaxRuns = 100000;
}  // namespace

ManualClock::ManualClock() : startMs_(linkClockMs()), steadyStart_(std::chrono::steady_clock::now()) {}

ManualClock::~ManualClock() {
    if (TimerClock::installed() == this) TimerClock::install(nullptr);
    // Swapped out and destroyed after the lock is released, in case destroying a job calls back
    // into the clock.
    std::multiset<Wait> waits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waits.swap(waits_);
    }
}

int64_t ManualClock::now() const {
    return startMs_ + std::chrono::duration_cast<std::chrono::milliseconds>(Duration(elapsed_.load())).count();
}

ManualClock::TimePoint ManualClock::steadyNow() const { return steadyStart_ + Duration(elapsed_.load()); }

void ManualClock::schedule(const Strand& strand, TimePoint at, std::function<void()> due) {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.insert(Wait{at, nextOrder_++, steadyNow(), strand, std::move(due)});
}

std::optional<ManualClock::Armed> ManualClock::latestWait(const Strand& strand) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Wait* latest = nullptr;
    for (const Wait& w : waits_)
        if (w.strand == strand && (!latest || w.order > latest->order)) latest = &w;
    if (!latest) return std::nullopt;
    return Armed{latest->armedAt, latest->at};
}

size_t ManualClock::pendingWaits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_.size();
}

bool ManualClock::advance(Duration by) {
    const auto target = steadyNow() + by;
    for (int run = 0; run < kMaxRuns; ++run) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (waits_.empty() || waits_.begin()->at > target) {
            // With waits at 30 and 50, an advance of 100 from 0 stops at 30, then 50, and ends
            // here at 100.
            elapsed_.store((target - steadyStart_).count());
            return true;
        }
        auto node = waits_.extract(waits_.begin());
        // Released before the job runs, since the job may call schedule(), which takes the same
        // lock.
        lock.unlock();
        Wait& wait = node.value();
        // An overdue wait runs at the present time instead of turning it back.
        if (wait.at > steadyNow()) elapsed_.store((wait.at - steadyStart_).count());
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        boost::asio::post(wait.strand, [due = std::move(wait.due), ran]() mutable {
            due();
            ran->set_value();
        });
        ++posted_;
        if (done.wait_for(kRunBound) != std::future_status::ready) return false;
    }
    return false;
}

}  // namespace testsupport
