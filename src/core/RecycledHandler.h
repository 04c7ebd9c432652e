#pragma once

#include <utility>

#include <boost/asio/bind_allocator.hpp>

#include "core/RecyclingAllocator.h"

// A completion handler or posted job whose operation memory (Asio's op that
// carries it through a strand, a socket's read or write) comes from the
// RecyclingAllocator: the jobs and I/O of every frame then reuse the blocks
// the frames before them gave back, whichever thread made or ran them.
// Asio's own per-thread cache keeps only two blocks a thread, which jobs that
// start on one worker and end on another keep missing.
template <typename Handler>
auto recycled(Handler&& handler) {
    return boost::asio::bind_allocator(RecyclingAllocator<void>(), std::forward<Handler>(handler));
}
