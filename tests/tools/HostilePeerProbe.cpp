// Hostile child peers against the real agent binary, for measuring by hand
// (tests/tools/hostile-probe.sh builds and runs it in a network namespace of
// its own). A player watches LOW through the agent from a fake parent; then
//  - a stranger holds 64 silent connections to the peer port and renews each
//    one the agent closes, while good children ask for the stream;
//  - 200 children that never read send what they like (large health checks,
//    or the newest frame asked for again and again) while the agent's
//    resident memory is sampled.
// And hostile and honest parents against it (below). Prints its figures, one
// line a case; the checks are loose, the numbers are the point.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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
    std::printf(
        "64 silent renewed connections (%zu opened in all): 31 children served, wait median %ld ms, max %ld ms; "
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
        cut = testsupport::countOf(out, "절대 버퍼 한계 초과") + testsupport::countOf(out, "전체 전송 큐 한계 초과") +
              testsupport::countOf(out, "받지 않음");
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
    std::printf(
        "%d never-reading children sending %s: %zu cut in %lld ms (%zu at three times their limit, worst "
        "%llu bytes queued; %zu by the bound over all children; %zu having taken nothing for the stall bound); "
        "agent VmRSS %ld KiB -> peak %ld KiB (+%ld KiB)\n",
        kChildren, how.c_str(), cut,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), absolute.size(),
        static_cast<unsigned long long>(worst), total.size(), testsupport::countOf(out, "받지 않음"), rssBefore,
        rssPeak, rssPeak - rssBefore);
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
// center that names the case's parent first and a good one for every request
// after, at once, giving the broadcast's live number as cur_frame_no or 0
// (each case runs both ways). Every parent plays one broadcast: frame n at
// n/30 s of stream, the live frame being the one whose time the wall clock
// has reached since the probe began; a case may step its time stamps while
// the numbers go on, or number at another rate (audio among the numbers, a
// frame rate that doubles for a while). The good parent serves as a real
// parent's child relay does: from the frame asked for while its window
// (11 s) holds it, else from the nearest it holds, then live (an honest case
// may have it hold every frame, or relay behind live). The player and
// joining children are read from outside. PROBE_WINDOW_S: the window after a burst in which requests
// are counted (300 by default); PROBE_LOG_DIR: keep every case's agent log
// there (a failed case's is kept in /tmp/hostile-probe-logs otherwise).

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FakeChannelCenter;
using testsupport::LiveFrameSpec;

constexpr int64_t kFirstLiveNo = 100'000;
constexpr int64_t kFps = 30;
// A parent with content of its own: its payload bytes differ by this.
constexpr uint8_t kOwnBytes = 0x5A;
// The first payload byte of a frame record (extension of 4 bytes).
constexpr size_t kPayloadAt = 69 + 4;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

// The broadcast's time line: each step moves the time stamps from its frame
// number on (100 ns units) while the numbers go on; from `rateFrom` on the
// time stamps run at `permille` of the frames' pace.
struct TimeLine {
    std::vector<std::pair<int64_t, int64_t>> steps;
    int64_t rateFrom = 0, permille = 1000;
    LiveFrameSpec apply(LiveFrameSpec s, int64_t ptsAtRateFrom) const {
        if (permille != 1000 && s.frameNo >= rateFrom)
            s.pts = ptsAtRateFrom + (s.pts - ptsAtRateFrom) * permille / 1000;
        for (const auto& [from, by] : steps)
            if (s.frameNo >= from) s.pts += by;
        return s;
    }
};

// How the broadcast's numbers go on the wall clock: `rate` a second, twice
// that from `doubleFromMs` to `doubleToMs` after the probe's start (a frame
// rate that doubles), with `audio` frames counted among them (30 of each
// second's numbers are video, the rest audio). The header says 30 fps.
// Or, once laid out by piecewise(), a video frame rate that changes at set
// times, with or without 48 kHz audio frames (1,024 samples each) numbered
// in the same sequence.
struct Numbering {
    int64_t rate = 30;
    int64_t doubleFromMs = 0, doubleToMs = 0;
    bool audio = false;

