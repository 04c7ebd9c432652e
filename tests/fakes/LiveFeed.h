#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"

namespace testsupport {

// One live broadcast as the tests play it: 30 frames a second in 100 ns
// units, a key frame every 30 frames (frame 1, 31, ...), `raw` payload
// bytes per frame.
constexpr int64_t kLiveSecond = 10'000'000;
LiveFrameSpec liveFrame(int64_t n, uint32_t raw = 700);
// The packets of frames from..to (51016), for a parent's cache answer.
std::vector<FakeParentPeer::Outgoing> liveFrames(int64_t from, int64_t to, uint32_t raw = 700);
// The player's media message of frame n: 8 x 0xFF, then the frame as the
// parent sent it with its media type raised by `typeRaise` (300 for the
// fake parent's default stream header, codec 40).
std::vector<uint8_t> livePlayerMessage(int64_t n, uint32_t raw = 700, uint16_t typeRaise = 300);
// The frame number of a player media message (-1 when too short).
int64_t frameNoOfPlayerMessage(const std::vector<uint8_t>& message);

// The player's media message of a frame: 8 x 0xFF, then the frame with its
// media type raised by `typeRaise`, audio frames ('A') as they are.
std::vector<uint8_t> playerMessageOf(const LiveFrameSpec& spec, uint16_t typeRaise = 300);

// One frame of a planned stream: its record, when it is due (from the
// stream's start) and whether a stream-status record follows it.
struct PlannedFrame {
    LiveFrameSpec spec;
    int64_t offsetNs = 0;
    bool statusAfter = false;
};

// Plays the live broadcast down one connection of a FakeParentPeer on a
// thread of its own: frames from `first` on at `fps`, and after every
// `statusEvery` frames a stream-status record counting them, as a parent
// does; or, with a plan, the plan's frames at their times, numbered from
// `first` on. Stops at `last` (0: never) or at stop(); remembers when each
// frame left.
class LiveFeed {
public:
    struct Options {
        int fps = 30;
        int statusEvery = 10;
        uint32_t raw = 700;
        int64_t last = 0;
        // The stream's frames in order (each call the next); empty: the
        // steady stream of liveFrame().
        std::function<PlannedFrame()> plan;
    };

    LiveFeed(FakeParentPeer& parent, size_t connection, int64_t first, Options options);
    LiveFeed(FakeParentPeer& parent, size_t connection, int64_t first) : LiveFeed(parent, connection, first, Options{}) {}
    ~LiveFeed() { stop(); }
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    void stop();
    // The newest frame handed to the parent (first - 1 before any).
    int64_t lastSent() const { return lastSent_.load(); }
    bool waitForSent(int64_t frameNo, std::chrono::milliseconds bound) const;
    // When frame n started to go out on the parent's socket.
    std::map<int64_t, std::chrono::steady_clock::time_point> sentTimes() const;
    // The media message a player gets for frame n, as this feed made it
    // (empty for a planned frame not sent).
    std::vector<uint8_t> playerMessage(int64_t n) const;

private:
    void run(int64_t first);
    void runPlan(int64_t first);

    FakeParentPeer& parent_;
    const size_t connection_;
    const Options options_;
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> lastSent_;
    // Filled from the parent's I/O thread, which may outlive this feed.
    struct SentLog {
        std::mutex mutex;
        std::map<int64_t, std::chrono::steady_clock::time_point> at;
        std::map<int64_t, LiveFrameSpec> planned;
    };
    const std::shared_ptr<SentLog> sent_ = std::make_shared<SentLog>();
    std::thread thread_;
};

}  // namespace testsupport
