/*
 * Pairs a running flag with a repeating timer, so a beat keeps its period and callback until
 * stop() is called.
 */
#include "socket/KeepAliveBeat.h"

#include <utility>

#include "core/Logger.h"

void KeepAliveBeat::start(std::string_view tag, std::chrono::milliseconds period, std::function<void()> beat) {
    if (running_) {
        LOG_ERROR("{} keepAlive가 이미 실행 중입니다.", tag);
        return;
    }
    running_ = true;
    timer_.repeat(period, std::move(beat));
}

void KeepAliveBeat::stop() {
    running_ = false;
    timer_.cancel();
}
