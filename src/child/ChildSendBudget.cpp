/*
 * Counts bytes per child and in total, and picks a child to cut when the total passes the limit.
 * charge() adds first and checks after. A chosen child's bytes go into relief_ at once, so later
 * charges can pass while its cut is pending; dischargeAll() then takes them off both sums.
 */
#include "child/ChildSendBudget.h"

#include <algorithm>
#include <memory>

#include "child/ChildSocket.h"

ChildSendBudget& ChildSendBudget::instance() {
    static ChildSendBudget budget;
    return budget;
}

void ChildSendBudget::enroll(ChildSocket& child) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.insert(&child);
}

// Erased before the account is settled, so no later charge can choose this child and promise its
// bytes again.
void ChildSendBudget::withdraw(ChildSocket& child) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        children_.erase(&child);
    }
    dischargeAll(child);
}

uint64_t ChildSendBudget::unfreed() const {
    const uint64_t total = total_.load();
    const uint64_t relief = relief_.load();
    // The two loads are separate and may see relief above total; the unsigned difference would
    // then wrap.
    return total > relief ? total - relief : 0;
}

std::optional<uint64_t> ChildSendBudget::charge(ChildSocket& child, uint64_t n) {
    if (n == 0) return std::nullopt;
    Share& share = child.budgetShare();
    share.held.fetch_add(n);
    total_.fetch_add(n);
    const uint64_t limit = limit_.load();
    if (unfreed() <= limit) return std::nullopt;

    // With a limit of 16, A holding 12 and B 3, a charge of 4 by B makes 19: A is chosen, relief_
    // grows by 12, and B proceeds against 7.
    std::shared_ptr<ChildSocket> victim;
    uint64_t over = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        over = unfreed();
        if (over <= limit) return std::nullopt;  // another charge chose already
        ChildSocket* largest = nullptr;
        uint64_t most = 0;
        for (ChildSocket* c : children_) {
            Share& s = c->budgetShare();
            const uint64_t held = s.held.load();
            if (s.chosen.load() || held <= most) continue;
            // A child whose last owner is going cannot be cut; it frees its
            // bytes itself.
            if (c != &child && c->weak_from_this().expired()) continue;
            largest = c;
            most = held;
        }
        if (largest == nullptr || largest == &child) {
            discharge(child, n);
            return over;
        }
        victim = std::static_pointer_cast<ChildSocket>(largest->weak_from_this().lock());
        if (!victim) return std::nullopt;
        Share& s = largest->budgetShare();
        relief_.fetch_add(most);
        s.promised.store(most);
        s.chosen.store(true);
    }
    victim->cutForTotalBound(over, limit);
    return std::nullopt;
}

void ChildSendBudget::discharge(ChildSocket& child, uint64_t n) {
    Share& share = child.budgetShare();
    // Takes at most what is held: discharging 8 from 5 removes 5 from both sums. A failed exchange
    // reloads held, so taken is worked out again.
    uint64_t held = share.held.load();
    uint64_t taken = 0;
    do {
        taken = std::min(held, n);
    } while (!share.held.compare_exchange_weak(held, held - taken));
    total_.fetch_sub(taken);
}

void ChildSendBudget::dischargeAll(ChildSocket& child) {
    // Exchanging with 0 lets a repeated call subtract nothing.
    Share& share = child.budgetShare();
    total_.fetch_sub(share.held.exchange(0));
    relief_.fetch_sub(share.promised.exchange(0));
}
