#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "core/BaseAsyncActor.h"

// Runs a blocking lookup (an HTTP request bounded by its time-out) on a
// detached thread of its own, so that no worker of the shared I/O context
// waits for it, and hands its result to `then` on the actor's strand while
// the actor lives. The lookup owns what it uses and never touches the actor.
// When no thread can be started it runs here instead.
//
// Lookups still running are counted, so that shutdown (and a test's end) can
// wait for them instead of tearing the process down under them. The count
// is a function-local static made at the first lookup: it goes before the
// settings and loggers a lookup reads, and waits for the lookups as it goes.
struct OffStrandLookups {
    std::atomic<int> inFlight{0};

    // OpenSSL (used by the lookups' HTTP client) set up first, so that its
    // clean-up at exit comes after this waits for the lookups.
    OffStrandLookups() { OPENSSL_init_ssl(0, nullptr); }

    // Waits until no lookup runs, at most `limit`; true when none is left.
    bool waitIdle(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (inFlight.load() > 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    ~OffStrandLookups() { waitIdle(std::chrono::seconds(10)); }

    static OffStrandLookups& instance() {
        static OffStrandLookups lookups;
        return lookups;
    }
};

inline bool waitForOffStrandLookups(std::chrono::milliseconds limit) {
    return OffStrandLookups::instance().waitIdle(limit);
}

template <typename Actor, typename Lookup, typename Then>
void runLookupOffStrand(Actor& actor, Lookup lookup, Then then) {
    auto job = [weak = std::weak_ptr<BaseAsyncActor>(actor.weak_from_this()), lookup = std::move(lookup),
                then = std::move(then)](bool ownThread) mutable {
        struct Done {
            bool ownThread;
            ~Done() {
                // The thread's TLS state goes now, not at a thread exit that
                // may come after the process has ended.
                if (ownThread) OPENSSL_thread_stop();
                OffStrandLookups::instance().inFlight.fetch_sub(1);
            }
        } done{ownThread};
        auto result = lookup();
        const auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->strand(), [weak, then = std::move(then), result = std::move(result)]() mutable {
            if (auto alive = weak.lock()) then(static_cast<Actor&>(*alive), std::move(result));
        });
    };
    OffStrandLookups::instance().inFlight.fetch_add(1);
    try {
        std::thread([job]() mutable { job(true); }).detach();
    } catch (const std::system_error&) {
        job(false);
    }
}
