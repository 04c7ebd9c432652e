#include "core/RecyclingAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycles = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycles = false;
#else
constexpr bool kRecycles = true;
#endif
#else
constexpr bool kRecycles = true;
#endif

struct Payload {
    uint64_t words[9];  // 72 bytes: one of the kept sizes
};

// A block given back serves the next object of its size, from any thread;
// a block above the largest kept size is not kept.
TEST(RecyclingAllocator, AGivenBackBlockServesTheNextObjectOfItsSize) {
    if (!kRecycles) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
    RecyclingAllocator<Payload> alloc;
    Payload* first = alloc.allocate(1);
    alloc.deallocate(first, 1);
    Payload* second = nullptr;
    std::thread([&] { second = alloc.allocate(1); }).join();
    EXPECT_EQ(second, first);
    alloc.deallocate(second, 1);

    // Another size within the same 16-byte step shares the block.
    RecyclingAllocator<char> bytes;
    char* sameStep = bytes.allocate(sizeof(Payload) + 5);
    EXPECT_EQ(static_cast<void*>(sameStep), static_cast<void*>(first));
    bytes.deallocate(sameStep, sizeof(Payload) + 5);

    // shared_ptr control blocks, as the stream queue makes them per frame.
    const std::shared_ptr<Payload> a = std::allocate_shared<Payload>(alloc);
    const void* where = a.get();
    const_cast<std::shared_ptr<Payload>&>(a).reset();
    const std::shared_ptr<Payload> b = std::allocate_shared<Payload>(alloc);
    EXPECT_EQ(static_cast<const void*>(b.get()), where);
}

// Objects made on some threads and dropped on others, as frames are: no
// block is handed to two holders at once.
TEST(RecyclingAllocator, ConcurrentThreadsNeverShareABlock) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> corrupt{0};
    // Each thread passes every object it made to the next thread, which
    // checks and drops it.
    std::vector<std::vector<std::shared_ptr<Payload>>> inbox(kThreads);
    std::vector<std::mutex> locks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const RecyclingAllocator<Payload> alloc;
            for (int i = 0; i < kRounds; ++i) {
                auto p = std::allocate_shared<Payload>(alloc);
                for (auto& w : p->words) w = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
                std::vector<std::shared_ptr<Payload>> mine;
                {
                    std::lock_guard lock(locks[(t + 1) % kThreads]);
                    inbox[(t + 1) % kThreads].push_back(std::move(p));
                }
                {
                    std::lock_guard lock(locks[t]);
                    mine.swap(inbox[t]);
                }
                for (const auto& q : mine)
                    for (const auto w : q->words)
                        if (w != q->words[0]) corrupt.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    inbox.clear();
    EXPECT_EQ(corrupt.load(), 0);
}

}  // namespace
