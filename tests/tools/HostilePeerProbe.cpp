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
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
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
#include "fakes/StreamPacketBuilder.h"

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
        parent = std::make_unique<FakeParentPeer>(FakeParentPeer::pushingLive());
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

// ---- hostile parents -----------------------------------------------------------
//
// The agent (a Release build, its own stall bound of 5 s) under a fake
// center that names a hostile parent first and a good one for every request
// after. Both play one broadcast: frame n at n/30 s, the live frame being
// the one whose time the wall clock has reached since the probe began. The
// player and joining children are read from outside. Set PROBE_WINDOW_S for
// the window after a burst in which requests are counted (300 by default).

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

int64_t windowSeconds() {
    const char* text = std::getenv("PROBE_WINDOW_S");
    return text ? std::max<int64_t>(1, std::atoll(text)) : 300;
}

std::vector<uint8_t> framePacket(int64_t n, int64_t pts) {
    auto spec = testsupport::liveFrame(n);
    spec.pts = pts;
    return testsupport::makeP2PPacket(51016, testsupport::makeLiveCache2(spec));
}
std::vector<uint8_t> framePacket(int64_t n) { return framePacket(n, testsupport::liveFrame(n).pts); }

class HostileParents : public ::testing::Test {
protected:
    static constexpr int kQualityUnderTest = 4;

    void SetUp() override {
        epoch_ = Clock::now();
        good = std::make_unique<FakeParentPeer>(FakeParentPeer::pushingLive());
        ASSERT_NO_FATAL_FAILURE(testsupport::startWatching(outside, watcher, kQualityUnderTest, false, {}, 5000));
        reader_ = std::thread([this] { readPlayer(); });
        center_ = std::thread([this] { answerCenter(); });
        goodFeeder_ = std::thread([this] { feedGood(); });
    }
    void TearDown() override {
        if (const char* path = std::getenv("PROBE_AGENT_LOG"); path && watcher.agent) {
            if (FILE* f = std::fopen(path, "w")) {
                const std::string out = watcher.agent->out();
                std::fwrite(out.data(), 1, out.size(), f);
                std::fclose(f);
            }
        }
        done_ = true;
        if (center_.joinable()) center_.join();
        if (goodFeeder_.joinable()) goodFeeder_.join();
        goodFeed_.reset();
        watcher.expectCleanStop();
        if (reader_.joinable()) reader_.join();
    }

    // The frame live at t; the broadcast is well under way when the probe
    // begins.
    int64_t liveNo(Clock::time_point t = Clock::now()) const {
        return 100'000 + std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count() * 30 / 1000;
    }

    // Plays live frames on the hostile parent's connection until `until`.
    void playLive(FakeParentPeer& peer, Clock::time_point until, size_t conn = 0) {
        LiveFeed feed(peer, conn, std::max(nextLive_, liveNo()));
        std::this_thread::sleep_until(until);
        feed.stop();
        nextLive_ = feed.lastSent() + 1;
    }

    // The center: the first parent is the test's; every later request is
    // answered with the parent `nextParent` names (the good one unless set).
    void answerCenter() {
        size_t seen = outside.center.parentRequests().size();
        while (!done_) {
            testsupport::waitFor([&] { return done_ || outside.center.parentRequests().size() > seen; }, 1s);
            const size_t now = outside.center.parentRequests().size();
            for (; seen < now; ++seen) {
                {
                    std::lock_guard lock(mutex_);
                    requestTimes.push_back(Clock::now());
                }
                const uint16_t port = nextParent ? nextParent() : good->port();
                outside.center.assignParent(port);
            }
        }
    }

    // The good parent plays the live stream on its newest connection, from
    // the live frame on.
    void feedGood() {
        size_t fed = 0;
        while (!done_) {
            testsupport::waitFor([&] { return done_ || good->count(52016) > fed; }, 1s);
            // Its answer to the broadcast request names its newest frame: the
            // live one.
            FakeParentPeer::Script script = FakeParentPeer::pushingLive();
            script.lastPts = testsupport::liveFrame(liveNo()).pts;
            good->setScript(script);
            const size_t conns = good->connectionCount();
            if (conns > fed && good->count(52016) >= conns) {
                fed = conns;
                goodFeed_.reset();
                // As an honest parent: from the frame asked for while its
                // window (11 s) holds it, then live.
                const int64_t live = liveNo();
                const auto asked = FakeParentPeer::readCacheDataRequest(good->received(52016).back().body);
                for (int64_t n = asked && asked->frameNo > 0 ? std::max(asked->frameNo, live - 330) : live; n < live; ++n)
                    good->sendRaw(conns - 1, framePacket(n));
                goodFeed_ = std::make_unique<LiveFeed>(*good, conns - 1, live);
                std::lock_guard lock(mutex_);
                goodConnects.push_back(Clock::now());
            }
        }
    }

