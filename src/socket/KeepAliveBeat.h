#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/StrandTimer.h"

// A socket's keep-alive: while it runs, one beat every period. Lives on the
// socket's strand and is only touched there (the keep-alive hooks).
class KeepAliveBeat {
public:
    explicit KeepAliveBeat(const StrandTimer::Strand& strand) : timer_(strand) {}

    // Starts beating every period. A second start while it runs changes
    // nothing and logs "<tag> keepAlive가 이미 실행 중입니다.".
    void start(std::string_view tag, std::chrono::milliseconds period, std::function<void()> beat);
    void stop();

private:
    bool running_ = false;
    StrandTimer timer_;
};