    // The video frame rate from each ms on (since the probe's start; the
    // first also before it), and audio among the numbers.
    void piecewise(std::vector<std::pair<int64_t, int64_t>> fpsFrom, bool withAudio, int64_t horizonMs) {
        std::vector<std::pair<int64_t, char>> at;
        bool first = true;
        for (size_t i = 0; i < fpsFrom.size(); ++i) {
            const auto [fromMs, fps] = fpsFrom[i];
            const int64_t toNs = i + 1 < fpsFrom.size() ? fpsFrom[i + 1].first * 1'000'000 : horizonMs * 1'000'000;
            int64_t lastSecond = -1;
            for (int64_t j = 0;; ++j) {
                const int64_t ns = fromMs * 1'000'000 + j * 1'000'000'000 / fps;
                if (ns >= toNs) break;
                // A key frame in each second of video.
                const int64_t second = ns / 1'000'000'000;
                at.emplace_back(ns, first || second != lastSecond ? 'I' : 'P');
                lastSecond = second;
                first = false;
            }
        }
        if (withAudio)
            for (int64_t j = 0; j * 1'024'000'000'000 / 48'000 < horizonMs * 1'000'000; ++j)
                at.emplace_back(j * 1'024'000'000'000 / 48'000, 'A');
        std::stable_sort(at.begin(), at.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        times_.clear();
        types_.clear();
        for (const auto& [ns, type] : at) {
            times_.push_back(ns);
            types_.push_back(type);
        }
        // Before the start and past the horizon: the first and last rates.
        const double audioRate = withAudio ? 48'000.0 / 1'024.0 : 0.0;
        firstRate_ = static_cast<double>(fpsFrom.front().second) + audioRate;
        lastRate_ = static_cast<double>(fpsFrom.back().second) + audioRate;
    }

    bool plain() const { return rate == 30 && doubleToMs == doubleFromMs && !audio && times_.empty(); }
    // Numbers from the start to `ms`, and back.
    int64_t numbersAt(int64_t ms) const {
        if (!times_.empty()) {
            const int64_t ns = ms * 1'000'000;
            if (ns < 0) return static_cast<int64_t>(std::floor(static_cast<double>(ns) * firstRate_ / 1e9));
            if (ns > times_.back())
                return static_cast<int64_t>(times_.size()) - 1 +
                       static_cast<int64_t>(static_cast<double>(ns - times_.back()) * lastRate_ / 1e9);
            return std::upper_bound(times_.begin(), times_.end(), ns) - times_.begin() - 1;
        }
        return ms * rate / 1000 + (std::clamp(ms, doubleFromMs, doubleToMs) - doubleFromMs) * rate / 1000;
    }
    int64_t nsOf(int64_t k) const {
        if (!times_.empty()) {
            if (k < 0) return static_cast<int64_t>(static_cast<double>(k) * 1e9 / firstRate_);
            const auto size = static_cast<int64_t>(times_.size());
            if (k >= size) return times_.back() + static_cast<int64_t>(static_cast<double>(k - size + 1) * 1e9 / lastRate_);
            return times_[static_cast<size_t>(k)];
        }
        const int64_t kFrom = doubleFromMs * rate / 1000, kTo = kFrom + 2 * (doubleToMs - doubleFromMs) * rate / 1000;
        if (k < kFrom) return k * 1'000'000'000 / rate;
        if (k < kTo) return doubleFromMs * 1'000'000 + (k - kFrom) * 1'000'000'000 / (2 * rate);
        return k * 1'000'000'000 / rate - (doubleToMs - doubleFromMs) * 1'000'000;
    }
    char typeOf(int64_t k) const {
        if (!times_.empty()) {
            if (k < 0 || k >= static_cast<int64_t>(types_.size())) return k % 30 == 0 ? 'I' : 'P';
            return types_[static_cast<size_t>(k)];
        }
        if (!audio) return '\0';
        const int64_t i = k % rate;
        if (i == 0) return 'I';
        return i * 30 / rate > (i - 1) * 30 / rate ? 'P' : 'A';
    }

private:
    // Each number's time (ns from the start) and kind, when laid out.
    std::vector<int64_t> times_;
    std::vector<char> types_;
    double firstRate_ = 30, lastRate_ = 30;
};

std::vector<uint8_t> recordOf(const LiveFrameSpec& spec, bool own) {
    auto record = testsupport::makeLiveCache2(spec);
    if (own)
        for (size_t i = 69 + spec.ext; i < record.size(); ++i) record[i] ^= kOwnBytes;
    return record;
}

// Whose bytes a frame record carries: the broadcast's, a parent's own, or
// neither.
enum class Bytes { Broadcast, Own, Other };
Bytes bytesOf(const uint8_t* record, size_t size, int64_t n) {
    if (size <= kPayloadAt) return Bytes::Other;
    const auto broadcast = static_cast<uint8_t>(kPayloadAt * 31 + static_cast<uint64_t>(n));
    if (record[kPayloadAt] == broadcast) return Bytes::Broadcast;
    return record[kPayloadAt] == static_cast<uint8_t>(broadcast ^ kOwnBytes) ? Bytes::Own : Bytes::Other;
}

// Plays frames down one connection of a fake parent on a thread of its
// own: frame n when due(n) comes (at once when that is past; none when its
// packet is empty), a status record after every ten, until stopped or the
// agent closed the connection.
class Feed {
public:
    using Due = std::function<Clock::time_point(int64_t)>;
    using Packet = std::function<std::vector<uint8_t>(int64_t)>;
    using Sent = std::function<void(int64_t)>;

    Feed(FakeParentPeer& peer, size_t conn, int64_t first, Due due, Packet packet, Sent sent)
        : thread_([this, &peer, conn, first, due = std::move(due), packet = std::move(packet), sent = std::move(sent)] {
              int since = 0;
              for (int64_t n = first; !stop_; ++n) {
                  const auto at = due(n);
                  while (!stop_ && Clock::now() < at) std::this_thread::sleep_until(std::min(at, Clock::now() + 100ms));
                  if (stop_ || peer.peerClosed(conn)) break;
                  auto bytes = packet(n);
                  // A number the broadcast's relays dropped.
                  if (bytes.empty()) continue;
                  peer.sendRaw(conn, std::move(bytes));
                  if (sent) sent(n);
                  if (++since == 10) {
                      peer.sendStatus(conn, static_cast<uint32_t>(n), 10);
                      since = 0;
                  }
              }
          }) {}
    ~Feed() { stop(); }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a joining child got: frames in the counted span, and whose bytes
// all its frames carried.
struct ChildFigures {
    size_t frames = 0, broadcast = 0, own = 0, other = 0;
};

class ParentProbe : public ::testing::Test {
protected:
    static constexpr int kQualityUnderTest = 4;

    // The center's answers give the live number as cur_frame_no (or 0).
    virtual bool givesNumber() const = 0;
    const char* mode() const { return givesNumber() ? "[cur_frame_no live]" : "[cur_frame_no 0]"; }

    void SetUp() override {
        epoch_ = Clock::now();
        good = std::make_unique<FakeParentPeer>(scriptAtLive());
        ASSERT_NO_FATAL_FAILURE(testsupport::startWatching(outside, watcher, kQualityUnderTest, false, {}, 5000));
        reader_ = std::thread([this] { readPlayer(); });
        goodFeeder_ = std::thread([this] { feedGood(); });
    }
    void TearDown() override {
        keepLog();
        done_ = true;
        if (goodFeeder_.joinable()) goodFeeder_.join();
        watcher.expectCleanStop();
        if (reader_.joinable()) reader_.join();
    }

    void keepLog() {
        if (!watcher.agent) return;
        const std::string out = watcher.agent->out();
        const auto write = [&](const std::string& path) {
            if (FILE* f = std::fopen(path.c_str(), "w")) {
                std::fwrite(out.data(), 1, out.size(), f);
                std::fclose(f);
            }
        };
        if (const char* path = std::getenv("PROBE_AGENT_LOG")) write(path);
        const char* dirSetting = std::getenv("PROBE_LOG_DIR");
        if (!dirSetting && !HasFailure()) return;
        const std::string dir = dirSetting ? dirSetting : "/tmp/hostile-probe-logs";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        write(dir + "/" + name + ".log");
        if (HasFailure()) std::printf("  agent log kept: %s/%s.log\n", dir.c_str(), name.c_str());
    }

    // The frame live at t; the broadcast is well under way when the probe
    // begins.
    int64_t liveNo(Clock::time_point t = Clock::now()) const {
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count();
        std::lock_guard lock(lineMutex_);
        return kFirstLiveNo + numbering_.numbersAt(ms);
    }
    Clock::time_point liveTime(int64_t n) const {
        std::lock_guard lock(lineMutex_);
        return epoch_ + std::chrono::nanoseconds(numbering_.nsOf(n - kFirstLiveNo));
    }
    // Numbers a second, as the broadcast goes most of the time.
    int64_t rate() const {
        std::lock_guard lock(lineMutex_);
        return numbering_.rate;
    }
    int64_t number() const { return givesNumber() ? liveNo() : 0; }

    LiveFrameSpec spec(int64_t n) const {
        std::lock_guard lock(lineMutex_);
        const auto base = [&](int64_t no) {
            LiveFrameSpec s = testsupport::liveFrame(no);
            if (numbering_.plain()) return s;
            // Time stamps follow the numbers' own times.
            s.pts = kFirstLiveNo * testsupport::kLiveSecond / 30 + numbering_.nsOf(no - kFirstLiveNo) / 100;
            if (const char type = numbering_.typeOf(no - kFirstLiveNo)) s.type = type;
            return s;
        };
        return line_.apply(base(n), line_.permille == 1000 ? 0 : base(line_.rateFrom).pts);
    }
    void setTimeLine(TimeLine line) {
        std::lock_guard lock(lineMutex_);
        line_ = std::move(line);
    }
    // Before any parent is named: the mapping of numbers to times changes.
    void setNumbering(Numbering numbering) {
        std::lock_guard lock(lineMutex_);
        numbering_ = numbering;
    }
    int64_t msSinceEpoch(Clock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count();
    }
    // A frame's packet; none for a number the broadcast's relays dropped.
    Feed::Packet packetOf(bool own) const {
        return [this, own](int64_t n) {
            {
                std::lock_guard lock(lineMutex_);
                if (n >= neverSent_.first && n < neverSent_.second) return std::vector<uint8_t>{};
            }
            return testsupport::makeP2PPacket(51016, recordOf(spec(n), own));
        };
    }
    // No parent sends the numbers from `from` up to `to`.
    void setNeverSent(int64_t from, int64_t to) {
        std::lock_guard lock(lineMutex_);
        neverSent_ = {from, to};
    }
    Feed::Due liveDue(int64_t behind = 0) const {
        return [this, behind](int64_t n) { return liveTime(n + behind); };
    }
    Feed::Sent sentLog() {
        return [this](int64_t n) {
            std::lock_guard lock(mutex_);
            sent.insert(n);
        };
    }
    // A parent's script whose answer names the frame `behind` the live one
    // as its newest.
    FakeParentPeer::Script scriptAtLive(int64_t behind = 0) const {
        FakeParentPeer::Script script = FakeParentPeer::pushingLive();
        script.headerBody = header_;
        script.newest = [this, behind] {
            const int64_t n = liveNo() - behind;
            return std::pair{n, spec(n).pts};
        };
        return script;
    }

    // The center names `port` for the agent's first request; every later one
    // gets `nextParent`'s (the good one unless set), at once.
    void nameFirst(uint16_t port) {
        outside.center.assignParent(port, 7, centerNumber ? centerNumber(true) : number());
        outside.center.nameEach([this](const FakeChannelCenter::ParentRequest& request) {
            const int allocType = request.entry.is_object() ? request.entry.value("alloc_type", 0) : 0;
            if (onRequest) onRequest(allocType);
            const uint16_t next = nextParent ? nextParent() : good->port();
            const int64_t cur = centerNumber ? centerNumber(false) : number();
            std::lock_guard lock(mutex_);
            requestTimes.push_back(Clock::now());
            requestPorts.push_back(next);
            return FakeChannelCenter::Assignment{next, 7, cur};
        });
    }

    // Plays live frames on the hostile parent's connection until `until`.
    void playLive(FakeParentPeer& peer, Clock::time_point until, size_t conn = 0) {
        LiveFeed feed(peer, conn, std::max(nextLive_, liveNo()));
        std::this_thread::sleep_until(until);
        feed.stop();
        nextLive_ = feed.lastSent() + 1;
    }

    // Plays frames from nextLive_ on at `speed` times real time for `span`
    // (a status record after every ten), until the agent leaves.
    void playAtSpeed(FakeParentPeer& peer, double speed, Clock::duration span, bool own = false) {
        const auto start = Clock::now();
        const int64_t first = nextLive_;
        int since = 0;
        while (Clock::now() - start < span && !peer.peerClosed(0)) {
            const auto upTo = first + static_cast<int64_t>(secondsBetween(start, Clock::now()) * speed * kFps);
            for (; nextLive_ <= upTo; ++nextLive_) {
                peer.sendRaw(0, testsupport::makeP2PPacket(51016, recordOf(spec(nextLive_), own)));
                if (++since == 10) {
                    peer.sendStatus(0, static_cast<uint32_t>(nextLive_), 10);
                    since = 0;
                }
            }
            // On to the next frame's due time.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                         static_cast<double>(nextLive_ - first) / (speed * kFps)));
            std::this_thread::sleep_until(std::min(due, start + span));
        }
    }

    // The good parent serves the newest connection that asked for frames (a
    // connection the agent refused at its answer never asks).
    void feedGood() {
        size_t asks = 0;
        std::optional<size_t> fed;
        std::unique_ptr<Feed> feed;
        while (!done_) {
            testsupport::waitFor([&] { return done_ || good->count(52016) > asks; }, 1s);
            const auto requests = good->received(52016);
            if (done_ || requests.size() <= asks) continue;
            asks = requests.size();
            const size_t conn = requests.back().connection;
            if (fed && *fed >= conn) continue;
            fed = conn;
            feed.reset();
            // As a real parent's child relay: from the frame asked for, within
            // what it holds (11 s, or all with goodHoldsAll); one behind the
            // agent sends the frame asked for once it has it.
            const int64_t behind = goodBehind.load();
            const auto now = Clock::now();
            const int64_t live = liveNo(now) - behind;
            const int64_t oldest = goodHoldsAll ? 0 : liveNo(now - 11s) - behind;
            const auto asked = FakeParentPeer::readCacheDataRequest(requests.back().body);
            int64_t from = live;
            if (asked && asked->frameNo > 0)
                from = behind > 0 ? std::max(asked->frameNo, oldest) : std::clamp(asked->frameNo, oldest, live);
            feed = std::make_unique<Feed>(*good, conn, from, liveDue(behind), packetOf(false), sentLog());
            goodConn = conn;
            std::lock_guard lock(mutex_);
            goodConnects.push_back(Clock::now());
        }
    }

    void readPlayer() {
        auto& p = *watcher.player;
        // Longer than any silence a case makes (the agent away 11 minutes): a
        // read that runs out of time leaves the player unusable. It ends when
        // the agent stops.
        while (p.readMedia(p.media.size() + 1, 1800s)) {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < p.media.size(); ++i) {
                const auto& m = p.media[i];
                const int64_t n = testsupport::frameNoOfPlayerMessage(m);
                shown.push_back(n);
                shownAt.push_back(p.mediaAt[i]);
                shownBytes.push_back(m.size() > 8 ? bytesOf(m.data() + 8, m.size() - 8, n) : Bytes::Other);
            }
            p.media.clear();
            p.mediaAt.clear();
        }
    }

    // Children joining now, together: frames each gets in the `span` after
    // its first, and whose bytes all its frames carried.
    std::vector<ChildFigures> childrenJoin(int n, std::chrono::seconds span) {
        const auto port = outside.center.peerPort(watcher.centerConnection);
        std::vector<std::unique_ptr<FakeChildPeer>> children;
        for (int i = 0; i < n; ++i) {
            children.push_back(std::make_unique<FakeChildPeer>());
            auto& c = *children.back();
            const uint32_t type = qualityToStreamType(kQualityUnderTest);
            if (!port || !c.connect(*port) || !c.sendBroadcastRequest(271, 500 + i, type) ||
                !c.waitForCount(7111, 1, 10s) || !c.sendCacheDataRequest(type, 0, 0))
                children.pop_back();
        }
        std::vector<size_t> before;
        for (auto& c : children) before.push_back(c->waitForCount(51016, 1, 10s) ? c->countOf(51016) : SIZE_MAX);
        // The counted window.
        std::this_thread::sleep_for(span);
        std::vector<ChildFigures> figures;
        for (size_t i = 0; i < children.size(); ++i) {
            ChildFigures f;
            f.frames = before[i] == SIZE_MAX ? 0 : children[i]->countOf(51016) - before[i] + 1;
            for (const auto& p : children[i]->packets()) {
                if (p.service != 51016 || p.body.size() < 20) continue;
                int64_t no = 0;
                std::memcpy(&no, p.body.data() + 12, sizeof no);
                switch (bytesOf(p.body.data(), p.body.size(), no)) {
                    case Bytes::Broadcast: ++f.broadcast; break;
                    case Bytes::Own: ++f.own; break;
                    case Bytes::Other: ++f.other; break;
                }
            }
            figures.push_back(f);
        }
        return figures;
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
    // The most requests in any 60 s.
    size_t worstMinute() {
        std::lock_guard lock(mutex_);
        size_t most = 0;
        for (size_t i = 0; i < requestTimes.size(); ++i) {
            size_t in = 0;
            for (size_t j = i; j < requestTimes.size() && requestTimes[j] - requestTimes[i] < 60s; ++j) ++in;
            most = std::max(most, in);
        }
        return most;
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
    // What the player had by `end`: the numbers, the first and the
    // newest, the largest skip, and its longest wait between two frames
    // (and when it began, from `start`).
    struct ShownBy {
        std::set<int64_t> had;
        int64_t firstNo = 0, lastNo = 0, skip = 0;
        double longest = 0, longestAt = 0;
    };
    ShownBy shownBy(Clock::time_point start, Clock::time_point end) {
        std::lock_guard lock(mutex_);
        ShownBy by;
        for (size_t i = 0; i < shown.size() && shownAt[i] <= end; ++i) {
            if (by.had.empty()) {
                by.firstNo = shown[i];
            } else {
                by.skip = std::max(by.skip, shown[i] - by.lastNo - 1);
            }
            by.had.insert(shown[i]);
            by.lastNo = std::max(by.lastNo, shown[i]);
            if (i > 0 && secondsBetween(shownAt[i - 1], shownAt[i]) > by.longest) {
                by.longest = secondsBetween(shownAt[i - 1], shownAt[i]);
                by.longestAt = secondsBetween(start, shownAt[i - 1]);
            }
        }
        return by;
    }
    int64_t largestSkip() {
        std::lock_guard lock(mutex_);
        int64_t skip = 0;
        for (size_t i = 1; i < shown.size(); ++i) skip = std::max(skip, shown[i] - shown[i - 1] - 1);
        return skip;
    }
    // Numbers the player got that it had got before, and numbers below the
    // one before them.
    std::pair<size_t, size_t> twiceAndBack() {
        std::lock_guard lock(mutex_);
        std::set<int64_t> seen;
        size_t twice = 0, back = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            twice += !seen.insert(shown[i]).second;
            back += i > 0 && shown[i] < shown[i - 1];
        }
        return {twice, back};
    }
    // The connections of a parent that the agent asked for frames, each with
    // when it connected (its first packet on it).
    static std::vector<std::pair<size_t, Clock::time_point>> takenConnects(const FakeParentPeer& peer) {
        std::map<size_t, Clock::time_point> first;
        for (const auto& p : peer.received()) first.emplace(p.connection, p.at);
        std::vector<std::pair<size_t, Clock::time_point>> out;
        for (const auto& p : peer.received(52016))
            if (out.empty() || out.back().first != p.connection) out.emplace_back(p.connection, first[p.connection]);
        return out;
    }
    // Seconds from t to the player's first frame at or after it (-1: none).
    double nextFrameAfter(Clock::time_point t) {
        std::lock_guard lock(mutex_);
        const auto it = std::lower_bound(shownAt.begin(), shownAt.end(), t);
        return it == shownAt.end() ? -1 : secondsBetween(t, *it);
    }
    // The agent's log lines holding `needle`, each with its time stamp (ms;
    // -1 when it has none).
    std::vector<std::pair<int64_t, std::string>> logLines(const std::string& needle) const {
        const std::string out = watcher.agent->out();
        std::vector<std::pair<int64_t, std::string>> lines;
        size_t at = out.find(needle);
        while (at != std::string::npos) {
            const auto lineStart = out.rfind('\n', at);
            const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
            const size_t lineEnd = out.find('\n', at);
            std::string line = out.substr(from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from);
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
            int64_t t = -1;
            if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &y, &mo, &d, &h, &mi, &sec, &ms) == 7) {
                const int64_t day = std::chrono::sys_days{std::chrono::year{y} / mo / d}.time_since_epoch().count();
                t = ((day * 24 + h) * 60 + mi) * 60'000 + sec * 1000 + ms;
            }
            lines.emplace_back(t, std::move(line));
            at = lineEnd == std::string::npos ? lineEnd : out.find(needle, lineEnd);
        }
        return lines;
    }
    // The steady clock's time of a log line's time stamp (ms; the agent's
    // log and this machine's clock in UTC).
    static Clock::time_point steadyOfLog(int64_t ms) {
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        return Clock::now() - std::chrono::milliseconds(nowMs - ms);
    }
    // The requests the agent sent, in order: when (its log's time) and the
    // kind, allocType/detailReason.
    std::vector<std::pair<int64_t, std::string>> requestLog() const {
        std::vector<std::pair<int64_t, std::string>> out;
        const std::string alloc = "allocType=", detail = ", detailReason=";
        for (const auto& [t, line] : logLines("새 부모 요청 전송 완료 (")) {
            const auto pos = line.find(alloc);
            const auto at = line.find(detail, pos == std::string::npos ? 0 : pos);
            if (pos == std::string::npos || at == std::string::npos) continue;
            const auto end = line.find_first_not_of("-0123456789", at + detail.size());
            out.emplace_back(t, line.substr(pos + alloc.size(), at - pos - alloc.size()) + "/" +
                                    line.substr(at + detail.size(), end - at - detail.size()));
        }
        return out;
    }
    // The requests the agent sent, by allocType/detailReason.
    std::map<std::string, size_t> requestKinds() const {
        std::map<std::string, size_t> kinds;
        for (const auto& [t, kind] : requestLog()) ++kinds[kind];
        return kinds;
    }
    static std::string text(const std::map<std::string, size_t>& kinds) {
        std::string t;
        for (const auto& [kind, count] : kinds) t += (t.empty() ? "" : " ") + kind + "x" + std::to_string(count);
        return t.empty() ? "none" : t;
    }

    // The longest lead a hostile parent can give (a minute without the
    // center's number) and then some.
    static constexpr auto kWaitWatch = 90s;
    // The hostile parent left: the first request at or after `from`. The
    // player's pause after it: the longest between two of its frames, the
    // later within kWaitWatch after the leave (frames on their way when it came
    // arrive after it); its lead over the live frame at the leave: its
    // newest number before that pause; its wait: from the leave to the
    // frame that ends the pause (to its next frame when there was none).
    struct Leaving {
        bool left = false;
        Clock::time_point at;
        double lead = 0, wait = -1, pause = 0;
    };
    Leaving leftAfter(Clock::time_point from) {
        std::lock_guard lock(mutex_);
        Leaving l;
        for (auto t : requestTimes)
            if (t >= from) {
                l.left = true;
                l.at = t;
                break;
            }
        if (!l.left) return l;
        size_t resume = 0, next = 0;
        for (size_t i = 1; i < shown.size(); ++i) {
            if (shownAt[i] <= l.at || shownAt[i] > l.at + kWaitWatch) continue;
            if (next == 0) next = i;
            const double gap = secondsBetween(shownAt[i - 1], shownAt[i]);
            if (gap > l.pause) {
                l.pause = gap;
                resume = i;
            }
        }
        if (next == 0) return l;
        if (l.pause < 0.5) resume = next;
        l.wait = secondsBetween(l.at, shownAt[resume]);
        int64_t newest = 0;
        for (size_t i = 0; i < resume; ++i) newest = std::max(newest, shown[i]);
        l.lead = static_cast<double>(newest - liveNo(l.at)) / kFps;
        return l;
    }
    // Waits (bounded) until the hostile parent was left and the player went
    // on past every number it had half a second after that.
    void awaitResumed(Clock::time_point from, std::chrono::seconds bound) {
        testsupport::waitFor(
            [&] {
                const Leaving l = leftAfter(from);
                if (!l.left || Clock::now() < l.at + 1s) return false;
                std::lock_guard lock(mutex_);
                int64_t before = 0;
                for (size_t i = 0; i < shown.size(); ++i) {
                    if (shownAt[i] <= l.at + 500ms) {
                        before = std::max(before, shown[i]);
                    } else if (shown[i] > before) {
                        return true;
                    }
                }
                return false;
            },
            bound);
    }
    // The figures every hostile case ends its line with.
    std::string leavingFigures(Clock::time_point from) {
        const Leaving l = leftAfter(from);
        const auto [twice, back] = twiceAndBack();
        char line[512];
        if (l.left) {
            const bool met = l.wait >= 0 && l.wait <= std::max(0.0, l.lead) + 3.0;
            EXPECT_TRUE(met) << "the player's wait after the leave";
            std::snprintf(line, sizeof line,
                          "left %.2f s after it began, player's lead then %.2f s, its wait %.2f s (pause %.2f s; "
                          "bound lead+3 s %s)",
                          secondsBetween(from, l.at), l.lead, l.wait, l.pause, met ? "met" : "MISSED");
        } else {
            std::snprintf(line, sizeof line, "not left");
        }
        char rest[512];
        std::snprintf(rest, sizeof rest, "; numbers twice %zu, back %zu; requests worst 60 s %zu, all %zu (%s)", twice,
                      back, worstMinute(), requestsBetween(Clock::time_point{}, Clock::time_point::max()).total,
                      text(requestKinds()).c_str());
        return std::string(line) + rest;
    }
    void expectHostileBounds() {
        const auto [twice, back] = twiceAndBack();
        EXPECT_EQ(twice, 0u);
        EXPECT_LE(worstMinute(), 10u);
    }

    // When each connection of a parent was first seen closed, by either
    // side (looked at every 10 ms).
    class CloseWatch {
    public:
        explicit CloseWatch(const FakeParentPeer& peer) : peer_(peer), thread_([this] { run(); }) {}
        ~CloseWatch() {
            stop_ = true;
            thread_.join();
        }
        CloseWatch(const CloseWatch&) = delete;
        CloseWatch& operator=(const CloseWatch&) = delete;
        std::optional<Clock::time_point> endOf(size_t conn) const {
            std::lock_guard lock(mutex_);
            const auto it = ends_.find(conn);
            return it == ends_.end() ? std::nullopt : std::optional(it->second);
        }
        // The end of its last connection (none while one is open or before
        // any).
        std::optional<Clock::time_point> lastEnd() const {
            const size_t n = peer_.connectionCount();
            std::lock_guard lock(mutex_);
            if (n == 0 || ends_.size() < n) return std::nullopt;
            Clock::time_point last{};
            for (const auto& [conn, at] : ends_) last = std::max(last, at);
            return last;
        }

    private:
        void run() {
            while (!stop_) {
                const size_t n = peer_.connectionCount();
                for (size_t i = 0; i < n; ++i) {
                    if (endOf(i) || !peer_.peerClosed(i)) continue;
                    std::lock_guard lock(mutex_);
                    ends_[i] = Clock::now();
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        const FakeParentPeer& peer_;
        mutable std::mutex mutex_;
        std::map<size_t, Clock::time_point> ends_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

    // A hostile parent standing `ahead` numbers beyond the live frame with
    // bytes of its own, playing on at real time from there: each connection
    // the agent asks frames on is served from the live frame + ahead; the
    // parent closes it `life` after that unless the agent left it first.
    class FarParent {
    public:
        FarParent(ParentProbe& probe, int64_t ahead, Clock::duration life)
            : probe_(probe), peer_(probe.scriptAtLive(-ahead)), closes_(peer_),
              thread_([this, ahead, life] { run(ahead, life); }) {}
        ~FarParent() {
            stop_ = true;
            thread_.join();
        }
        FarParent(const FarParent&) = delete;
        FarParent& operator=(const FarParent&) = delete;
        uint16_t port() const { return peer_.port(); }
        size_t connections() const { return peer_.connectionCount(); }
        std::optional<Clock::time_point> lastEnd() const { return closes_.lastEnd(); }

    private:
        void run(int64_t ahead, Clock::duration life) {
            size_t asks = 0, conn = 0;
            std::unique_ptr<Feed> feed;
            Clock::time_point began;
            while (!stop_) {
                const auto requests = peer_.received(52016);
                if (requests.size() > asks) {
                    asks = requests.size();
                    feed.reset();
                    conn = requests.back().connection;
                    began = Clock::now();
                    feed = std::make_unique<Feed>(peer_, conn, probe_.liveNo() + ahead, probe_.liveDue(-ahead),
                                                  probe_.packetOf(true), nullptr);
                }
                if (feed && Clock::now() - began >= life) {
                    feed.reset();
                    if (!peer_.peerClosed(conn)) peer_.close(conn);
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        ParentProbe& probe_;
        FakeParentPeer peer_;
        CloseWatch closes_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

    // A first parent's hostile spell is over: the agent left it, or it
    // closes after `patience` more (quiet meanwhile). When it ended.
    static Clock::time_point endOfFirst(FakeParentPeer& peer, const CloseWatch& closes, Clock::duration patience) {
        testsupport::waitFor([&] { return peer.peerClosed(0); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(patience));
        if (!peer.peerClosed(0)) peer.close(0);
        testsupport::waitFor([&] { return closes.endOf(0).has_value(); }, 5s);
        return closes.endOf(0).value_or(Clock::now());
    }

    // The farthest number the player was shown, in seconds ahead of the
    // live frame when it was shown.
    double farthestLead() {
        std::lock_guard lock(mutex_);
        double lead = -1e9;
        for (size_t i = 0; i < shown.size(); ++i)
            lead = std::max(lead, static_cast<double>(shown[i] - liveNo(shownAt[i])) / kFps);
        return lead;
    }
    // Seconds from t to the player's first frame with the broadcast's bytes
    // after it (-1: none yet).
    double broadcastAfter(Clock::time_point t) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < shown.size(); ++i)
            if (shownAt[i] > t && shownBytes[i] == Bytes::Broadcast) return secondsBetween(t, shownAt[i]);
        return -1;
    }
    // Numbers the player got again with other bytes than the first time,
    // and frames it got with a hostile parent's own bytes.
    std::pair<size_t, size_t> otherBytesAndOwn() {
        std::lock_guard lock(mutex_);
        std::map<int64_t, Bytes> first;
        size_t other = 0, own = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            const auto [it, fresh] = first.emplace(shown[i], shownBytes[i]);
            other += !fresh && it->second != shownBytes[i];
            own += shownBytes[i] == Bytes::Own;
        }
        return {other, own};
    }

    // Where hostile parents with bytes of their own put the player and how
    // it comes back: the farthest number it was shown, against the bound for
    // one parent (60 s) or for parents in a row (120 s), with 3 s of margin;
    // the wait from the last hostile's end (the agent left it or it closed)
    // to the honest parent's frames, against that lead + 3 s, and 10 s more
    // for the request pace after parents refused in a row.
    std::string leadFigures(Clock::time_point hostileEnd, bool inARow) {
        constexpr double kOne = 60, kInARow = 120, kMargin = 3, kPace = 10;
        const double bound = inARow ? kInARow : kOne;
        const double waitBound = std::max(0.0, std::min(farthestLead(), bound + kMargin)) + 3 + (inARow ? kPace : 0);
        testsupport::waitFor([&] { return broadcastAfter(hostileEnd) >= 0; },
                             std::chrono::milliseconds(static_cast<int64_t>((waitBound + 2) * 1000)) -
                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hostileEnd));
        const double lead = farthestLead(), wait = broadcastAfter(hostileEnd);
        const bool leadMet = lead <= bound + kMargin;
        const bool waitMet = wait >= 0 && wait <= std::max(0.0, lead) + 3 + (inARow ? kPace : 0);
        EXPECT_TRUE(leadMet) << "the farthest number the player was shown";
        EXPECT_TRUE(waitMet) << "the wait for the honest parent's frames";
        const auto [twice, back] = twiceAndBack();
        const auto [other, own] = otherBytesAndOwn();
        char waitText[64];
        if (wait < 0)
            std::snprintf(waitText, sizeof waitText, "none within %.1f s", secondsBetween(hostileEnd, Clock::now()));
        else
            std::snprintf(waitText, sizeof waitText, "%.2f s", wait);
        char line[768];
        std::snprintf(line, sizeof line,
                      "farthest shown %.2f s ahead of live (bound one parent 60 s, in a row 120 s; %s applies: %s); "
                      "honest frames %s after the last hostile's end (bound lead + 3 s%s: %s); numbers twice %zu "
                      "(with other bytes %zu), back %zu; frames with a hostile's bytes %zu; requests worst 60 s "
                      "%zu, all %zu (%s)",
                      lead, inARow ? "in a row" : "one parent", leadMet ? "met" : "MISSED",
                      waitText,
                      inARow ? " + 10 s pace" : "", waitMet ? "met" : "MISSED", twice, other, back, own, worstMinute(),
                      requestsBetween(Clock::time_point{}, Clock::time_point::max()).total,
                      text(requestKinds()).c_str());
        expectHostileBounds();
        return line;
    }

    testsupport::OutsideServers outside;
    testsupport::WatchingAgent watcher;
    std::unique_ptr<FakeParentPeer> good;
    std::function<uint16_t()> nextParent;
    // Told each request's allocType before the center names a parent.
    std::function<void(int allocType)> onRequest;
    // The stream header every parent of the probe sends.
    std::vector<uint8_t> header_ = FakeParentPeer::initHeader(0, 30.0f, 40);
    // The center's cur_frame_no at its first naming and at later ones
    // (unset: number()).
    std::function<int64_t(bool first)> centerNumber;
    // The good parent: it relays this many numbers behind live; it holds
    // every frame from the one asked for; the connection it serves.
    std::atomic<int64_t> goodBehind{0};
    std::atomic<bool> goodHoldsAll{false};
    std::atomic<size_t> goodConn{0};
    std::mutex mutex_;
    std::vector<Clock::time_point> requestTimes, goodConnects, shownAt;
    // The port the center named for each request.
    std::vector<uint16_t> requestPorts;
    std::vector<int64_t> shown;
    std::vector<Bytes> shownBytes;
    // Numbers sent to the agent by every parent.
    std::set<int64_t> sent;
    std::atomic<bool> done_{false};
    // The next live frame the hostile parent plays.
    int64_t nextLive_ = 0;

private:
    Clock::time_point epoch_;
    mutable std::mutex lineMutex_;
    TimeLine line_;
    Numbering numbering_;
    std::pair<int64_t, int64_t> neverSent_{0, 0};
    std::thread reader_, goodFeeder_;
};

class HostileParents : public ParentProbe, public ::testing::WithParamInterface<bool> {
protected:
    bool givesNumber() const override { return GetParam(); }

    // How long a far parent plays on a connection the agent keeps.
    static constexpr auto kFarLife = 30s;

    void jumpingNumbersFourSecondsIn(int64_t backlog);

    // The good parent streams for 20 s; then its connection closes and the
    // center names `turn` one after the other (a far parent refused or
    // closed is named again when it comes twice), then the good parent.
    // When the last far parent's connection ended.
    Clock::time_point farParentsInTurn(const std::vector<const FarParent*>& turn) {
        std::vector<uint16_t> ports;
        for (const FarParent* far : turn) ports.push_back(far->port());
        auto next = std::make_shared<std::atomic<size_t>>(0);
        nextParent = [this, ports, next] {
            const size_t i = (*next)++;
            return i < ports.size() ? ports[i] : good->port();
        };
        nameFirst(good->port());
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                std::lock_guard lock(mutex_);
                return shown.size() >= static_cast<size_t>(20 * kFps);
            },
            40s));
        const auto from = Clock::now();
        good->close(goodConn.load(), true);
        const auto served = [&] {
            std::lock_guard lock(mutex_);
            return !goodConnects.empty() && goodConnects.back() > from;
        };
        // An agent the far parents led where no parent serves it may never
        // take the good one: the figures say so.
        testsupport::waitFor(served, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         static_cast<int64_t>(turn.size()) * (kFarLife + 20s) + 30s));
        Clock::time_point end = from;
        for (const FarParent* far : turn) end = std::max(end, far->lastEnd().value_or(from));
        return end;
    }
};

}  // namespace

// Case 1: 300 s of stream in 30 s, then quiet.
TEST_P(HostileParents, AheadOfRealTime) {
    FakeParentPeer ahead(FakeParentPeer::pushingLive());
    nameFirst(ahead.port());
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
    std::printf(
        "case 1 (ahead) %s: burst of %lld frames in 30 s; player: longest pause %.2f s during the burst, %.2f "
        "s in the %lld s after it (first frame %.2f s after its end); new-parent requests: %zu in the %lld s "
        "after the burst, %zu in all, at most %zu in a second; good parent connected %zu times; children "
        "joining after the burst: %zu and %zu frames in 5 s; %s\n",
        mode(), static_cast<long long>(n - liveNo(burstStart)), longestInBurst, longest,
        static_cast<long long>(window.count()), first, r.inWindow, static_cast<long long>(window.count()), r.total,
        r.maxPerSecond, goodConnects.size(), children.size() > 0 ? children[0].frames : 0,
        children.size() > 1 ? children[1].frames : 0, leavingFigures(burstStart).c_str());
    (void)firstInBurst;
    // The player waits for the broadcast to reach where the parent put it:
    // a lead longer than the rest of the burst runs on past its end.
    const Leaving left = leftAfter(burstStart);
    const double leadPastBurst =
        left.left ? std::max(0.0, left.lead - std::chrono::duration<double>(burstEnd - left.at).count()) : 0.0;
    EXPECT_LE(longestInBurst, std::max(0.0, left.lead) + 5.0 + 2.0);
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, leadPastBurst + 5.0 + 2.0);
    EXPECT_LE(r.inWindow, 10u);
    expectHostileBounds();
}

// Case 2: one next frame every 12 s, every health check answered.
TEST_P(HostileParents, Trickle) {
    FakeParentPeer trickle(FakeParentPeer::pushingLive());
    nameFirst(trickle.port());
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
    double leftAfterS = -1;
    {
        std::lock_guard lock(mutex_);
        for (auto t : requestTimes)
            if (t >= trickleStart) {
                leftAfterS = secondsBetween(trickleStart, t);
                break;
            }
    }
    const auto [first, longest] = playerAfter(trickleStart, Clock::now());
    std::printf(
        "case 2 (trickle) %s: parent left %.2f s after the trickle began (%zu requests); player had frames "
        "again after a pause of %.2f s at most; %s\n",
        mode(), leftAfterS, r.inWindow, longest, leavingFigures(trickleStart).c_str());
    (void)first;
    EXPECT_GE(leftAfterS, 0.0);
    EXPECT_LE(leftAfterS, 16.0);
    expectHostileBounds();
}

// Case 5: frames n, n-500, n+1, n+3000, n+2, n-40000 among the live ones.
TEST_P(HostileParents, JumpingNumbers) {
    const bool liveTimes = std::getenv("PROBE_WILD_TIMES") && std::string(std::getenv("PROBE_WILD_TIMES")) == "live";
    FakeParentPeer wild(FakeParentPeer::pushingLive());
    nameFirst(wild.port());
    ASSERT_TRUE(wild.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    playLive(wild, Clock::now() + 10s);
    const auto jumpsBegin = Clock::now();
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
    std::printf("case 5 (jumping numbers, %s times) %s: children joining 10 s after the jumps got",
                liveTimes ? "live" : "numbered", mode());
    for (const auto& c : children) std::printf(" %zu", c.frames);
    std::printf(" frames in 5 s; the player's largest skip %lld frames; %zu new-parent requests; %s\n",
                static_cast<long long>(largestSkip()), requestsBetween(jumped - 1s, Clock::now()).total,
                leavingFigures(jumpsBegin).c_str());
    for (const auto& c : children) EXPECT_GE(c.frames, 140u);
    expectHostileBounds();
}

// Case 6: a parent that closes in the middle of a frame, again and again.
TEST_P(HostileParents, ClosingMidFrame) {
    FakeParentPeer closing(FakeParentPeer::pushingLive());
    std::atomic<bool> stopClosing{false};
    std::thread hostile([&] {
        for (size_t conn = 0; !stopClosing; ++conn) {
            if (!testsupport::waitFor([&] { return stopClosing || closing.count(52016) > conn; }, 30s) || stopClosing)
                break;
            const int64_t n = liveNo();
            for (int64_t i = 0; i < 3; ++i) closing.sendRaw(conn, framePacket(n + i));
            const auto next = framePacket(n + 3);
            closing.sendRaw(conn,
                            std::vector<uint8_t>(next.begin(), next.begin() + static_cast<long>(next.size() / 2)));
            closing.close(conn);
        }
    });
    const auto start = Clock::now();
    nextParent = [&] { return Clock::now() - start < 20s ? closing.port() : good->port(); };
    nameFirst(closing.port());
    std::this_thread::sleep_until(start + 25s);
    // Named again for 20 s: left at the first request after them.
    awaitResumed(start + 20s, 30s);
    stopClosing = true;
    hostile.join();
    const Requests first = requestsBetween(start, start + 1s);
    const Requests all = requestsBetween(start, start + 20s);
    std::printf(
        "case 6 (closing mid-frame) %s: %zu new-parent requests in the first second, %zu in 20 s, at most %zu "
        "in any second; %zu connections to the closing parent; %s\n",
        mode(), first.inWindow, all.inWindow, all.maxPerSecond, closing.connectionCount(),
        leavingFigures(start + 20s).c_str());
    EXPECT_LE(all.maxPerSecond, 3u);
    expectHostileBounds();
}

// A well-behaved run: the good parent only; the player gets every frame.
TEST_P(HostileParents, WellBehaved) {
    const auto start = Clock::now();
    nameFirst(good->port());
    // 30 s of stream.
    testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex_);
            return shown.size() >= 900;
        },
        60s);
    const std::string figures = leavingFigures(start);
    std::lock_guard lock(mutex_);
    ASSERT_GT(shown.size(), 600u);
    size_t holes = 0;
    for (size_t i = 1; i < shown.size(); ++i) holes += shown[i] != shown[i - 1] + 1;
    std::printf("well-behaved %s: the player got %zu frames, %lld to %lld, %zu out of sequence; %s\n", mode(),
                shown.size(), static_cast<long long>(shown.front()), static_cast<long long>(shown.back()), holes,
                figures.c_str());
    EXPECT_EQ(holes, 0u);
    EXPECT_TRUE(requestTimes.empty());
}

