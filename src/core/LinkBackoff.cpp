/*
 * Turns a count of failures in a row into a wait: onFailure() raises the count and asks delayFor()
 * for the delay, and onSuccess() clears it.
 */
#include "core/LinkBackoff.h"

#include <algorithm>

LinkBackoff::LinkBackoff() : LinkBackoff(Delays{}) {}

LinkBackoff::LinkBackoff(Delays delays) : delays_(delays), random_(std::random_device{}()) {
    // A share above 1 could make a wait negative.
    delays_.jitter = std::clamp(delays_.jitter, 0.0, 1.0);
    if (delays_.first < std::chrono::milliseconds{0}) delays_.first = std::chrono::milliseconds{0};
    if (delays_.max < delays_.first) delays_.max = delays_.first;
}

std::chrono::milliseconds LinkBackoff::delayFor(uint64_t waits) {
    if (waits == 0) return std::chrono::milliseconds{0};
    std::chrono::milliseconds delay = delays_.first;
    // From 500 ms with a 10 s maximum, the waits before jitter are 500, 1000, 2000, 4000, 8000,
    // then 16000 cut to 10000.
    for (uint64_t i = 1; i < waits && delay < delays_.max; ++i) delay *= 2;
    delay = std::min(delay, delays_.max);
    if (delays_.jitter > 0 && delay.count() > 0) {
        std::uniform_real_distribution<double> share(0.0, delays_.jitter);
        delay -= std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * share(random_)));
    }
    return delay;
}

LinkBackoff::Step LinkBackoff::onFailure() {
    // Counted before the wait is computed: with firstAtOnce the first failure passes 0 and waits
    // nothing, the second passes 1.
    const bool first = failures_++ == 0;
    // The first retry at once takes no turn of the doubling.
    return {delayFor(delays_.firstAtOnce ? failures_ - 1 : failures_), first, failures_};
}

uint64_t LinkBackoff::onSuccess() {
    const uint64_t failures = failures_;
    failures_ = 0;
    return failures;
}
