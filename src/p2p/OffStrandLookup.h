#pragma once

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/BaseAsyncActor.h"
#include "core/DetachedJobs.h"

// Runs a blocking lookup (an HTTP request bounded by its time-out) as a
// detached job, so that no worker of the shared I/O context waits for it,
// and hands its result to `then` on the actor's strand while the actor
// lives. The lookup owns what it uses and never touches the actor. When no
// thread can be started it runs here instead.
template <typename Actor, typename Lookup, typename Then>
void runLookupOffStrand(Actor& actor, Lookup lookup, Then then) {
    auto job = [weak = std::weak_ptr<BaseAsyncActor>(actor.weak_from_this()), lookup = std::move(lookup),
                then = std::move(then)]() mutable {
        auto result = lookup();
        const auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->strand(), [weak, then = std::move(then), result = std::move(result)]() mutable {
            if (auto alive = weak.lock()) then(static_cast<Actor&>(*alive), std::move(result));
        });
    };
    // A std::function needs a copyable job; the lookup's parts are shared.
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    if (!DetachedJobs::instance().run([shared] { (*shared)(); })) (*shared)();
}
