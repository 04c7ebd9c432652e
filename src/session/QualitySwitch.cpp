/*
 * Keeps the served and the requested quality and decides, frame by frame, which source feeds the
 * player. Sources call decide for a queued frame; it reads the player's position but never moves
 * it, so advance has to follow a delivered frame for the next decision to be right.
 */
#include "session/QualitySwitch.h"

#include <algorithm>

#include "core/Utils.h"

void QualitySwitch::start(int32_t quality) {
    std::lock_guard lock(mutex_);
    state_.current = quality;
    state_.requested = quality;
}

void QualitySwitch::request(int32_t quality) {
    std::lock_guard lock(mutex_);
    state_.requested = quality;
}

QualitySwitch::Decision QualitySwitch::decide(int32_t quality, int64_t ownLastIFrameNo) {
    const auto ownLastI = static_cast<uint64_t>(ownLastIFrameNo);
    std::lock_guard lock(mutex_);
    State& s = state_;
    const auto lastI = static_cast<uint64_t>(s.lastIFrameNo);
    if (!s.pending() && quality == s.current) return Decision::Yes;
    if (quality != s.current) {
        // Example: quality 1 is served, 2 is requested, the player's key frame is 100. A frame of
        // 1 with key frame 130 arms the change and is held back; a frame of 2 then switches if its
        // own key frame is above 100.
        if (quality != s.requested || !s.armed || lastI >= ownLastI) return Decision::No;
        s.current = s.requested;
        s.changedAtMs = linkClockMs();
        s.armed = false;
        return Decision::Switched;
    }
    // Same key frame as the player's: the old quality finishes its current group.
    if (lastI == ownLastI) return Decision::Yes;
    s.armed = true;
    return Decision::No;
}

void QualitySwitch::advance(int64_t frameNo, int64_t lastIFrameNo) {
    std::lock_guard lock(mutex_);
    state_.lastFrameNo = std::max(state_.lastFrameNo, frameNo);
    state_.lastIFrameNo = std::max(state_.lastIFrameNo, lastIFrameNo);
}

int32_t QualitySwitch::current() const {
    std::lock_guard lock(mutex_);
    return state_.current;
}

int32_t QualitySwitch::requested() const {
    std::lock_guard lock(mutex_);
    return state_.requested;
}

bool QualitySwitch::pending() const {
    std::lock_guard lock(mutex_);
    return state_.pending();
}

int64_t QualitySwitch::lastFrameNo() const {
    std::lock_guard lock(mutex_);
    return state_.lastFrameNo;
}

int64_t QualitySwitch::lastIFrameNo() const {
    std::lock_guard lock(mutex_);
    return state_.lastIFrameNo;
}

QualitySwitch::State QualitySwitch::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}
