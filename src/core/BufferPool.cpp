#include "core/BufferPool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <utility>

#include "core/MemoryReturn.h"
#include "core/RecyclingAllocator.h"
#include "platform/LargeBlocks.h"

#if defined(__SANITIZE_ADDRESS__)
#define AGENT_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_POOL_POISON 1
#endif
#endif
#if defined(AGENT_POOL_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr unsigned kSmallestShift = 9;  // 512 bytes
constexpr std::size_t kSmallest = std::size_t{1} << kSmallestShift;

std::size_t classIndex(std::size_t bytes) {
    if (bytes <= kSmallest) return 0;
    auto shift = static_cast<unsigned>(std::bit_width(bytes) - 1);
    const std::size_t base = std::size_t{1} << shift;
    const std::size_t quarter = base >> 2;
    std::size_t step = (bytes - base + quarter - 1) / quarter;
    if (step == 4) {
        ++shift;
        step = 0;
    }
    return (shift - kSmallestShift) * 4 + step;
}

std::size_t classSize(std::size_t index) {
    const std::size_t base = std::size_t{1} << (kSmallestShift + index / 4);
    return base + (index % 4) * (base >> 2);
}

// An idle buffer's bytes are off limits under AddressSanitizer, so that a
// holder that kept a pointer into a returned buffer is caught.
void markIdle([[maybe_unused]] std::vector<uint8_t>& buffer) {
#if defined(AGENT_POOL_POISON)
    ASAN_POISON_MEMORY_REGION(buffer.data(), buffer.capacity());
#endif
}

void markInUse([[maybe_unused]] std::vector<uint8_t>& buffer) {
#if defined(AGENT_POOL_POISON)
    ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.capacity());
#endif
}

}  // namespace

// A class grows when it runs out, and then doubles: the frames of a stream's
// window come in a mix of sizes, and how many of each class the window holds
// wanders as it turns over. Grown by one buffer at a time, a class would
// take fresh pages whenever its count reached a new high, long after the
// window first filled; doubled, with the spares' pages touched at once, the
// wander is served from memory mapped while the window filled. The spares
// count as idle bytes, so the bound on those holds for them too.
//
// A class doubles what was asked of it, not what it lent: counted by the
// buffers they hold, the largest classes of a mix, which lend to all below,
// would grow by the whole window at once long after it filled.
class BufferPool::Core {
public:
    explicit Core(Limits limits)
        : limits_(limits),
          idle_(limits.largestPooled >= kSmallest ? classIndex(limits.largestPooled) + 1 : 0),
          out_(idle_.size(), 0) {}

    ~Core() {
        for (auto& list : idle_)
            for (auto& buffer : list) markInUse(*buffer);
    }

    // `index`: the class of `bytes`.
    std::unique_ptr<std::vector<uint8_t>> take(std::size_t bytes, std::size_t index) {
        const bool pooled = index < idle_.size();
        std::size_t spares = 0;
        {
            std::lock_guard lock(mutex_);
            ++taken_;
            const std::size_t last = std::min(idle_.size(), index + kBorrowClasses + 1);
            for (std::size_t from = index; from < last; ++from) {
                if (idle_[from].empty()) continue;
                auto buffer = std::move(idle_[from].back());
                idle_[from].pop_back();
                idleBytes_ -= buffer->capacity();
                ++reused_;
                ++out_[index];
                markInUse(*buffer);
                return buffer;
            }
            if (pooled) {
                spares = sparesFor(index);
                // Counted as idle from now, so that takes meanwhile see the
                // bound with them.
                idleBytes_ += spares * classSize(index);
                ++out_[index];
            }
        }
        auto buffer = std::make_unique<std::vector<uint8_t>>();
        // A pooled buffer gets its whole class, so that it serves any later
        // packet of the class; a larger one only what it was taken for.
        buffer->reserve(pooled ? classSize(index) : bytes);
        allocated(buffer->capacity(), 1 + spares);
        if (spares != 0) addSpares(index, spares);
        return buffer;
    }