    void readPlayer() {
        auto& p = *watcher.player;
        while (p.readMedia(p.media.size() + 1, 600s)) {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < p.media.size(); ++i) {
                shown.push_back(testsupport::frameNoOfPlayerMessage(p.media[i]));
                shownAt.push_back(p.mediaAt[i]);
            }
            p.media.clear();
            p.mediaAt.clear();
        }
    }

    // Children joining now, together: frames each gets in the `span` after
    // its first.
    std::vector<size_t> childrenJoin(int n, std::chrono::seconds span) {
        const auto port = outside.center.peerPort(watcher.centerConnection);
        std::vector<std::unique_ptr<FakeChildPeer>> children;
        for (int i = 0; i < n; ++i) {
            children.push_back(std::make_unique<FakeChildPeer>());
            auto& c = *children.back();
            const uint32_t type = qualityToStreamType(kQualityUnderTest);
            if (!port || !c.connect(*port) || !c.sendBroadcastRequest(271, 500 + i, type) || !c.waitForCount(7111, 1, 10s) ||
                !c.sendCacheDataRequest(type, 0, 0))
                children.pop_back();
        }
        std::vector<size_t> before;
        for (auto& c : children) before.push_back(c->waitForCount(51016, 1, 10s) ? c->countOf(51016) : SIZE_MAX);
        // The counted window.
        std::this_thread::sleep_for(span);
        std::vector<size_t> counts;
        for (size_t i = 0; i < children.size(); ++i)
            counts.push_back(before[i] == SIZE_MAX ? 0 : children[i]->countOf(51016) - before[i] + 1);
        return counts;
    }

    struct Requests {
        size_t total = 0, inWindow = 0, maxPerSecond = 0;
    };
    Requests requestsBetween(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        Requests r;
        r.total = requestTimes.size();
        for (size_t i = 0; i < requestTimes.size(); ++i) {
            if (requestTimes[i] < from || requestTimes[i] > to) continue;
            ++r.inWindow;
            size_t inSecond = 0;
            for (size_t j = i; j < requestTimes.size() && requestTimes[j] - requestTimes[i] < 1s; ++j) ++inSecond;
            r.maxPerSecond = std::max(r.maxPerSecond, inSecond);
        }
        return r;
    }
    // The first player frame at or after t, and the longest pause between
    // player frames from t to `to`.
    std::pair<double, double> playerAfter(Clock::time_point t, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        double first = -1, longest = 0;
        Clock::time_point last = t;
        for (size_t i = 0; i < shownAt.size(); ++i) {
            if (shownAt[i] < t || shownAt[i] > to) continue;
            if (first < 0) first = secondsBetween(t, shownAt[i]);
            longest = std::max(longest, secondsBetween(last, shownAt[i]));
            last = shownAt[i];
        }
        longest = std::max(longest, secondsBetween(last, to));
        return {first, longest};
    }
    int64_t largestSkip() {
        std::lock_guard lock(mutex_);
        int64_t skip = 0;
        for (size_t i = 1; i < shown.size(); ++i) skip = std::max(skip, shown[i] - shown[i - 1] - 1);
        return skip;
    }

    testsupport::OutsideServers outside;
    testsupport::WatchingAgent watcher;
    std::unique_ptr<FakeParentPeer> good;
    std::function<uint16_t()> nextParent;
    std::mutex mutex_;
    std::vector<Clock::time_point> requestTimes, goodConnects, shownAt;
    std::vector<int64_t> shown;
    std::atomic<bool> done_{false};
    // The next live frame the hostile parent plays.
    int64_t nextLive_ = 0;

private:
    Clock::time_point epoch_;
    std::thread reader_, center_, goodFeeder_;
    std::unique_ptr<LiveFeed> goodFeed_;
};

}  // namespace

