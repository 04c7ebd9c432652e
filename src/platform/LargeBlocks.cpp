#include "platform/LargeBlocks.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

bool mapLargeBlocks(std::size_t bytes) {
#if defined(__GLIBC__)
    // Setting it also ends glibc's dynamic raising of it.
    return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
#else
    // macOS's allocator returns large blocks of its own accord.
    (void)bytes;
    return false;
#endif
}

bool returnFreedMemory() {
#if defined(__GLIBC__)
    return ::malloc_trim(0) == 1;
#else
    return false;
#endif
}

}  // namespace platform
