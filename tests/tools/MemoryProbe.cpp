// Resident memory of the real agent binary (a Release build) through frames
// of every size, a burst and two sessions, measured from outside, for
// measuring by hand (tests/tools/hostile-probe.sh memory runs it in a
// network namespace of its own). One agent, two player sessions, one after
// the other:
//  1. a parent whose frame sizes cycle from 1 byte to 2 MiB, then an
//     ordinary stream, then a burst at ten times the live pace (200 KiB
//     frames, numbered and timed as a live stream's, so the pace rule may
//     refuse it after a while), then the ordinary stream from a good parent;
//     the session ends and the agent idles;
//  2. a new session: the ordinary stream, a second burst, the ordinary
//     stream again; the session ends and the agent idles.
// Prints the agent's VmRSS at each point. Phase lengths (seconds) can be
// shortened with PROBE_CYCLE_S, PROBE_ORDINARY_S, PROBE_BURST_S, PROBE_AFTER_S
// and PROBE_IDLE_S; PROBE_TRACE=1 prints a sample every 5 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "e2e/WatchingAgent.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/StreamPacketBuilder.h"

using namespace std::chrono_literals;
using testsupport::FakeParentPeer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQuality = 2;  // ORI
constexpr uint32_t kLargest = 2u << 20;
constexpr uint32_t kBurstFrame = 200u << 10;

std::chrono::seconds envSeconds(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return std::chrono::seconds(text ? std::max(1, std::atoi(text)) : fallback);
}

// The frame sizes of the cycle: 1 byte, then a quarter more each time, up to
// 2 MiB.
std::vector<uint32_t> cycleSizes() {
    std::vector<uint32_t> sizes;
    for (double s = 1; s < kLargest; s = std::max(s + 1, s * 1.25)) sizes.push_back(static_cast<uint32_t>(s));
    sizes.push_back(kLargest);
    return sizes;
}

// An ordinary stream's frame: about 30 KiB, a 200 KiB key frame every 2 s.
uint32_t ordinarySize(int64_t n) { return n % 60 == 1 ? 200u << 10 : 24'000 + static_cast<uint32_t>(n % 7) * 2'000; }

class MemoryProbe : public ::testing::Test {
protected:

    void SetUp() override {
        epoch_ = Clock::now();
        auto options = outside.agentOptions(5000);
        options.idleTimeoutSeconds = 3600;
        agent = std::make_unique<testsupport::AgentProcess>(options);
        ASSERT_TRUE(agent->start()) << agent->out();
        center_ = std::thread([this] { answerCenter(); });
        keeper_ = std::thread([this] { keepLive(); });
    }
    void TearDown() override {
        {
            std::lock_guard lock(doneMutex_);
            done_ = true;
        }
        doneCv_.notify_all();
        if (center_.joinable()) center_.join();
        if (keeper_.joinable()) keeper_.join();
        if (agent) {
            const auto result = agent->stop(20s);
            EXPECT_EQ(result.exitCode, 0);
        }
    }

    // Waits `span`, less once the probe ends.
    void pause(Clock::duration span) {
        std::unique_lock lock(doneMutex_);
        doneCv_.wait_for(lock, span, [&] { return done_.load(); });
    }

    // The frame live at t (30 a second since the probe began).
    int64_t liveNo(Clock::time_point t = Clock::now()) const {
        return 100'000 + std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count() * 30 / 1000;
    }

    // The center names `parent` (set by the session) for every request.
    void answerCenter() {
        size_t seen = 0;
        while (!done_) {
            testsupport::waitFor([&] { return done_ || outside.center.parentRequests().size() > seen; }, 1s);
            for (const size_t now = outside.center.parentRequests().size(); seen < now; ++seen)
                outside.center.assignParent(parent_.load()->port());
        }
    }

    // Each parent's answer to a broadcast request names the live frame's
    // time as its newest, as a live parent's does.
    void keepLive() {
        while (!done_) {
            FakeParentPeer::Script script = FakeParentPeer::pushingLive();
            script.lastPts = testsupport::liveFrame(liveNo()).pts;
            {
                std::lock_guard lock(parentsMutex_);
                for (auto& p : parents_) p->setScript(script);
            }
            pause(100ms);
        }
    }
    // A parent playing this broadcast, alive until the probe ends.
    FakeParentPeer& newParent() {
        std::lock_guard lock(parentsMutex_);
        parents_.push_back(std::make_unique<FakeParentPeer>(FakeParentPeer::pushingLive()));
        return *parents_.back();
    }

    long rss() const { return agent->residentKiB(); }
    void trace(const char* what) const {
        if (std::getenv("PROBE_TRACE"))
            std::printf("  %6.1f s  %-28s VmRSS %ld KiB\n",
                        std::chrono::duration<double>(Clock::now() - epoch_).count(), what, rss());
    }

