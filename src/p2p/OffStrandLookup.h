#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/BaseAsyncActor.h"

// Runs a blocking lookup (an HTTP request bounded by its time-out) on a
// detached thread of its own, so that no worker of the shared I/O context
// waits for it, and hands its result to `then` on the actor's strand while
// the actor lives. The lookup owns what it uses and never touches the actor.
// When no thread can be started it runs here instead.
//
// Lookups still running are counted, so that shutdown (and a test's end) can
// wait for them instead of tearing the process down under them.
inline std::atomic<int>& offStrandLookupsInFlight() {
    static std::atomic<int> count{0};
    return count;
}

// Waits until no lookup runs, at most `limit`; true when none is left.
inline bool waitForOffStrandLookups(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (offStrandLookupsInFlight().load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

template <typename Actor, typename Lookup, typename Then>
void runLookupOffStrand(Actor& actor, Lookup lookup, Then then) {
    auto job = [weak = std::weak_ptr<BaseAsyncActor>(actor.weak_from_this()), lookup = std::move(lookup),
                then = std::move(then)]() mutable {
        struct Done {
            ~Done() { offStrandLookupsInFlight().fetch_sub(1); }
        } done;
        auto result = lookup();
        const auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->strand(), [weak, then = std::move(then), result = std::move(result)]() mutable {
            if (auto alive = weak.lock()) then(static_cast<Actor&>(*alive), std::move(result));
        });
    };
    offStrandLookupsInFlight().fetch_add(1);
    try {
        std::thread(job).detach();
    } catch (const std::system_error&) {
        job();
    }
}
