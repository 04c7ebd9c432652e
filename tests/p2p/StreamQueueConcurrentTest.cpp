// Two stream sources writing one quality's queue while child sessions, the
// player path and the status checker read it, as they do on their strands.
// Runs in the ThreadSanitizer build (label "concurrent").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/StreamQueue.h"

using testsupport::makeSharedLiveCache2;
using testsupport::makeStatusRecord;

TEST(StreamQueueConcurrent, WritersAndReadersShareTheQueue) {
    constexpr int64_t kFrames = 4000;
    constexpr int64_t kFrameUnits = 10'000'000 / 100;  // 100 frames a second
    auto queue = std::make_shared<StreamQueue>(7, 11);

    // Frames are made up front, as the framer hands them over.
    std::vector<SharedBytes> frames;
    for (int64_t n = 1; n <= kFrames; ++n) {
        const char type = n % 50 == 1 ? 'I' : (n % 3 == 0 ? 'A' : 'P');
        frames.push_back(makeSharedLiveCache2({.frameNo = n, .type = type, .pts = 1'000'000 + n * kFrameUnits,
                                               .raw = static_cast<uint32_t>(100 + n % 700)}));
    }

    std::atomic<bool> done{false};
    std::atomic<int64_t> accepted{0};
    auto writer = [&](bool withStatus) {
        for (int64_t i = 0; i < kFrames; ++i) {
            if (queue->addFrame(frames[static_cast<std::size_t>(i)])) accepted.fetch_add(1);
            if (withStatus && i % 30 == 29) queue->addStreamStatus(makeStatusRecord(static_cast<uint32_t>(i), 20));
        }
    };

    std::atomic<int64_t> reads{0};
    auto child = [&] {
        // A child session: walks from the oldest frame to the newest and
        // builds each packet from the shared bytes.
        int64_t cursor = 0;
        while (!done.load()) {
            const auto range = queue->getFrameRange();
            if (range.count == 0) continue;
            if (cursor < range.firstFrameNo) cursor = range.firstFrameNo;
            for (; cursor <= range.lastFrameNo; ++cursor) {
                const auto f = queue->getFrameByNo(cursor);
                if (!f) continue;
                EXPECT_EQ(f->frameNo(), cursor);
                if (f->status) {
                    EXPECT_GE(f->status->childPacket().size(), 16u + 26u);
                }
                EXPECT_EQ(f->childPacket().size(), 16u + f->data->size());
                reads.fetch_add(1);
            }
        }
    };
    auto player = [&] {
        while (!done.load()) {
            const auto last = queue->getLastIFrameNo();
            if (const auto f = queue->getFrameByNo(last)) {
                EXPECT_TRUE(f->playerMessage(40));
            }
            const auto range = queue->getFrameRange();
            if (const auto at = queue->findFrameNoAtTime(range.lastPts - 30'000'000)) {
                const auto key = queue->findIFrameNoAtOrBefore(*at);
                EXPECT_GE(key, 0);
            }
            (void)queue->getAudioFrameCount();
            (void)queue->frameCount();
        }
    };
    auto checker = [&] {
        while (!done.load()) {
            queue->withStatuses([](const StreamQueue::StatusMap& m) {
                EXPECT_LE(m.size(), 5u);
                if (!m.empty()) m.rbegin()->second->state.store(StreamStatus::kStateInTime);
                return 0;
            });
            (void)queue->isStatusCountMatched();
            (void)queue->getNewestStatus();
        }
    };

    std::vector<std::thread> readers;
    readers.emplace_back(child);
    readers.emplace_back(child);
    readers.emplace_back(player);
    readers.emplace_back(checker);
    std::thread parent(writer, true);
    std::thread feature(writer, false);  // the same frames from a second source
    parent.join();
    feature.join();
    done.store(true);
    for (auto& t : readers) t.join();

    // Each frame went in once at most, whichever source brought it first.
    EXPECT_LE(accepted.load(), kFrames);
    EXPECT_GE(accepted.load(), kFrames / 2);
    EXPECT_EQ(queue->getLastFrameNo(), kFrames);
    // The window holds 11 s of frames at 100 a second.
    EXPECT_LE(queue->frameCount(), 1101u);
    EXPECT_GT(reads.load(), 0);
    const auto range = queue->getFrameRange();
    for (int64_t n = range.firstFrameNo; n <= range.lastFrameNo; ++n) ASSERT_TRUE(queue->getFrameByNo(n));
}

namespace {

// Registers again for the frame after the newest one it has seen, every
// time it is woken, as a caught-up child does.
struct Follower : StreamQueue::Waiter {
    void frameArrived() override { woken.store(true); }
    std::atomic<bool> woken{false};
};

}  // namespace

// A reader registering while two sources add frames is never left waiting
// for a frame that has already come.
TEST(StreamQueueConcurrent, ARegistrationRacingTheAddsIsNeverMissed) {
    constexpr int64_t kFrames = 20000;
    auto queue = std::make_shared<StreamQueue>(7, 11);
    std::vector<SharedBytes> frames;
    for (int64_t n = 1; n <= kFrames; ++n)
        frames.push_back(makeSharedLiveCache2({.frameNo = n, .type = 'P', .pts = 1'000'000 + n * 1000, .raw = 8}));
    auto writer = [&] {
        for (const auto& f : frames) queue->addFrame(f);
    };
    auto follower = std::make_shared<Follower>();
    std::atomic<int64_t> seen{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            follower->woken.store(false);
            seen.store(queue->getLastFrameNo());
            if (seen.load() >= kFrames) return;
            if (!queue->waitForFrame(seen.load() + 1, follower)) continue;
            // Only a wake moves it on: a missed one leaves it short of the
            // last frame.
            while (!follower->woken.load() && !done.load()) std::this_thread::yield();
        }
    });
    std::thread parent(writer);
    std::thread feature(writer);
    parent.join();
    feature.join();
    // Bounded: the reader has a round or two left.
    testsupport::waitFor([&] { return seen.load() >= kFrames; }, std::chrono::seconds(10));
    done.store(true);
    reader.join();
    EXPECT_EQ(seen.load(), kFrames);
    EXPECT_EQ(queue->waiterCount(), 0u);
}
