/*
 * Watches the newest stream-status record of one quality and turns trouble into messages for other
 * handlers. A timer, or a CheckStreamStatus message after warm-up, runs a check in two passes over
 * the queue's records: the first sorts the newest into a verdict, the second settles it once the
 * frame count is known. Late records feed a run that leads to a new-parent request and a tally
 * that the emergency check reads; a request zeroes both.
 */
#include "p2p/StreamStatusChecker.h"

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamStatus.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace asio = boost::asio;

#define CHECKER_LOG_WARN(...) LOG_BQ_WARN(broadNo(), getQualityName(static_cast<unsigned>(quality())), __VA_ARGS__)

namespace {

// With stallMs 0 and a setting of 1500, the second test still finds 1500 within kMaxGapMs (1501),
// so the built-in default replaces it.
StreamStatusChecker::Timing withSettings(StreamStatusChecker::Timing timing) {
    if (timing.stallMs <= 0) timing.stallMs = DefaultConfig::values.streamStallTimeoutMs;
    // A bound at or below the gap warning would ask for new parents on
    // every short pause; keep it above.
    if (timing.stallMs <= StreamStatusChecker::kMaxGapMs) timing.stallMs = DefaultConfig::kDefaultStreamStallTimeoutMs;
    return timing;
}

}  // namespace

StreamStatusChecker::StreamStatusChecker(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : StreamStatusChecker(ioc, std::move(manager), Timing{}) {}

StreamStatusChecker::StreamStatusChecker(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing)
    : QualityHandler(ioc, std::move(manager)), timing_(withSettings(std::move(timing))), timer_(strand_) {}

StreamStatusChecker::~StreamStatusChecker() { stopInline(); }

int64_t StreamStatusChecker::nowMs() const { return timing_.nowMs ? timing_.nowMs() : linkClockMs(); }

void StreamStatusChecker::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::StreamStatusChecker) return;
    // Only the quality the player is served is watched.
    if (!servesPlayer()) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::CheckStreamStatus:
            // The timer's own first expiry does not pass this test: it checks while warmingUp_ is
            // still true and clears the flag afterwards.
            if (!warmingUp_) checkStreamStatus();
            break;
        case MsgAction::CheckEmergencyMode: checkEmergencyMode(); break;
        default: break;
    }
}

void StreamStatusChecker::start() {
    if (running_) return;
    running_ = true;
    scheduleNext();
}

void StreamStatusChecker::scheduleNext() {
    // A stop cancels the wait, also one whose time has just come.
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    timer_.arm(warmingUp_ ? timing_.warmUp : timing_.period, [weak] {
        if (auto self = std::static_pointer_cast<StreamStatusChecker>(weak.lock())) self->onTimer();
    });
}

void StreamStatusChecker::onTimer() {
    if (!running_) return;
    checkStreamStatus();
    ticks_.fetch_add(1);
    // start() returns at once while running_ is true, so it is cleared to arm the next wait. This
    // also re-arms the timer after a check that asked for a new parent and so called stop(), with
    // the period instead of the warm-up.
    running_ = false;
    warmingUp_ = false;
    start();
}

void StreamStatusChecker::stop() { stopInline(); }

void StreamStatusChecker::stopInline() {
    timer_.cancel();
    running_ = false;
    warmingUp_ = true;
    lateStatusCount_ = 0;
}

void StreamStatusChecker::reqNewParentWithSvc(int allocType, int detailReason) {
    route(MsgTarget::ParentSocketHandler, MsgAction::ReqNewParent, ReqNewParentPayload{allocType, detailReason});
    lateRun_.store(0);
    stop();
}

