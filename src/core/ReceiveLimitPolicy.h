#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

// How the agent bounds what incoming messages make it hold, for all readers
// of a kind together (players: 16 MiB). A reader charges here what its
// unfinished message really holds beyond the first bytes that every
// connection reads into a small buffer of its own (the buffer it grows the
// message into), step by step as the message grows, and the room stays
// taken until the message is dropped or its handler has taken it.
//
// At the bound, whoever asks does not wait behind the readers that hold
// room: the reader whose unfinished message has held the most for the
// longest (bytes held times the time since its message began) is chosen
// and its connection ended, and the asker gets the room that comes back.
// A message of ordinary size (a few KiB) and one that streams in as fast
// as its sender writes hold little for a short time and are not chosen
// before those that stopped halfway. Only room held by messages already
// handed on (their handler is about to take them) cannot be taken back:
// then the asker waits until it comes back, in the order readers asked.
//
// Thread-safe: readers take room on their own strands, handlers give it
// back on theirs; a woken reader is told on the thread that gave the room
// back, and a chosen reader is told (cutForRoom) on the thread of the
// reader that asked.
class ReceiveLimitPolicy {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::size_t kPlayersTotal = std::size_t{16} << 20;  // 16 MiB

    // A connection that charges its unfinished messages here.
    class Reader {
    public:
        // A strong hold on the reader while its cut is posted; null once it
        // is going.
        virtual std::shared_ptr<void> holdForCut() = 0;
        // Chosen to make room: ends its connection (posts its cut; any
        // thread). held: what its message held; heldFor: since it began.
        virtual void cutForRoom(std::size_t held, std::chrono::milliseconds heldFor) = 0;

    protected:
        ~Reader() = default;
    };

    // A reader's share of the bound, from enroll() to withdraw(); room taken
    // for it keeps it alive.
    struct Account;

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
        // Takes over the other's room (of the same policy and reader).
        void merge(Hold&& other);
        // The message is whole and handed on: its room is no longer its
        // reader's to lose, only to give back.
        void detach();

    private:
        friend class ReceiveLimitPolicy;
        Hold(ReceiveLimitPolicy* policy, std::shared_ptr<Account> account, std::size_t bytes);

        ReceiveLimitPolicy* policy_ = nullptr;
        std::shared_ptr<Account> account_;
        std::size_t bytes_ = 0;
    };

    // Called with the room once it was given; must not block.
    using Wake = std::function<void(Hold)>;

    explicit ReceiveLimitPolicy(std::size_t limit);
    ReceiveLimitPolicy(const ReceiveLimitPolicy&) = delete;
    ReceiveLimitPolicy& operator=(const ReceiveLimitPolicy&) = delete;

    // Never destroyed: holds may be given back while statics go away.
    static ReceiveLimitPolicy& players();

    std::shared_ptr<Account> enroll(Reader& reader);
    // The reader goes: it is never chosen or woken any more.
    void withdraw(const std::shared_ptr<Account>& account);

    // `bytes` more room (more than 0) for the account's unfinished message,
    // begun at `since`: now, or an empty hold and `wake` is called with the
    // room once enough came back and the readers that asked before were
    // served; readers are chosen to make it come back, the asker never.
    // A reader chosen itself gets nothing. Room larger than the bound is
    // given when nothing is held.
    Hold take(std::size_t bytes, const std::shared_ptr<Account>& account, TimePoint since, TimePoint now, Wake wake);

    std::size_t held() const;
    std::size_t waiting() const;
    std::size_t limit() const;
    // For tests; readers waiting are served by the next room given back.
    void setLimit(std::size_t bytes);

private:
    struct Waiter {
        std::size_t bytes;
        std::shared_ptr<Account> account;
        Wake wake;
    };
    struct Victim {
        std::shared_ptr<void> hold;
        Reader* reader;
        std::size_t held;
        std::chrono::milliseconds heldFor;
    };

    void giveBack(Account* account, std::size_t bytes);
    // mutex_ held.
    bool fits(std::size_t bytes) const;
    void charge(Account& account, std::size_t bytes);
    void uncharge(Account& account, std::size_t bytes);
    // Chooses readers (never `asker`) until what is not being freed and what
    // waits fits the bound; stuck: it does not, and nobody is left to choose.
    std::deque<Victim> chooseVictims(const Account& asker, TimePoint now, bool& stuck);

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t held_ = 0;
    // Held by chosen readers, about to come back.
    std::size_t relief_ = 0;
    // Asked for by the readers waiting.
    std::size_t waitingBytes_ = 0;
    std::deque<Waiter> waiters_;
    // Accounts whose message holds room.
    std::unordered_set<Account*> holders_;
};
