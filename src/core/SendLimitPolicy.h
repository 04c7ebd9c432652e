#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

// How the agent bounds what slow readers make it hold, one policy per kind
// of reader: each reader's own backlog to readerBound() of its base limit,
// and all readers of the kind together to a total. When a charge takes the
// total past it, one reader is cut, as the kind chooses:
//  - Charging: the reader that charges (players: 16 MiB each, 256 MiB in
//    all). Readers need not enroll.
//  - Largest: the enrolled reader that holds the most, whichever reader
//    charges (children: three times the quality's limit each, 16 MiB in
//    all). Readers that never read pile up bytes and are the ones cut, not a
//    reader that reads and merely queues its next message behind them.
//
// The one place that admits a slow reader's bytes or decides its cut, and
// logs why (the same texts for every kind); the reader only carries the cut
// out. Tests set the limits here too (Override), for every kind alike.
//
// Thread-safe: readers charge from their own strands; the choice of the
// reader to cut takes a lock, the charges do not.
class SendLimitPolicy {
public:
    enum class Cut { Charging, Largest };

    // A reader's account, kept inside the reader.
    struct Share {
        std::atomic<uint64_t> held{0};
        // Chosen to be cut for the total; its bytes count as freed already.
        std::atomic<bool> chosen{false};
        std::atomic<uint64_t> promised{0};
    };

    // A reader that a Largest policy may choose.
    class Reader {
    public:
        Share& sendShare() { return share_; }
        // Chosen to be cut for the total, its cut maybe not carried out yet.
        bool chosenForCut() const { return share_.chosen.load(); }
        // Its last owner is going: it cannot be cut, it frees its bytes itself.
        virtual bool going() const = 0;
        // A strong hold for the cut; null once going.
        virtual std::shared_ptr<Reader> holdForCut() = 0;
        // Chosen for the total: posts its cut (any thread). over: the sum
        // that passed the limit.
        virtual void cutForTotal(uint64_t over, uint64_t limit) = 0;

    protected:
        ~Reader() = default;

    private:
        Share share_;
    };

    static constexpr uint64_t kPlayerLimit = 16ull << 20;         // 16 MiB
    static constexpr uint64_t kPlayersTotal = 256ull << 20;       // 256 MiB
    static constexpr uint64_t kChildLimitFactor = 3;              // of the quality's limit
    static constexpr uint64_t kChildrenTotal = 16ull << 20;       // 16 MiB

    SendLimitPolicy(uint64_t readerLimit, uint64_t readerFactor, uint64_t totalLimit, Cut cut);
    SendLimitPolicy(const SendLimitPolicy&) = delete;
    SendLimitPolicy& operator=(const SendLimitPolicy&) = delete;

    static SendLimitPolicy& players();
    static SendLimitPolicy& children();

    // A reader's default base limit (the players' 16 MiB), for readers made
    // from now on.
    uint64_t readerLimit() const { return readerLimit_.load(); }
    void setReaderLimit(uint64_t bytes) { readerLimit_.store(bytes); }
    // What one reader may hold on its base limit.
    uint64_t readerBound(uint64_t base) const { return base * readerFactor_; }

    uint64_t limit() const { return limit_.load(); }
    void setLimit(uint64_t bytes) { limit_.store(bytes); }
    // What all readers of the kind hold now.
    uint64_t total() const { return total_.load(); }

    // Admits `charged` more bytes that make a reader's backlog `backlog`
    // bytes on base limit `base`: within readerBound(base) (pastBound) and,
    // charged, within the total. False when the reader is to be cut: why is
    // logged and nothing is charged. Another reader chosen for the total is
    // told (Reader::cutForTotal).
    bool admit(Reader* reader, uint64_t backlog, uint64_t base, uint64_t charged);
    // Whether a backlog passes the reader's base limit itself, or its bound
    // (readerBound); true (logged) means cut it. A bound equal to the limit
    // is the queue limit, a bound above it the absolute one.
    bool pastLimit(uint64_t backlog, uint64_t base) const;
    bool pastBound(uint64_t backlog, uint64_t base) const;
    // Whether a reader that took nothing for `waited` while `waiting` bytes
    // waited for it has passed the stall bound; true (logged) means cut it.
    // A reader that takes anything, however slowly, is never cut for it.
    bool pastStall(std::chrono::milliseconds waited, std::chrono::milliseconds bound, uint64_t waiting) const;
    // Logs the cut of a reader chosen for the total (the reader carries it
    // out on its own strand).
    static void logTotalCut(uint64_t over, uint64_t limit);

    // For tests: a kind's limits replaced for the life of the object, then
    // put back. Unset values stay as they are.
    class Override {
    public:
        Override(SendLimitPolicy& policy, std::optional<uint64_t> readerLimit, std::optional<uint64_t> total);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        SendLimitPolicy& policy_;
        const uint64_t readerLimit_;
        const uint64_t total_;
    };

    // Largest: the readers it may choose from.
    void enroll(Reader& reader);
    // Forgets the reader and discharges what it still holds.
    void withdraw(Reader& reader);

    // Charges n bytes (reader: null for a Charging policy's readers, which
    // keep no share). Nothing when they may be held; otherwise the charging
    // reader is the one to cut, nothing is charged and the value is the sum
    // it would have made. When another reader is chosen, its cut is posted.
    std::optional<uint64_t> charge(Reader* reader, uint64_t n);
    // Charges without a check (a message that is no backlog).
    void add(Reader* reader, uint64_t n);
    void discharge(Reader* reader, uint64_t n);
    // Everything the reader holds (its queue was dropped).
    void dischargeAll(Reader& reader);

private:
    // The sum, less the chosen readers' bytes.
    uint64_t unfreed() const;

    std::atomic<uint64_t> readerLimit_;
    const uint64_t readerFactor_;
    std::atomic<uint64_t> limit_;
    const Cut cut_;
    std::atomic<uint64_t> total_{0};
    // Bytes of readers chosen to be cut whose cut has not run yet.
    std::atomic<uint64_t> relief_{0};
    std::mutex mutex_;
    std::unordered_set<Reader*> readers_;
};
