#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace testsupport {

// A system clock the test moves by hand (milliseconds), starting at the
// real time so that it compares sensibly with times stamped elsewhere.
class ManualClock {
public:
    ManualClock()
        : ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()) {}
    int64_t now() const { return ms_.load(); }
    void advance(int64_t ms) { ms_.fetch_add(ms); }

private:
    std::atomic<int64_t> ms_;
};

}  // namespace testsupport
