/*
 * Keeps a sliding window of received frames for many concurrent readers. An add builds its frame
 * outside the lock, then in one exclusive section refuses or files it, trims the window and
 * publishes the edge numbers to atomics; only after that does it wake waiting readers and write
 * its log lines. Frames, time index, key frame index and byte count describe the same set, so a
 * change to one has to be made to the others under framesMutex_. Status records arrive on a
 * separate path and meet the frames through two atomics, a pending flag and a count of frames
 * since the last record.
 */
#include "p2p/StreamQueue.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "core/Logger.h"
#include "core/Utils.h"

namespace {

constexpr std::size_t kMaxStatuses = 5;

}  // namespace

StreamQueue::StreamQueue(int32_t broadNo, uint32_t quality) : StreamQueue(broadNo, quality, Options{}) {}

StreamQueue::StreamQueue(int32_t broadNo, uint32_t quality, Options options)
    : broadNo_(broadNo), quality_(quality), options_(std::move(options)) {}

// An empty options_.nowMs selects the process link clock; a supplied one replaces it for the
// stamps on status records.
int64_t StreamQueue::nowMs() const { return options_.nowMs ? options_.nowMs() : linkClockMs(); }

StreamQueue::AddResult StreamQueue::addFrame(std::vector<uint8_t>&& packet) {
    return addFrame(makeSharedBytes(std::move(packet)));
}

