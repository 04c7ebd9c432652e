// Hostile child peers against the real agent binary, for measuring by hand
// (tests/tools/hostile-probe.sh builds and runs it in a network namespace of
// its own). A player watches LOW through the agent from a fake parent; then
//  - a stranger holds 64 silent connections to the peer port and renews each
//    one the agent closes, while good children ask for the stream;
//  - 200 children that never read send what they like (large health checks,
//    or the newest frame asked for again and again) while the agent's
//    resident memory is sampled.
// Prints its figures; the checks are loose, the numbers are the point.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "e2e/WatchingAgent.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"

using namespace std::chrono_literals;
using testsupport::FakeChildPeer;
using testsupport::FakeParentPeer;
using testsupport::LiveFeed;

namespace {

constexpr int kQuality = 4;  // LOW: send limit 2,097,152, cut past 6,291,456 queued
constexpr uint32_t kFrameBytes = 20'000;

class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override {
        FakeParentPeer::Script script;
        script.cacheAnswer.push_back({51010, {}});
        parent = std::make_unique<FakeParentPeer>(script);
        ASSERT_NO_FATAL_FAILURE(testsupport::startWatching(outside, watcher, kQuality));
        outside.center.assignParent(parent->port());
        ASSERT_TRUE(parent->waitForPacket(52016, 1, 15s)) << watcher.agent->out();
        LiveFeed::Options options;
        options.raw = kFrameBytes;
        feed = std::make_unique<LiveFeed>(*parent, 0, 1, options);
        reader = std::thread([this] {
            auto& p = *watcher.player;
            while (!stopReading && p.readMedia(p.media.size() + 10, 10s)) {
                if (p.media.size() > 200) {
                    p.media.clear();
                    p.mediaAt.clear();
                }
            }
        });
        const auto port = outside.center.peerPort(0);
        ASSERT_TRUE(port);
        peerPort = *port;
        ASSERT_TRUE(feed->waitForSent(90, 10s));
    }
    void TearDown() override {
        stopReading = true;
        feed.reset();
        if (reader.joinable()) reader.join();
        watcher.expectCleanStop();
    }

    // A good child: connects, asks for the stream, the time until the answer.
    std::chrono::milliseconds serveOne() {
        const auto begun = std::chrono::steady_clock::now();
        FakeChildPeer child;
        if (!child.connect(peerPort) || !child.sendBroadcastRequest(271, 5, qualityToStreamType(kQuality)) ||
            !child.waitForCount(7111, 1, 10s))
            return 10s;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    }

    testsupport::OutsideServers outside;
    testsupport::WatchingAgent watcher;
    std::unique_ptr<FakeParentPeer> parent;
    std::unique_ptr<LiveFeed> feed;
    std::thread reader;
    std::atomic<bool> stopReading{false};
    uint16_t peerPort = 0;
};

std::vector<uint64_t> numbersAfter(const std::string& text, const std::string& marker) {
    std::vector<uint64_t> out;
    for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1))
        out.push_back(std::stoull(text.substr(pos + marker.size(), 20)));
    return out;
}

}  // namespace

TEST_F(HostilePeers, SixtyFourSilentRenewedConnectionsDoNotLockChildrenOut) {
    std::atomic<bool> done{false};
    std::atomic<size_t> opened{0};
    std::thread stranger([&] {
        std::vector<int> held;
        while (!done) {
            std::erase_if(held, [](int fd) {
                char byte;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
                const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (closed) ::close(fd);
                return closed;
            });
            while (held.size() < 64 && !done) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(peerPort);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                    held.push_back(fd);
                    ++opened;
                } else {
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        for (int fd : held) ::close(fd);
    });
    while (opened < 64) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);

    std::vector<long> waits;
    for (int i = 0; i < 31; ++i) {
        waits.push_back(serveOne().count());
        std::this_thread::sleep_for(300ms);
    }
    done = true;
    stranger.join();
    std::sort(waits.begin(), waits.end());
    std::printf("64 silent renewed connections (%zu opened in all): 31 children served, wait median %ld ms, max %ld ms; "
                "eviction lines %zu\n",
                opened.load(), waits[waits.size() / 2], waits.back(),
                testsupport::countOf(watcher.agent->out(), "가장 오래 기다린 연결부터 닫음"));
    EXPECT_LT(waits.back(), 1000);
}