void StreamStatusChecker::checkStreamStatus() {
    if (!info_ || !info_->streamQueue) return;
    StreamQueue& queue = *info_->streamQueue;
    const int64_t now = nowMs();

    enum class Verdict { None, Missing, Stalled, Late3, CountCheck };
    int64_t gap = 0;
    int64_t newestRecvMs = 0;
    const StreamStatus* judged = nullptr;
    const Verdict verdict = queue.withStatuses([&](const StreamQueue::StatusMap& statuses) {
        if (statuses.empty()) return Verdict::Missing;
        auto newestIt = statuses.rbegin();
        StreamStatus& newest = *newestIt->second;
        gap = now - newest.recvTimeMs;
        newestRecvMs = newest.recvTimeMs;
        // With a stall bound of 5000, a gap of 1500 goes on to the tests below, 1501 to 4999 only
        // warns, and 5000 counts as stalled.
        if (gap >= kMaxGapMs) return gap >= timing_.stallMs ? Verdict::Stalled : Verdict::None;
        if (newest.state.load() != StreamStatus::kStateStored) return Verdict::None;
        auto previousIt = std::next(newestIt);
        if (previousIt == statuses.rend()) {
            // A lone record has no interval to measure, so it is accepted without the frame-count
            // check and lateRun_ stays as it is.
            newest.state.store(StreamStatus::kStateInTime);
            return Verdict::None;
        }
        // Arrivals at 10000 and 11201 give 1201, which is late; 11200 would go on to the frame
        // count. A late record leaves kStateStored, so repeated checks count it once.
        const int64_t interval = newest.recvTimeMs - previousIt->second->recvTimeMs;
        if (interval >= kLateIntervalMs) {
            newest.state.store(StreamStatus::kStateLate);
            ++lateStatusCount_;
            const uint8_t run = static_cast<uint8_t>(lateRun_.load() + 1);
            lateRun_.store(run);
            return run >= kLateRunLimit ? Verdict::Late3 : Verdict::None;
        }
        // Kept only to compare addresses in the second pass; it must not be dereferenced there, as
        // the queue can change between the two.
        judged = &newest;
        return Verdict::CountCheck;
    });

    switch (verdict) {
        case Verdict::Missing:
            CHECKER_LOG_WARN("스트림 상태 이상 - 상태 미수신");
            reqNewParentWithSvc(3, 5);
            return;
        case Verdict::Stalled:
            // A parent that keeps its connection but sends nothing is
            // replaced as one that never sent a record; the parent link
            // decides whether and when (it may wait for a parent that
            // answers), so the stall is told once, not as a request sent.
            CHECKER_LOG_WARN("스트림 상태 이상 - 최대 간격 초과 : {}", gap);
            // Keyed by arrival time: repeated checks of one stall log this once, and a later
            // record that stalls in turn logs it again. The request below is made each time.
            if (newestRecvMs != stallToldForMs_) {
                stallToldForMs_ = newestRecvMs;
                CHECKER_LOG_WARN("스트림 상태 이상 - 수신 정지 : {} - 부모 연결에 새 부모 판단 요청", gap);
            }
            reqNewParentWithSvc(3, 5);
            return;
        case Verdict::Late3:
            CHECKER_LOG_WARN("스트림 상태 이상 - 간격 3회 이상");
            reqNewParentWithSvc(3, 7);
            return;
        case Verdict::None:
            if (gap >= kMaxGapMs) CHECKER_LOG_WARN("스트림 상태 이상 - 최대 간격 초과 : {}", gap);
            return;
        case Verdict::CountCheck: break;
    }

    // An in-time record counts only when its frame count matched. The flag
    // belongs to the newest record: when a newer one came meanwhile, the
    // next check judges that one.
    const bool matched = queue.isStatusCountMatched();
    queue.withStatuses([&](const StreamQueue::StatusMap& statuses) {
        if (statuses.empty() || statuses.rbegin()->second.get() != judged) return;
        StreamStatus& newest = *statuses.rbegin()->second;
        if (newest.state.load() != StreamStatus::kStateStored) return;
        if (matched) {
            lateRun_.store(0);
            newest.state.store(StreamStatus::kStateInTime);
            if (lateStatusCount_ > 0) --lateStatusCount_;
        } else {
            // The record stays kStateStored, so the next check judges it again if it is still the
            // newest.
            CHECKER_LOG_WARN("스트림 상태 이상 - 프레임 수 상이");
        }
    });
}

void StreamStatusChecker::checkEmergencyMode() {
    if (!info_) return;
    const std::size_t held = info_->streamQueue ? info_->streamQueue->statusCount() : 0;
    // Five or more records with no late tally need no action; a null queue counts as zero records
    // and goes on.
    if (lateStatusCount_ == 0 && held > 4) return;
    route(MsgTarget::FeatureSocketHandler, MsgAction::HandleEmergencyMode);
    // fetch_add returns the old value: starting from 0, the second call gets 2, which reaches
    // kEmergencyLimit.
    const int32_t count = info_->emergencyCount.fetch_add(1) + 1;
    if (count >= kEmergencyLimit) {
        CHECKER_LOG_WARN("Emergency 모드 횟수 초과, 새 부모 요청");
        reqNewParentWithSvc(3, 8);
    }
}