StreamQueue::AddResult StreamQueue::addFrame(SharedBytes packet) {
    AddResult result;
    // Checked first because the number, time and type of the frame are read just below, before
    // anything else could refuse the packet.
    if (!packet || packet->size() < LIVE_CACHE2::kSize) {
        LOG_BQ_ERROR(broadNo_, getQualityName(quality_), "프레임 크기 부족으로 큐에 넣지 않음: {}",
                     packet ? packet->size() : 0);
        return result;
    }
    // Allocated before the lock is taken, so readers are not held up by it.
    auto frame = std::allocate_shared<StreamFrame>(RecyclingAllocator<StreamFrame>(), std::move(packet));
    result.frame = frame;
    const int64_t frameNo = frame->frameNo();
    const int64_t pts = frame->pts();
    const char type = frame->frameType();

    bool restarted = false;
    int64_t oldHeadPts = 0;
    bool boundWarning = false;
    std::size_t framesBefore = 0;
    std::size_t bytesBefore = 0;
    {
        std::unique_lock lock(framesMutex_);
        // Frames come in order: the newest number is known without walking
        // the tree, whose nodes were last touched a window ago.
        const bool appends = frames_.empty() || frameNo > frames_.rbegin()->first;
        // Refusals from here on return a fresh AddResult, because result.frame already points at
        // the new frame and a refused add has to hand back null.
        if (!appends && frames_.count(frameNo) != 0) return AddResult{};

        if (!frames_.empty()) {
            const StreamFrame& head = *frames_.begin()->second;
            const auto headPts = static_cast<uint64_t>(head.pts());
            // A head time of 0 switches the time window off: nothing is refused or evicted by time
            // while that frame is the oldest, and only the bounds further down limit the queue.
            if (headPts != 0) {
                const auto newPts = static_cast<uint64_t>(pts);
                if (newPts < headPts) {
                    // Older than the whole window. A frame that is also newer
                    // by number than every queued one means the source's time
                    // line stepped back past the window (a restarted
                    // broadcaster): refusing it would refuse every later frame
                    // for good. A frame only a little behind (audio a few ms
                    // before the first key frame) is refused like any old one.
                    if (frameNo <= frames_.rbegin()->first) return AddResult{};
                    // With a head at 500,000,000, a newer number at 495,000,000 is 5,000,000
                    // behind and refused, while one at 480,000,000 is 20,000,000 behind and
                    // restarts the window.
                    if (headPts - newPts < static_cast<uint64_t>(kStepBackUnits)) return AddResult{};
                    oldHeadPts = head.pts();
                    // The queue is empty afterwards, and appends remains true because the number
                    // was above every queued one, so the end hints below still hold.
                    restartWindow();
                    restarted = true;
                } else if (newPts - headPts >= static_cast<uint64_t>(kWindowUnits)) {
                    // With a head at 500,000,000, a frame at 610,000,000 reaches the window
                    // exactly and evicts one. After a long jump forward the window therefore
                    // shrinks by one frame per add instead of emptying at once.
                    evictOldest();
                }
            }
        }

        if (type == LIVE_CACHE2::kKeyFrame) {
            if (appends) {
                iFrameNos_.insert(iFrameNos_.end(), frameNo);
            } else {
                iFrameNos_.insert(frameNo);
            }
        }
        // Audio is left out of framesSinceStatus_, so the number compared with a status record
        // covers the non-audio frames alone.
        if (type == LIVE_CACHE2::kAudioFrame) {
            ++audioFrameCount_;
        } else {
            framesSinceStatus_.fetch_add(1);
        }

        // The exchange clears the flag, so one frame takes the record. If two records came in
        // since the last frame, only the newer is attached. The status is set before the frame
        // enters the map, so readers find it already in place.
        if (statusPending_.exchange(false)) {
            std::shared_lock statusLock(statusMutex_);
            if (!statuses_.empty()) frame->status = statuses_.rbegin()->second;
        }

        // Has to precede the emplace below, which moves the frame pointer away.
        byteCount_ += frame->data->size();
        if (frameTimes_.empty() || pts > frameTimes_.rbegin()->first) {
            frameTimes_.emplace_hint(frameTimes_.end(), pts, frameNo);
        } else {
            // Of two frames with the same time the one added later owns the entry, whichever has
            // the higher number.
            frameTimes_[pts] = frameNo;
        }
        if (appends) {
            frames_.emplace_hint(frames_.end(), frameNo, std::move(frame));
        } else {
            frames_.emplace(frameNo, std::move(frame));
        }

        // Bounds beside the time window; the new frame itself stays.
        bool evicted = false;
        // With maxFrames at 8192, the 8193rd frame evicts one. A single frame larger than maxBytes
        // is still kept, since the loop stops at one frame.
        while (frames_.size() > 1 && (frames_.size() > options_.maxFrames || byteCount_ > options_.maxBytes)) {
            if (!evicted) {
                framesBefore = frames_.size();
                bytesBefore = byteCount_;
            }
            evictOldest();
            evicted = true;
        }
        // One warning per stretch of evictions by bound, not one per frame.
        boundWarning = evicted && !evictingByBound_;
        // An add that evicts nothing by bound clears the flag, and the next such eviction warns
        // again.
        evictingByBound_ = evicted;
        publishNewest();
        result.added = true;
        result.lastIFrameNo = iFrameNos_.empty() ? 0 : *iFrameNos_.rbegin();
    }
    // Seen after the newest number was published: a reader registering at
    // the same time either sees the number or is seen here.
    if (waiterCount_.load() != 0) wakeWaiters(result.frame->data->size());

    // Logged after the lock section, from values saved inside it, so that log output does not
    // block readers.
    if (restarted) {
        LOG_BQ_WARN(broadNo_, getQualityName(quality_),
                    "프레임 시간 역행 - 이 프레임부터 큐를 다시 시작 (frameNo: {}, pts: {}, 이전 headPts: {})", frameNo,
                    pts, oldHeadPts);
    }
    if (boundWarning) {
        LOG_BQ_WARN(broadNo_, getQualityName(quality_),
                    "큐 상한 초과 - 오래된 프레임 제거 (frames: {}, bytes: {}, 상한 frames: {}, bytes: {})",
                    framesBefore, bytesBefore, options_.maxFrames, options_.maxBytes);
    }
    return result;
}

