#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/GatherBuffer.h"
#include "core/RecyclingAllocator.h"

// The outgoing buffers of one socket in the order they were handed over,
// and the one write in flight. Every socket keeps exactly one, and only its
// strand touches it (submit() is the way there from other threads).
//
// A write takes a batch off the front: up to kMaxBuffersPerWrite buffers
// and kMaxBytesPerWrite bytes gathered (a stream socket), or one entry (a
// message socket); always at least one entry, however large. The batch holds
// its own references to the bytes, so the write can go on reading them after
// a clear(). Entries are GatherBuffers: shared frame bytes are never copied,
// only referenced.
//
// The queue's slots and each write's batch take recycled memory
// (RecyclingAllocator), so a steady stream of writes allocates nothing.
//
// A clear() (a new connection, a cut, a failed write) drops what waits and
// lets the write in flight go: its completion then finds its batch no longer
// current and must leave the queue alone, as the queue now belongs to the
// next connection.
class WriteQueue {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    static constexpr std::size_t kMaxBuffersPerWrite = 64;
    static constexpr std::size_t kMaxBytesPerWrite = 256 * 1024;

    struct Entry {
        GatherBuffer bytes;
        // Counted in cost(): the owner's own measure of the entry (memory).
        std::size_t cost = 0;
        // The owner's marks on the entry, handed back as they were given.
        uint32_t flags = 0;
        uint64_t note = 0;
    };

    using Entries = std::vector<Entry, RecyclingAllocator<Entry>>;

    // One write: its entries and their non-empty buffers, of which a
    // writer that sends in parts keeps what is still to send.
    struct Batch {
        Entries entries;
        std::vector<boost::asio::const_buffer, RecyclingAllocator<boost::asio::const_buffer>> buffers;
        std::size_t bytes = 0;

        // Takes n sent bytes off the front of `buffers`; true when nothing
        // is left to send.
        bool consume(std::size_t n);
    };

    explicit WriteQueue(const Strand& strand) : strand_(strand) {}
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Runs job on the strand: at once when called there (nothing is posted,
    // so the order with the caller's own writes holds), else posted; with
    // `deferred`, deferred behind the caller's job instead.
    template <typename Job>
    void submit(Job&& job, bool deferred = false) const {
        if (strand_.running_in_this_thread()) {
            job();
            return;
        }
        if (deferred)
            boost::asio::defer(strand_, std::forward<Job>(job));
        else
            boost::asio::post(strand_, std::forward<Job>(job));
    }

    // The rest is for the strand only.
    void push(Entry entry);
    void push(GatherBuffer bytes) { push(Entry{std::move(bytes)}); }

    // The next batch off the front, or nothing while a write is in flight or
    // nothing waits. gather false: one entry alone.
    std::shared_ptr<Batch> startWrite(bool gather = true);
    // Whether batch is still the write in flight of this queue: false once
    // a clear() let it go.
    bool isCurrent(const Batch& batch) const { return inFlight_ && inFlight_.get() == &batch; }
    // Ends the current write: its entries leave the queue and come back.
    Entries finishWrite();

    // Drops everything: what waits, and the write in flight (its batch lives
    // on in its completion).
    void clear();
    // Drops the waiting entries (never the one in flight) for which drop
    // holds, keeping the others in order; returns the cost they carried.
    std::size_t dropWaitingIf(const std::function<bool(const Entry&)>& drop);
    // Drops the first waiting entry.
    void popWaiting();
    const Entry& frontWaiting() const { return waiting_.front(); }

    bool writing() const { return inFlight_ != nullptr; }
    // Nothing in flight and nothing waiting.
    bool empty() const { return !inFlight_ && waiting_.empty(); }
    std::size_t waiting() const { return waiting_.size(); }
    // Entries, bytes and cost of what waits and what is in flight.
    std::size_t size() const { return waiting_.size() + (inFlight_ ? inFlight_->entries.size() : 0); }
    std::size_t bytes() const { return bytes_; }
    std::size_t cost() const { return cost_; }
    const Strand& strand() const { return strand_; }

private:
    void uncount(const Entry& entry);

    Strand strand_;
    std::deque<Entry, RecyclingAllocator<Entry>> waiting_;
    std::shared_ptr<Batch> inFlight_;
    std::size_t bytes_ = 0;
    std::size_t cost_ = 0;
};
