#include "core/BufferPool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/LargeBlocks.h"

namespace {

// A pooled buffer holding `size` bytes of `fill`, shared as a packet is.
SharedBytes filled(BufferPool& pool, std::size_t size, uint8_t fill) {
    BufferPool::Lease lease = pool.take(size);
    lease->insert(lease->end(), size, fill);
    return pool.share(std::move(lease));
}

TEST(BufferPool, SizeClassesAreAtMostAQuarterAboveTheSizeAskedFor) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {1, 512},     {512, 512}, {513, 640},         {640, 640},         {1000, 1024},         {1024, 1024},
        {1025, 1280}, {340, 512}, {33 * 1024, 40960}, {44 * 1024, 49152}, {200 * 1024, 229376}, {4u << 20, 4u << 20},
    };
    for (const auto& [asked, room] : cases) {
        EXPECT_EQ(BufferPool::classCapacity(asked), room) << asked;
        EXPECT_LE(room - asked, std::max<std::size_t>(asked / 4, 512)) << asked;
    }
    BufferPool pool;
    const BufferPool::Lease lease = pool.take(33 * 1024);
    EXPECT_EQ(lease->size(), 0u);
    EXPECT_EQ(lease->capacity(), 40960u);
}

TEST(BufferPool, ABufferComesBackOnlyWhenItsLastHolderLetsGo) {
    BufferPool pool;
    SharedBytes first = filled(pool, 30000, 0xA1);
    SharedBytes held = first;  // a second holder (a write queue)
    const uint8_t* bytes = first->data();
    first.reset();
    // Still held: a buffer of the class must be a new one.
    SharedBytes other = filled(pool, 30000, 0xB2);
    EXPECT_NE(other->data(), bytes);
    EXPECT_EQ((*held)[29999], 0xA1);
    EXPECT_EQ(pool.stats().idleBuffers, 1u);  // the class doubled: one spare

    held.reset();
    EXPECT_EQ(pool.stats().idleBuffers, 2u);
    const uint64_t reusedBefore = pool.stats().reused;
    SharedBytes again = filled(pool, 29000, 0xC3);  // the same class, last returned first
    EXPECT_EQ(again->data(), bytes);
    EXPECT_EQ(again->size(), 29000u);
    EXPECT_EQ((*again)[28999], 0xC3);
    EXPECT_EQ(pool.stats().reused, reusedBefore + 1);
    EXPECT_EQ(pool.stats().idleBuffers, 1u);

    // A lease dropped unshared goes back too.
    { BufferPool::Lease unfinished = pool.take(100); }
    EXPECT_EQ(pool.stats().idleBuffers, 2u);
}

TEST(BufferPool, AnEmptyClassBorrowsAnIdleBufferOfAtMostThreeTimesItsSize) {
    BufferPool pool;
    filled(pool, 48000, 1).reset();  // an idle 48 KiB buffer (class of 49152)
    filled(pool, 56000, 2).reset();  // an idle 56 KiB one
    // 16 KiB: no idle buffer of its class; 48 KiB is within three times its size.
    SharedBytes small = filled(pool, 16000, 3);
    EXPECT_EQ(small->capacity(), 49152u);
    // Again: the 56 KiB buffer is too large to lend, so a new one is made.
    SharedBytes smaller = filled(pool, 16000, 4);
    EXPECT_EQ(smaller->capacity(), BufferPool::classCapacity(16000));
    // The class doubles by what was asked of it, the borrowed buffer
    // included: the 56 KiB buffer and one spare of 16 KiB wait.
    EXPECT_EQ(pool.stats().idleBuffers, 2u);
    EXPECT_EQ(pool.stats().idleBytes, 57344u + 16384u);
    // Back in its own class, the lent buffer serves its own size again.
    small.reset();
    EXPECT_EQ(filled(pool, 48000, 5)->capacity(), 49152u);
}

TEST(BufferPool, AClassThatRunsOutDoublesWithSparesOfItsSize) {
    BufferPool pool;
    std::vector<SharedBytes> held;
    // Takes 1, 2, 4 and 8 find the class empty; each makes its buffer and as
    // many spares as the class has out, which the takes between them use.
    for (int i = 0; i < 8; ++i) held.push_back(filled(pool, 30000, static_cast<uint8_t>(i)));
    auto s = pool.stats();
    EXPECT_EQ(s.taken, 8u);
    EXPECT_EQ(s.reused, 4u);
    EXPECT_EQ(s.idleBuffers, 7u);
    EXPECT_EQ(s.idleBytes, 7 * BufferPool::classCapacity(30000));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(held[static_cast<std::size_t>(i)]->size(), 30000u);
        EXPECT_EQ((*held[static_cast<std::size_t>(i)])[29999], i);
    }
    // A spare is a whole buffer of the class, empty when taken.
    const BufferPool::Lease spare = pool.take(30000);
    EXPECT_EQ(spare->size(), 0u);
    EXPECT_EQ(spare->capacity(), BufferPool::classCapacity(30000));
    EXPECT_EQ(pool.stats().reused, 5u);
}

