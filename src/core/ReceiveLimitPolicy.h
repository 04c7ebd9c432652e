#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// How the agent bounds what incoming messages make it hold, for all readers
// of a kind together (players: 16 MiB). A read loop takes room here before
// a message grows past the first bytes that every connection reads into a
// small buffer of its own, and the room stays taken until the message is
// dropped or its handler has taken it. At the bound the loop waits: it reads
// nothing (TCP holds the sender back) until room comes back, and waiting
// loops get it in the order they asked. Readers are paused, not cut: a
// message is legal up to its own limit however many arrive at once, and one
// that waits is only late.
//
// A message takes room for the largest legal message at once, not step by
// step as it grows: every message that holds room can then be completed by
// its sender, and readers that each hold part of what they need can never
// wait for one another for good. A request of ordinary size fits the first
// bytes and never waits behind large ones.
//
// Thread-safe: loops take room on their own strands, handlers give it back
// on theirs; a woken loop is told on the thread that gave the room back.
class ReceiveLimitPolicy {
public:
    static constexpr std::size_t kPlayersTotal = std::size_t{16} << 20;  // 16 MiB

    // Room taken; given back when dropped (or reset).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { reset(); }

        explicit operator bool() const { return bytes_ != 0; }
        std::size_t bytes() const { return bytes_; }
        void reset();
        // Gives back what it holds beyond `bytes`.
        void shrinkTo(std::size_t bytes);
        // Takes over the other's room (of the same policy).
        void merge(Hold&& other);

    private:
        friend class ReceiveLimitPolicy;
        Hold(ReceiveLimitPolicy* policy, std::size_t bytes) : policy_(policy), bytes_(bytes) {}

        ReceiveLimitPolicy* policy_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Called with the room once it was given; must not block.
    using Wake = std::function<void(Hold)>;

    explicit ReceiveLimitPolicy(std::size_t limit);
    ReceiveLimitPolicy(const ReceiveLimitPolicy&) = delete;
    ReceiveLimitPolicy& operator=(const ReceiveLimitPolicy&) = delete;

    // Never destroyed: holds may be given back while statics go away.
    static ReceiveLimitPolicy& players();

    // `bytes` of room (more than 0): now, or an empty hold and `wake` is
    // called with the room once enough came back and the readers that asked
    // before were served. While `owner` is gone the wait is passed over.
    // Room larger than the bound is given when nothing is held.
    Hold take(std::size_t bytes, std::weak_ptr<void> owner, Wake wake);

    std::size_t held() const;
    std::size_t waiting() const;
    std::size_t limit() const;
    // For tests; readers waiting are served by the next room given back.
    void setLimit(std::size_t bytes);

private:
    struct Waiter {
        std::size_t bytes;
        std::weak_ptr<void> owner;
        Wake wake;
    };

    void giveBack(std::size_t bytes);
    // mutex_ held.
    bool fits(std::size_t bytes) const;

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t held_ = 0;
    std::deque<Waiter> waiters_;
};