// Newest and oldest go by frame number, not by time. An empty queue publishes zeros, so a reader
// asking for any positive number then gets registered. The published number can also go down,
// after dropAfter.
void StreamQueue::publishNewest() {
    if (frames_.empty()) {
        newestFrameNo_.store(0);
        newestPts_.store(0);
        oldestFrameNo_.store(0);
        oldestPts_.store(0);
    } else {
        const auto& newest = *frames_.rbegin();
        newestFrameNo_.store(newest.first);
        newestPts_.store(newest.second->pts());
        const auto& oldest = *frames_.begin();
        oldestFrameNo_.store(oldest.first);
        oldestPts_.store(oldest.second->pts());
    }
    newestCount_.store(frames_.size());
}

// True means registered and a wake will follow; false means read now, or that the waiter was null.
// With 41 as the newest number, a wait for 42 registers and a wait for 41 returns false.
bool StreamQueue::waitForFrame(int64_t frameNo, const std::shared_ptr<Waiter>& waiter) {
    if (!waiter) return false;
    std::lock_guard lock(waitersMutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiting& w) { return w.key == waiter.get(); });
    if (it == waiters_.end()) {
        waiters_.push_back(Waiting{frameNo, waiter.get(), waiter});
        // Counted before the newest number is read: an add publishing at
        // the same time either is seen below or sees the count.
        waiterCount_.fetch_add(1);
        it = std::prev(waiters_.end());
    } else {
        // The same reader (or a new one at the address of one that is gone).
        it->frameNo = frameNo;
        it->waiter = waiter;
    }
    if (newestFrameNo_.load() < frameNo) return true;
    // waitersMutex_ has been held since the registration, so no add can have collected this entry
    // in between: a reader told false gets no wake for it as well.
    waiters_.erase(it);
    waiterCount_.fetch_sub(1);
    return false;
}

// The pointer is only compared, not dereferenced. A wake that wakeWaiters has already collected
// still runs, so frameArrived may come after this returns.
void StreamQueue::stopWaiting(const Waiter* waiter) {
    std::lock_guard lock(waitersMutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiting& w) { return w.key == waiter; });
    if (it == waiters_.end()) return;
    waiters_.erase(it);
    waiterCount_.fetch_sub(1);
}

// Collects strong pointers under waitersMutex_ and calls them after releasing it, so a reader may
// register again from within frameArrived without deadlock.
void StreamQueue::wakeWaiters(std::size_t frameBytes) {
    std::vector<std::shared_ptr<Waiter>, RecyclingAllocator<std::shared_ptr<Waiter>>> ready;
    {
        std::lock_guard lock(waitersMutex_);
        const int64_t newest = newestFrameNo_.load();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < waiters_.size(); ++i) {
            Waiting& w = waiters_[i];
            if (w.frameNo <= newest) {
                // A reader that no longer exists yields no pointer; its entry is dropped all the
                // same.
                if (auto waiter = w.waiter.lock()) ready.push_back(std::move(waiter));
                continue;
            }
            // Compacts in place, keeping the order. With waits for 10, 12 and 11 and a newest
            // number of 11, the entry for 12 moves to slot 0 and the list shrinks to one.
            if (kept != i) waiters_[kept] = std::move(w);
            ++kept;
        }
        waiters_.resize(kept);
        waiterCount_.store(kept);
    }
    const std::size_t groupSize = frameBytes > kLargeFrameBytes ? kLargeFrameWakeGroup : kWakeGroup;
    // The other groups leave first, so that they run beside the first one.
    for (std::size_t from = groupSize; from < ready.size(); from += groupSize) {
        const std::size_t to = std::min(ready.size(), from + groupSize);
        std::vector<std::shared_ptr<Waiter>> group(ready.begin() + static_cast<std::ptrdiff_t>(from),
                                                   ready.begin() + static_cast<std::ptrdiff_t>(to));
        // A pointer of its own, since group is moved into the callback; it keeps the reader alive
        // for the whole wakeElsewhere call.
        const std::shared_ptr<Waiter> carrier = group.front();
        carrier->wakeElsewhere([group = std::move(group)]() {
            for (const auto& waiter : group) waiter->frameArrived();
        });
    }
    const std::size_t first = std::min(ready.size(), groupSize);
    for (std::size_t i = 0; i < first; ++i) ready[i]->frameArrived();
}