    // `asked`: the class the buffer was taken for.
    void giveBack(std::unique_ptr<std::vector<uint8_t>> buffer, std::size_t asked) noexcept {
        if (!buffer) return;
        const std::size_t capacity = buffer->capacity();
        const std::size_t index = classIndex(capacity);
        {
            std::lock_guard lock(mutex_);
            if (asked < out_.size() && out_[asked] != 0) --out_[asked];
            // Only a buffer of exactly a class's size is one of ours to keep.
            if (index < idle_.size() && classSize(index) == capacity && idleBytes_ + capacity <= limits_.maxIdleBytes) {
                buffer->clear();
                std::vector<uint8_t>& kept = *buffer;
                try {
                    idle_[index].push_back(std::move(buffer));
                    idleBytes_ += capacity;
                    markIdle(kept);
                    return;
                } catch (...) {
                    // Freed instead.
                }
            }
        }
        buffer.reset();
        freed(capacity);
    }

    void releaseIdle() {
        std::vector<std::vector<std::unique_ptr<std::vector<uint8_t>>>> gone(idle_.size());
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < idle_.size(); ++i) {
                for (auto& buffer : idle_[i]) {
                    idleBytes_ -= buffer->capacity();
                    markInUse(*buffer);
                }
                gone[i].swap(idle_[i]);
            }
        }
        // Freed outside the lock; the caller gives the pages back.
    }

    Stats stats() const {
        std::lock_guard lock(mutex_);
        Stats s;
        s.taken = taken_;
        s.reused = reused_;
        s.idleBytes = idleBytes_;
        for (const auto& list : idle_) s.idleBuffers += list.size();
        s.returns = returns_.load();
        return s;
    }

private:
    // A buffer of `bytes` went back to the allocator. Mapped ones went back
    // to the system with it; the others stay in the allocator's heaps until
    // it is told to give their pages back, once so many more were freed than
    // taken anew: a window that turns over (a burst: as many frames freed as
    // made) reuses what it frees, one that shrinks (the burst over, the
    // session gone) does not.
    void freed(std::size_t bytes) noexcept {
        if (bytes >= platform::kLargeBlockBytes || limits_.trimAfterFreedBytes == 0) return;
        std::size_t total = freedSinceReturn_.fetch_add(bytes) + bytes;
        if (total < limits_.trimAfterFreedBytes) return;
        // The free that took the count past the bound gives back; the count
        // starts again.
        if (!freedSinceReturn_.compare_exchange_strong(total, 0)) return;
        ++returns_;
        // Asked of the background job: the give-back walks every heap, far
        // too long for the thread that let the frame go.
        MemoryReturn::process().request(total);
    }

    // mutex_ held. A class that runs out doubles: beside the buffer asked
    // for it makes as many spares as it has out, within the bound of idle
    // bytes. Mapped classes make none: a spare's pages are touched when it
    // is made, and a large packet still arriving would hold its whole class
    // from its header on (200 children announcing 1 MB each held 200 MiB
    // while their bytes trickled in); made for its packet alone, a buffer's
    // pages come as its bytes do.
    std::size_t sparesFor(std::size_t index) const {
        if (classSize(index) >= platform::kLargeBlockBytes) return 0;
        const std::size_t room = limits_.maxIdleBytes > idleBytes_ ? limits_.maxIdleBytes - idleBytes_ : 0;
        return std::min(out_[index], room / classSize(index));
    }

    // `count` buffers of `bytes` each were made: the allocator's heaps took
    // them from what they held, or grew.
    void allocated(std::size_t bytes, std::size_t count) noexcept {
        if (bytes >= platform::kLargeBlockBytes) return;
        bytes *= count;
        std::size_t held = freedSinceReturn_.load();
        while (!freedSinceReturn_.compare_exchange_weak(held, held > bytes ? held - bytes : 0)) {
        }
    }

    // Makes `count` buffers of a class, counted in idleBytes_ already, and
    // touches every page of each now, while the class is growing anyway:
    // the packets that take them later write to mapped memory.
    void addSpares(std::size_t index, std::size_t count) noexcept {
        const std::size_t size = classSize(index);
        std::vector<std::unique_ptr<std::vector<uint8_t>>> made;
        try {
            made.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                auto spare = std::make_unique<std::vector<uint8_t>>(size);
                spare->clear();
                made.push_back(std::move(spare));
            }
        } catch (...) {
            // Fewer spares; nothing else changes.
        }
        std::lock_guard lock(mutex_);
        idleBytes_ -= (count - made.size()) * size;
        auto& list = idle_[index];
        for (auto& spare : made) {
            try {
                list.push_back(std::move(spare));
            } catch (...) {
                idleBytes_ -= size;
                continue;
            }
            markIdle(*list.back());
        }
    }

    mutable std::mutex mutex_;
    const Limits limits_;
    // Idle buffers by size class, last returned on top (its bytes are the
    // likeliest to be in a cache still).
    std::vector<std::vector<std::unique_ptr<std::vector<uint8_t>>>> idle_;
    // Buffers out with their holders, by the class they were taken for.
    std::vector<std::size_t> out_;
    std::size_t idleBytes_ = 0;
    uint64_t taken_ = 0;
    uint64_t reused_ = 0;
    std::atomic<std::size_t> freedSinceReturn_{0};
    std::atomic<uint64_t> returns_{0};
};