// A large packet's buffer holds memory only as its bytes arrive: many peers
// that each announce a packet of a mapped size and send little of it cost
// little, however many at once.
TEST(BufferPool, BuffersOfMappedSizesTakeTheirPagesAsTheyFill) {
    constexpr std::size_t kAnnounced = 1'000'000;
    ASSERT_GE(BufferPool::classCapacity(kAnnounced), platform::kLargeBlockBytes);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Pages of the buffer's room that are resident.
    const auto resident = [page](const std::vector<uint8_t>& buffer) {
        const auto start = reinterpret_cast<uintptr_t>(buffer.data()) & ~static_cast<uintptr_t>(page - 1);
        const std::size_t length = reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity() - start;
        std::vector<unsigned char> map((length + page - 1) / page);
        if (::mincore(reinterpret_cast<void*>(start), length, map.data()) != 0) return std::size_t{9999};
        return static_cast<std::size_t>(std::count_if(map.begin(), map.end(), [](unsigned char m) { return m & 1; }));
    };
    BufferPool pool;
    std::vector<BufferPool::Lease> arriving;
    for (int i = 0; i < 16; ++i) {
        arriving.push_back(pool.take(kAnnounced));
        arriving.back()->insert(arriving.back()->end(), 1000, 0x42);
    }
    for (const auto& lease : arriving) EXPECT_LE(resident(*lease), 2u);
    EXPECT_EQ(pool.stats().idleBuffers, 0u);
}

// A stream's window: frames of a live mix of sizes (video of 16-44 KiB, a
// 200 KiB key frame every 60, audio of ~340 bytes) held in arrival order and
// let go as newer ones come. Once the window has turned over, every frame
// of ten minutes is served from buffers the pool made while it filled: the
// counts of each size class that the window holds wander, and doubling
// covers the wander. (A pool that grew one buffer at a time made one for
// about every 400 frames after the turnover here; one that doubled by the
// buffers a class held, lent ones included, made the whole window again
// once its largest class ran out.)
TEST(BufferPool, AWindowThatHasTurnedOverTakesNoNewBuffers) {
    for (const auto& [low, high] : {std::pair{16 * 1024, 44 * 1024}, std::pair{4 * 1024, 12 * 1024}}) {
        BufferPool pool;
        std::mt19937 random(47);
        std::uniform_int_distribution<std::size_t> video(static_cast<std::size_t>(low),
                                                         static_cast<std::size_t>(high));
        constexpr std::size_t kWindow = 30 * 11 + 47 * 11;  // frames in 11 s
        std::deque<SharedBytes> window;
        BufferPool::Stats atTurnover;
        for (int frame = 0; frame < 30 * 600; ++frame) {
            if (frame == 30 * 15) atTurnover = pool.stats();
            const std::size_t size = frame % 60 == 0 ? 200 * 1024 : video(random);
            window.push_back(filled(pool, size, static_cast<uint8_t>(frame)));
            // ~47 audio frames a second between 30 video frames.
            for (int a = 0; a < (frame % 2 == 0 ? 2 : 1); ++a) window.push_back(filled(pool, 340, 0xAA));
            while (window.size() > kWindow) window.pop_front();
        }
        const auto s = pool.stats();
        const uint64_t made = (s.taken - s.reused) - (atTurnover.taken - atTurnover.reused);
        EXPECT_EQ(made, 0u) << "video of " << low << "-" << high << " bytes";
        EXPECT_LE(s.idleBytes, BufferPool::Limits{}.maxIdleBytes);
    }
}

TEST(BufferPool, IdleBytesStayWithinTheBoundAndLargeBuffersAreNotKept) {
    BufferPool::Limits limits;
    limits.largestPooled = 64 * 1024;
    limits.maxIdleBytes = 100 * 1024;
    BufferPool pool(limits);
    std::vector<SharedBytes> out;
    for (int i = 0; i < 10; ++i) out.push_back(filled(pool, 40 * 1024, 1));  // 40 KiB class
    out.push_back(filled(pool, 200 * 1024, 2));                              // above the largest class
    EXPECT_EQ(out.back()->capacity(), 200u * 1024);
    out.clear();
    const auto s = pool.stats();
    EXPECT_LE(s.idleBytes, limits.maxIdleBytes);
    EXPECT_EQ(s.idleBuffers, 2u);  // two 40 KiB buffers fit in 100 KiB
}

