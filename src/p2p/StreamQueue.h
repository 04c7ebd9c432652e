#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "core/GatherBuffer.h"
#include "core/RecyclingAllocator.h"
#include "p2p/StreamFrame.h"
#include "p2p/StreamStatus.h"

// The recent frames of one watched quality of one broadcast: about the last
// 11 seconds of LIVE_CACHE2 frames by frame number, with indexes by time and
// by key frame, and the newest five stream-status records. The stream
// sources write it; the player path, the child relay, the status checker and
// the parent link's checks read it, each from its own strand.
//
// Frames are stored once, as the shared bytes they were received in; every
// reader gets the same immutable StreamFrame, so relaying a frame to the
// player and to any number of children copies none of it
// (StreamFrame::childPacket, StreamFrame::playerMessage). The frames and
// their index entries take recycled memory (RecyclingAllocator): a frame
// that comes while an old one leaves reuses what the old one had.
//
// Locks: framesMutex_ guards the frames and their indexes, statusMutex_ the
// status records. When both are held, framesMutex_ is taken first (addFrame
// attaches the newest record to a frame); no operation takes them the other
// way round, and no callback runs under framesMutex_. A stored frame costs
// its writer one lock section: addFrame hands back what the writer reads
// after it, and the newest frame's number, time and the frame count are
// also kept in atomics that read without a lock.
//
// Readers that have sent everything (children that caught up) wait for the
// next frame here instead of polling: waitForFrame() registers them, and the
// add that reaches their frame number wakes them, after its lock section.
// With nobody waiting an add pays one atomic load for it.
class StreamQueue : public std::enable_shared_from_this<StreamQueue> {
public:
    // A reader waiting for frames. frameArrived() runs once per
    // registration, on the thread of the add that woke it (or of a wake
    // group, below), outside the queue's locks; it hands the wake to the
    // reader's own strand, and may run the reader's send there and then.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        virtual void frameArrived() = 0;
        // Runs wakes (other readers' frameArrived) on another worker thread
        // when the reader has a pool to hand them to; by default right here.
        virtual void wakeElsewhere(std::function<void()> wakes) { wakes(); }
    };

    // Readers woken by one add are split into groups of this many: the
    // add's thread wakes the first group, each other group goes to a worker
    // of its own, so a wide fan-out is neither one long serial run nor one
    // thread hand-off per reader. A large frame (a key frame) costs each
    // reader's send a copy of its own, so its groups are smaller.
    static constexpr std::size_t kWakeGroup = 25;
    static constexpr std::size_t kLargeFrameWakeGroup = 8;
    static constexpr std::size_t kLargeFrameBytes = 64 * 1024;

    // The time window: a frame this far (units of 100 ns) ahead of the
    // oldest evicts it.
    static constexpr int64_t kWindowUnits = 110'000'000;
    // A newer number this far behind the oldest frame's time: the time line
    // stepped back, and the window starts again.
    static constexpr int64_t kStepBackUnits = 10'000'000;

    struct Options {
        // Hard bounds beside the time window, for a stream whose times do
        // not move it (the oldest frame has time 0): several windows of the
        // highest quality (8000K: about 1 MB and 110 frames a second).
        std::size_t maxFrames = 8192;
        std::size_t maxBytes = std::size_t{64} << 20;
        // Link-clock milliseconds (linkClockMs), stamped on status records.
        std::function<int64_t()> nowMs;
    };

    // Bounds of the queued frames, read under one lock.
    struct FrameRange {
        int64_t firstFrameNo = 0;  // 0 when empty
        int64_t lastFrameNo = 0;   // 0 when empty
        int64_t lastPts = 0;       // llPts of the newest frame; 0 when empty
        std::size_t count = 0;
    };

    // The newest frame, read without a lock: each field is current as of
    // some add, and two fields may come from two adds that ran meanwhile.
    struct Newest {
        int64_t frameNo = 0;  // 0 when empty
        int64_t pts = 0;      // 0 when empty
        std::size_t count = 0;
        // The oldest frame, read the same way.
        int64_t oldestFrameNo = 0;  // 0 when empty
        int64_t oldestPts = 0;      // 0 when empty
    };

    // What addFrame did, read in its own lock section.
    struct AddResult {
        bool added = false;
        StreamFramePtr frame;      // the stored frame; null when refused
        int64_t lastIFrameNo = 0;  // newest key frame number after the add
        explicit operator bool() const { return added; }
    };

    using StatusMap = std::map<uint32_t, std::shared_ptr<StreamStatus>>;

    StreamQueue(int32_t broadNo, uint32_t quality);
    StreamQueue(int32_t broadNo, uint32_t quality, Options options);

    // Queues a frame (a whole LIVE_CACHE2 packet the caller has checked):
    // false for a frame number already held, a frame older than the oldest
    // (unless it is newer by number than every frame and a whole window
    // older: then the source's clock went back and the window restarts at
    // it, with a warning) and a packet shorter than its header. A frame 11 s or more ahead of the
    // oldest drops the oldest (one per add); past the bounds of Options the
    // oldest frames go as well, with a warning. The newest status record
    // not yet attached is attached to this frame. Readers waiting for this
    // frame's number are woken.
    AddResult addFrame(SharedBytes packet);
    AddResult addFrame(std::vector<uint8_t>&& packet);

    // Takes back the frames numbered above frameNo (those a source left for
    // what it sent brought alone): their numbers may come again from the
    // next source. Returns how many went.
    std::size_t dropAfter(int64_t frameNo);

    // Calls waiter->frameArrived() once the newest frame number is at least
    // frameNo. When it already is, nothing is registered and the answer is
    // false: the reader has work now. A waiter registered again has its
    // number replaced; one that is gone is forgotten at the next wake.
    bool waitForFrame(int64_t frameNo, const std::shared_ptr<Waiter>& waiter);
    // Forgets a registration (the reader stopped); any thread.
    void stopWaiting(const Waiter* waiter);
    std::size_t waiterCount() const { return waiterCount_.load(); }

    // Files a stream-status record (silently refused below 26 bytes or when
    // its key is not above the newest held); keeps the five newest.
    void addStreamStatus(SharedBytes packet);
    void addStreamStatus(std::vector<uint8_t>&& packet);

    // Frame lookups; empty pointer / 0 when there is none.
    StreamFramePtr getFrameByNo(int64_t frameNo) const;
    // The queued frame with the lowest number at or above frameNo: a reader
    // walking forward passes a gap in the numbers in one step.
    StreamFramePtr getFrameAtOrAfter(int64_t frameNo) const;
    int64_t getFirstIFrameNo() const;
    int64_t getLastIFrameNo() const;
    int64_t getLastFrameNo() const { return newestFrameNo_.load(); }
    Newest newest() const {
        return Newest{newestFrameNo_.load(), newestPts_.load(), newestCount_.load(), oldestFrameNo_.load(),
                      oldestPts_.load()};
    }
    // The highest number of a frame that left the queue (dropped from the
    // window or by a bound, or cleared by a restart); 0 when none has. A
    // reader whose next frame is at or below it has lost that frame.
    int64_t lastDroppedFrameNo() const { return lastDroppedFrameNo_.load(); }
    FrameRange getFrameRange() const;
    // The frame at a time: the last time index entry at or before `pts`, or
    // the first entry when all are later; nothing when the index is empty.
    std::optional<int64_t> findFrameNoAtTime(int64_t pts) const;
    // The last key frame at or below `frameNo`, or the first key frame when
    // all are above; 0 when there is none.
    int64_t findIFrameNoAtOrBefore(int64_t frameNo) const;
    bool empty() const;
    std::size_t frameCount() const { return newestCount_.load(); }
    std::size_t byteCount() const;
    // Bytes of the frames numbered frameNo and up.
    std::size_t byteCountFrom(int64_t frameNo) const;
    uint64_t getAudioFrameCount() const;

    // Status records. fn(const StatusMap&) runs under the exclusive status
    // lock, so it may judge the records (their state) consistently; it must
    // not call back into the queue.
    template <typename Fn>
    auto withStatuses(Fn&& fn) {
        std::unique_lock lock(statusMutex_);
        return fn(static_cast<const StatusMap&>(statuses_));
    }
    std::shared_ptr<StreamStatus> getNewestStatus() const;
    std::size_t statusCount() const;
    // The frame count of the newest record matched the frames counted
    // since the record before it.
    bool isStatusCountMatched() const;

    int32_t broadNo() const { return broadNo_; }
    uint32_t quality() const { return quality_; }

