#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "child/ChildSocketHandler.h"
#include "child/ChildTestSupport.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/MessageRecordingManager.h"
#include "session/RecordingActors.h"

using namespace std::chrono_literals;
using childtest::addFrames;
using childtest::kFrame;
using childtest::kPush;
using childtest::kResult;
using childtest::onStrand;
using testsupport::FakeChildPeer;

namespace {

// The whole relay at once: a source adds frames while children stream them
// on their own strands, echo health checks, leave, and one stops reading and
// is cut off; then the handler stops with the rest still streaming. Every
// child that reads gets every frame once, in order.
TEST(ChildRelayConcurrent, ChildrenStreamLeaveAndFallBehindWhileFramesArrive) {
    IoRunner io(4);
    auto manager = std::make_shared<testsupport::MessageRecordingManager>(io.ioc);
    // The slow child stops reading: it is cut once it has taken nothing for
    // 300 ms while the source, some 1.5 s long, goes on.
    auto info = childtest::makeInfo(4, 77);
    const uint32_t ownType = qualityToStreamType(4);
    addFrames(*info->streamQueue, {.from = 1, .to = 30, .keyEvery = 10, .ptsStep = childtest::kSecond / 100});
    auto handler = std::make_shared<ChildSocketHandler>(io.ioc, manager, TCPChildSession::Options{1ms, 300ms});
    handler->setInfo(info);
    handler->post(Message(MsgTarget::ChildSocketHandler, MsgAction::Start));

    constexpr int kReaders = 4;
    std::vector<std::unique_ptr<FakeChildPeer>> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<FakeChildPeer>());
    FakeChildPeer slow({.receiveBufferBytes = 4096, .readOnConnect = true});
    FakeChildPeer leaver;
    for (auto& p : readers) handler->post(testsupport::makeChildHandOver(io.ioc, *p, 77, 4, 7, ownType));
    handler->post(testsupport::makeChildHandOver(io.ioc, slow, 77, 4, 8, ownType, 4096));
    handler->post(testsupport::makeChildHandOver(io.ioc, leaver, 77, 4, 9, ownType));

    std::vector<FakeChildPeer*> all;
    for (auto& p : readers) all.push_back(p.get());
    all.push_back(&slow);
    all.push_back(&leaver);
    for (FakeChildPeer* p : all) {
        ASSERT_TRUE(p->waitForCount(kResult, 1, 10s));
        ASSERT_TRUE(p->sendCacheDataRequest(ownType, 1, 0));
    }
    ASSERT_TRUE(slow.waitForCount(kPush, 1, 10s));
    slow.pauseReading();

    constexpr int64_t kLast = 330;
    std::thread source([&] {
        for (int64_t n = 31; n <= kLast; ++n) {
            info->streamQueue->addStreamStatus(testsupport::makeStatusRecord(static_cast<uint32_t>(n), 1));
            info->streamQueue->addFrame(testsupport::makeLiveCache2(
                {.frameNo = n, .type = n % 10 == 1 ? 'I' : 'P', .pts = n * childtest::kSecond / 100, .raw = 25'000}));
            // About 5 MB/s: a live pace the readers keep up with, even
            // under a sanitizer.
            std::this_thread::sleep_for(5ms);
        }
    });
    for (int round = 0; round < 20; ++round) {
        for (auto& p : readers) ASSERT_TRUE(p->sendPacket(7108, {1, 2, 3, static_cast<uint8_t>(round)}));
        if (round == 5) leaver.close(true);
        std::this_thread::sleep_for(20ms);  // the pace of the health checks
    }
    source.join();

    for (auto& p : readers) {
        ASSERT_TRUE(p->waitForCount(kFrame, kLast, 30s))
            << p->countOf(kFrame) << " frames; children left: " << info->childCount.load();
        std::vector<int64_t> expected;
        for (int64_t n = 1; n <= kLast; ++n) expected.push_back(n);
        EXPECT_EQ(p->frameNumbers(), expected);
        EXPECT_EQ(p->countOf(7108), 20u);
        EXPECT_EQ(p->badHeaders(), 0u);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return info->childCount.load() == kReaders; }, 30s));

    // Stop with frames still arriving: every remaining child is closed.
    std::thread more([&] { addFrames(*info->streamQueue, {.from = kLast + 1, .to = kLast + 200, .raw = 1000}); });
    onStrand(handler->strand(), [h = handler] { h->stop(); });
    more.join();
    for (auto& p : readers) EXPECT_TRUE(p->waitForPeerClosed(10s));
    slow.resumeReading();
    EXPECT_TRUE(slow.waitForPeerClosed(20s));
    EXPECT_LT(slow.countOf(kFrame), static_cast<std::size_t>(kLast));
    EXPECT_TRUE(onStrand(handler->strand(), [h = handler] { return h->sessions().empty(); }));
}

}  // namespace
