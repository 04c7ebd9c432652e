#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/GatherBuffer.h"

// Byte buffers that are used again instead of being allocated afresh: a
// received packet's body is assembled in one, shared as the packet's
// SharedBytes, and comes back here when its last holder (the stream queue,
// a write queue) lets go, to take the next packet of about its size. A
// steady stream thus runs on buffers whose pages are already mapped, and
// the allocator sees nothing per packet: neither the buffer nor the shared
// pointer's control block is allocated once the pool has warmed up.
//
// Buffers come in size classes, four to each doubling (512 bytes, 640, 768,
// 896, 1 KiB, 1.25 KiB, ...), so a new buffer is at most a quarter larger
// than what it was taken for: a stored frame keeps little more than its
// bytes. When its own class has none idle, an idle buffer of one of the next
// kBorrowClasses classes (at most three times the size) is taken rather than
// a new one: the sizes of the frames in the window wander, and a new buffer
// costs fresh pages. Buffers above the largest class are allocated for their
// packet alone. What waits to be taken again is bounded
// (Limits::maxIdleBytes); beyond it, returned buffers are freed, and once
// Limits::trimAfterFreedBytes more of them (of the sizes the allocator keeps
// in its heaps) were freed than made anew, the allocator is asked to give
// its free pages back (MemoryReturn, on a thread of its own, never the one
// that let the buffer go): after a burst or a session the memory of the
// frames goes back to the system, not only to the allocator, while a
// window that merely turns over is left to reuse what it frees.
//
// Any thread may take, share and return buffers.
class BufferPool {
public:
    static constexpr std::size_t kBorrowClasses = 6;

    struct Limits {
        std::size_t largestPooled = std::size_t{4} << 20;  // 4 MiB
        std::size_t maxIdleBytes = std::size_t{16} << 20;  // 16 MiB
        std::size_t trimAfterFreedBytes = std::size_t{8} << 20;  // 8 MiB
    };

    struct Stats {
        uint64_t taken = 0;   // buffers handed out
        uint64_t reused = 0;  // of them, ones used before
        std::size_t idleBytes = 0;
        std::size_t idleBuffers = 0;
        uint64_t returns = 0;  // times the allocator was asked to give pages back
    };

    class Core;

    // A buffer being filled: empty, with room for at least the size it was
    // taken for. Unshared, it goes back to the pool when dropped.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        explicit operator bool() const { return bytes_ != nullptr; }
        std::vector<uint8_t>& operator*() const { return *bytes_; }
        std::vector<uint8_t>* operator->() const { return bytes_.get(); }
        std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
        // Returns the buffer to the pool now.
        void reset();

    private:
        friend class BufferPool;
        Lease(std::unique_ptr<std::vector<uint8_t>> bytes, std::shared_ptr<Core> core, std::size_t asked);

        std::unique_ptr<std::vector<uint8_t>> bytes_;
        std::shared_ptr<Core> core_;
        // The size class the buffer was taken for (it may be a larger one's).
        std::size_t asked_ = 0;
    };

    BufferPool();
    explicit BufferPool(Limits limits);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    // Buffers still out stay valid and are freed when their holders let go.
    ~BufferPool();

    // The pool of the process, shared by every connection.
    static BufferPool& process();

    // An empty buffer with room for `bytes` (a size class's worth).
    Lease take(std::size_t bytes);
    // Hands a filled buffer over as immutable shared bytes; it returns to
    // this pool once the last copy is gone. An empty lease gives null.
    SharedBytes share(Lease&& lease);

    Stats stats() const;

    // Frees every idle buffer (nothing streams any more: a stream that comes
    // warms the pool up again). Buffers out with their holders are not
    // touched.
    void releaseIdle();

    // The room a buffer taken for `bytes` has.
    static std::size_t classCapacity(std::size_t bytes);

private:
    std::shared_ptr<Core> core_;
};
