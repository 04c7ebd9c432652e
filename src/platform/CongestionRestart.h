#pragma once

// Starts a connected TCP socket's congestion control over, so that it
// measures the path afresh. After a run of losses a controller's estimate of
// the path can sit far below what the path carries (BBR keeps the delivery
// rate it saw while recovering, and then grows it by a quarter per probing
// cycle), and a link that must catch up on a backlog then falls seconds
// behind; started over, the controller probes upward from the backlog at
// once.
namespace platform {

// Linux: switches the socket's algorithm (TCP_CONGESTION) to another built-in
// one and back, which re-initialises it; its window and the data in flight are
// kept. Elsewhere nothing is done. Returns 0 when restarted, errno of a
// refused switch, -1 where there is no such switch.
int restartCongestionControl(int fd);

}  // namespace platform
