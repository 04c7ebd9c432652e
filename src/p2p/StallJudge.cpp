#include "p2p/StallJudge.h"

#include <algorithm>

void StallJudge::reset(int64_t now) {
    streamed_ = false;
    covered_ = now;
    paceFromMs_ = now;
    paceAdvanceMs_ = 0;
    silent_ = false;
    checkSent_ = false;
    answered_ = false;
    rechecking_ = false;
    lastVerdict_.reset();
}

std::optional<int64_t> StallJudge::progress(int64_t now, int64_t advanceMs) {
    if (advanceMs <= 0) return std::nullopt;
    // What a silent parent brings before the bound tells a slow link from a
    // starving parent; the recovery that follows a starving one comes later.
    if (silent_ && lag(now) < bounds_.stallMs) silenceAdvanceMs_ += std::min(advanceMs, bounds_.stallMs);
    streamed_ = true;
    covered_ = advanceMs >= now - covered_ ? now : covered_ + advanceMs;
    paceAdvanceMs_ = std::min(paceAdvanceMs_ + advanceMs, now - paceFromMs_ + bounds_.paceWindowMs);
    if (now - paceFromMs_ >= bounds_.paceWindowMs) {
        // A second or more at half the clock's pace: keeping up, however far
        // behind the clock the stream stays.
        if (2 * paceAdvanceMs_ >= now - paceFromMs_) covered_ = now;
        paceFromMs_ = now;
        paceAdvanceMs_ = 0;
    }
    if (!silent_ || lag(now) >= bounds_.silenceMs) return std::nullopt;
    silent_ = false;
    checkSent_ = false;
    answered_ = false;
    rechecking_ = false;
    lastVerdict_.reset();
    return now - silenceSinceMs_;
}

bool StallJudge::beginSilence() {
    if (silent_) return false;
    silent_ = true;
    silenceSinceMs_ = covered_;
    silenceAdvanceMs_ = 0;
    checkSent_ = false;
    answered_ = false;
    rechecking_ = false;
    lastVerdict_.reset();
    return true;
}

void StallJudge::checkSent(int64_t now, uint32_t value) {
    if (!silent_ || (checkSent_ && !(rechecking_ && answered_))) return;
    // A re-check must be answered in its own right.
    answered_ = false;
    checkSent_ = true;
    checkSentMs_ = now;
    checkValue_ = value;
}

bool StallJudge::answered(uint32_t value) {
    // Only the reply to this silence's check counts: an older probe's reply,
    // however late, proves nothing about the parent now.
    if (!silent_ || !checkSent_ || value != checkValue_) return false;
    answered_ = true;
    return true;
}

StallJudge::Judgement StallJudge::onStall(int64_t now) {
    auto judged = [this](Verdict v, bool unanswered, bool trickled = false) {
        const std::pair<Verdict, bool> verdict{v, unanswered};
        const bool first = lastVerdict_ != verdict;
        lastVerdict_ = verdict;
        return Judgement{v, unanswered, first, trickled, false};
    };
    if (!silent_) {
        if (lag(now) < bounds_.silenceMs) return judged(Verdict::Flowing, false);
        beginSilence();
        return judged(Verdict::BeginSilence, false);
    }
    if (!answered_) {
        // No check could be sent: nothing says the parent is alive.
        if (!checkSent_) return judged(Verdict::Leave, true);
        // A held request does not hurry the verdict on a parent that
        // delivered: its answer may come late and still come.
        if (now - checkSentMs_ >= bounds_.answerMs && (!streamed_ || lag(now) >= bounds_.stallMs))
            return judged(Verdict::Leave, true);
        return judged(Verdict::Wait, true);
    }
    // It answers but trickled: the link, not the parent's source, is slow.
    if (silenceAdvanceMs_ >= bounds_.trickleMs && lag(now) >= bounds_.stallMs)
        return judged(Verdict::Leave, false, true);
    if (lag(now) >= (streamed_ ? bounds_.patienceMs : bounds_.freshMs)) return judged(Verdict::Leave, false);
    // Past the bound the patience holds only for a parent that still answers.
    Judgement wait = judged(Verdict::Wait, false);
    // The wait goes on as it began: logged once however many re-checks.
    if (rechecking_) wait.first = false;
    if (lag(now) >= bounds_.stallMs && now - checkSentMs_ >= bounds_.recheckMs) {
        rechecking_ = true;
        wait.recheck = true;
    }
    return wait;
}
