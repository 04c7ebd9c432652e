#include "core/BufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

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
    EXPECT_EQ(pool.stats().idleBuffers, 0u);

    held.reset();
    EXPECT_EQ(pool.stats().idleBuffers, 1u);
    const uint64_t reusedBefore = pool.stats().reused;
    SharedBytes again = filled(pool, 29000, 0xC3);  // the same class
    EXPECT_EQ(again->data(), bytes);
    EXPECT_EQ(again->size(), 29000u);
    EXPECT_EQ((*again)[28999], 0xC3);
    EXPECT_EQ(pool.stats().reused, reusedBefore + 1);
    EXPECT_EQ(pool.stats().idleBuffers, 0u);

    // A lease dropped unshared goes back too.
    { BufferPool::Lease unfinished = pool.take(100); }
    EXPECT_EQ(pool.stats().idleBuffers, 1u);
}

TEST(BufferPool, AnEmptyClassBorrowsAnIdleBufferOfAtMostTwiceItsSize) {
    BufferPool pool;
    filled(pool, 40000, 1).reset();  // an idle 40 KiB buffer (class of 40960)
    filled(pool, 90000, 2).reset();  // an idle 96 KiB one
    // 24 KiB: no idle buffer of its class; 40 KiB is within twice its size.
    SharedBytes small = filled(pool, 24000, 3);
    EXPECT_EQ(small->capacity(), 40960u);
    // 20 KiB: the 96 KiB buffer is too large to lend, so a new one is made.
    SharedBytes smaller = filled(pool, 20000, 4);
    EXPECT_EQ(smaller->capacity(), BufferPool::classCapacity(20000));
    EXPECT_EQ(pool.stats().idleBuffers, 1u);
    // Back in its own class, the lent buffer serves its own size again.
    small.reset();
    EXPECT_EQ(filled(pool, 40000, 5)->capacity(), 40960u);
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
