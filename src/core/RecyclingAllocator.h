#pragma once

#include <cstddef>
#include <new>

// An allocator for the small objects a stream makes and drops for every
// frame (the queue's index nodes, a stored frame, a write's batch, a shared
// buffer's control block): a block given back is kept, by size, for the
// next object of that size, whichever thread made or drops it. A steady
// stream then allocates nothing for them once it has run a while.
//
// Blocks up to kLargestRecycled bytes are kept, in steps of 16 bytes, at
// most kMaxKeptPerSize of each size; larger ones come from operator new as
// usual. Under AddressSanitizer nothing is kept, so that a block used after
// it was given back is still caught.
namespace recycling {

constexpr std::size_t kLargestRecycled = 512;
constexpr std::size_t kMaxKeptPerSize = 4096;

void* take(std::size_t bytes);
void give(void* block, std::size_t bytes) noexcept;

}  // namespace recycling

template <typename T>
class RecyclingAllocator {
public:
    using value_type = T;

    RecyclingAllocator() noexcept = default;
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "recycled blocks have new's alignment");
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(recycling::take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { recycling::give(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const RecyclingAllocator<U>&) const noexcept {
        return true;
    }
};
