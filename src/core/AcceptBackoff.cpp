/*
 * Doubles the retry wait through a burst of failures, up to a cap, and counts them until recovery.
 */
#include "core/AcceptBackoff.h"

#include <algorithm>

#include "core/ResourceExhaustion.h"

bool AcceptBackoff::isResourceExhaustion(const boost::system::error_code& ec) { return ::isResourceExhaustion(ec); }

AcceptBackoff::Step AcceptBackoff::onExhausted() {
    const bool first = failures_++ == 0;
    // With the default delays a burst waits 100, 200, 400, 800, then 1000 ms.
    next_ = first ? delays_.first : std::min(next_ * 2, delays_.max);
    return {std::min(next_, delays_.max), first};
}

uint64_t AcceptBackoff::onRecovered() {
    const uint64_t failures = failures_;
    failures_ = 0;
    next_ = std::chrono::milliseconds{0};
    return failures;
}