class NeverReading : public HostilePeers, public ::testing::WithParamInterface<std::string> {};

TEST_P(NeverReading, TwoHundredChildrenAreCutAndTheAgentsMemoryStaysBounded) {
    const std::string how = GetParam();
    std::this_thread::sleep_for(1s);
    const long rssBefore = watcher.agent->residentKiB();
    constexpr int kChildren = 200;
    std::vector<std::unique_ptr<FakeChildPeer>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(std::make_unique<FakeChildPeer>(FakeChildPeer::Options{4096, false}));
        ASSERT_TRUE(children.back()->connect(peerPort));
        ASSERT_TRUE(children.back()->sendBroadcastRequest(271, 1000 + i, qualityToStreamType(kQuality)));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (auto& c : children)
        senders.emplace_back([&, child = c.get()] {
            const auto until = std::chrono::steady_clock::now() + 60s;
            if (how == "health") {
                const std::vector<uint8_t> body(1'000'000, 0x42);
                while (!done && std::chrono::steady_clock::now() < until && child->sendPacket(7108, body)) {
                }
            } else {
                if (!child->sendCacheDataRequest(qualityToStreamType(kQuality), 1, 0)) return;
                while (!done && std::chrono::steady_clock::now() < until &&
                       child->sendCacheDataRequest(qualityToStreamType(kQuality), feed->lastSent(), 0))
                    std::this_thread::sleep_for(100ms);
            }
        });
    long rssPeak = rssBefore;
    const auto begun = std::chrono::steady_clock::now();
    size_t cut = 0;
    while (std::chrono::steady_clock::now() - begun < 70s) {
        const long rss = watcher.agent->residentKiB();
        rssPeak = std::max(rssPeak, rss);
        if (std::getenv("PROBE_TRACE"))
            std::printf("  %5lld ms  VmRSS %ld KiB  cut %zu\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - begun)
                                                   .count()),
                        rss, cut);
        const std::string out = watcher.agent->out();
        cut = testsupport::countOf(out, "절대 버퍼 한계 초과") + testsupport::countOf(out, "전체 전송 큐 한계 초과");
        if (cut >= static_cast<size_t>(kChildren)) break;
        std::this_thread::sleep_for(100ms);
    }
    const auto took = std::chrono::steady_clock::now() - begun;
    done = true;
    for (auto& t : senders) t.join();
    const std::string out = watcher.agent->out();
    const auto absolute = numbersAfter(out, "절대 버퍼 한계 초과. 현재: ");
    const auto total = numbersAfter(out, "전체 전송 큐 한계 초과. 현재: ");
    const uint64_t worst = absolute.empty() ? 0 : *std::max_element(absolute.begin(), absolute.end());
    std::printf("%d never-reading children sending %s: %zu cut in %lld ms (%zu at three times their limit, worst "
                "%llu bytes queued; %zu by the bound over all children); agent VmRSS %ld KiB -> peak %ld KiB "
                "(+%ld KiB)\n",
                kChildren, how.c_str(), cut,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                absolute.size(), static_cast<unsigned long long>(worst), total.size(), rssBefore, rssPeak,
                rssPeak - rssBefore);
    if (std::getenv("PROBE_TRACE")) {
        std::printf("  sums at the cuts by the bound over all children:");
        for (auto v : total) std::printf(" %llu", static_cast<unsigned long long>(v));
        std::printf("\n");
    }
    EXPECT_EQ(cut, static_cast<size_t>(kChildren));
    EXPECT_LT(rssPeak - rssBefore, 64 * 1024);
    children.clear();
    // The watching player is still served.
    EXPECT_LT(serveOne(), 1000ms);
}

INSTANTIATE_TEST_SUITE_P(Sends, NeverReading, ::testing::Values("health", "newest"),
                         [](const auto& info) { return info.param; });