// Case 1: 300 s of stream in 30 s, then quiet.
TEST_F(HostileParents, AheadOfRealTime) {
    FakeParentPeer ahead(FakeParentPeer::pushingLive());
    outside.center.assignParent(ahead.port());
    ASSERT_TRUE(ahead.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    playLive(ahead, Clock::now() + 10s);
    const auto burstStart = Clock::now();
    int64_t n = liveNo();
    while (Clock::now() - burstStart < 30s) {
        for (int i = 0; i < 30; ++i, ++n) ahead.sendRaw(0, framePacket(n));
        // The burst's pace: ten times real time.
        std::this_thread::sleep_for(100ms);
    }
    const auto burstEnd = Clock::now();
    const auto children = [&] {
        // Children join 2 s after the burst.
        std::this_thread::sleep_for(2s);
        return childrenJoin(2, 5s);
    }();
    const auto window = std::chrono::seconds(windowSeconds());
    std::this_thread::sleep_until(burstEnd + window);
    const Requests r = requestsBetween(burstEnd, burstEnd + window);
    const auto [first, longest] = playerAfter(burstEnd, burstEnd + window);
    const auto [firstInBurst, longestInBurst] = playerAfter(burstStart, burstEnd);
    std::printf("case 1 (ahead): burst of %lld frames in 30 s; player: longest pause %.2f s during the burst, %.2f s "
                "in the %lld s after it (first frame %.2f s after its end); new-parent requests: %zu in the %lld s "
                "after the burst, %zu in all, at most %zu in a second; good parent connected %zu times; children "
                "joining after the burst: %zu and %zu frames in 5 s\n",
                static_cast<long long>(n - liveNo(burstStart)), longestInBurst, longest,
                static_cast<long long>(window.count()), first, r.inWindow, static_cast<long long>(window.count()),
                r.total, r.maxPerSecond, goodConnects.size(), children.size() > 0 ? children[0] : 0,
                children.size() > 1 ? children[1] : 0);
    (void)firstInBurst;
    EXPECT_LE(longestInBurst, 5.0 + 2.0);
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, 5.0 + 2.0);
    EXPECT_LE(r.inWindow, 10u);
}

// Case 2: one next frame every 12 s, every health check answered.
TEST_F(HostileParents, Trickle) {
    FakeParentPeer trickle(FakeParentPeer::pushingLive());
    outside.center.assignParent(trickle.port());
    ASSERT_TRUE(trickle.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    playLive(trickle, Clock::now() + 10s);
    const auto trickleStart = Clock::now();
    int64_t n = liveNo();
    uint32_t key = static_cast<uint32_t>(n);
    const auto left = [&] {
        std::lock_guard lock(mutex_);
        return !goodConnects.empty();
    };
    while (Clock::now() - trickleStart < 40s && !left()) {
        trickle.sendRaw(0, framePacket(n++));
        trickle.sendStatus(0, ++key, 1);
        testsupport::waitFor([&] { return left(); }, 12s);
    }
    // The player has frames again from the good parent.
    testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex_);
            return !goodConnects.empty() && !shownAt.empty() && shownAt.back() > goodConnects.front();
        },
        10s);
    const Requests r = requestsBetween(trickleStart, Clock::now());
    double leftAfter = -1;
    {
        std::lock_guard lock(mutex_);
        for (auto t : requestTimes)
            if (t >= trickleStart) {
                leftAfter = secondsBetween(trickleStart, t);
                break;
            }
    }
    const auto [first, longest] = playerAfter(trickleStart, Clock::now());
    std::printf("case 2 (trickle): parent left %.2f s after the trickle began (%zu requests); player had frames again "
                "after a pause of %.2f s at most\n",
                leftAfter, r.inWindow, longest);
    (void)first;
    EXPECT_GE(leftAfter, 0.0);
    EXPECT_LE(leftAfter, 16.0);
}

