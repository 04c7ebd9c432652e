/*
 * Exercises the frame queue from a single thread, so each eviction, refusal and wake can be
 * checked right after the call that causes it. Frames enter through addFrame with a number and a
 * time; the tests then read back the range, the key-frame and time lookups, and the status records
 * attached to frames. Times count 10,000,000 units to a second. Later tests register waiters and
 * count how often an add wakes them, directly or through groups handed off to run later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "LogCapture.h"
#include "core/WireBytes.h"
#include "fakes/LiveFeed.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamQueue.h"

using testsupport::kLiveSecond;
using testsupport::LiveFrameSpec;
using testsupport::makeSharedLiveCache2;
using testsupport::makeStatusRecord;

namespace {

// Being well above zero matters: a head at time 0 is exempt from eviction by time.
constexpr int64_t T = 1'000'000'000;  // an arbitrary stream time

SharedBytes queuedFrame(int64_t no, int64_t pts, char type = 'P', uint32_t raw = 16) {
    return makeSharedLiveCache2({.frameNo = no, .type = type, .pts = pts, .raw = raw});
}

// Lists what is really stored: the range gives just the two ends, so each number between them is
// looked up and gaps are skipped. The count is tested because an empty queue still reports a last
// number, 0.
std::vector<int64_t> frameNos(const StreamQueue& q) {
    std::vector<int64_t> out;
    const auto range = q.getFrameRange();
    for (int64_t n = range.firstFrameNo; range.count != 0 && n <= range.lastFrameNo; ++n)
        if (q.getFrameByNo(n)) out.push_back(n);
    return out;
}

}  // namespace

TEST(StreamQueue, WindowEvictsExactlyPastElevenSeconds) {
    StreamQueue q(7, 11);
    ASSERT_TRUE(q.addFrame(queuedFrame(1, T, 'I')));
    // One unit short of 11 s after the head, so both stay. Frame 3 at exactly 110,000,000 units is
    // enough to push frame 1 out.
    ASSERT_TRUE(q.addFrame(queuedFrame(2, T + 109'999'999)));
    EXPECT_EQ(frameNos(q), (std::vector<int64_t>{1, 2}));

    ASSERT_TRUE(q.addFrame(queuedFrame(3, T + 110'000'000, 'I')));
    EXPECT_EQ(frameNos(q), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(q.getFrameByNo(1), nullptr);
    // The head took its time entry and its key-frame entry along.
    EXPECT_EQ(q.findFrameNoAtTime(T), 2);
    // Frame 1 was a key frame too; had its entry stayed, this would name a frame that can no
    // longer be fetched.
    EXPECT_EQ(q.getFirstIFrameNo(), 3);

    // A jump of 60 s: each later add drops exactly one head frame.
    StreamQueue jump(7, 11);
    for (int64_t n = 1; n <= 5; ++n) ASSERT_TRUE(jump.addFrame(queuedFrame(n, T + n * kLiveSecond)));
    for (int64_t n = 6; n <= 9; ++n) {
        // Frame 6 lands 65 s after frame 1, yet frames 2 to 5 stay although they are outside the
        // window as well. One in and one out keeps the count at 5, with the head at 6 - 4 = 2.
        ASSERT_TRUE(jump.addFrame(queuedFrame(n, T + (60 + n) * kLiveSecond)));
        EXPECT_EQ(jump.getFrameRange().firstFrameNo, n - 4);
        EXPECT_EQ(jump.frameCount(), 5u);
    }
}

TEST(StreamQueue, RefusesDuplicatesAndFramesOlderThanTheWindow) {
    StreamQueue q(7, 11);
    ASSERT_TRUE(q.addFrame(queuedFrame(5, T)));
    // The number alone decides: a different time does not make it a new frame, and the stored one
    // keeps its time T.
    EXPECT_FALSE(q.addFrame(queuedFrame(5, T + kLiveSecond)));
    ASSERT_TRUE(q.addFrame(queuedFrame(8, T + 3 * kLiveSecond)));
    // New number, but older than the head (and not the newest number).
    EXPECT_FALSE(q.addFrame(queuedFrame(6, T - 1)));
    EXPECT_EQ(frameNos(q), (std::vector<int64_t>{5, 8}));
    EXPECT_EQ(q.getFrameByNo(5)->pts(), T);
    EXPECT_FALSE(q.addFrame(SharedBytes()));
    // One byte less than the 69-byte frame header, so there is no complete header to read.
    EXPECT_FALSE(q.addFrame(makeSharedBytes(std::vector<uint8_t>(68))));

    // Two frames of the same time: the index points to the later one.
    ASSERT_TRUE(q.addFrame(queuedFrame(9, T + 3 * kLiveSecond)));
    EXPECT_EQ(q.findFrameNoAtTime(T + 3 * kLiveSecond), 9);
}

TEST(StreamQueue, HeadAtTimeZeroIsNeverEvictedByTime) {
    StreamQueue q(7, 11);
    ASSERT_TRUE(q.addFrame(queuedFrame(1, 0)));
    // 100 s past the head would evict any head with a nonzero time.
    ASSERT_TRUE(q.addFrame(queuedFrame(2, 100 * kLiveSecond)));
    ASSERT_TRUE(q.addFrame(queuedFrame(3, 5)));  // not older than a time-0 head
    EXPECT_EQ(frameNos(q), (std::vector<int64_t>{1, 2, 3}));
}

TEST(StreamQueue, BoundsByCountAndBytesEvictTheOldest) {
    testsupport::LogCapture logs;
    {
        // Times stuck at 0: only the bound keeps the queue finite.
        StreamQueue q(7, 11, {.maxFrames = 5, .maxBytes = 1 << 20, .nowMs = {}});
        // Frame 6 is the first to exceed five frames, and from there each add drops one, which
        // leaves 8 to 12.
        for (int64_t n = 1; n <= 12; ++n) ASSERT_TRUE(q.addFrame(queuedFrame(n, 0, n == 1 ? 'I' : 'P')));
        EXPECT_EQ(frameNos(q), (std::vector<int64_t>{8, 9, 10, 11, 12}));
        // The one key frame was number 1, and 0 stands for none.
        EXPECT_EQ(q.getFirstIFrameNo(), 0);
        // One warning for the stretch, not one per frame.
        EXPECT_EQ(logs.count("큐 상한 초과"), 1u);
    }
    {
        const std::size_t frameBytes = 69 + 1000;
        // The bound counts whole packets, header included: 3 * 1069 = 3207 bytes, so a fourth
        // frame (4276) forces the first one out.
        StreamQueue q(7, 11, {.maxFrames = 100, .maxBytes = 3 * frameBytes, .nowMs = {}});
        for (int64_t n = 1; n <= 4; ++n) ASSERT_TRUE(q.addFrame(queuedFrame(n, 0, 'P', 1000)));
        EXPECT_EQ(frameNos(q), (std::vector<int64_t>{2, 3, 4}));
        EXPECT_EQ(q.byteCount(), 3 * frameBytes);
        // A frame bigger than the bound alone still gets in, alone.
        ASSERT_TRUE(q.addFrame(queuedFrame(5, 0, 'P', 5000)));
        // 5069 bytes exceed 3207 even with the queue emptied; eviction stops before the frame just
        // added.
        EXPECT_EQ(frameNos(q), (std::vector<int64_t>{5}));
    }
    // The default bounds hold several windows of the highest quality.
    const StreamQueue::Options defaults;
    // That is 6050 frames, and 55 MiB on the next line. Lowering a default below this would let
    // the bound cut into the time window.
    EXPECT_GE(defaults.maxFrames, 5u * 11 * 110);
    EXPECT_GE(defaults.maxBytes, 5u * 11 * (1u << 20));
}

TEST(StreamQueue, ClockGoingBackRestartsTheWindow) {
    testsupport::LogCapture logs;
    StreamQueue q(7, 11);
    // A tenth of a second apart, so all eleven fit in the window and nothing is evicted before the
    // restart.
    for (int64_t n = 100; n <= 110; ++n)
        ASSERT_TRUE(q.addFrame(queuedFrame(n, T + n * kLiveSecond / 10, n == 100 ? 'I' : 'P')));
    // The source restarted: its clock begins again, its numbers go on.
    ASSERT_TRUE(q.addFrame(queuedFrame(111, 5, 'I')));
    EXPECT_TRUE(logs.contains("프레임 시간 역행"));
    EXPECT_EQ(frameNos(q), (std::vector<int64_t>{111}));
    EXPECT_EQ(q.getFirstIFrameNo(), 111);
    // T now lies beyond the newest time, and such a lookup answers with the last frame. An old
    // time entry left behind would give a number that is gone.
    EXPECT_EQ(q.findFrameNoAtTime(T), 111);
    ASSERT_TRUE(q.addFrame(queuedFrame(112, 6)));
    // An old frame is still refused.
    EXPECT_FALSE(q.addFrame(queuedFrame(50, 1)));
    EXPECT_EQ(frameNos(q), (std::vector<int64_t>{111, 112}));
}

// A step back of the time line past the oldest frame restarts it, whatever
// its size: a frame with the newest number but a time just below the oldest
// (an audio frame 10 ms before the first key frame) is refused, and the key
// frames stay.
TEST(StreamQueue, AFrameOnlySlightlyBehindTheOldestIsRefusedNotARestart) {
    struct Case {
        int64_t back;  // how far below the oldest frame's time
        bool restarts;
    };
    // The threshold is inclusive: a step of kStepBackUnits restarts, one unit less is refused. The
    // step is measured from the oldest frame, not from the newest.
    for (const Case c : {Case{100'000, false}, Case{StreamQueue::kStepBackUnits - 1, false},
                         Case{StreamQueue::kStepBackUnits, true}, Case{StreamQueue::kWindowUnits, true}}) {
        SCOPED_TRACE(c.back);
        testsupport::LogCapture logs;
        StreamQueue q(7, 11);
        // Moved up by one window so that the largest step back still lands on T, a positive time.
        const int64_t head = T + StreamQueue::kWindowUnits;
        ASSERT_TRUE(q.addFrame(queuedFrame(1, head, 'I')));
        ASSERT_TRUE(q.addFrame(queuedFrame(2, head + kLiveSecond / 30, 'P')));
        EXPECT_EQ(q.addFrame(queuedFrame(3, head - c.back, 'A')).added, c.restarts);
        EXPECT_EQ(logs.contains("프레임 시간 역행"), c.restarts);
        EXPECT_EQ(frameNos(q), (c.restarts ? std::vector<int64_t>{3} : std::vector<int64_t>{1, 2}));
        // After a restart the queue holds nothing but the audio frame, so there is no key frame to
        // report.
        EXPECT_EQ(q.getFirstIFrameNo(), c.restarts ? 0 : 1);
    }
}

TEST(StreamQueue, KeyFrameAndTimeLookups) {
    StreamQueue empty(7, 11);
    // Number lookups say "none" with 0, so 0 cannot serve as a real frame number; the time lookup
    // returns an empty optional instead.
    EXPECT_EQ(empty.getFirstIFrameNo(), 0);
    EXPECT_EQ(empty.getLastIFrameNo(), 0);
    EXPECT_EQ(empty.findIFrameNoAtOrBefore(10), 0);
    EXPECT_FALSE(empty.findFrameNoAtTime(T));
    EXPECT_EQ(empty.getFrameRange().lastFrameNo, 0);
    EXPECT_TRUE(empty.empty());

    StreamQueue q(7, 11);
    for (int64_t n = 10; n <= 30; ++n) {
        // The key-frame test comes first: 30 divides by 3 as well, but is filed as 'I' and is
        // missing from the audio count below.
        const char type = n % 10 == 0 ? 'I' : (n % 3 == 0 ? 'A' : 'P');
        ASSERT_TRUE(q.addFrame(queuedFrame(n, T + n * 1000, type)));
    }
    EXPECT_EQ(q.getFirstIFrameNo(), 10);
    EXPECT_EQ(q.getLastIFrameNo(), 30);
    EXPECT_EQ(q.getAudioFrameCount(), 6u);  // 12, 15, 18, 21, 24, 27
    const auto range = q.getFrameRange();
    EXPECT_EQ(range.firstFrameNo, 10);
    EXPECT_EQ(range.lastFrameNo, 30);
    EXPECT_EQ(range.lastPts, T + 30'000);
    EXPECT_EQ(range.count, 21u);

    // Each pair is the number asked for and the key frame expected. 19 falls back to 10, while 5
    // has no key frame before it and gets the first one, 10. A reader therefore cannot assume that
    // the answer is at or before its number.
    const std::pair<int64_t, int64_t> keyFrames[] = {{25, 20}, {20, 20}, {19, 10}, {5, 10}, {99, 30}};
    for (const auto& [at, want] : keyFrames) EXPECT_EQ(q.findIFrameNoAtOrBefore(at), want) << "at " << at;
    // The answer is the last frame at or before the time: 15,999 still belongs to frame 15. Times
    // outside the queue go to the nearest end, so T gives 10 and T + 99,000 gives 30.
    const std::pair<int64_t, int64_t> times[] = {
        {T + 15'000, 15}, {T + 15'999, 15}, {T, 10}, {T + 99'000, 30}, {T + 10'000, 10}};
    for (const auto& [at, want] : times) EXPECT_EQ(q.findFrameNoAtTime(at), want) << "at " << at;
}

TEST(StreamQueue, FramesArrivingOutOfOrderAreFiledAsInOrder) {
    StreamQueue q(7, 11);
    // Key frame 10 comes before 9 and 8, so the later arrivals must be filed in front of it, not
    // appended.
    for (const int64_t n : {1, 3, 2, 5, 4, 7, 6, 10, 9, 8})
        ASSERT_TRUE(q.addFrame(queuedFrame(n, T + n * kLiveSecond, n % 5 == 0 ? 'I' : 'P'))) << n;
    // Frame 4 came in late itself; its number must still be recognised as taken.
    EXPECT_FALSE(q.addFrame(queuedFrame(4, T + 4 * kLiveSecond)));
    EXPECT_EQ(frameNos(q), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(q.getFirstIFrameNo(), 5);
    // Had the key-frame entries followed arrival order, the late 9 could be matched with key frame
    // 10.
    EXPECT_EQ(q.findIFrameNoAtOrBefore(9), 5);
    EXPECT_EQ(q.findFrameNoAtTime(T + 4 * kLiveSecond), 4);

    // Past the window each add takes the oldest frame with its entries.
    for (int64_t n = 12; n <= 16; ++n) ASSERT_TRUE(q.addFrame(queuedFrame(n, T + n * kLiveSecond)));
    // Frame 12 is 11 s after frame 1 and evicts it; so it goes on until 16 evicts 5. Key frame 5
    // leaves with it, which makes 10 the first, and a lookup at its old time moves up to 6.
    EXPECT_EQ(q.getFrameRange().firstFrameNo, 6);
    EXPECT_EQ(q.getFirstIFrameNo(), 10);
    EXPECT_EQ(q.findFrameNoAtTime(T + 5 * kLiveSecond), 6);
}

TEST(StreamQueue, KeepsTheFiveNewestStatusRecords) {
    StreamQueue q(7, 11);
    q.addStreamStatus(makeStatusRecord(0, 0));  // key 0 is never accepted
    EXPECT_EQ(q.statusCount(), 0u);
    // Six keys for five places: key 1 is dropped. The repeats of 6 and 4 after this must neither
    // add an entry nor push out key 2.
    for (uint32_t key = 1; key <= 6; ++key) q.addStreamStatus(makeStatusRecord(key, 0));
    q.addStreamStatus(makeStatusRecord(6, 0));
    q.addStreamStatus(makeStatusRecord(4, 0));
    auto record = makeStatusRecord(9, 0);
    // A record needs 26 bytes. Key 9 would be the newest, so accepting this short one would show
    // in both checks below.
    record.resize(25);
    q.addStreamStatus(std::move(record));
    // Whatever the callback returns is passed on, so the keys are copied out and the map is not
    // used after the call.
    const auto keys = q.withStatuses([](const StreamQueue::StatusMap& m) {
        std::vector<uint32_t> out;
        for (const auto& [k, s] : m) {
            EXPECT_EQ(s->state.load(), StreamStatus::kStateStored);
            out.push_back(k);
        }
        return out;
    });
    EXPECT_EQ(keys, (std::vector<uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(q.getNewestStatus()->key(), 6u);
}

TEST(StreamQueue, StatusGoesWithTheNextFrameAndCountsFrames) {
    testsupport::LogCapture logs;
    // Captured by reference, so assigning to it later moves the queue's time. It is declared
    // before the queue and so outlives it.
    int64_t clock = 5000;
    StreamQueue q(7, 11, {.maxFrames = 8192, .maxBytes = 64 << 20, .nowMs = [&] { return clock; }});
    ASSERT_TRUE(q.addFrame(queuedFrame(1, T, 'I')));
    const auto status = makeSharedBytes(makeStatusRecord(1, 1));
    q.addStreamStatus(status);
    EXPECT_TRUE(q.isStatusCountMatched());  // one frame counted, one reported
    EXPECT_EQ(q.getNewestStatus()->recvTimeMs, 5000);

    ASSERT_TRUE(q.addFrame(queuedFrame(2, T + 1, 'P')));
    ASSERT_TRUE(q.addFrame(queuedFrame(3, T + 2, 'A')));
    ASSERT_TRUE(q.addFrame(queuedFrame(4, T + 3, 'P')));
    // A record is tied to the first frame added after it, and the frame and the queue share one
    // status object. Frames 3 and 4 get none, or a child would be sent the same record again.
    EXPECT_EQ(q.getFrameByNo(2)->status, q.getNewestStatus());
    EXPECT_EQ(q.getFrameByNo(2)->status->data, status);  // kept as received
    // Being audio, frame 3 is also left out of the count that the next record is compared with.
    EXPECT_EQ(q.getFrameByNo(3)->status, nullptr);
    EXPECT_EQ(q.getFrameByNo(4)->status, nullptr);

    // Two non-audio frames since the record; the next one reports three.
    clock = 6000;
    q.addStreamStatus(makeStatusRecord(2, 3));
    EXPECT_FALSE(q.isStatusCountMatched());
    EXPECT_TRUE(logs.contains("프레임 수 상이 - statusCnt: 3, queueCnt: 2"));
    ASSERT_TRUE(q.addFrame(queuedFrame(5, T + 4, 'P')));
    // Counting starts anew at each record, even after a mismatch: since record 2 just frame 5 was
    // added, so 1 matches.
    q.addStreamStatus(makeStatusRecord(3, 1));
    EXPECT_TRUE(q.isStatusCountMatched());
    // Record 3 arrived after frame 5 and waits for the next frame.
    EXPECT_EQ(q.getFrameByNo(5)->status->key(), 2u);
}

TEST(StreamQueue, FramesAreSharedWithThePlayerAndChildren) {
    StreamQueue q(7, 11);
    const auto bytes = makeSharedLiveCache2({.frameNo = 42, .type = 'P', .pts = T, .ext = 4, .raw = 3000});
    ASSERT_TRUE(q.addFrame(bytes));
    const auto stored = q.getFrameByNo(42);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, bytes);  // stored as received, not copied

    const GatherBuffer child = stored->childPacket();
    EXPECT_EQ(child.shared(), bytes);
    // The slice is the whole frame, 69 + 4 + 3000 = 3073 bytes; the packet header stays in the
    // separate head.
    EXPECT_EQ(child.sliceSize(), bytes->size());
    const auto header = readPacketHeader(child.headData());
    EXPECT_EQ(header.usService, S2V_REP_CACHE_DATA_VER2);
    EXPECT_EQ(header.uLength, bytes->size());
    EXPECT_EQ(header.uCheck, streamPacketCheck(S2V_REP_CACHE_DATA_VER2, header.uLength));

    const auto player = stored->playerMessage(40);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->shared(), bytes);
    // Eight markers come on top, and the two type bytes are replaced rather than added: 8 + 3073 =
    // 3081.
    EXPECT_EQ(player->size(), 8 + bytes->size());
    // The frame time is stored low byte first at the start of this block.
    EXPECT_EQ(stored->extInfo()[0], static_cast<uint8_t>(T & 0xFF));

    q.addStreamStatus(makeStatusRecord(1, 0, 40));
    const auto statusPacket = q.getNewestStatus()->childPacket();
    EXPECT_EQ(statusPacket.shared(), q.getNewestStatus()->data);
    EXPECT_EQ(readPacketHeader(statusPacket.headData()).usService, S2V_REP_STREAM_STATUS);
    // A 26-byte record with 40 extra bytes makes 66, behind a 16-byte header.
    EXPECT_EQ(statusPacket.size(), 16u + 66u);
}

namespace {

// A plain int is enough because these tests add frames on the thread that reads the counter.
struct CountingWaiter : StreamQueue::Waiter {
    void frameArrived() override { ++wakes; }
    int wakes = 0;
};

// Keeps the wake groups handed to it, to run them when the test says.
struct DeferringWaiter : StreamQueue::Waiter {
    // Keeps a reference to the test's vector, which therefore has to outlive the waiter.
    explicit DeferringWaiter(std::vector<std::function<void()>>& handedOff) : handedOff(handedOff) {}
    void frameArrived() override { ++wakes; }
    // The parameter hides the counter of the same name: storing a group does not count as a wake
    // until the group is run.
    void wakeElsewhere(std::function<void()> wakes) override { handedOff.push_back(std::move(wakes)); }
    std::vector<std::function<void()>>& handedOff;
    int wakes = 0;
};

}  // namespace

TEST(StreamQueue, AnAddReturnsTheStoredFrameAndTheNewestNumbers) {
    StreamQueue q(7, 11);
    EXPECT_EQ(q.newest().frameNo, 0);
    const auto first = q.addFrame(queuedFrame(3, T, 'I'));
    // The result tests true when the frame was stored; a refusal tests false and carries a null
    // frame.
    ASSERT_TRUE(first);
    EXPECT_EQ(first.frame->frameNo(), 3);
    EXPECT_EQ(first.frame, q.getFrameByNo(3));
    EXPECT_EQ(first.lastIFrameNo, 3);
    const auto second = q.addFrame(queuedFrame(4, T + kLiveSecond));
    // Frame 4 is not a key frame, so the number of the last one carries over.
    EXPECT_EQ(second.lastIFrameNo, 3);
    const auto newest = q.newest();
    EXPECT_EQ(newest.frameNo, 4);
    EXPECT_EQ(newest.pts, T + kLiveSecond);
    EXPECT_EQ(newest.count, 2u);
    const auto refused = q.addFrame(queuedFrame(4, T + 2 * kLiveSecond));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.frame, nullptr);
}

TEST(StreamQueue, AWaiterIsWokenOnceByTheFrameItWaitsFor) {
    StreamQueue q(7, 11);
    ASSERT_TRUE(q.addFrame(queuedFrame(3, T)));
    auto waiter = std::make_shared<CountingWaiter>();

    // Already there: nothing registered, the reader has work now.
    EXPECT_FALSE(q.waitForFrame(3, waiter));
    EXPECT_EQ(q.waiterCount(), 0u);

    // True means registered, and a wake will follow. On false there will be none, so a reader that
    // went to sleep then could be stuck.
    ASSERT_TRUE(q.waitForFrame(5, waiter));
    ASSERT_TRUE(q.addFrame(queuedFrame(4, T + 1)));
    EXPECT_EQ(waiter->wakes, 0);
    // Frame 5 never came: 6 reaches it as well.
    ASSERT_TRUE(q.addFrame(queuedFrame(6, T + 2)));
    EXPECT_EQ(waiter->wakes, 1);
    EXPECT_EQ(q.waiterCount(), 0u);
    // The wake used up the registration; a reader that wants the next frame has to register again.
    ASSERT_TRUE(q.addFrame(queuedFrame(7, T + 3)));
    EXPECT_EQ(waiter->wakes, 1);

    // Registered again, the number is replaced, not added.
    ASSERT_TRUE(q.waitForFrame(8, waiter));
    // Frame 8 must now pass without a wake: the wait for 9 has taken the place of the wait for 8.
    ASSERT_TRUE(q.waitForFrame(9, waiter));
    EXPECT_EQ(q.waiterCount(), 1u);
    ASSERT_TRUE(q.addFrame(queuedFrame(8, T + 4)));
    EXPECT_EQ(waiter->wakes, 1);
    ASSERT_TRUE(q.addFrame(queuedFrame(9, T + 5)));
    EXPECT_EQ(waiter->wakes, 2);

    // A reader that stopped, or went, is not called.
    ASSERT_TRUE(q.waitForFrame(10, waiter));
    q.stopWaiting(waiter.get());
    EXPECT_EQ(q.waiterCount(), 0u);
    auto gone = std::make_shared<CountingWaiter>();
    ASSERT_TRUE(q.waitForFrame(10, gone));
    // The counter is gone with the waiter, so the test can just check that the add succeeds and
    // that the dead entry has been cleared.
    gone.reset();
    ASSERT_TRUE(q.addFrame(queuedFrame(10, T + 6)));
    EXPECT_EQ(waiter->wakes, 2);
    EXPECT_EQ(q.waiterCount(), 0u);
}

TEST(StreamQueue, AWideFanOutWakesTheFirstGroupAtOnceAndHandsTheOthersOff) {
    constexpr std::size_t kGroup = StreamQueue::kWakeGroup;
    constexpr std::size_t kLarge = StreamQueue::kLargeFrameWakeGroup;
    // The payload alone is over the limit, so the frame is large whether or not its header is
    // counted.
    constexpr auto kLargeRaw = static_cast<uint32_t>(StreamQueue::kLargeFrameBytes + 1);
    struct Case {
        std::size_t readers;
        uint32_t raw;  // the frame's payload
        std::size_t handedOff;
        std::size_t group;
    };
    // The first group is woken by the add itself, so the number handed off is (readers - 1) /
    // group in whole numbers: a full group gives 0, one reader more gives 1, and 2 * kGroup + 3
    // gives 2. Large frames follow the same sum with their own group size.
    for (const Case c : {Case{1, 16, 0, kGroup}, Case{kGroup, 16, 0, kGroup}, Case{kGroup + 1, 16, 1, kGroup},
                         Case{2 * kGroup + 3, 16, 2, kGroup}, Case{kLarge, kLargeRaw, 0, kLarge},
                         Case{2 * kGroup + 3, kLargeRaw, (2 * kGroup + 3 - 1) / kLarge, kLarge}}) {
        SCOPED_TRACE(testing::Message() << c.readers << " readers, " << c.raw << " bytes");
        StreamQueue q(7, 11);
        // Declared ahead of the readers, which refer to it, so that they are destroyed first.
        std::vector<std::function<void()>> handedOff;
        std::vector<std::shared_ptr<DeferringWaiter>> readers;
        for (std::size_t i = 0; i < c.readers; ++i) {
            readers.push_back(std::make_shared<DeferringWaiter>(handedOff));
            // All of them wait for frame 1 of an empty queue, so a single add makes every reader
            // due at once.
            ASSERT_TRUE(q.waitForFrame(1, readers.back()));
        }
        ASSERT_TRUE(q.addFrame(queuedFrame(1, T, 'I', c.raw)));
        EXPECT_EQ(handedOff.size(), c.handedOff);
        std::size_t wokenNow = 0;
        for (const auto& r : readers) wokenNow += static_cast<std::size_t>(r->wakes);
        // With kGroup + 1 readers, kGroup have been woken here and one is still in the stored
        // group.
        EXPECT_EQ(wokenNow, std::min(c.readers, c.group));
        // Run on their worker, the groups wake the rest: each reader once.
        for (auto& group : handedOff) group();
        // A reader lost between groups would show 0 and one placed in two groups 2, which a total
        // over all readers could hide.
        for (const auto& r : readers) EXPECT_EQ(r->wakes, 1);
        EXPECT_EQ(q.waiterCount(), 0u);
    }
}
