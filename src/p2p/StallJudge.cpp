#include "p2p/StallJudge.h"

void StallJudge::reset(int64_t now) {
    streamed_ = false;
    sinceMs_ = now;
    silent_ = false;
    checkSent_ = false;
    answered_ = false;
    lastVerdict_.reset();
}

std::optional<int64_t> StallJudge::frame(int64_t now) {
    std::optional<int64_t> ended;
    if (silent_) ended = now - sinceMs_;
    streamed_ = true;
    sinceMs_ = now;
    silent_ = false;
    checkSent_ = false;
    answered_ = false;
    lastVerdict_.reset();
    return ended;
}

bool StallJudge::beginSilence() {
    if (silent_) return false;
    silent_ = true;
    checkSent_ = false;
    answered_ = false;
    lastVerdict_.reset();
    return true;
}

void StallJudge::checkSent(int64_t now) {
    if (!silent_ || checkSent_) return;
    checkSent_ = true;
    checkSentMs_ = now;
}

void StallJudge::answered() {
    // Only a reply after the check counts: an older probe's reply proves
    // nothing about the parent now.
    if (silent_ && checkSent_) answered_ = true;
}

StallJudge::Judgement StallJudge::onStall(int64_t now) {
    auto judged = [this](Verdict v, bool unanswered) {
        const std::pair<Verdict, bool> verdict{v, unanswered};
        const bool first = lastVerdict_ != verdict;
        lastVerdict_ = verdict;
        return Judgement{v, unanswered, first};
    };
    // A parent that never streamed on this link: the request stands as it
    // was made.
    if (!streamed_) return judged(Verdict::Leave, false);
    if (!silent_) {
        if (now - sinceMs_ < bounds_.silenceMs) return judged(Verdict::Flowing, false);
        beginSilence();
        return judged(Verdict::BeginSilence, false);
    }
    if (!answered_) {
        // No check could be sent: nothing says the parent is alive.
        if (!checkSent_ || now - checkSentMs_ >= bounds_.answerMs) return judged(Verdict::Leave, true);
        return judged(Verdict::Wait, true);
    }
    if (now - sinceMs_ >= bounds_.patienceMs) return judged(Verdict::Leave, false);
    return judged(Verdict::Wait, false);
}