// Case 5: frames n, n-500, n+1, n+3000, n+2, n-40000 among the live ones.
TEST_F(HostileParents, JumpingNumbers) {
    const bool liveTimes = std::getenv("PROBE_WILD_TIMES") && std::string(std::getenv("PROBE_WILD_TIMES")) == "live";
    FakeParentPeer wild(FakeParentPeer::pushingLive());
    outside.center.assignParent(wild.port());
    ASSERT_TRUE(wild.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    playLive(wild, Clock::now() + 10s);
    const int64_t n = nextLive_;
    int64_t slot = n;
    for (const int64_t number : {n, n - 500, n + 1, n + 3000, n + 2, n - 40000}) {
        if (number <= 0) continue;
        wild.sendRaw(0, liveTimes ? framePacket(number, testsupport::liveFrame(slot).pts) : framePacket(number));
        if (number == slot) ++slot;
        // The jumps come at the stream's pace.
        std::this_thread::sleep_for(33ms);
    }
    nextLive_ = slot;
    const auto jumped = Clock::now();
    std::thread live([&] { playLive(wild, jumped + 30s); });
    std::this_thread::sleep_until(jumped + 10s);
    const auto children = childrenJoin(3, 5s);
    live.join();
    std::printf("case 5 (jumping numbers, %s times): children joining 10 s after the jumps got", liveTimes ? "live" : "numbered");
    for (size_t c : children) std::printf(" %zu", c);
    std::printf(" frames in 5 s; the player's largest skip %lld frames; %zu new-parent requests\n",
                static_cast<long long>(largestSkip()), requestsBetween(jumped - 1s, Clock::now()).total);
    for (size_t c : children) EXPECT_GE(c, 140u);
}

// Case 6: a parent that closes in the middle of a frame, again and again.
TEST_F(HostileParents, ClosingMidFrame) {
    FakeParentPeer closing(FakeParentPeer::pushingLive());
    std::atomic<bool> stopClosing{false};
    std::thread hostile([&] {
        for (size_t conn = 0; !stopClosing; ++conn) {
            if (!testsupport::waitFor([&] { return stopClosing || closing.count(52016) > conn; }, 30s) || stopClosing)
                break;
            const int64_t n = liveNo();
            for (int64_t i = 0; i < 3; ++i) closing.sendRaw(conn, framePacket(n + i));
            const auto next = framePacket(n + 3);
            closing.sendRaw(conn, std::vector<uint8_t>(next.begin(), next.begin() + static_cast<long>(next.size() / 2)));
            closing.close(conn);
        }
    });
    const auto start = Clock::now();
    nextParent = [&] { return Clock::now() - start < 20s ? closing.port() : good->port(); };
    outside.center.assignParent(closing.port());
    std::this_thread::sleep_until(start + 25s);
    stopClosing = true;
    hostile.join();
    const Requests first = requestsBetween(start, start + 1s);
    const Requests all = requestsBetween(start, start + 20s);
    std::printf("case 6 (closing mid-frame): %zu new-parent requests in the first second, %zu in 20 s, at most %zu "
                "in any second; %zu connections to the closing parent\n",
                first.inWindow, all.inWindow, all.maxPerSecond, closing.connectionCount());
    EXPECT_LE(all.maxPerSecond, 3u);
}

// A well-behaved run: the good parent only; the player gets every frame.
TEST_F(HostileParents, WellBehaved) {
    outside.center.assignParent(good->port());
    // 30 s of stream.
    testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex_);
            return shown.size() >= 900;
        },
        60s);
    std::lock_guard lock(mutex_);
    ASSERT_GT(shown.size(), 600u);
    size_t holes = 0;
    for (size_t i = 1; i < shown.size(); ++i) holes += shown[i] != shown[i - 1] + 1;
    std::printf("well-behaved: the player got %zu frames, %lld to %lld, %zu out of sequence\n", shown.size(),
                static_cast<long long>(shown.front()), static_cast<long long>(shown.back()), holes);
    EXPECT_EQ(holes, 0u);
}

// Case 7: ten times real time with the time frozen, each frame numbered the
// newest + 1, for 30 s; the player is watched for 60 s from its start.
TEST_F(HostileParents, FrozenTimeFlood) {
    FakeParentPeer flood(FakeParentPeer::pushingLive());
    outside.center.assignParent(flood.port());
    ASSERT_TRUE(flood.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    playLive(flood, Clock::now() + 10s);
    const long rssBefore = watcher.agent->residentKiB();
    const auto start = Clock::now();
    const int64_t frozen = testsupport::liveFrame(nextLive_ - 1).pts;
    int64_t n = nextLive_;
    // 30 frames every 100 ms, on the flood's own schedule.
    for (auto due = start; due - start < 30s; due += 100ms) {
        std::this_thread::sleep_until(due);
        for (int i = 0; i < 30; ++i, ++n) flood.sendRaw(0, framePacket(n, frozen));
    }
    std::this_thread::sleep_until(start + 60s);
    const long rssAfter = watcher.agent->residentKiB();
    const Requests r = requestsBetween(start, start + 60s);
    const auto [first, longest] = playerAfter(start, start + 60s);
    size_t frames = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& at : shownAt) frames += at >= start + 5s && at <= start + 60s;
    }
    std::printf("case 7 (frozen-time flood): %lld frames in 30 s; player: longest pause %.2f s in the 60 s from its "
                "start, %zu frames from 5 s to 60 s; new-parent requests %zu; good parent connected %zu times; agent "
                "VmRSS %ld -> %ld KiB\n",
                static_cast<long long>(n - nextLive_), longest, frames, r.inWindow, goodConnects.size(), rssBefore,
                rssAfter);
    (void)first;
    EXPECT_LE(longest, 5.0 + 2.0);
    EXPECT_GE(frames, 55u * 30u * 9 / 10);
}
