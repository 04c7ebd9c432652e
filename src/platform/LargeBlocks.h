#pragma once

#include <cstddef>

// Where the allocator puts large blocks (frames, and packets of up to 10 MiB
// from players, servers and peers). glibc maps a block above its threshold
// on its own and unmaps it on free, but raises the threshold to the size of
// each such block freed, after which they come from the heap, whose freed
// middle is never given back: every bound on what the agent holds would
// then only bound its live bytes, not its resident memory. A fixed
// threshold keeps large blocks mapped and returned.
namespace platform {

constexpr std::size_t kLargeBlockBytes = 256 * 1024;

// Fixes the threshold at `bytes`; false when the allocator refused (or has
// no such setting).
bool mapLargeBlocks(std::size_t bytes = kLargeBlockBytes);

// Blocks below the threshold are freed into the allocator's heaps (one per
// thread that allocates), which keep their pages resident for reuse: after
// a burst or a session, frames of those sizes would hold the memory of
// their peak for good. This gives the whole free pages of every heap back
// to the system. It walks the heaps, locking each in turn: a few
// milliseconds for large ones, hundreds on a loaded machine. Only
// MemoryReturn's background job calls it (the build's include check holds
// it there). False when nothing was given back (or the allocator has no
// such call).
bool returnFreedMemory();

}  // namespace platform