void StreamQueue::evictOldest() {
    if (frames_.empty()) return;
    auto head = frames_.begin();
    // The time entry goes with the frame even when a later frame of the
    // same time took it over. The oldest entries are nearly always first in
    // their maps too, found without a walk.
    const int64_t pts = head->second->pts();
    if (!frameTimes_.empty() && frameTimes_.begin()->first == pts) {
        frameTimes_.erase(frameTimes_.begin());
    } else {
        frameTimes_.erase(pts);
    }
    // iFrameNos_ holds only numbers of queued frames, so if the oldest frame is a key frame it is
    // the first entry.
    if (!iFrameNos_.empty() && *iFrameNos_.begin() == head->first) iFrameNos_.erase(iFrameNos_.begin());
    // Only ever raised, so a late frame with a low number cannot hide an earlier loss from readers
    // comparing against it.
    if (head->first > lastDroppedFrameNo_.load()) lastDroppedFrameNo_.store(head->first);
    byteCount_ -= head->second->data->size();
    frames_.erase(head);
}

// With 99 to 103 queued, dropAfter(101) removes 102 and 103 and returns 2. lastDroppedFrameNo_ is
// left alone: these numbers may come again, so readers must not take them for lost.
std::size_t StreamQueue::dropAfter(int64_t frameNo) {
    std::unique_lock lock(framesMutex_);
    std::size_t dropped = 0;
    for (auto it = frames_.upper_bound(frameNo); it != frames_.end(); it = frames_.erase(it)) {
        const int64_t pts = it->second->pts();
        // A kept frame with the same time may own the entry by now, and then it has to stay.
        if (const auto t = frameTimes_.find(pts); t != frameTimes_.end() && t->second == it->first)
            frameTimes_.erase(t);
        iFrameNos_.erase(it->first);
        byteCount_ -= it->second->data->size();
        ++dropped;
    }
    publishNewest();
    return dropped;
}

// Marks everything queued as dropped, so readers still inside the old window notice the loss. The
// atomics are not refreshed here; addFrame publishes after inserting the new frame, in the same
// lock section.
void StreamQueue::restartWindow() {
    if (!frames_.empty() && frames_.rbegin()->first > lastDroppedFrameNo_.load())
        lastDroppedFrameNo_.store(frames_.rbegin()->first);
    frames_.clear();
    frameTimes_.clear();
    iFrameNos_.clear();
    byteCount_ = 0;
}

void StreamQueue::addStreamStatus(std::vector<uint8_t>&& packet) {
    addStreamStatus(makeSharedBytes(std::move(packet)));
}

void StreamQueue::addStreamStatus(SharedBytes packet) {
    if (!packet || packet->size() < STREAM_STATUS_PACKET::kHeaderSize) return;
    auto record = std::make_shared<StreamStatus>(std::move(packet), nowMs());
    const uint32_t key = record->key();
    // Key and count are taken out now because the record is moved into the map before the
    // comparison.
    const int16_t statusCount = record->frameCount();

    bool matched = true;
    uint64_t queueCount = 0;
    {
        // The newer-than test and the insertion in one section, so two
        // sources cannot both pass the test with the same key.
        std::unique_lock lock(statusMutex_);
        // An empty map counts as key 0, so a record with key 0 is refused even then.
        const uint32_t newest = statuses_.empty() ? 0 : statuses_.rbegin()->first;
        if (key <= newest) return;
        statuses_[key] = std::move(record);
        if (statuses_.size() > kMaxStatuses) statuses_.erase(statuses_.begin());

        queueCount = framesSinceStatus_.load();
        // The sign is tested first, as a negative count would turn into a huge unsigned one. A
        // status count of 240 matches only if exactly 240 non-audio frames were counted.
        matched = static_cast<int64_t>(statusCount) >= 0 && static_cast<uint64_t>(statusCount) == queueCount;
        statusCountMatched_ = matched;
    }
    if (!matched) {
        LOG_BQ_WARN(broadNo_, getQualityName(quality_), "프레임 수 상이 - statusCnt: {}, queueCnt: {}", statusCount,
                    queueCount);
    }
    statusPending_.store(true);

    // Taken only after the status lock is released, because addFrame nests the two the other way
    // round.
    std::unique_lock lock(framesMutex_);
    framesSinceStatus_.store(0);
}