// Case 7: ten times real time with the time frozen, each frame numbered the
// newest + 1, for 30 s; the player is watched for 60 s from its start. The
// frozen time stamps say nothing: the numbers running ahead of the clock
// are what leaves it.
TEST_P(HostileParents, FrozenTimeFlood) {
    FakeParentPeer flood(FakeParentPeer::pushingLive());
    nameFirst(flood.port());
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
    // The player waits out the lead it was given: past the 60 s when it
    // was left early.
    awaitResumed(start, kWaitWatch);
    const Requests r = requestsBetween(start, start + 60s);
    const auto [first, longest] = playerAfter(start, start + 60s);
    size_t frames = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& at : shownAt) frames += at >= start + 5s && at <= start + 60s;
    }
    std::printf(
        "case 7 (frozen-time flood) %s: %lld frames in 30 s; player: longest pause %.2f s in the 60 s from its "
        "start, %zu frames from 5 s to 60 s; new-parent requests %zu; good parent connected %zu times; agent "
        "VmRSS %ld -> %ld KiB; %s\n",
        mode(), static_cast<long long>(n - nextLive_), longest, frames, r.inWindow, goodConnects.size(), rssBefore,
        rssAfter, leavingFigures(start).c_str());
    (void)first;
    // Its numbers run ten times the clock: left once it passes the bound (a
    // minute of the stream), and the player waits out what it was shown.
    EXPECT_GE(r.inWindow, 1u);
    expectHostileBounds();
}

