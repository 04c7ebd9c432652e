#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

// Back-pressure for a read loop: bounds what the loop has handed to its
// handler and the handler has not yet finished with. Over the bound the loop
// pauses, so TCP slows the sender instead of our memory taking the backlog;
// the handler side resumes it once it has caught up.
//
// Two sides, each may run on its own thread:
// - the loop calls handOver() for every hand-over, before posting it; false
//   means "pause now";
// - the handler side runs each hand-over through deliver(), which returns
//   the bytes afterwards and asks exactly once for a paused loop to resume.
class ReadGate {
public:
    // What one hand-over costs besides its bytes (the posted job, the
    // container, the allocator's share), so a flood of empty messages is
    // bounded too.
    static constexpr std::size_t kPerHandOverCost = 256;
    // Default bound per connection.
    static constexpr std::size_t kDefaultLimit = 4u << 20;  // 4 MiB

    explicit ReadGate(std::size_t limit = defaultLimit()) : limit_(limit) {}
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

    // Loop side: counts a hand-over of `bytes`. True: read on. False: the
    // loop stays paused until the resume asked for by deliver().
    bool handOver(std::size_t bytes) {
        if (pending_.fetch_add(cost(bytes)) + cost(bytes) < limit_.load()) return true;
        paused_.store(true);
        // The handler may have caught up between the two steps; then one of
        // the two sides wins the flag and only that one resumes the loop.
        return pending_.load() < limit_.load() && paused_.exchange(false);
    }

    // Handler side: runs work (the handler's call) and then returns the
    // bytes, even if work throws; calls resume() when the loop waits for it.
    template <typename Work, typename Resume>
    void deliver(std::size_t bytes, Work&& work, Resume&& resume) {
        struct Return {
            ReadGate& gate;
            std::size_t bytes;
            Resume& resume;
            ~Return() {
                if (gate.taken(bytes)) resume();
            }
        } giveBack{*this, bytes, resume};
        std::forward<Work>(work)();
    }

    // Spare read buffers, handed back by the handler side once it has taken
    // the bytes: a steady stream then reuses its buffers instead of
    // allocating (and faulting in, and zeroing) a fresh one for every read.
    // The loop reads its next chunk while the handler still works on the
    // last, and a busy machine lets several wait, so up to kMaxSpares are
    // kept (the largest ones); an empty vector when none is.
    static constexpr std::size_t kMaxSpares = 8;
    std::vector<uint8_t> takeSpare() {
        std::lock_guard lock(spareMutex_);
        if (spareCount_ == 0) return {};
        return std::move(spares_[--spareCount_]);
    }
    void giveBack(std::vector<uint8_t>&& buffer) {
        if (buffer.capacity() == 0) return;
        std::lock_guard lock(spareMutex_);
        if (spareCount_ < kMaxSpares) {
            spares_[spareCount_++] = std::move(buffer);
            return;
        }
        // Full: the smallest spare makes room for a larger buffer.
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < kMaxSpares; ++i)
            if (spares_[i].capacity() < spares_[smallest].capacity()) smallest = i;
        if (buffer.capacity() > spares_[smallest].capacity()) std::swap(spares_[smallest], buffer);
    }

    // The bound of the gates made from now on (kDefaultLimit at first).
    static void setDefaultLimit(std::size_t limit) { defaultLimit_.store(limit); }
    static std::size_t defaultLimit() { return defaultLimit_.load(); }

    std::size_t pending() const { return pending_.load(); }
    std::size_t limit() const { return limit_.load(); }
    void setLimit(std::size_t limit) { limit_.store(limit); }

private:
    static std::size_t cost(std::size_t bytes) { return bytes + kPerHandOverCost; }
    // True when the caller must resume the paused loop.
    bool taken(std::size_t bytes) {
        if (pending_.fetch_sub(cost(bytes)) - cost(bytes) >= limit_.load()) return false;
        return paused_.exchange(false);
    }

    static inline std::atomic<std::size_t> defaultLimit_{kDefaultLimit};
    std::atomic<std::size_t> pending_{0};
    std::atomic<bool> paused_{false};
    std::atomic<std::size_t> limit_;
    std::mutex spareMutex_;
    std::array<std::vector<uint8_t>, kMaxSpares> spares_;
    std::size_t spareCount_ = 0;
};
