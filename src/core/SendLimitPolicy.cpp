/*
 * Counts queued bytes twice, in each reader's share and in a policy-wide sum, and refuses or
 * relieves when a limit is passed. admit checks the reader's own backlog, then charge books the
 * bytes and tests the sum. The counters are atomics; mutex_ guards only the set of enrolled
 * readers and the choice of a victim. A victim's bytes move into relief_ at once and leave both
 * sums when dischargeAll runs.
 */
#include "core/SendLimitPolicy.h"

#include <algorithm>

#include "core/Logger.h"

SendLimitPolicy::SendLimitPolicy(uint64_t readerLimit, uint64_t readerFactor, uint64_t totalLimit, Cut cut)
    : readerLimit_(readerLimit), readerFactor_(readerFactor), limit_(totalLimit), cut_(cut) {}

SendLimitPolicy& SendLimitPolicy::players() {
    static SendLimitPolicy policy(kPlayerLimit, 1, kPlayersTotal, Cut::Charging);
    return policy;
}

SendLimitPolicy& SendLimitPolicy::children() {
    // A child's base limit is its quality's; there is no default.
    static SendLimitPolicy policy(0, kChildLimitFactor, kChildrenTotal, Cut::Largest);
    return policy;
}

void SendLimitPolicy::enroll(Reader& reader) {
    std::lock_guard<std::mutex> lock(mutex_);
    readers_.insert(&reader);
}

// Erased under the lock first, so that no later choice can reach the reader through readers_ while
// its share is emptied.
void SendLimitPolicy::withdraw(Reader& reader) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readers_.erase(&reader);
    }
    dischargeAll(reader);
}

// The two loads are separate and dischargeAll lowers total_ before relief_, so relief can briefly
// be the larger; the result is then 0 instead of wrapping.
uint64_t SendLimitPolicy::unfreed() const {
    const uint64_t total = total_.load();
    const uint64_t relief = relief_.load();
    return total > relief ? total - relief : 0;
}

void SendLimitPolicy::add(Reader* reader, uint64_t n) {
    if (reader != nullptr) reader->sendShare().held.fetch_add(n);
    total_.fetch_add(n);
}

// Books first and checks after, so concurrent charges see each other. With Largest and a limit of
// 16, A holding 10 and B 5, B's charge of 2 makes 17: A is chosen, relief_ becomes 10, unfreed()
// 7, and B's charge stands.
std::optional<uint64_t> SendLimitPolicy::charge(Reader* reader, uint64_t n) {
    if (n == 0) return std::nullopt;
    add(reader, n);
    const uint64_t limit = limit_.load();
    if (unfreed() <= limit) return std::nullopt;
    if (cut_ == Cut::Charging || reader == nullptr) {
        // Read before the discharge, so the reported sum still includes the refused bytes.
        const uint64_t over = unfreed();
        discharge(reader, n);
        return over;
    }

    std::shared_ptr<Reader> victim;
    uint64_t over = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        over = unfreed();
        if (over <= limit) return std::nullopt;  // another charge chose already
        Reader* largest = nullptr;
        uint64_t most = 0;
        for (Reader* r : readers_) {
            Share& s = r->sendShare();
            const uint64_t held = s.held.load();
            // most starts at 0, so a reader holding nothing is never picked; the charging reader
            // competes with its new bytes included.
            if (s.chosen.load() || held <= most) continue;
            if (r != reader && r->going()) continue;
            largest = r;
            most = held;
        }
        if (largest == nullptr || largest == reader) {
            discharge(reader, n);
            return over;
        }
        // Released after the lock: the last hold may destroy the reader,
        // which withdraws.
        victim = largest->holdForCut();
        // The charge stands although the sum is still past the limit.
        if (!victim) return std::nullopt;
        Share& s = largest->sendShare();
        relief_.fetch_add(most);
        s.promised.store(most);
        s.chosen.store(true);
    }
    victim->cutForTotal(over, limit);
    return std::nullopt;
}

// Takes no more than the share still holds: after dischargeAll emptied it, a late discharge takes
// 0 and total_ is not lowered twice. Without a reader there is no such cap, so n must match what
// was charged.
void SendLimitPolicy::discharge(Reader* reader, uint64_t n) {
    if (reader == nullptr) {
        total_.fetch_sub(n);
        return;
    }
    Share& share = reader->sendShare();
    uint64_t held = share.held.load();
    uint64_t taken = 0;
    do {
        taken = std::min(held, n);
    } while (!share.held.compare_exchange_weak(held, held - taken));
    total_.fetch_sub(taken);
}

void SendLimitPolicy::dischargeAll(Reader& reader) {
    Share& share = reader.sendShare();
    total_.fetch_sub(share.held.exchange(0));
    relief_.fetch_sub(share.promised.exchange(0));
}

bool SendLimitPolicy::pastLimit(uint64_t backlog, uint64_t base) const {
    if (backlog <= base) return false;
    LOG_ERROR("전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", backlog, base);
    return true;
}

// A backlog equal to the bound still passes: base 2 with factor 3 allows 6.
bool SendLimitPolicy::pastBound(uint64_t backlog, uint64_t base) const {
    const uint64_t bound = readerBound(base);
    if (backlog <= bound) return false;
    if (bound == base)
        LOG_ERROR("전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", backlog, bound);
    else
        LOG_ERROR("절대 버퍼 한계 초과. 현재: {} > 한계: {}. 연결 종료.", backlog, bound);
    return true;
}

bool SendLimitPolicy::pastStall(std::chrono::milliseconds waited, std::chrono::milliseconds bound,
                                uint64_t waiting) const {
    if (waited <= bound) return false;
    LOG_ERROR("{}ms간 받지 않음 (대기 {} bytes). 연결을 종료합니다.", waited.count(), waiting);
    return true;
}

// The bound comes first, so a refusal there has nothing to undo.
bool SendLimitPolicy::admit(Reader* reader, uint64_t backlog, uint64_t base, uint64_t charged) {
    if (pastBound(backlog, base)) return false;
    if (const auto over = charge(reader, charged)) {
        logTotalCut(*over, limit());
        return false;
    }
    return true;
}

void SendLimitPolicy::logTotalCut(uint64_t over, uint64_t limit) {
    LOG_ERROR("전체 전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", over, limit);
}

// Saves both limits before changing either; nested overrides must end in reverse order to restore
// the first values.
SendLimitPolicy::Override::Override(SendLimitPolicy& policy, std::optional<uint64_t> readerLimit,
                                    std::optional<uint64_t> total)
    : policy_(policy), readerLimit_(policy.readerLimit()), total_(policy.limit()) {
    if (readerLimit) policy.setReaderLimit(*readerLimit);
    if (total) policy.setLimit(*total);
}

SendLimitPolicy::Override::~Override() {
    policy_.setReaderLimit(readerLimit_);
    policy_.setLimit(total_);
}
