#include "core/RecyclingAllocator.h"

#include <array>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define AGENT_RECYCLING_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_RECYCLING_OFF 1
#endif
#endif

namespace recycling {

#if defined(AGENT_RECYCLING_OFF)

void* take(std::size_t bytes) { return ::operator new(bytes); }

void give(void* block, std::size_t) noexcept { ::operator delete(block); }

#else

namespace {

constexpr std::size_t kStep = 16;
constexpr std::size_t kSizes = kLargestRecycled / kStep;

// A kept block holds the link to the next one of its size.
struct Kept {
    Kept* next;
};

struct SizeList {
    std::mutex mutex;
    Kept* top = nullptr;
    std::size_t count = 0;
};

// Never destroyed: blocks may come back while statics go away.
std::array<SizeList, kSizes>& lists() {
    static auto* const all = new std::array<SizeList, kSizes>();
    return *all;
}

// The list of a block size, or nothing for a size that is not kept.
SizeList* listFor(std::size_t bytes) {
    if (bytes == 0 || bytes > kLargestRecycled) return nullptr;
    return &lists()[(bytes - 1) / kStep];
}

// Every block of a list is this large, whatever size within its step it
// was asked for.
std::size_t blockSize(std::size_t bytes) { return (bytes + kStep - 1) / kStep * kStep; }

}  // namespace

void* take(std::size_t bytes) {
    SizeList* list = listFor(bytes);
    if (list == nullptr) return ::operator new(bytes);
    {
        std::lock_guard lock(list->mutex);
        if (Kept* block = list->top) {
            list->top = block->next;
            --list->count;
            return block;
        }
    }
    return ::operator new(blockSize(bytes));
}

void give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    SizeList* list = listFor(bytes);
    if (list != nullptr) {
        std::lock_guard lock(list->mutex);
        if (list->count < kMaxKeptPerSize) {
            auto* kept = ::new (block) Kept{list->top};
            list->top = kept;
            ++list->count;
            return;
        }
    }
    ::operator delete(block);
}

#endif

}  // namespace recycling