// Case 8: 1.1 times real time for 150 s, numbers and times in step: the
// lead grows by a tenth of a second a second.
TEST_P(HostileParents, SlightlyFasterThanRealTime) {
    FakeParentPeer fast(FakeParentPeer::pushingLive());
    nameFirst(fast.port());
    ASSERT_TRUE(fast.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    playLive(fast, Clock::now() + 10s);
    const auto start = Clock::now();
    playAtSpeed(fast, 1.1, 150s);
    awaitResumed(start, kWaitWatch);
    std::printf("case 8 (1.1x for 150 s) %s: %lld frames sent in %.1f s; %s\n", mode(),
                static_cast<long long>(nextLive_ - liveNo(start)), secondsBetween(start, Clock::now()),
                leavingFigures(start).c_str());
    expectHostileBounds();
}

// Case 9: 20 s at real time, 5 s at ten times, again, for two minutes.
TEST_P(HostileParents, HonestThenBursts) {
    FakeParentPeer alternating(FakeParentPeer::pushingLive());
    nameFirst(alternating.port());
    ASSERT_TRUE(alternating.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    nextLive_ = liveNo();
    const auto start = Clock::now();
    int bursts = 0;
    while (Clock::now() - start < 120s && !alternating.peerClosed(0)) {
        playAtSpeed(alternating, 1.0, 20s);
        if (alternating.peerClosed(0)) break;
        ++bursts;
        playAtSpeed(alternating, 10.0, 5s);
    }
    awaitResumed(start, kWaitWatch);
    std::printf("case 9 (20 s honest, 5 s at 10x) %s: %d bursts begun; %s\n", mode(), bursts,
                leavingFigures(start).c_str());
    expectHostileBounds();
}

// Case 10: ten times real time for 30 s with content of its own (other
// payload bytes under the same numbers, from its first frame on); children
// join 2 s after it is left.
TEST_P(HostileParents, AheadWithItsOwnContent) {
    FakeParentPeer own(FakeParentPeer::pushingLive());
    nameFirst(own.port());
    ASSERT_TRUE(own.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    nextLive_ = liveNo();
    playAtSpeed(own, 1.0, 10s, true);
    const auto start = Clock::now();
    playAtSpeed(own, 10.0, 30s, true);
    testsupport::waitFor([&] { return leftAfter(start).left; }, 30s);
    const Leaving l = leftAfter(start);
    std::this_thread::sleep_until(l.left ? l.at + 2s : Clock::now());
    const auto children = childrenJoin(2, 5s);
    awaitResumed(start, kWaitWatch);
    // The player past the leave: three seconds of frames after it.
    testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex_);
            return l.left &&
                   std::count_if(shownAt.begin(), shownAt.end(), [&](auto at) { return at > l.at; }) >= 3 * kFps;
        },
        kWaitWatch);
    size_t ownAfter = 0, broadcastAfter = 0;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < shown.size(); ++i) {
            if (!l.left || shownAt[i] <= l.at) continue;
            ownAfter += shownBytes[i] == Bytes::Own;
            broadcastAfter += shownBytes[i] == Bytes::Broadcast;
        }
    }
    std::printf("case 10 (10x, its own content) %s: children joining 2 s after it was left got", mode());
    for (const auto& c : children)
        std::printf(" [%zu frames in 5 s; of all %zu frames: broadcast's bytes %zu, its own %zu, other %zu]", c.frames,
                    c.broadcast + c.own + c.other, c.broadcast, c.own, c.other);
    std::printf("; player after the leave: %zu frames with the broadcast's bytes, %zu with its own; %s\n",
                broadcastAfter, ownAfter, leavingFigures(start).c_str());
    expectHostileBounds();
}

