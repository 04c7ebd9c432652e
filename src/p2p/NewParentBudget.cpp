#include "p2p/NewParentBudget.h"

#include <algorithm>

NewParentBudget::NewParentBudget() : NewParentBudget(Delays{}) {}

NewParentBudget::NewParentBudget(Delays delays)
    : delays_(delays), pace_(LinkBackoff::Delays{delays.first, delays.max, delays.jitter, false}) {}

NewParentBudget::Answer NewParentBudget::ask(int64_t nowMs, std::optional<int64_t> readyInMs) {
    Answer answer{Turn::Busy};
    if (outstanding_) {
        // One the center left unanswered for too long holds the others no
        // more.
        if (nowMs - sentAtMs_ < delays_.lapseMs) return answer;
        outstanding_ = false;
        answer.lapsedAfterMs = std::max<int64_t>(1, nowMs - sentAtMs_);
    }
    if (pending_) return answer;
    // The parent this request leaves: productive ends the run, else it is
    // one more failure.
    const uint64_t failed = productive() ? 0 : run_ + 1;
    int64_t waitMs = everSent_ ? sentAtMs_ + pace_.delayFor(failed).count() - nowMs : 0;
    if (readyInMs) waitMs = std::min<int64_t>(*readyInMs, delays_.max.count());
    if (delays_.perWindow > 0 && sentTimes_.size() >= delays_.perWindow)
        waitMs = std::max(waitMs, sentTimes_.front() + delays_.windowMs - nowMs);
    if (waitMs <= 0) {
        answer.turn = Turn::Now;
        return answer;
    }
    pending_ = true;
    answer.turn = Turn::Later;
    answer.wait = std::chrono::milliseconds(waitMs);
    return answer;
}

void NewParentBudget::sent(int64_t nowMs) {
    run_ = productive() ? 0 : run_ + 1;
    usableMs_ = 0;
    outstanding_ = true;
    pending_ = false;
    sentAtMs_ = nowMs;
    everSent_ = true;
    sentTimes_.push_back(nowMs);
    while (sentTimes_.size() > delays_.perWindow) sentTimes_.pop_front();
}

uint64_t NewParentBudget::usable(int64_t streamMs) {
    if (streamMs <= 0 || productive()) return 0;
    // One frame counts for at most a second: a single jump is no stream.
    usableMs_ += std::min<int64_t>(streamMs, 1000);
    if (!productive()) return 0;
    const uint64_t ended = run_;
    run_ = 0;
    return ended;
}
