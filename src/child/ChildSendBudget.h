#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

class ChildSocket;

// The bound on the memory the agent holds for all child peers together;
// each ChildSocket also holds its own queue to three times its send limit.
// What a child's send queue holds alone (answers and echoes made for it,
// the headers in front of frames) is charged when queued and discharged
// when written or dropped, and so is what its handler holds of a packet the
// child is still sending. A frame's shared bytes are the stream queue's,
// held once however many children queue them, and are not charged.
//
// When a charge takes the sum past the bound, the child that holds the most
// is cut, whichever child is charging: children that never read pile up
// bytes and are the ones cut, not a child that reads and merely queues its
// next frame behind them.
//
// Thread-safe: children charge from their own strands; the choice of the
// child to cut takes a lock, the charges do not.
class ChildSendBudget {
public:
    static constexpr uint64_t kDefaultLimit = 16ull << 20;  // 16 MiB

    // One child's account, kept inside its ChildSocket.
    struct Share {
        std::atomic<uint64_t> held{0};
        // Chosen to be cut for the bound; its bytes count as freed already.
        std::atomic<bool> chosen{false};
        std::atomic<uint64_t> promised{0};
    };

    static ChildSendBudget& instance();

    void setLimit(uint64_t bytes) { limit_.store(bytes); }
    uint64_t limit() const { return limit_.load(); }
    // What all children hold now.
    uint64_t total() const { return total_.load(); }

    void enroll(ChildSocket& child);
    // Forgets the child and discharges what it still holds.
    void withdraw(ChildSocket& child);

    // Charges n bytes to the child (on its strand). Nothing when it may
    // queue them; otherwise the child is itself the one to cut, nothing is
    // charged and the value is the sum it would have made. When another
    // child is chosen, its cut is posted to its strand.
    std::optional<uint64_t> charge(ChildSocket& child, uint64_t n);
    void discharge(ChildSocket& child, uint64_t n);
    // Everything the child holds (its queue was dropped).
    void dischargeAll(ChildSocket& child);

private:
    // Takes the larger of the sum and the chosen children's bytes off.
    uint64_t unfreed() const;

    std::atomic<uint64_t> limit_{kDefaultLimit};
    std::atomic<uint64_t> total_{0};
    // Bytes of children chosen to be cut whose cut has not run yet.
    std::atomic<uint64_t> relief_{0};
    std::mutex mutex_;
    std::unordered_set<ChildSocket*> children_;
};