private:
    // framesMutex_ held exclusively.
    void evictOldest();
    void restartWindow();
    void publishNewest();
    int64_t nowMs() const;
    // Wakes the waiters whose frame has come (no queue lock held).
    void wakeWaiters(std::size_t frameBytes);

    struct Waiting {
        int64_t frameNo = 0;
        const Waiter* key = nullptr;
        std::weak_ptr<Waiter> waiter;
    };

    const int32_t broadNo_;
    const uint32_t quality_;
    const Options options_;

    template <typename K, typename V>
    using RecycledMap = std::map<K, V, std::less<K>, RecyclingAllocator<std::pair<const K, V>>>;

    RecycledMap<int64_t, StreamFramePtr> frames_;
    RecycledMap<int64_t, int64_t> frameTimes_;  // llPts -> llFrameNo
    std::set<int64_t, std::less<int64_t>, RecyclingAllocator<int64_t>> iFrameNos_;
    uint64_t audioFrameCount_ = 0;
    // Written under framesMutex_, read by addStreamStatus under the status
    // lock only (taking framesMutex_ there would invert the lock order).
    std::atomic<uint64_t> framesSinceStatus_{0};
    std::size_t byteCount_ = 0;
    bool evictingByBound_ = false;

    StatusMap statuses_;
    std::atomic<bool> statusPending_{false};
    bool statusCountMatched_ = true;

    // Written under framesMutex_ at the end of every change of frames_.
    std::atomic<int64_t> newestFrameNo_{0};
    std::atomic<int64_t> newestPts_{0};
    std::atomic<std::size_t> newestCount_{0};
    std::atomic<int64_t> oldestFrameNo_{0};
    std::atomic<int64_t> oldestPts_{0};
    std::atomic<int64_t> lastDroppedFrameNo_{0};

    mutable std::shared_mutex framesMutex_;
    mutable std::shared_mutex statusMutex_;

    // Registered waiters; waiterCount_ is their number, read by every add
    // without the lock.
    std::mutex waitersMutex_;
    std::vector<Waiting> waiters_;
    std::atomic<std::size_t> waiterCount_{0};
};