// What the pool frees past its bound goes back to the allocator, and once
// so much more was freed than made anew, the allocator is told to give its
// free pages back: not while a window turns over (each freed buffer
// followed by a new one, the heap reuses it), not per buffer, and not for
// mapped sizes, which go back to the system on their own.
TEST(BufferPool, FreedBuffersMakeTheAllocatorGiveItsPagesBackWhenTheWindowShrinks) {
    BufferPool::Limits limits;
    limits.largestPooled = 1 << 20;
    limits.maxIdleBytes = 0;  // every buffer returned is freed
    limits.trimAfterFreedBytes = 400 << 10;
    BufferPool pool(limits);
    const auto cycle = [&](int n, std::size_t size) {
        std::vector<SharedBytes> out;
        for (int i = 0; i < n; ++i) out.push_back(filled(pool, size, 1));
    };
    for (int i = 0; i < 40; ++i) cycle(1, 40 << 10);
    EXPECT_EQ(pool.stats().returns, 0u);
    cycle(10, 40 << 10);
    EXPECT_EQ(pool.stats().returns, 1u);
    cycle(4, 512 << 10);
    EXPECT_EQ(pool.stats().returns, 1u);
    cycle(9, 40 << 10);
    EXPECT_EQ(pool.stats().returns, 1u);
    cycle(10, 40 << 10);
    EXPECT_EQ(pool.stats().returns, 2u);
}

// A sender of any sizes in any order: the idle bytes, spares included, never
// pass the bound, and buffers above the largest class are never kept.
TEST(BufferPool, AnySizesInAnyOrderKeepIdleBytesWithinTheBound) {
    BufferPool::Limits limits;
    limits.largestPooled = 256 << 10;
    limits.maxIdleBytes = 1 << 20;
    BufferPool pool(limits);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> shift(0, 19);
    std::deque<SharedBytes> held;
    for (int i = 0; i < 2000; ++i) {
        const std::size_t size = (std::size_t{1} << shift(random)) + static_cast<std::size_t>(random() % 1000);
        held.push_back(filled(pool, size, 1));
        if (held.size() > static_cast<std::size_t>(random() % 40)) held.pop_front();
        ASSERT_LE(pool.stats().idleBytes, limits.maxIdleBytes) << i;
    }
    held.clear();
    EXPECT_LE(pool.stats().idleBytes, limits.maxIdleBytes);
}

// When nothing streams any more the idle buffers are freed; buffers still
// held are not touched and come back as usual.
TEST(BufferPool, ReleasingTheIdleBuffersLeavesHeldOnesAlone) {
    BufferPool pool;
    std::vector<SharedBytes> window;
    for (int i = 0; i < 40; ++i) window.push_back(filled(pool, 1000 + 3000 * static_cast<std::size_t>(i), 0x5A));
    SharedBytes held = window.back();
    window.clear();
    ASSERT_GT(pool.stats().idleBytes, 0u);

    pool.releaseIdle();
    EXPECT_EQ(pool.stats().idleBytes, 0u);
    EXPECT_EQ(pool.stats().idleBuffers, 0u);
    EXPECT_EQ((*held)[0], 0x5A);
    const std::size_t capacity = held->capacity();
    held.reset();
    EXPECT_EQ(pool.stats().idleBytes, capacity);
    // The pool serves again.
    SharedBytes again = filled(pool, 500, 0x33);
    EXPECT_EQ((*again)[499], 0x33);
}

TEST(BufferPool, SharedBuffersOutliveTheirPool) {
    SharedBytes kept;
    {
        BufferPool pool;
        kept = filled(pool, 5000, 0x7E);
    }
    EXPECT_EQ(kept->size(), 5000u);
    EXPECT_EQ((*kept)[4999], 0x7E);
    kept.reset();  // returns to a pool that only the buffer kept alive
}

// Buffers made on one thread and let go on others, as frames are: every
// buffer comes back once, and none is handed out while still held.
TEST(BufferPool, ConcurrentHoldersReturnEachBufferOnce) {
    BufferPool pool;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<SharedBytes, uint8_t>> held;
            for (int i = 0; i < kRounds; ++i) {
                const auto fill = static_cast<uint8_t>(t * 50 + i % 50);
                held.emplace_back(filled(pool, 1000 + static_cast<std::size_t>(i % 7) * 3000, fill), fill);
                // Hold a few, check them, and let the oldest go.
                if (held.size() > 5) {
                    const auto& [oldest, expected] = held.front();
                    for (std::size_t at : {std::size_t{0}, oldest->size() / 2, oldest->size() - 1})
                        if ((*oldest)[at] != expected) corrupt.fetch_add(1);
                    held.erase(held.begin());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(corrupt.load(), 0);
    const auto s = pool.stats();
    EXPECT_EQ(s.taken, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_GT(s.reused, s.taken / 2);
}

}  // namespace
