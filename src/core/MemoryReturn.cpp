#include "core/MemoryReturn.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/DetachedJobs.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "platform/LargeBlocks.h"

// What the job and the askers share; the job holds it, so an instance may go
// while its job still finishes a round.
struct MemoryReturn::State {
    std::mutex mutex;
    std::condition_variable changed;
    GiveBack giveBack;
    std::chrono::milliseconds spacing;
    bool pending = false;
    bool running = false;
    bool stopping = false;
    // linkClockMs() at the end of the last round; none yet.
    int64_t lastRunMs = -1;
    std::size_t pendingBytes = 0;
    uint64_t requests = 0;
    uint64_t runs = 0;

    State(GiveBack g, std::chrono::milliseconds s) : giveBack(std::move(g)), spacing(s) {}

    // The job: a round per request, spaced, until nothing is asked.
    static void loop(const std::shared_ptr<State>& state);
};

void MemoryReturn::State::loop(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopping || !s.pending) {
            s.running = false;
            s.changed.notify_all();
            return;
        }
        // Spaced from the last round; what is asked meanwhile joins this one.
        while (!s.stopping && s.lastRunMs >= 0) {
            const int64_t left = s.lastRunMs + s.spacing.count() - linkClockMs();
            if (left <= 0) break;
            s.changed.wait_for(lock, std::chrono::milliseconds(left));
        }
        if (s.stopping) continue;
        s.pending = false;
        const std::size_t freed = std::exchange(s.pendingBytes, 0);
        GiveBack giveBack = s.giveBack;
        lock.unlock();
        const int64_t began = linkClockMs();
        const bool given = giveBack ? giveBack() : false;
        const int64_t took = linkClockMs() - began;
        AGENT_LOG_AT(::spdlog::level::debug, "버퍼 {} bytes 해제 후 메모리 반환 {} ({} ms)", freed,
                     given ? "완료" : "없음", took);
        lock.lock();
        ++s.runs;
        s.lastRunMs = linkClockMs();
        s.changed.notify_all();
    }
}

MemoryReturn& MemoryReturn::process() {
    static MemoryReturn* const instance = [] {
        // The registry first, then the stop at exit: exit handlers run in
        // the reverse order, so the job is stopped before the registry waits
        // for it.
        DetachedJobs::instance();
        auto* made = new MemoryReturn();
        std::atexit([] { process().stop(); });
        return made;
    }();
    return *instance;
}

MemoryReturn::MemoryReturn() : MemoryReturn([] { return platform::returnFreedMemory(); }, kSpacing) {}

MemoryReturn::MemoryReturn(GiveBack giveBack, std::chrono::milliseconds spacing)
    : state_(std::make_shared<State>(std::move(giveBack), spacing)) {}

MemoryReturn::~MemoryReturn() { stop(); }

void MemoryReturn::request(std::size_t freedBytes) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->pending = true;
        state_->pendingBytes += freedBytes;
        ++state_->requests;
        // A job that runs or waits takes this request into its next round.
        if (state_->running) return;
        state_->running = true;
    }
    // Starting a thread costs tens of microseconds, and happens at most
    // about once per spacing: the job lives through its rounds.
    if (!DetachedJobs::instance().run([state = state_] { State::loop(state); })) {
        // The next request tries again.
        std::lock_guard lock(state_->mutex);
        state_->running = false;
        state_->changed.notify_all();
    }
}

bool MemoryReturn::stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    return state_->changed.wait_for(lock, limit, [&] { return !state_->running; });
}

MemoryReturn::Stats MemoryReturn::stats() const {
    std::lock_guard lock(state_->mutex);
    return Stats{state_->requests, state_->runs};
}

MemoryReturn::Override::Override(GiveBack giveBack, std::chrono::milliseconds spacing) {
    auto& s = *process().state_;
    std::lock_guard lock(s.mutex);
    giveBack_ = std::exchange(s.giveBack, std::move(giveBack));
    spacing_ = std::exchange(s.spacing, spacing);
    s.lastRunMs = -1;
}

MemoryReturn::Override::~Override() {
    auto& s = *process().state_;
    std::lock_guard lock(s.mutex);
    s.giveBack = std::move(giveBack_);
    s.spacing = spacing_;
    s.lastRunMs = -1;
}