    // One parent connection's frames, paced: at most `inFlight` frames wait
    // in the fake's queue, so a burst goes as fast as the agent reads, up to
    // its own pace.
    class Sender {
    public:
        Sender(FakeParentPeer& peer, size_t conn) : peer_(peer), conn_(conn) {}
        ~Sender() {
            std::unique_lock lock(state_->mutex);
            state_->cv.wait_for(lock, 10s, [&] { return state_->queued == 0; });
        }
        void send(int64_t n, uint32_t raw, char type) {
            auto spec = testsupport::liveFrame(n, 0);
            spec.raw = raw;
            spec.type = type;
            {
                std::unique_lock lock(state_->mutex);
                state_->cv.wait_for(lock, 10s, [&] { return state_->queued < 64; });
                ++state_->queued;
            }
            peer_.sendRaw(conn_, testsupport::makeP2PPacket(51016, testsupport::makeLiveCache2(spec)),
                          [state = state_] {
                              std::lock_guard lock(state->mutex);
                              --state->queued;
                              state->cv.notify_all();
                          });
        }

    private:
        struct State {
            std::mutex mutex;
            std::condition_variable cv;
            int queued = 0;
        };
        FakeParentPeer& peer_;
        size_t conn_;
        std::shared_ptr<State> state_ = std::make_shared<State>();
    };

    // Plays until `until` on the parent's newest connection: each frame of
    // the phase's kind when its time comes (`pace` times the live pace),
    // from the live frame on; a new connection (the agent asked again)
    // starts again at the live frame.
    template <typename Size>
    void play(FakeParentPeer& peer, Clock::time_point until, int pace, Size size) {
        size_t conn = SIZE_MAX;
        std::unique_ptr<Sender> sender;
        int64_t n = 0;
        Clock::time_point start;
        int64_t first = 0;
        while (Clock::now() < until && !done_) {
            const size_t conns = peer.connectionCount();
            if (conns == 0 || peer.count(52016) < conns) {
                // Until the agent has asked on its newest connection.
                testsupport::waitFor(
                    [&] {
                        const size_t c = peer.connectionCount();
                        return done_ || (c > 0 && peer.count(52016) >= c);
                    },
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
                continue;
            }
            if (conns - 1 != conn) {
                conn = conns - 1;
                sender.reset();
                sender = std::make_unique<Sender>(peer, conn);
                first = n = liveNo();
                start = Clock::now();
            }
            const auto due = start + std::chrono::microseconds((n - first) * 1'000'000 / (30 * pace));
            if (due > Clock::now()) std::this_thread::sleep_until(std::min(due, until));
            if (Clock::now() >= until) break;
            const auto [raw, type] = size(n);
            sender->send(n, raw, type);
            // A status record after every ten frames, keyed by the newest.
            if ((n - first) % 10 == 9) peer.sendStatus(conn, static_cast<uint32_t>(n), 10);
            ++n;
        }
    }

    void playCycle(FakeParentPeer& peer, Clock::time_point until) {
        const std::vector<uint32_t> sizes = cycleSizes();
        size_t i = 0;
        play(peer, until, 1, [&](int64_t n) {
            const uint32_t raw = sizes[i++ % sizes.size()];
            return std::pair<uint32_t, char>(raw, n % 30 == 1 ? 'I' : 'P');
        });
    }
    void playOrdinary(FakeParentPeer& peer, Clock::time_point until) {
        play(peer, until, 1,
             [](int64_t n) { return std::pair<uint32_t, char>(ordinarySize(n), n % 60 == 1 ? 'I' : 'P'); });
    }
    void playBurst(FakeParentPeer& peer, Clock::time_point until) {
        play(peer, until, 10, [](int64_t) { return std::pair<uint32_t, char>(kBurstFrame, 'P'); });
    }

    // A player session: logs in, starts, and reads every media message
    // until `run` returns; then leaves (the session ends).
    template <typename Run>
    void session(Run run) {
        testsupport::PlayerWatch player;
        ASSERT_TRUE(player.connect(agent->wsPort()));
        testsupport::PlayerWatch::Broadcast broadcast;
        broadcast.broadNo = outside.broadNo;
        broadcast.quality = kQuality;
        broadcast.gatewayPort = outside.gateway.port();
        broadcast.centerPort = outside.center.port();
        const size_t requests = outside.center.parentRequests().size();
        ASSERT_TRUE(player.login(broadcast));
        ASSERT_FALSE(player.readService(4).is_null()) << agent->out();
        ASSERT_TRUE(player.start());
        ASSERT_FALSE(player.readService(5).is_null()) << agent->out();
        ASSERT_TRUE(outside.center.waitForParentRequests(requests + 1, 15s)) << agent->out();
        std::atomic<bool> leaving{false};
        std::atomic<size_t> frames{0};
        std::thread reader([&] {
            while (!leaving && player.readMedia(player.media.size() + 1, 2s)) {
                frames += player.media.size();
                player.media.clear();
                player.mediaAt.clear();
            }
        });
        run();
        leaving = true;
        reader.join();
        std::printf("  the player got %zu frames\n", frames.load());
    }

    // Waits `span`, tracing; returns the VmRSS at its end.
    long idle(std::chrono::seconds span, const char* what) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            trace(what);
            pause(std::min<Clock::duration>(5s, until - Clock::now()));
        }
        return rss();
    }

    testsupport::OutsideServers outside;
    std::unique_ptr<testsupport::AgentProcess> agent;
    std::atomic<FakeParentPeer*> parent_{nullptr};
    std::atomic<bool> done_{false};
    std::mutex doneMutex_;
    std::condition_variable doneCv_;

