/*
 * Makes live frames from a number and a base size, and plays these or a planned stream down one
 * connection of a fake parent. The constructor starts a thread for the one or the other; each turn
 * builds a packet, sleeps until it is due, hands it to the parent and then moves lastSent_. Send
 * times are filled in by a callback from the parent, through a log shared under a mutex.
 */
#include "fakes/LiveFeed.h"

#include <utility>

#include "TestSupport.h"
#include "core/WireBytes.h"

namespace testsupport {

LiveFrameSpec liveFrame(int64_t n, uint32_t raw) {
    LiveFrameSpec f;
    f.frameNo = n;
    f.type = n % 30 == 1 ? 'I' : 'P';
    // Multiplied before dividing, so rounding does not add up: frame 1 gets 333333, frame 30
    // exactly 10000000.
    f.pts = n * kLiveSecond / 30;
    f.ext = 4;
    // Sizes cycle over seven frames: with raw 700, frame 6 gets 1300 and frame 7 gets 700 again.
    f.raw = raw + static_cast<uint32_t>(n % 7) * 100;
    return f;
}

std::vector<FakeParentPeer::Outgoing> liveFrames(int64_t from, int64_t to, uint32_t raw) {
    std::vector<FakeParentPeer::Outgoing> out;
    for (int64_t n = from; n <= to; ++n) out.push_back({51016, makeLiveCache2(liveFrame(n, raw))});
    return out;
}

std::vector<uint8_t> playerMessageOf(const LiveFrameSpec& spec, uint16_t typeRaise) {
    std::vector<uint8_t> out(8, 0xFF);
    auto packet = makeLiveCache2(spec);
    if (spec.type != 'A') wire::writeU16(packet.data(), static_cast<uint16_t>(spec.usType + typeRaise));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

std::vector<uint8_t> livePlayerMessage(int64_t n, uint32_t raw, uint16_t typeRaise) {
    return playerMessageOf(liveFrame(n, raw), typeRaise);
}

int64_t frameNoOfPlayerMessage(const std::vector<uint8_t>& message) {
    // llFrameNo sits at offset 12 of the frame, behind the 8-byte prefix.
    return message.size() >= 28 ? wire::readI64(message.data() + 8 + 12) : -1;
}

LiveFeed::LiveFeed(FakeParentPeer& parent, size_t connection, int64_t first, Options options)
    : parent_(parent), connection_(connection), options_(std::move(options)), lastSent_(first - 1) {
    thread_ = std::thread([this, first] { options_.plan ? runPlan(first) : run(first); });
}

void LiveFeed::stop() {
    // The loops look at the flag only between frames, so the join also waits out the sleep before
    // a frame already begun.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

bool LiveFeed::waitForSent(int64_t frameNo, std::chrono::milliseconds bound) const {
    return waitFor([&] { return lastSent_.load() >= frameNo; }, bound);
}

std::map<int64_t, std::chrono::steady_clock::time_point> LiveFeed::sentTimes() const {
    std::lock_guard lock(sent_->mutex);
    return sent_->at;
}

std::vector<uint8_t> LiveFeed::playerMessage(int64_t n) const {
    // Steady frames are simply made again, sent or not; a plan yields each frame once, so its
    // frames are looked up instead.
    if (!options_.plan) return livePlayerMessage(n, options_.raw);
    std::lock_guard lock(sent_->mutex);
    const auto it = sent_->planned.find(n);
    return it == sent_->planned.end() ? std::vector<uint8_t>{} : playerMessageOf(it->second);
}

void LiveFeed::runPlan(int64_t first) {
    const auto start = std::chrono::steady_clock::now();
    int16_t sinceStatus = 0;
    for (int64_t n = first; !stopping_ && (options_.last == 0 || n <= options_.last); ++n) {
        PlannedFrame f = options_.plan();
        f.spec.frameNo = n;
        auto packet = makeP2PPacket(51016, makeLiveCache2(f.spec));
        {
            std::lock_guard lock(sent_->mutex);
            // Logged before the send, so a frame that has reached the player can be looked up.
            sent_->planned[n] = f.spec;
        }
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(f.offsetNs));
        // The callback holds the log, not the feed, and so stays valid after the feed is gone.
        parent_.sendRaw(connection_, std::move(packet), [sent = sent_, n] {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(sent->mutex);
            sent->at[n] = now;
        });
        lastSent_ = n;
        // A record counts the video frames since the one before.
        if (f.spec.type != 'A') ++sinceStatus;
        if (f.statusAfter) {
            parent_.sendStatus(connection_, static_cast<uint32_t>(n), sinceStatus);
            sinceStatus = 0;
        }
    }
}

void LiveFeed::run(int64_t first) {
    const auto period = std::chrono::microseconds(1'000'000 / options_.fps);
    auto next = std::chrono::steady_clock::now();
    int sinceStatus = 0;
    for (int64_t n = first; !stopping_ && (options_.last == 0 || n <= options_.last); ++n) {
        // Built before the frame's time comes, and stamped as its write
        // starts: a frame's time is its time on the wire.
        auto packet = makeP2PPacket(51016, makeLiveCache2(liveFrame(n, options_.raw)));
        std::this_thread::sleep_until(next);
        // Counted from the last due time, not from now: a late frame does not shift those after
        // it, and a stall is caught up without sleeping.
        next += period;
        parent_.sendRaw(connection_, std::move(packet), [sent = sent_, n] {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(sent->mutex);
            sent->at[n] = now;
        });
        lastSent_ = n;
        if (++sinceStatus == options_.statusEvery) {
            // Keyed by the newest frame: keys keep rising across parents.
            parent_.sendStatus(connection_, static_cast<uint32_t>(n), static_cast<int16_t>(sinceStatus));
            sinceStatus = 0;
        }
    }
}

}  // namespace testsupport