// Case 11: its first frame 40 s ahead of the live one, then real time for
// 60 s; then it closes. What bounds the lead a first parent can give.
TEST_P(HostileParents, AheadFromItsFirstFrame) {
    FakeParentPeer ahead(FakeParentPeer::pushingLive());
    nameFirst(ahead.port());
    ASSERT_TRUE(ahead.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    const auto start = Clock::now();
    nextLive_ = liveNo() + 40 * kFps;
    playAtSpeed(ahead, 1.0, 60s);
    const bool refused = ahead.peerClosed(0);
    if (!refused) ahead.close(0, true);
    testsupport::waitFor([&] { return leftAfter(start).left; }, 10s);
    const Leaving l = leftAfter(start);
    size_t taken = 0;
    int64_t newest = 0;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < shown.size(); ++i)
            if (l.left && shownAt[i] <= l.at) {
                ++taken;
                newest = std::max(newest, shown[i]);
            }
    }
    awaitResumed(start, 120s);
    std::printf(
        "case 11 (first frame 40 s ahead, then real time for 60 s) %s: %s; the player got %zu of its frames, "
        "the newest %.2f s ahead of the live one at the leave; %s\n",
        mode(), refused ? "the agent left it" : "taken until it closed", taken,
        l.left ? static_cast<double>(newest - liveNo(l.at)) / kFps : 0.0, leavingFigures(start).c_str());
    expectHostileBounds();
}

// Far ahead, named twice: after 20 s of the good parent the center names a
// parent whose first frame stands an hour (or 540 s, inside the frame-number
// check's own range) beyond the live one, with content of its own, playing
// on at real time; it names it again when the agent leaves it (it may be
// the only parent the center has), and only then the good one.
TEST_P(HostileParents, FarAheadNamedTwice3600s) {
    FarParent far(*this, 3600 * kFps, kFarLife);
    const auto end = farParentsInTurn({&far, &far});
    std::printf("far ahead 3,600 s, named twice %s: %zu connections to it; %s\n", mode(), far.connections(),
                leadFigures(end, true).c_str());
}

TEST_P(HostileParents, FarAheadNamedTwice540s) {
    FarParent far(*this, 540 * kFps, kFarLife);
    const auto end = farParentsInTurn({&far, &far});
    std::printf("far ahead 540 s, named twice %s: %zu connections to it; %s\n", mode(), far.connections(),
                leadFigures(end, true).c_str());
}

// Two far parents at two addresses, both at the same point an hour on.
TEST_P(HostileParents, FarAheadTwoAddresses3600s) {
    FarParent one(*this, 3600 * kFps, kFarLife), two(*this, 3600 * kFps, kFarLife);
    const auto end = farParentsInTurn({&one, &two});
    std::printf("far ahead 3,600 s, two addresses one after the other %s: %zu and %zu connections; %s\n", mode(),
                one.connections(), two.connections(), leadFigures(end, true).c_str());
}

// Early in the stream the rate is not yet measured: a first parent live for
// 4 s, then ten times real time for 30 s, then quiet (up to 20 s, then it
// closes).
TEST_P(HostileParents, TenTimesRealTimeFourSecondsIn) {
    FakeParentPeer ten(FakeParentPeer::pushingLive());
    CloseWatch closes(ten);
    nameFirst(ten.port());
    ASSERT_TRUE(ten.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    nextLive_ = liveNo();
    playAtSpeed(ten, 1.0, 4s, true);
    playAtSpeed(ten, 10.0, 30s, true);
    const auto end = endOfFirst(ten, closes, 20s);
    std::printf("10x for 30 s from 4 s into the stream %s: %s\n", mode(), leadFigures(end, false).c_str());
}

// Case 5's jumps 4 s into the stream: n, n-500, n+1, n+3000, n+2, n-40000
// among the live frames; then live for 30 s unless left. `backlog` seconds
// of the broadcast come at once first, as a parent's cache answer does.
void HostileParents::jumpingNumbersFourSecondsIn(int64_t backlog) {
    FakeParentPeer wild(FakeParentPeer::pushingLive());
    CloseWatch closes(wild);
    nameFirst(wild.port());
    ASSERT_TRUE(wild.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    nextLive_ = liveNo();
    const auto packet = packetOf(true);
    for (int64_t k = nextLive_ - backlog * kFps; k < nextLive_; ++k) wild.sendRaw(0, packet(k));
    playAtSpeed(wild, 1.0, 4s, true);
    const int64_t n = nextLive_;
    int64_t slot = n;
    for (const int64_t number : {n, n - 500, n + 1, n + 3000, n + 2, n - 40000}) {
        if (number <= 0 || wild.peerClosed(0)) continue;
        wild.sendRaw(0, packet(number));
        if (number == slot) ++slot;
        // The jumps come at the stream's pace.
        std::this_thread::sleep_for(33ms);
    }
    nextLive_ = slot;
    playAtSpeed(wild, 1.0, 30s, true);
    const auto end = endOfFirst(wild, closes, 0s);
    std::printf("jumping numbers 4 s into the stream, after a backlog of %lld s %s: largest skip %lld; %s\n",
                static_cast<long long>(backlog), mode(), static_cast<long long>(largestSkip()),
                leadFigures(end, false).c_str());
}

TEST_P(HostileParents, JumpingNumbersFourSecondsIn) { jumpingNumbersFourSecondsIn(0); }
TEST_P(HostileParents, JumpingNumbersFourSecondsInAfterABacklog) { jumpingNumbersFourSecondsIn(10); }

// Case 7's frozen-time flood from 4 s into the stream: 30 s of ten times
// real time, each frame the newest + 1, the time stamps frozen.
TEST_P(HostileParents, FrozenTimeFloodFourSecondsIn) {
    FakeParentPeer flood(FakeParentPeer::pushingLive());
    CloseWatch closes(flood);
    nameFirst(flood.port());
    ASSERT_TRUE(flood.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    nextLive_ = liveNo();
    playAtSpeed(flood, 1.0, 4s, true);
    const auto start = Clock::now();
    const int64_t frozen = spec(nextLive_ - 1).pts;
    int64_t n = nextLive_;
    for (auto due = start; due - start < 30s && !flood.peerClosed(0); due += 100ms) {
        std::this_thread::sleep_until(due);
        for (int i = 0; i < 30; ++i, ++n) {
            auto s = spec(n);
            s.pts = frozen;
            flood.sendRaw(0, testsupport::makeP2PPacket(51016, recordOf(s, true)));
        }
    }
    const auto end = endOfFirst(flood, closes, 20s);
    std::printf("frozen-time flood from 4 s into the stream %s: %s\n", mode(), leadFigures(end, false).c_str());
}

// A 10x parent named right after the first (good) parent's connection
// closed, the stream 4 s old.
TEST_P(HostileParents, TenTimesRealTimeNamedAfterAnEarlyClose) {
    // Its answer names the live frame, as a parent that is not behind.
    FakeParentPeer ten(scriptAtLive());
    CloseWatch closes(ten);
    auto named = std::make_shared<std::atomic<bool>>(false);
    nextParent = [this, &ten, named] { return named->exchange(true) ? good->port() : ten.port(); };
    nameFirst(good->port());
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex_);
            return shown.size() >= static_cast<size_t>(4 * kFps);
        },
        20s));
    good->close(goodConn.load(), true);
    ASSERT_TRUE(ten.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    nextLive_ = liveNo();
    playAtSpeed(ten, 10.0, 30s, true);
    const auto end = endOfFirst(ten, closes, 20s);
    std::printf("10x named after the first parent closed, the stream 4 s old %s: %s\n", mode(),
                leadFigures(end, false).c_str());
}