private:
    Clock::time_point epoch_;
    std::thread center_, keeper_;
    std::mutex parentsMutex_;
    std::vector<std::unique_ptr<FakeParentPeer>> parents_;
};

}  // namespace

TEST_F(MemoryProbe, FramesOfEverySizeAndBurstsLeaveNoResidentMemoryBehind) {
    const auto cycle = envSeconds("PROBE_CYCLE_S", 30);
    const auto ordinary = envSeconds("PROBE_ORDINARY_S", 30);
    const auto burst = envSeconds("PROBE_BURST_S", 20);
    const auto after = envSeconds("PROBE_AFTER_S", 100);
    const auto idleSpan = envSeconds("PROBE_IDLE_S", 30);

    const long start = idle(5s, "started");
    long afterBurst1 = 0, peak1 = 0, afterBurst2 = 0, peak2 = 0;

    // Session 1.
    FakeParentPeer& hostile = newParent();
    FakeParentPeer& good = newParent();
    parent_ = &hostile;
    session([&] {
        const auto t0 = Clock::now();
        std::thread sampler([&] {
            while (Clock::now() - t0 < cycle + ordinary + burst + after && !done_) {
                peak1 = std::max(peak1, rss());
                pause(500ms);
            }
        });
        playCycle(hostile, t0 + cycle);
        trace("frames of every size");
        playOrdinary(hostile, t0 + cycle + ordinary);
        trace("ordinary stream");
        playBurst(hostile, t0 + cycle + ordinary + burst);
        trace("burst");
        // After the burst the good parent plays; the agent leaves the quiet
        // (or refused) one and is sent there.
        parent_ = &good;
        hostile.setSilent(true);
        std::thread goodPlay([&] { playOrdinary(good, t0 + cycle + ordinary + burst + after); });
        std::this_thread::sleep_until(t0 + cycle + ordinary + burst + after / 2);
        trace("ordinary after the burst");
        std::this_thread::sleep_until(t0 + cycle + ordinary + burst + after - 1s);
        afterBurst1 = rss();
        goodPlay.join();
        sampler.join();
    });
    const long ended1 = idle(idleSpan, "session 1 over");

    // Session 2: a second burst.
    FakeParentPeer& second = newParent();
    FakeParentPeer& secondGood = newParent();
    parent_ = &second;
    session([&] {
        const auto t0 = Clock::now();
        std::thread sampler([&] {
            while (Clock::now() - t0 < ordinary + burst + after && !done_) {
                peak2 = std::max(peak2, rss());
                pause(500ms);
            }
        });
        playOrdinary(second, t0 + ordinary);
        playBurst(second, t0 + ordinary + burst);
        trace("second burst");
        parent_ = &secondGood;
        second.setSilent(true);
        playOrdinary(secondGood, t0 + ordinary + burst + after);
        afterBurst2 = rss();
        sampler.join();
    });
    const long ended2 = idle(idleSpan, "session 2 over");

    const std::string out = agent->out();
    std::printf(
        "agent VmRSS (KiB): at start %ld; session 1: peak %ld, at the end of %lld s of ordinary stream after "
        "the burst %ld, %lld s after it ended %ld (%+ld); session 2: peak %ld, after its burst %ld, %lld s "
        "after it ended %ld (%+ld); frames refused %zu, new-parent requests %zu, memory returns by the pool %zu\n",
        start, peak1, static_cast<long long>(after.count()), afterBurst1, static_cast<long long>(idleSpan.count()),
        ended1, ended1 - start, peak2, afterBurst2, static_cast<long long>(idleSpan.count()), ended2, ended2 - start,
        testsupport::countOf(out, "프레임 거부"), testsupport::countOf(out, "새 부모 요청 전송 완료"),
        testsupport::countOf(out, "해제 후 메모리 반환"));
    EXPECT_LE(ended1 - start, 32 * 1024);
    EXPECT_LE(ended2, ended1 + 4 * 1024);
    if (const char* path = std::getenv("PROBE_AGENT_LOG")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fwrite(out.data(), 1, out.size(), f);
            std::fclose(f);
        }
    }
}
