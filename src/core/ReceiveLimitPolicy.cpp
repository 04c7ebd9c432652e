#include "core/ReceiveLimitPolicy.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/Logger.h"

ReceiveLimitPolicy::Hold::Hold(Hold&& other) noexcept
    : policy_(std::exchange(other.policy_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ReceiveLimitPolicy::Hold& ReceiveLimitPolicy::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        reset();
        policy_ = std::exchange(other.policy_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ReceiveLimitPolicy::Hold::reset() {
    // Emptied first: a reader woken by the room may let this hold go.
    ReceiveLimitPolicy* policy = std::exchange(policy_, nullptr);
    const std::size_t bytes = std::exchange(bytes_, 0);
    if (policy != nullptr && bytes != 0) policy->giveBack(bytes);
}

void ReceiveLimitPolicy::Hold::shrinkTo(std::size_t bytes) {
    if (policy_ == nullptr || bytes_ <= bytes) return;
    const std::size_t excess = bytes_ - bytes;
    ReceiveLimitPolicy* policy = policy_;
    bytes_ = bytes;
    if (bytes_ == 0) policy_ = nullptr;
    policy->giveBack(excess);
}

void ReceiveLimitPolicy::Hold::merge(Hold&& other) {
    if (!other) return;
    if (policy_ == nullptr) policy_ = other.policy_;
    bytes_ += std::exchange(other.bytes_, 0);
    other.policy_ = nullptr;
}

ReceiveLimitPolicy::ReceiveLimitPolicy(std::size_t limit) : limit_(limit) {}

ReceiveLimitPolicy& ReceiveLimitPolicy::players() {
    static ReceiveLimitPolicy* const policy = new ReceiveLimitPolicy(kPlayersTotal);
    return *policy;
}

bool ReceiveLimitPolicy::fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= limit_; }

ReceiveLimitPolicy::Hold ReceiveLimitPolicy::take(std::size_t bytes, std::weak_ptr<void> owner, Wake wake) {
    if (bytes == 0) return {};
    std::size_t held = 0;
    std::size_t limit = 0;
    {
        std::lock_guard lock(mutex_);
        // Behind readers that wait, whatever is free: they asked first.
        if (waiters_.empty() && fits(bytes)) {
            held_ += bytes;
            return Hold(this, bytes);
        }
        waiters_.push_back(Waiter{bytes, std::move(owner), std::move(wake)});
        held = held_;
        limit = limit_;
    }
    LOG_INFO("수신 메모리 한도 도달: {} bytes 대기 (사용 {} / {} bytes)", bytes, held, limit);
    return {};
}

void ReceiveLimitPolicy::giveBack(std::size_t bytes) {
    std::vector<std::pair<Wake, Hold>> woken;
    {
        std::lock_guard lock(mutex_);
        held_ -= std::min(bytes, held_);
        while (!waiters_.empty()) {
            Waiter& first = waiters_.front();
            if (first.owner.expired()) {
                waiters_.pop_front();
                continue;
            }
            if (!fits(first.bytes)) break;
            held_ += first.bytes;
            woken.emplace_back(std::move(first.wake), Hold(this, first.bytes));
            waiters_.pop_front();
        }
    }
    // Outside the lock: a wake that lets its room go at once gives back here.
    for (auto& [wake, room] : woken) {
        if (wake) wake(std::move(room));
    }
}

std::size_t ReceiveLimitPolicy::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t ReceiveLimitPolicy::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::size_t ReceiveLimitPolicy::limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

void ReceiveLimitPolicy::setLimit(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        limit_ = bytes;
    }
    giveBack(0);
}