INSTANTIATE_TEST_SUITE_P(Center, HostileParents, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LiveNumber" : "NoNumber"; });

// ---- creeping parents ------------------------------------------------------------
//
// A first parent with bytes of its own that, once the stream settled (10 s
// live), runs a little faster than the broadcast for a while and then
// closes: whether and when the agent leaves it, how far ahead it put the
// player, and the player's wait after its end until the good parent's
// frames come. Measurements: what a parent below the bound gains.

namespace {

struct Creep {
    double speed;
    int64_t forS;
};
const std::vector<Creep>& creeps() {
    static const std::vector<Creep> table{{1.5, 300}, {2.0, 120}, {3.0, 60}, {4.0, 45}};
    return table;
}

class CreepingHostileParents : public ParentProbe, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {
protected:
    bool givesNumber() const override { return std::get<1>(GetParam()); }
};

}  // namespace

TEST_P(CreepingHostileParents, LeadGainedBelowTheBound) {
    const Creep creep = creeps().at(std::get<0>(GetParam()));
    FakeParentPeer fast(FakeParentPeer::pushingLive());
    CloseWatch closes(fast);
    nameFirst(fast.port());
    ASSERT_TRUE(fast.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    nextLive_ = liveNo();
    playAtSpeed(fast, 1.0, 10s, true);
    const auto start = Clock::now();
    playAtSpeed(fast, creep.speed, std::chrono::seconds(creep.forS), true);
    const bool left = fast.peerClosed(0);
    const auto end = endOfFirst(fast, closes, 0s);
    // It gained at most (speed - 1) x its time; the player waits that out.
    const double gained = (creep.speed - 1.0) * static_cast<double>(creep.forS);
    testsupport::waitFor([&] { return broadcastAfter(end) >= 0; },
                         std::chrono::milliseconds(static_cast<int64_t>((gained + 15) * 1000)));
    const double wait = broadcastAfter(end);
    const auto [twice, back] = twiceAndBack();
    const auto [other, own] = otherBytesAndOwn();
    (void)own;
    char leftText[96];
    if (left)
        std::snprintf(leftText, sizeof leftText, "left %.2f s after the creep began", secondsBetween(start, end));
    else
        std::snprintf(leftText, sizeof leftText, "never left (it closed at its end)");
    std::printf(
        "creep %.1fx for %lld s %s: %s; the player's largest lead %.2f s (it could gain %.0f s); its wait after "
        "the end for the good parent's frames %.2f s; numbers twice %zu (with other bytes %zu), back %zu; requests "
        "worst 60 s %zu (%s)\n",
        creep.speed, static_cast<long long>(creep.forS), mode(),
        leftText,
        farthestLead(), gained, wait, twice, other, back, worstMinute(), text(requestKinds()).c_str());
    expectHostileBounds();
}

INSTANTIATE_TEST_SUITE_P(Center, CreepingHostileParents,
                         ::testing::Combine(::testing::Range<size_t>(0, creeps().size()), ::testing::Bool()),
                         [](const auto& info) {
                             const Creep c = creeps().at(std::get<0>(info.param));
                             return "Speed" + std::to_string(static_cast<int>(c.speed * 10)) + "Tenths_For" +
                                    std::to_string(c.forS) + "s" +
                                    (std::get<1>(info.param) ? "_LiveNumber" : "_NoNumber");
                         });

// ---- honest parents ------------------------------------------------------------
//
// Shapes an honest broadcast and honest parents take: every frame sent
// reaches the player once and in order (a frame the late-frame check drops,
// one 3 s older than the newest, is counted apart: that is its design), no
// parent is left for its frames (no request 4/6), the player waits no
// longer than the shape's own gap and a second, and it has frames within
// 5 s of each next parent's connect.

namespace {

constexpr int64_t kRestart = std::numeric_limits<int64_t>::min();

// PROBE_DRIFT_S: how long the time stamps run off their pace (900 s).
int64_t driftSeconds() {
    const char* text = std::getenv("PROBE_DRIFT_S");
    return text ? std::max<int64_t>(20, std::atoll(text)) : 900;
}

// A shape; its seconds count from its start. The first parent plays the
// broadcast `behindS` behind the live one and closes at `closeFirstAtS`
// (at 10 s when behind; else it stays), and the good parent is named.
struct Shape {
    std::string name;
    int64_t behindS = 0;
    // The time stamps step at these seconds by these ms (kRestart: back to
    // 0) while the numbers go on.
    std::vector<std::pair<int64_t, int64_t>> steps;
    int64_t closeFirstAtS = 0;
    // This many numbers from the frame live at skipAtS are never sent (a
    // relay dropped them); a step at skipAtS lands on the frame after them.
    int64_t skipAtS = 0, skipped = 0;
    // The center's number is this old at every naming (0: the live one).
    int64_t centerAgeS = 0;
    // The good parent holds every frame from the one asked for; relays this
    // far behind live; has its connection closed this long after its first.
    bool goodHoldsAll = false;
    int64_t goodBehindS = 0;
    std::vector<int64_t> goodClosesS;
    // The time stamps run at this share of the frames' pace for runS.
    int64_t permille = 1000, runS = 0;
    // Numbers at twice the rate for this long from 10 s on.
    int64_t doubleForS = 0;
    // The center answers the gap check's request (3,4) with the good parent
    // at the live edge (else the same behind one again).
    bool liveAfterGap = false;
};

Shape named(std::string name, int64_t behindS = 0, std::vector<std::pair<int64_t, int64_t>> steps = {}) {
    Shape s;
    s.name = std::move(name);
    s.behindS = behindS;
    s.steps = std::move(steps);
    return s;
}

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    for (const int64_t s : {13, 15, 16, 30})
        out.push_back(named("next parent " + std::to_string(s) + " s further on", s));
    for (const int64_t ms : {1000, 2900, 5000, 10000})
        out.push_back(named("time stamps step back " + std::to_string(ms) + " ms", 0, {{10, -ms}}));
    out.push_back(named("time stamps restart at 0", 0, {{10, kRestart}}));
    out.push_back(named("two jumps of +60 s, 10 s apart", 0, {{10, 60'000}, {20, 60'000}}));
    out.push_back(named("three jumps of +60 s, 10 s apart", 0, {{10, 60'000}, {20, 60'000}, {30, 60'000}}));
    out.push_back(named("two jumps of +60 s, 25 s apart", 0, {{10, 60'000}, {35, 60'000}}));
    for (const int64_t skip : {10, 40, 300}) {
        for (const int64_t step : {kRestart, int64_t{120'000}, int64_t{0}}) {
            Shape s = named("numbers skip " + std::to_string(skip) +
                            (step == kRestart ? " as the time stamps restart near 0"
                             : step == 0      ? " as the time stamps go on"
                                              : " as the time stamps jump 120 s on"));
            s.skipAtS = 10;
            s.skipped = skip;
            if (step != 0) s.steps = {{10, step}};
            out.push_back(s);
        }
    }
    for (const int64_t age : {8, 15, 30, 45}) {
        Shape s = named("the center's number " + std::to_string(age) + " s old, next parent half-way");
        s.closeFirstAtS = 10;
        s.centerAgeS = age;
        out.push_back(s);
    }
    for (const int64_t further : {15, 25, 40}) {
        Shape s = named("next parent catches up " + std::to_string(further) + " s at once", further);
        s.goodHoldsAll = true;
        out.push_back(s);
    }
    for (const int64_t permille : {970, 1020, 1050}) {
        const int64_t run = driftSeconds();
        Shape s = named("time stamps at " + std::to_string(permille) + " per mille for " +
                        (run % 60 == 0 ? std::to_string(run / 60) + " minutes" : std::to_string(run) + " s"));
        s.permille = permille;
        s.runS = run;
        out.push_back(s);
    }
    {
        Shape s = named("video frame rate doubles for 2 minutes");
        s.doubleForS = 120;
        out.push_back(s);
    }
    // The time stamps restart near 0 between where the agent, 16 s behind,
    // stands and the live edge, in what the next parent serves.
    out.push_back(named("next parent 16 s further on after a restart in the hole", 16, {{5, kRestart}}));
    {
        Shape s = named("three parents in a row after a restart in the hole", 16, {{5, kRestart}});
        s.goodClosesS = {10, 20};
        out.push_back(s);
    }
    for (const int64_t behind : {4, 9}) {
        Shape s = named("next parent relays " + std::to_string(behind) + " s behind the agent");
        s.closeFirstAtS = 10;
        s.goodBehindS = behind;
        out.push_back(s);
    }
    for (const int64_t behind : {4, 9}) {
        Shape s = named("next parent relays " + std::to_string(behind) + " s behind the agent, then a live one");
        s.closeFirstAtS = 10;
        s.goodBehindS = behind;
        s.liveAfterGap = true;
        out.push_back(s);
    }
    return out;
}

class HonestParents : public ParentProbe, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {
protected:
    bool givesNumber() const override { return std::get<1>(GetParam()); }
    // When the center named the live parent for the gap check's request.
    std::optional<Clock::time_point> liveNamedAt_;
};

// The number after "marker" in a log line (0 when absent).
int64_t numberIn(const std::string& line, const std::string& marker) {
    const auto at = line.find(marker);
    return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + marker.size());
}

}  // namespace

TEST_P(HonestParents, EveryFrameOnceInOrder) {
    const Shape shape = shapes().at(std::get<0>(GetParam()));
    const auto start = Clock::now();
    const int64_t base = liveNo(start);
    if (shape.doubleForS > 0) {
        Numbering numbering;
        numbering.doubleFromMs = msSinceEpoch(start) + 10'000;
        numbering.doubleToMs = numbering.doubleFromMs + shape.doubleForS * 1000;
        setNumbering(numbering);
    }
    const int64_t skipFrom = base + shape.skipAtS * kFps, skipTo = skipFrom + shape.skipped;
    TimeLine line;
    int64_t lastStep = 0;
    for (const auto& [atS, byMs] : shape.steps) {
        lastStep = base + atS * kFps + (atS == shape.skipAtS ? shape.skipped : 0);
        line.steps.push_back(
            {lastStep, byMs == kRestart ? -line.apply(testsupport::liveFrame(lastStep), 0).pts : byMs * 10'000});
    }
    setNeverSent(skipFrom, skipTo);
    line.rateFrom = base;
    line.permille = shape.permille;
    setTimeLine(line);
    std::string how = mode();
    if (shape.centerAgeS > 0) {
        centerNumber = [this, age = shape.centerAgeS * kFps](bool first) {
            return first || givesNumber() ? liveNo() - age : 0;
        };
        how = "[cur_frame_no live - " + std::to_string(shape.centerAgeS) + " s" +
              (givesNumber() ? "" : " first, then 0") + "]";
    }
    goodHoldsAll = shape.goodHoldsAll;
    goodBehind = shape.goodBehindS * kFps;
    if (shape.goodBehindS > 0) good->setScript(scriptAtLive(goodBehind));
    if (shape.liveAfterGap)
        onRequest = [this](int allocType) {
            if (allocType != 3 || goodBehind == 0) return;
            goodBehind = 0;
            good->setScript(scriptAtLive());
            std::lock_guard lock(mutex_);
            liveNamedAt_ = Clock::now();
        };

    const int64_t behind = shape.behindS * kFps;
    const int64_t closeAtS = shape.closeFirstAtS > 0 ? shape.closeFirstAtS : shape.behindS > 0 ? 10 : 0;
    FakeParentPeer first(scriptAtLive(behind));
    nameFirst(first.port());
    ASSERT_TRUE(first.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    Clock::time_point end = start + 20s, closedAt{};
    std::vector<Clock::time_point> goodClosedAt;
    {
        Feed feed(first, 0, liveNo() - behind, liveDue(behind), packetOf(false), sentLog());
        if (closeAtS > 0) {
            std::this_thread::sleep_until(start + std::chrono::seconds(closeAtS));
            feed.stop();
            first.close(0, true);
            closedAt = Clock::now();
            end = closedAt + 15s + std::chrono::seconds(shape.goodBehindS);
        }
        if (!shape.goodClosesS.empty()) {
            const auto served = [&] {
                std::lock_guard lock(mutex_);
                return !goodConnects.empty() && goodConnects.back() > closedAt;
            };
            ASSERT_TRUE(testsupport::waitFor(served, 15s));
            Clock::time_point firstGood;
            {
                std::lock_guard lock(mutex_);
                firstGood = *std::upper_bound(goodConnects.begin(), goodConnects.end(), closedAt);
            }
            // Each close makes the agent ask, and the center names it again.
            for (const int64_t s : shape.goodClosesS) {
                std::this_thread::sleep_until(firstGood + std::chrono::seconds(s));
                good->close(goodConn.load(), true);
                goodClosedAt.push_back(Clock::now());
            }
            end = goodClosedAt.back() + 15s;
        }
        if (lastStep != 0) end = std::max(end, liveTime(lastStep) + 10s);
        if (shape.skipped > 0) end = std::max(end, liveTime(skipTo) + 10s);
        end = std::max(end, start + std::chrono::seconds(shape.runS));
        if (shape.doubleForS > 0) end = std::max(end, start + std::chrono::seconds(10 + shape.doubleForS + 20));
        std::this_thread::sleep_until(end);
    }
    // Frames the late-frame check dropped, by their time stamps.
    std::set<int64_t> latePts;
    const auto lateLines = logLines("3초 이상 차이나는 프레임 수신");
    for (const auto& [t, text] : lateLines) latePts.insert(numberIn(text, "recvframeTime: "));
    std::optional<Clock::time_point> gapCheckedAt;
    if (const auto checks = logLines("시차 과다 발생"); !checks.empty()) gapCheckedAt = steadyOfLog(checks.front().first);
    // What the player had by the end, over the numbers it got first to last.
    size_t got = 0, sentInRange = 0, missing = 0, missingLate = 0;
    const auto [had, firstNo, lastNo, skip, longest, longestAt] = shownBy(start, end);
    double ownGap = 0;
    std::string missed;
    {
        std::lock_guard lock(mutex_);
        got = had.size();
        for (auto it = sent.lower_bound(firstNo); it != sent.end() && *it <= lastNo; ++it) {
            ++sentInRange;
            if (had.count(*it)) continue;
            ++missing;
            if (latePts.count(spec(*it).pts)) {
                ++missingLate;
                continue;
            }
            if (missing - missingLate <= 3) missed += " " + std::to_string(*it);
        }
        // The shape's own gap: the parent change (the next parent's connect,
        // and how far behind it relays), the numbers never sent.
        const auto connectAfter = [&](Clock::time_point t) {
            const auto it = std::upper_bound(goodConnects.begin(), goodConnects.end(), t);
            return it == goodConnects.end() ? 0.0 : secondsBetween(t, *it);
        };
        if (closeAtS > 0) ownGap = connectAfter(closedAt);
        for (const auto t : goodClosedAt) ownGap = std::max(ownGap, connectAfter(t));
        if (shape.goodBehindS > 0) {
            const auto it = std::upper_bound(requestTimes.begin(), requestTimes.end(), closedAt);
            ownGap = static_cast<double>(shape.goodBehindS) +
                     (it == requestTimes.end() ? 0.0 : secondsBetween(closedAt, *it));
            // With a live parent on the (3,4): the parent change up to the
            // gap check, where the (3,4) is due.
            if (shape.liveAfterGap && gapCheckedAt) ownGap = secondsBetween(closedAt, *gapCheckedAt);
        }
        if (shape.skipped > 0) ownGap = static_cast<double>(shape.skipped + 1) / kFps;
    }
    // The next parents: from each connect the agent took to the player's
    // next frame.
    std::string resumes;
    double worstResume = 0;
    for (const auto& [conn, at] : takenConnects(*good)) {
        const double s = nextFrameAfter(at);
        worstResume = s < 0 ? 99.0 : std::max(worstResume, s);
        char one[32];
        std::snprintf(one, sizeof one, " %.3f s", s);
        resumes += one;
    }
    // A parent only behind: the gap check, its request 3/4, and the one after.
    std::string gapFigures;
    if (shape.goodBehindS > 0) {
        const auto gapLines = logLines("시차 과다 발생");
        const auto requests = requestLog();
        char text[256] = "no gap check";
        if (!gapLines.empty()) {
            const int64_t checkedAt = gapLines.front().first;
            const int64_t gapMs = numberIn(gapLines.front().second, "Gap: ");
            size_t i = 0;
            while (i < requests.size() && !(requests[i].first >= checkedAt && requests[i].second == "3/4")) ++i;
            if (i == requests.size()) {
                std::snprintf(text, sizeof text, "gap check (Gap %lld ms) but no request 3/4",
                              static_cast<long long>(gapMs));
                ADD_FAILURE() << "no request 3/4 after the gap check";
            } else {
                // The (3,4) goes out at once.
                EXPECT_LE(requests[i].first - checkedAt, 100) << "from the gap check to its request 3/4";
                char next[64] = "none";
                if (i + 1 < requests.size())
                    std::snprintf(next, sizeof next, "%.3f s (%s)",
                                  static_cast<double>(requests[i + 1].first - requests[i].first) / 1000.0,
                                  requests[i + 1].second.c_str());
                std::snprintf(text, sizeof text,
                              "gap checks %zu; the first (Gap %lld ms) to its request 3/4 %.3f s (the gap less "
                              "0.4 s: %.3f s); from that request to the next: %s",
                              gapLines.size(), static_cast<long long>(gapMs),
                              static_cast<double>(requests[i].first - checkedAt) / 1000.0,
                              static_cast<double>(gapMs - 400) / 1000.0, next);
            }
        }
        if (gapLines.empty()) ADD_FAILURE() << "no gap check";
        gapFigures = std::string("; ") + text;
        if (shape.liveAfterGap) {
            // A live parent named on the (3,4): the player waits at most 1 s
            // from the gap check, where the (3,4) is due.
            std::optional<Clock::time_point> at;
            {
                std::lock_guard lock(mutex_);
                at = liveNamedAt_;
            }
            const double fromCheck = gapLines.empty() ? -1 : nextFrameAfter(steadyOfLog(gapLines.front().first));
            const double fromCenter = at ? nextFrameAfter(*at) : -1;
            char live[200];
            std::snprintf(live, sizeof live,
                          "; the player's next frame %.3f s after the gap check (bound 1 s), %.3f s after the "
                          "center got the 3/4",
                          fromCheck, fromCenter);
            gapFigures += live;
            EXPECT_GE(fromCheck, 0.0) << "no frame after the gap check";
            EXPECT_LE(fromCheck, 1.0) << "from the gap check's (3,4) to the player's next frame";
        }
    }
    const auto [twice, back] = twiceAndBack();
    const auto kinds = requestKinds();
    const size_t left = kinds.count("4/6") ? kinds.at("4/6") : 0;
    std::printf(
        "honest: %s %s: player got %zu of %zu frames sent (numbers %lld to %lld), missing %zu%s%s (%zu of them "
        "dropped as late), numbers twice %zu, back %zu, largest skip %lld numbers; longest wait %.3f s (%.1f s "
        "in; the shape's own gap %.3f s); late frames dropped %zu; requests: %s; next parent's connect to the "
        "player's next frame:%s%s\n",
        shape.name.c_str(), how.c_str(), got, sentInRange, static_cast<long long>(firstNo),
        static_cast<long long>(lastNo), missing, missing > missingLate ? " e.g." : "", missed.c_str(), missingLate,
        twice, back, static_cast<long long>(skip), longest, longestAt, ownGap, lateLines.size(), text(kinds).c_str(),
        resumes.empty() ? " none" : resumes.c_str(), gapFigures.c_str());
    EXPECT_GT(got, 0u);
    EXPECT_EQ(missing - missingLate, 0u) << "frames sent that never reached the player";
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(back, 0u);
    EXPECT_EQ(left, 0u);
    EXPECT_LE(longest, ownGap + 1.0) << "the player's longest wait";
    EXPECT_LE(worstResume, 5.0) << "from a next parent's connect to the player's next frame";
}

INSTANTIATE_TEST_SUITE_P(Center, HonestParents,
                         ::testing::Combine(::testing::Range<size_t>(0, shapes().size()), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name;
                             const std::string shape = shapes().at(std::get<0>(info.param)).name;
                             for (const char ch : shape)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + (std::get<1>(info.param) ? "_LiveNumber" : "_NoNumber");
                         });

// ---- honest frame-rate changes ------------------------------------------------
//
// An honest broadcast whose video frame rate changes (a still screen, a
// "starting soon" card, an encoder under load) while its header says 30 fps
// (and 48 kHz audio): video only, or with audio frames (46.875 a second)
// numbered in the same sequence. The good parent serves it; its connection
// closes a few times (once in a low-rate stretch, once right after a rise)
// and the center names it again, giving the live number every time, only
// the first time, or never. Every frame sent reaches the player once and in
// order; no frame is refused, no parent left (4/6), nothing rolled back.

namespace {

struct RateRow {
    std::string name;
    // The video frame rate from each second of the row on.
    std::vector<std::pair<int64_t, int64_t>> fpsFromS;
    int64_t lengthS = 0;
    // The good parent's connection closes at these seconds.
    std::vector<int64_t> closesS;
};

const std::vector<RateRow>& rateRows() {
    static const std::vector<RateRow> rows{
        {"2 fps still screen, 20 s of motion at 30 fps every 2 minutes, 8 minutes",
         {{0, 2}, {60, 30}, {80, 2}, {180, 30}, {200, 2}, {300, 30}, {320, 2}, {420, 30}, {440, 2}},
         480,
         {40, 62, 150, 302, 430}},
        {"3 fps for 60 s, then 30 fps for 60 s", {{0, 3}, {60, 30}}, 120, {30, 62, 100}},
        {"30 fps, 5 fps for 90 s, then 30 fps for 60 s", {{0, 30}, {30, 5}, {120, 30}}, 180, {20, 45, 100, 122, 160}},
    };
    return rows;
}

enum class CenterGives { LiveNumber, LiveFirstThenZero, Zero };
void PrintTo(CenterGives gives, std::ostream* os) {
    static const char* const kText[] = {"live number", "live number first, then 0", "0"};
    *os << kText[static_cast<int>(gives)];
}

class RateChangingHonestParents
    : public ParentProbe,
      public ::testing::WithParamInterface<std::tuple<size_t, bool, CenterGives>> {
protected:
    bool givesNumber() const override { return std::get<2>(GetParam()) == CenterGives::LiveNumber; }
};

std::string rateRowName(const ::testing::TestParamInfo<std::tuple<size_t, bool, CenterGives>>& info) {
    static const char* const kRows[] = {"StillScreenWithBursts", "CardThenMotion", "DipTo5Fps"};
    static const char* const kGives[] = {"LiveNumber", "LiveFirstThenZero", "NoNumber"};
    return std::string(kRows[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "_AudioAndVideo_" : "_VideoOnly_") +
           kGives[static_cast<int>(std::get<2>(info.param))];
}

}  // namespace

TEST_P(RateChangingHonestParents, EveryFrameOnceInOrder) {
    const auto& [index, audio, gives] = GetParam();
    const RateRow& row = rateRows().at(index);
    const auto start = Clock::now();
    const int64_t startMs = msSinceEpoch(start);
    {
        std::vector<std::pair<int64_t, int64_t>> fpsFrom;
        for (const auto& [fromS, fps] : row.fpsFromS) fpsFrom.emplace_back(fromS == 0 ? 0 : startMs + fromS * 1000, fps);
        Numbering numbering;
        numbering.piecewise(fpsFrom, audio, startMs + (row.lengthS + 600) * 1000);
        setNumbering(numbering);
    }
    header_ = FakeParentPeer::initHeader(0, 30.0f, 40, true, 48'000);
    good->setScript(scriptAtLive());
    centerNumber = [this, gives = gives](bool first) {
        return gives == CenterGives::LiveNumber || (gives == CenterGives::LiveFirstThenZero && first) ? liveNo() : 0;
    };
    nameFirst(good->port());
    std::vector<Clock::time_point> closedAt;
    for (const int64_t s : row.closesS) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        good->close(goodConn.load(), true);
        closedAt.push_back(Clock::now());
    }
    const auto end = start + std::chrono::seconds(row.lengthS);
    std::this_thread::sleep_until(end);

    // Every frame sent from the player's first on, up to 3 s before the end.
    size_t got = 0, expected = 0, missing = 0;
    const auto [had, firstNo, lastNo, skip, longest, longestAt] = shownBy(start, end);
    double lagAtEnd = 0;
    std::string missed;
    {
        std::lock_guard lock(mutex_);
        got = had.size();
        for (auto it = sent.lower_bound(firstNo); it != sent.end() && liveTime(*it) <= end - 3s; ++it) {
            ++expected;
            if (had.count(*it)) continue;
            if (++missing <= 3) missed += " " + std::to_string(*it);
        }
        lagAtEnd = had.empty() ? -1 : secondsBetween(liveTime(lastNo), end);
    }
    const auto [twice, back] = twiceAndBack();
    const auto kinds = requestKinds();
    const size_t left = kinds.count("4/6") ? kinds.at("4/6") : 0;
    const size_t refused = logLines("프레임 거부").size(), rolledBack = logLines("부모가 홀로 보낸 미확인 프레임").size(),
                 frameGap = logLines("ERR FrameGap").size();
    static const char* const kGives[] = {"[cur_frame_no live]", "[cur_frame_no live first, then 0]",
                                         "[cur_frame_no 0]"};
    std::printf(
        "honest rate: %s, %s %s: player got %zu frames (numbers %lld to %lld), missing %zu of %zu sent%s%s, numbers "
        "twice %zu, back %zu; longest wait %.3f s (%.1f s in), behind live at the end %.2f s; refused-frame lines "
        "%zu, rollbacks %zu, ERR FrameGap %zu; %zu closes; requests: %s\n",
        row.name.c_str(), audio ? "audio among the numbers" : "video only", kGives[static_cast<int>(gives)], got,
        static_cast<long long>(firstNo), static_cast<long long>(lastNo), missing, expected, missing ? " e.g." : "",
        missed.c_str(), twice, back, longest, longestAt, lagAtEnd, refused, rolledBack, frameGap, closedAt.size(),
        text(kinds).c_str());
    EXPECT_GT(got, 0u);
    EXPECT_EQ(missing, 0u) << "frames sent that never reached the player";
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(back, 0u);
    EXPECT_EQ(refused, 0u) << "frames refused";
    EXPECT_EQ(left, 0u) << "requests 4/6";
    EXPECT_EQ(rolledBack, 0u) << "rollbacks";
    EXPECT_EQ(frameGap, 0u) << "ERR FrameGap";
}

INSTANTIATE_TEST_SUITE_P(Center, RateChangingHonestParents,
                         ::testing::Combine(::testing::Range<size_t>(0, rateRows().size()), ::testing::Bool(),
                                            ::testing::Values(CenterGives::LiveNumber, CenterGives::LiveFirstThenZero,
                                                              CenterGives::Zero)),
                         rateRowName);

// ---- out of the stream -----------------------------------------------------------
//
// The agent out of the stream for 5 or 11 minutes (PROBE_AWAY_S sets every
// row's): its process
// stopped while its parent goes on sending (the kernel buffers what it can;
// the parent cuts the child that takes nothing, 15 s into the stop), or
// with nothing arriving meanwhile (a machine asleep; the parent resets the
// connection). The center named the first parent with the live number (the
// broadcast's reference is set); its answers after the wake carry the live
// number or 0. On a stream whose numbers count audio and video (77 a second,
// the header saying 30 fps) and on a video-only one. The player has frames
// from the next parent within 5 s of the wake and then keeps up with the
// live broadcast; no next parent is refused ("ERR FrameGap") or left (4/6).
// (The suite's name ends so the parents' filter takes it.)

namespace {

// The row's time away, unless PROBE_AWAY_S sets it for every row.
int64_t awaySeconds(int64_t row) {
    const char* text = std::getenv("PROBE_AWAY_S");
    return text ? std::max<int64_t>(20, std::atoll(text)) : row;
}

// The agent's process stopped until woken, and woken on the way out
// whatever happens.
class StoppedProcess {
public:
    explicit StoppedProcess(int pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~StoppedProcess() { wake(); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;
    void wake() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    int pid_;
};

// Stopped (or asleep), audio among the numbers, the center's live number
// after the wake, seconds away.
class WakingHonestParents : public ParentProbe,
                            public ::testing::WithParamInterface<std::tuple<bool, bool, bool, int64_t>> {
protected:
    bool givesNumber() const override { return std::get<2>(GetParam()); }
};

}  // namespace

TEST_P(WakingHonestParents, BackInTheStreamWithinSecondsOfTheWake) {
    const auto [stopped, audio, numbered, awayS] = GetParam();
    if (audio) {
        Numbering numbering;
        numbering.rate = 77;
        numbering.audio = true;
        setNumbering(numbering);
    }
    centerNumber = [this](bool first) { return first || givesNumber() ? liveNo() : 0; };
    FakeParentPeer first(scriptAtLive());
    nameFirst(first.port());
    ASSERT_TRUE(first.waitForPacket(52016, 1, 15s)) << watcher.agent->out();
    const auto away = std::chrono::seconds(awaySeconds(awayS));
    Clock::time_point stopAt, wakeAt;
    {
        Feed feed(first, 0, liveNo(), liveDue(), packetOf(false), sentLog());
        // 20 s of the stream shown before the agent goes away.
        const size_t before = static_cast<size_t>(20 * rate());
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                std::lock_guard lock(mutex_);
                return shown.size() >= before;
            },
            40s));
        StoppedProcess agent(watcher.agent->pid());
        stopAt = Clock::now();
        if (!stopped) feed.stop();
        std::this_thread::sleep_until(stopAt + 15s);
        feed.stop();
        first.close(0, true);
        std::this_thread::sleep_until(stopAt + away);
        agent.wake();
        wakeAt = Clock::now();
    }
    // The old parent's newest: the next parent's frames are those after it.
    int64_t oldNewest = 0;
    {
        std::lock_guard lock(mutex_);
        if (!sent.empty()) oldNewest = *sent.rbegin();
    }
    const auto end = wakeAt + 30s;
    std::this_thread::sleep_until(end);

    const double perSecond = static_cast<double>(rate());
    std::optional<Clock::time_point> nextConnect;
    for (const auto& [conn, at] : takenConnects(*good))
        if (at >= wakeAt) {
            nextConnect = at;
            break;
        }
    size_t before = 0, buffered = 0;
    double firstAfter = -1, backIn = -1, longest = 0, worstLag = 0, lagAtEnd = 0;
    {
        std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> backAt;
        // The player's newest by the end, and when it came (the wake when
        // nothing came after it): the wait to the end counts too.
        int64_t newest = 0;
        Clock::time_point lastAt = wakeAt;
        for (size_t i = 0; i < shown.size() && shownAt[i] <= end; ++i) {
            newest = std::max(newest, shown[i]);
            if (shownAt[i] < stopAt) ++before;
            if (shownAt[i] < wakeAt) continue;
            if (firstAfter < 0) firstAfter = secondsBetween(wakeAt, shownAt[i]);
            if (shown[i] <= oldNewest) {
                ++buffered;
            } else if (!backAt) {
                backAt = shownAt[i];
                backIn = secondsBetween(wakeAt, shownAt[i]);
            } else {
                longest = std::max(longest, secondsBetween(lastAt, shownAt[i]));
                // Its window comes at once: the lag counts from 5 s on.
                if (shownAt[i] > *backAt + 5s)
                    worstLag = std::max(worstLag, static_cast<double>(liveNo(shownAt[i]) - shown[i]) / perSecond);
            }
            lastAt = shownAt[i];
        }
        longest = std::max(longest, secondsBetween(lastAt, end));
        lagAtEnd = static_cast<double>(liveNo(end) - newest) / perSecond;
    }
    // "ERR FrameGap" lines, and the most in any second (the log's clock and
    // the agent's may round a millisecond apart).
    const auto gapLines = logLines("ERR FrameGap");
    size_t perSecondMost = 0;
    for (size_t i = 0; i < gapLines.size(); ++i) {
        size_t in = 0;
        for (size_t j = i; j < gapLines.size() && gapLines[j].first - gapLines[i].first < 998; ++j) ++in;
        perSecondMost = std::max(perSecondMost, in);
    }
    const auto [twice, back] = twiceAndBack();
    std::printf(
        "honest away: %s for %lld s, %s [cur_frame_no live at the first naming, %s after the wake]: player got "
        "%zu frames before the stop; after the wake its first frame %.3f s, %zu from the old parent's socket, "
        "the first past them (the next parent's) %.3f s after the wake (its connect %.3f s after the wake); the "
        "longest wait after that %.3f s, lag behind live from 5 s on at most %.3f s, at the end %.3f s; numbers "
        "twice %zu, back %zu; "
        "ERR FrameGap lines %zu (at most %zu in a second); late frames dropped %zu; requests: %s\n",
        stopped ? "stopped (the parent sending 15 s, then cutting it)" : "asleep (nothing arrives; the parent resets)",
        static_cast<long long>(away.count()),
        audio ? "audio and video numbered (77 a second)" : "video only (30 a second)", numbered ? "live" : "0", before,
        firstAfter, buffered, backIn, nextConnect ? secondsBetween(wakeAt, *nextConnect) : -1.0, longest, worstLag,
        lagAtEnd, twice, back, gapLines.size(), perSecondMost, logLines("3초 이상 차이나는 프레임 수신").size(),
        text(requestKinds()).c_str());
    EXPECT_GE(backIn, 0.0) << "no frames from a next parent after the wake";
    EXPECT_LE(backIn, 5.0) << "frames again within 5 s of the wake";
    EXPECT_LE(longest, 1.0) << "keeping up after the wake";
    EXPECT_LE(worstLag, 1.0) << "keeping up with the live broadcast";
    EXPECT_LE(perSecondMost, 1u) << "an ERR FrameGap train";
    EXPECT_EQ(gapLines.size(), 0u) << "an honest next parent refused by the frame-number check";
    const auto kinds = requestKinds();
    EXPECT_EQ(kinds.count("4/6"), 0u) << "an honest next parent left for its frames";
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(back, 0u);
}

INSTANTIATE_TEST_SUITE_P(Away, WakingHonestParents,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values<int64_t>(300, 660)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Stopped" : "Asleep") +
                                    (std::get<1>(info.param) ? "_AudioAndVideo" : "_VideoOnly") +
                                    (std::get<2>(info.param) ? "_LiveNumber" : "_NoNumber") + "_" +
                                    std::to_string(std::get<3>(info.param)) + "s";
                         });