// The returned pointer shares ownership, so the frame stays valid for the reader after it is
// evicted.
StreamFramePtr StreamQueue::getFrameByNo(int64_t frameNo) const {
    std::shared_lock lock(framesMutex_);
    auto it = frames_.find(frameNo);
    return it == frames_.end() ? nullptr : it->second;
}

StreamFramePtr StreamQueue::getFrameAtOrAfter(int64_t frameNo) const {
    std::shared_lock lock(framesMutex_);
    auto it = frames_.lower_bound(frameNo);
    return it == frames_.end() ? nullptr : it->second;
}

int64_t StreamQueue::getFirstIFrameNo() const {
    std::shared_lock lock(framesMutex_);
    return iFrameNos_.empty() ? 0 : *iFrameNos_.begin();
}

int64_t StreamQueue::getLastIFrameNo() const {
    std::shared_lock lock(framesMutex_);
    return iFrameNos_.empty() ? 0 : *iFrameNos_.rbegin();
}

StreamQueue::FrameRange StreamQueue::getFrameRange() const {
    std::shared_lock lock(framesMutex_);
    FrameRange range;
    range.count = frames_.size();
    if (frames_.empty()) return range;
    range.firstFrameNo = frames_.begin()->first;
    range.lastFrameNo = frames_.rbegin()->first;
    range.lastPts = frames_.rbegin()->second->pts();
    return range;
}

// With entries at 100, 200 and 300, a time of 250 or 200 finds the frame at 200, 50 the one at 100
// and 900 the one at 300.
std::optional<int64_t> StreamQueue::findFrameNoAtTime(int64_t pts) const {
    std::shared_lock lock(framesMutex_);
    if (frameTimes_.empty()) return std::nullopt;
    auto it = frameTimes_.upper_bound(pts);
    if (it == frameTimes_.begin()) return it->second;
    return std::prev(it)->second;
}

// With key frames 30, 60 and 90, number 75 gives 60, 60 gives itself and 10 gives 30.
int64_t StreamQueue::findIFrameNoAtOrBefore(int64_t frameNo) const {
    std::shared_lock lock(framesMutex_);
    if (iFrameNos_.empty()) return 0;
    auto it = iFrameNos_.upper_bound(frameNo);
    if (it == iFrameNos_.begin()) return *it;
    return *std::prev(it);
}

bool StreamQueue::empty() const {
    std::shared_lock lock(framesMutex_);
    return frames_.empty();
}

std::size_t StreamQueue::byteCount() const {
    std::shared_lock lock(framesMutex_);
    return byteCount_;
}

// Visits every frame from frameNo on under the shared lock, so an add waits for the length of that
// walk.
std::size_t StreamQueue::byteCountFrom(int64_t frameNo) const {
    std::shared_lock lock(framesMutex_);
    std::size_t bytes = 0;
    for (auto it = frames_.lower_bound(frameNo); it != frames_.end(); ++it) bytes += it->second->data->size();
    return bytes;
}

// A running total since construction: evictions and restarts do not lower it.
uint64_t StreamQueue::getAudioFrameCount() const {
    std::shared_lock lock(framesMutex_);
    return audioFrameCount_;
}

std::shared_ptr<StreamStatus> StreamQueue::getNewestStatus() const {
    std::shared_lock lock(statusMutex_);
    return statuses_.empty() ? nullptr : statuses_.rbegin()->second;
}

std::size_t StreamQueue::statusCount() const {
    std::shared_lock lock(statusMutex_);
    return statuses_.size();
}

// True until an accepted record disagrees; refused records leave it unchanged.
bool StreamQueue::isStatusCountMatched() const {
    std::shared_lock lock(statusMutex_);
    return statusCountMatched_;
}