namespace {

// Returns a shared buffer to its pool when its last holder lets go.
struct GiveBack {
    std::shared_ptr<BufferPool::Core> core;
    std::size_t asked;
    void operator()(const std::vector<uint8_t>* bytes) const noexcept;
};

}  // namespace

void GiveBack::operator()(const std::vector<uint8_t>* bytes) const noexcept {
    // The pool made this buffer writable; sharing made it const.
    core->giveBack(std::unique_ptr<std::vector<uint8_t>>(const_cast<std::vector<uint8_t>*>(bytes)), asked);
}

BufferPool::Lease::Lease(std::unique_ptr<std::vector<uint8_t>> bytes, std::shared_ptr<Core> core, std::size_t asked)
    : bytes_(std::move(bytes)), core_(std::move(core)), asked_(asked) {}

BufferPool::Lease& BufferPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        bytes_ = std::move(other.bytes_);
        core_ = std::move(other.core_);
        asked_ = other.asked_;
    }
    return *this;
}

BufferPool::Lease::~Lease() { reset(); }

void BufferPool::Lease::reset() {
    if (bytes_ && core_) core_->giveBack(std::move(bytes_), asked_);
    bytes_.reset();
}

BufferPool::BufferPool() : BufferPool(Limits{}) {}

BufferPool::BufferPool(Limits limits) : core_(std::make_shared<Core>(limits)) {}

BufferPool::~BufferPool() = default;

BufferPool& BufferPool::process() {
    // Never destroyed: buffers may still come back while statics go away.
    static BufferPool* const pool = new BufferPool();
    return *pool;
}

BufferPool::Lease BufferPool::take(std::size_t bytes) {
    const std::size_t asked = classIndex(bytes);
    return Lease(core_->take(bytes, asked), core_, asked);
}

SharedBytes BufferPool::share(Lease&& lease) {
    if (!lease) return nullptr;
    std::unique_ptr<std::vector<uint8_t>> bytes = std::move(lease.bytes_);
    std::shared_ptr<Core> core = std::move(lease.core_);
    const std::vector<uint8_t>* raw = bytes.release();
    // The control block is recycled too. Should its allocation fail, the
    // deleter takes the buffer back.
    return SharedBytes(raw, GiveBack{std::move(core), lease.asked_}, RecyclingAllocator<char>());
}

BufferPool::Stats BufferPool::stats() const { return core_->stats(); }

void BufferPool::releaseIdle() { core_->releaseIdle(); }

std::size_t BufferPool::classCapacity(std::size_t bytes) { return classSize(classIndex(bytes)); }
