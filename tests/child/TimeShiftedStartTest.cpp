#include <gtest/gtest.h>

#include "LogCapture.h"
#include "child/ChildSocketHandler.h"
#include "child/ChildTestSupport.h"

using childtest::addFrames;

namespace {

struct Row {
    int64_t frNo;
    int32_t pushTime;
    int64_t start;
    int32_t budget;
    const char* log;  // a line the choice must log, or nullptr
};

ChildSocketHandler::CacheDataPlan plan(const StreamQueue* queue, int64_t frNo, int32_t pushTime) {
    CACHE_DATA_REQ_VER2 request;
    request.StreamType = 1;
    request.FrNo = frNo;
    request.PushTime = pushTime;
    return ChildSocketHandler::planCacheData(queue, request, 77, 2);
}

void check(const StreamQueue* queue, const Row& r) {
    testsupport::LogCapture logs;
    const auto p = plan(queue, r.frNo, r.pushTime);
    EXPECT_EQ(p.startFrameNo, r.start) << "FrNo " << r.frNo << " PushTime " << r.pushTime;
    EXPECT_EQ(p.packetsPerTick, r.budget) << "FrNo " << r.frNo << " PushTime " << r.pushTime;
    if (r.log) {
        EXPECT_EQ(logs.count(r.log), 1u) << logs.text();
    }
}

// 10 frames a second, frame n at n/10 s (10 s, inside the queue's window);
// key frames 1, 21, 41, 61, 81.
TEST(TimeShiftedStart, StartFrameAndBudgetByRequest) {
    StreamQueue queue(77, 2);
    addFrames(queue, {.from = 1, .to = 100, .keyEvery = 20});
    const Row rows[] = {
        {0, 0, 81, 1, nullptr},      // the newest key frame
        {0, -1, 81, 150, nullptr},   // negative: newest key frame, budget of 5
        {0, INT32_MIN, 81, 150, nullptr},
        {0, 3, 61, 90, "타임머신 적용: 지연시간 3 (TargetTime: 70000000), 프레임 61번 선택"},
        {0, 300, 61, 9000, nullptr},  // hundredths: 3 s
        {0, 150, 81, 4500, nullptr},  // 1 s: frame 90 lies after the newest key frame
        {0, 199, 81, 5970, nullptr},
        {0, 200, 61, 6000, nullptr},
        {0, 99, 1, 2970, nullptr},  // 99 s: past the window, the oldest time entry
        {0, 0x7FFFFFFF, 1, 1000, "PushTime이 너무 큼, 최대값으로 제한 - PushTime:2147483647"},
        {0, 71'582'787, 1, 2'147'483'610, nullptr},
        {0, 71'582'788, 1, 1000, "PushTime이 너무 큼, 최대값으로 제한 - PushTime:71582788"},
        {-5, 3, 61, 90, nullptr},     // FrNo 0 or less lets PushTime decide
        {50, 0, 50, 1, nullptr},      // a named frame, no key-frame alignment
        {500, 3, 100, 90, nullptr},   // above the newest: the newest
        {100, 0, 100, 1, nullptr},
        {1, 0, 1, 1, "ChildStreamProcessor가 프레임 1부터 자동 전송 시작 - 최소프레임: 1, 최대프레임: 100"},
    };
    for (const auto& r : rows) check(&queue, r);
}

TEST(TimeShiftedStart, EdgesOfTheQueue) {
    StreamQueue trimmed(77, 2);  // no key frame at all
    addFrames(trimmed, {.from = 5, .to = 100, .keyEvery = 0});
    // The oldest key frames are gone: frames 5..100, key frames 21, 41, ...
    StreamQueue keyed(77, 2);
    for (int64_t n = 5; n <= 100; ++n) {
        testsupport::LiveFrameSpec spec{.frameNo = n, .type = (n - 1) % 20 == 0 ? 'I' : 'P', .pts = n * 1'000'000};
        keyed.addFrame(testsupport::makeLiveCache2(spec));
    }
    check(&keyed, {2, 0, 5, 1, nullptr});   // below the oldest: the oldest
    check(&keyed, {0, 30, 21, 900, nullptr});  // before every frame: first time entry, first key frame after it

    // Frames but no key frame at all: nothing to start from but the newest.
    check(&trimmed, {0, 3, 0, 90, "타임머신 범위 초과: 가장 오래된 프레임 0번으로 설정"});
    check(&trimmed, {0, 0, 0, 1, nullptr});
    check(&trimmed, {0, 0x7FFFFFFF, 0, 1000, nullptr});

    // An empty queue (a named frame is waited for), and none at all.
    StreamQueue empty(77, 2);
    check(&empty, {10, 0, 10, 1, nullptr});
    check(&empty, {0, 3, 0, 90, "타임머신 범위 초과: 가장 오래된 프레임 0번으로 설정"});
    check(nullptr, {10, 3, 0, 90, nullptr});
}

}  // namespace
