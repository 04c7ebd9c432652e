#include "core/ReceiveLimitPolicy.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/Logger.h"

// All fields under the policy's mutex.
struct ReceiveLimitPolicy::Account {
    explicit Account(Reader& r) : reader(&r) {}
    // Null once withdrawn.
    Reader* reader;
    // Room held by the reader's unfinished message.
    std::size_t held = 0;
    TimePoint since{};
    // Chosen to make room: its room counts as coming back, it takes no more.
    bool chosen = false;
};

ReceiveLimitPolicy::Hold::Hold(ReceiveLimitPolicy* policy, std::shared_ptr<Account> account, std::size_t bytes)
    : policy_(policy), account_(std::move(account)), bytes_(bytes) {}

ReceiveLimitPolicy::Hold::Hold(Hold&& other) noexcept
    : policy_(std::exchange(other.policy_, nullptr)),
      account_(std::move(other.account_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

ReceiveLimitPolicy::Hold& ReceiveLimitPolicy::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        reset();
        policy_ = std::exchange(other.policy_, nullptr);
        account_ = std::move(other.account_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ReceiveLimitPolicy::Hold::reset() {
    // Emptied first: a reader woken by the room may let this hold go.
    ReceiveLimitPolicy* policy = std::exchange(policy_, nullptr);
    const std::shared_ptr<Account> account = std::move(account_);
    account_.reset();
    const std::size_t bytes = std::exchange(bytes_, 0);
    if (policy != nullptr && bytes != 0) policy->giveBack(account.get(), bytes);
}

void ReceiveLimitPolicy::Hold::shrinkTo(std::size_t bytes) {
    if (policy_ == nullptr || bytes_ <= bytes) return;
    const std::size_t excess = bytes_ - bytes;
    ReceiveLimitPolicy* policy = policy_;
    const std::shared_ptr<Account> account = account_;
    bytes_ = bytes;
    if (bytes_ == 0) {
        policy_ = nullptr;
        account_.reset();
    }
    policy->giveBack(account.get(), excess);
}

void ReceiveLimitPolicy::Hold::merge(Hold&& other) {
    if (!other) return;
    if (policy_ == nullptr) {
        policy_ = other.policy_;
        account_ = other.account_;
    } else if (other.account_ != account_) {
        // Room charged to another account (or kept by a detached hold) is
        // charged to this one from now on: no account keeps a charge that no
        // hold of it will give back.
        std::lock_guard lock(policy_->mutex_);
        if (other.account_) policy_->uncharge(*other.account_, other.bytes_);
        if (account_) policy_->charge(*account_, other.bytes_);
    }
    bytes_ += std::exchange(other.bytes_, 0);
    other.policy_ = nullptr;
    other.account_.reset();
}

void ReceiveLimitPolicy::Hold::detach() {
    if (policy_ == nullptr || !account_) return;
    {
        std::lock_guard lock(policy_->mutex_);
        policy_->uncharge(*account_, bytes_);
    }
    account_.reset();
}

ReceiveLimitPolicy::ReceiveLimitPolicy(std::size_t limit) : limit_(limit) {}

ReceiveLimitPolicy& ReceiveLimitPolicy::players() {
    static ReceiveLimitPolicy* const policy = new ReceiveLimitPolicy(kPlayersTotal);
    return *policy;
}

std::shared_ptr<ReceiveLimitPolicy::Account> ReceiveLimitPolicy::enroll(Reader& reader) {
    return std::make_shared<Account>(reader);
}

void ReceiveLimitPolicy::withdraw(const std::shared_ptr<Account>& account) {
    if (!account) return;
    std::lock_guard lock(mutex_);
    account->reader = nullptr;
}

bool ReceiveLimitPolicy::fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= limit_; }

void ReceiveLimitPolicy::charge(Account& account, std::size_t bytes) {
    if (account.held == 0) holders_.insert(&account);
    account.held += bytes;
}

void ReceiveLimitPolicy::uncharge(Account& account, std::size_t bytes) {
    const std::size_t taken = std::min(bytes, account.held);
    account.held -= taken;
    if (account.chosen) relief_ -= std::min(taken, relief_);
    if (account.held == 0) holders_.erase(&account);
}

ReceiveLimitPolicy::Hold ReceiveLimitPolicy::take(std::size_t bytes, const std::shared_ptr<Account>& account,
                                                  TimePoint since, TimePoint now, Wake wake) {
    if (bytes == 0 || !account) return {};
    std::deque<Victim> victims;
    bool stuck = false;
    std::size_t held = 0;
    std::size_t limit = 0;
    {
        std::lock_guard lock(mutex_);
        // Its connection is being ended for the room it holds.
        if (account->chosen || account->reader == nullptr) return {};
        account->since = since;
        // Behind readers that wait, whatever is free: they asked first.
        if (waiters_.empty() && fits(bytes)) {
            held_ += bytes;
            charge(*account, bytes);
            return Hold(this, account, bytes);
        }
        waiters_.push_back(Waiter{bytes, account, std::move(wake)});
        waitingBytes_ += bytes;
        victims = chooseVictims(*account, now, stuck);
        held = held_;
        limit = limit_;
    }
    if (stuck) LOG_INFO("수신 메모리 한도 도달: {} bytes 대기 (사용 {} / {} bytes)", bytes, held, limit);
    // Outside the lock: a cut may give its room back at once.
    for (const Victim& victim : victims) victim.reader->cutForRoom(victim.held, victim.heldFor);
    return {};
}

std::deque<ReceiveLimitPolicy::Victim> ReceiveLimitPolicy::chooseVictims(const Account& asker, TimePoint now,
                                                                        bool& stuck) {
    std::deque<Victim> chosen;
    stuck = false;
    while (held_ - std::min(relief_, held_) + waitingBytes_ > limit_) {
        Account* best = nullptr;
        std::size_t bestScore = 0;
        std::chrono::milliseconds bestAge{0};
        for (Account* a : holders_) {
            if (a == &asker || a->chosen || a->reader == nullptr) continue;
            const auto age = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(now - a->since),
                                      std::chrono::milliseconds{0});
            // Bytes held for the time held: a message that stopped halfway
            // outweighs one that streams in, however large.
            const std::size_t score = a->held * static_cast<std::size_t>(age.count() + 1);
            const bool better = best == nullptr || score > bestScore ||
                                (score == bestScore && (a->held > best->held ||
                                                        (a->held == best->held && a->since < best->since)));
            if (!better) continue;
            best = a;
            bestScore = score;
            bestAge = age;
        }
        if (best == nullptr) {
            stuck = true;
            break;
        }
        best->chosen = true;
        relief_ += best->held;
        // Its own wait for room ends with it.
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->account.get() != best) {
                ++it;
                continue;
            }
            waitingBytes_ -= it->bytes;
            it = waiters_.erase(it);
        }
        // One that is going gives its room back by itself.
        if (auto hold = best->reader->holdForCut())
            chosen.push_back(Victim{std::move(hold), best->reader, best->held, bestAge});
    }
    return chosen;
}

void ReceiveLimitPolicy::giveBack(Account* account, std::size_t bytes) {
    std::vector<std::pair<Wake, Hold>> woken;
    {
        std::lock_guard lock(mutex_);
        held_ -= std::min(bytes, held_);
        if (account != nullptr) uncharge(*account, bytes);
        while (!waiters_.empty()) {
            Waiter& first = waiters_.front();
            if (first.account->reader == nullptr || first.account->chosen) {
                waitingBytes_ -= first.bytes;
                waiters_.pop_front();
                continue;
            }
            if (!fits(first.bytes)) break;
            held_ += first.bytes;
            charge(*first.account, first.bytes);
            waitingBytes_ -= first.bytes;
            woken.emplace_back(std::move(first.wake), Hold(this, std::move(first.account), first.bytes));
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
    giveBack(nullptr, 0);
}
