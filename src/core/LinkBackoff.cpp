#include "core/LinkBackoff.h"

#include <algorithm>

LinkBackoff::LinkBackoff() : LinkBackoff(Delays{}) {}

LinkBackoff::LinkBackoff(Delays delays) : delays_(delays), random_(std::random_device{}()) {
    delays_.jitter = std::clamp(delays_.jitter, 0.0, 1.0);
    if (delays_.first < std::chrono::milliseconds{0}) delays_.first = std::chrono::milliseconds{0};
    if (delays_.max < delays_.first) delays_.max = delays_.first;
}

LinkBackoff::Step LinkBackoff::onFailure() {
    const bool first = failures_++ == 0;
    if (first && delays_.firstAtOnce) {
        next_ = std::chrono::milliseconds{0};
        return {next_, true, failures_};
    }
    next_ = next_.count() == 0 ? delays_.first : std::min(next_ * 2, delays_.max);
    std::chrono::milliseconds delay = next_;
    if (delays_.jitter > 0 && delay.count() > 0) {
        std::uniform_real_distribution<double> share(0.0, delays_.jitter);
        delay -= std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * share(random_)));
    }
    return {delay, first, failures_};
}

uint64_t LinkBackoff::onSuccess() {
    const uint64_t failures = failures_;
    failures_ = 0;
    next_ = std::chrono::milliseconds{0};
    return failures;
}
