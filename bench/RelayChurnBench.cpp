// Churn in a relay tree of real agents on loopback: --agents agent binaries
// (31), each with a player of its own, a fake center naming every parent and
// a fake parent at the root playing a live broadcast. The tree starts as
// agent k under agent k/2; then every 10-15 s an interior agent (one with
// children, the root agent included) is killed with SIGKILL and a new agent
// joins as a leaf, so the count stays the same.
//
// The center answers a new-parent request with a live agent that has room
// (fewer children than --fanout): the nearest live ancestor of the parent
// the asker leaves, else the first agent with room below that ancestor
// (breadth first, never in the asker's own subtree), else the first with
// room anywhere. A new agent takes the shallowest agent with room. The fake
// parent serves any number of connections and serves a returning one from
// the frame it asks for (it keeps 15 s), as an agent does.
//
// The stream: 30 video frames a second of 16-44 KiB with a 200 KiB key frame
// every 2 s, about 47 audio frames a second, one numbering for both, and a
// stream-status record after every 30th video frame.
//
// Measured:
// - per kill, each orphaned child's heal: the time from the kill until its
//   player has a frame that the fake parent sent after the killed agent was
//   gone; a child with none within --heal-bound is never healed;
// - new-parent requests at the center after the build: by orphans (their
//   parent gone), by orphans again (within --heal-bound of their kill, their
//   parent alive) and by agents not orphaned; from the agents' logs, the
//   (allocation type / detail reason) pairs with the warning before each;
// - at the end, every surviving player over its life: numbers missing
//   between its first and last frame, frames repeated or altered, frames it
//   never got, its longest wait for a frame;
// - RSS, open descriptors and threads of every agent, every 10 s.
//
// Usage (root: the run makes a network namespace of its own; Release build
// with -DAGENT_BUILD_BENCH=ON):
//   RelayChurnBench [--agents=31] [--minutes=60] [--kill-every=10-15]
//                   [--stall=5000] [--seed=1] [--fanout=3] [--heal-bound=60]
//                   [--logs=DIR] [--spare=ID]
// --minutes may be a fraction; --logs=DIR keeps every agent's log there;
// --spare=ID never kills agent ID (2: a child of the first root), so that a
// long run has one agent that lives through all of it, its parent and its
// children churning around it.
// Exits 1 when the tree cannot be built or a measurement is empty, 3 when
// the run misses a goal (a frame lost by a surviving player, a kill not
// healed within the stall bound, more than 1.5 new-parent requests per
// orphan), else 0.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchText.h"
#include "PrivateNetwork.h"
#include "StreamPlan.h"
#include "TestSupport.h"
#include "core/WireBytes.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/OutsideServers.h"
#include "fakes/PlayerWatch.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamRecords.h"
#include "server/CCPPacket.h"
#include "server/GatewayPacket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using benchtext::fmtMs;
using benchtext::percentile;

struct Options {
    int agents = 31;
    double minutes = 60;
    double killMin = 10, killMax = 15;  // seconds
    int stallMs = 5000;                 // the agent's own default
    uint32_t seed = 1;
    int fanout = 3;
    std::chrono::seconds healBound{60};
    std::string logs;
    int spare = 0;  // never killed; 0: none
};

constexpr int kQuality = 2;            // ORI
constexpr uint16_t kTypeRaise = 300;   // the player's media type over the frame's (codec 40)
constexpr uint8_t kAudio = 'A';        // audio frames keep their type
constexpr auto kKeep = 15s;            // of frames at the fake parent, for a returning agent
constexpr auto kSampleEvery = 10s;     // of the agents' resources
constexpr size_t kProgressEvery = 30;  // sampling rounds between progress lines
constexpr auto kTailWindow = 2h;       // the longest-lived agent's RSS is judged over its last
constexpr double kTailFlatMiB = 1.0;   // within this, its RSS is flat
constexpr auto kReadBound = 10min;     // a player silent this long stops being read
constexpr auto kStep = 15s;            // each step of an agent's join
constexpr auto kFirstFrames = 20s;     // a joining agent's first frame

// ---- the broadcast ----------------------------------------------------------

// The root's source: plays the stream on a thread of its own from the first
// cache request on, to every connection of the fake parent that asked for
// cache data (until it asks to stop or goes); a connection that asks for a
// frame number gets what it missed first, from the last kKeep of frames.
// Keeps what each frame must look like at a player.
class Broadcast {
public:
    Broadcast(testsupport::FakeParentPeer& parent, uint32_t seed)
        : parent_(parent), script_(parent.script()), plan_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    ~Broadcast() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int64_t lastSent() const { return lastSent_.load(); }
    bool started() const { return lastSent_.load() > 0; }
    // The hash of frame n as a player must get it; nothing when n was
    // never sent.
    std::optional<size_t> expected(int64_t n) const {
        std::lock_guard lock(mutex_);
        if (n < 1 || static_cast<size_t>(n) > hashes_.size()) return std::nullopt;
        return hashes_[static_cast<size_t>(n - 1)];
    }

private:
    struct Kept {
        int64_t frameNo;
        bool key;
        std::shared_ptr<const std::vector<uint8_t>> packet;
    };

    void run() {
        // Times start a second in: a frame time of 0 means something else.
        constexpr int64_t kPtsBase = 10'000'000;
        while (!stopping_ && !refresh()) std::this_thread::sleep_for(5ms);
        const auto start = Clock::now();
        auto lastRefresh = start;
        while (!stopping_) {
            const StreamPlan::Frame f = plan_.next();
            testsupport::LiveFrameSpec spec;
            spec.frameNo = f.frameNo;
            spec.type = f.type;
            spec.pts = kPtsBase + f.offsetNs / 100;
            spec.raw = f.bytes > 69 ? f.bytes - 69 : 0;
            const std::vector<uint8_t> body = testsupport::makeLiveCache2(spec);
            auto packet =
                std::make_shared<const std::vector<uint8_t>>(testsupport::makeP2PPacket(S2V_REP_CACHE_DATA_VER2, body));
            {
                // What the player gets: eight 0xFF, then the frame with its
                // media type raised unless it is audio.
                std::string player(8, '\xFF');
                player.append(reinterpret_cast<const char*>(body.data()), body.size());
                if (static_cast<uint8_t>(f.type) != kAudio) {
                    const auto raised = static_cast<uint16_t>(wire::readU16(body.data()) + kTypeRaise);
                    player[8] = static_cast<char>(raised & 0xFF);
                    player[9] = static_cast<char>(raised >> 8);
                }
                std::lock_guard lock(mutex_);
                hashes_.push_back(std::hash<std::string_view>{}(player));
            }
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(f.offsetNs));
            if (Clock::now() - lastRefresh > 20ms) {
                refresh();
                lastRefresh = Clock::now();
            }
            kept_.push_back({f.frameNo, f.type == 'I', packet});
            while (kept_.size() > 1 && kept_.front().frameNo < f.frameNo - static_cast<int64_t>(kKeepFrames))
                kept_.pop_front();
            for (size_t c : subscribed_) parent_.sendRaw(c, *packet);
            lastSent_ = f.frameNo;
            // Its answer to a stream request names the newest frame, as a
            // parent's does (the asker compares it with its own).
            script_.lastFrameNo = f.frameNo;
            script_.lastPts = spec.pts;
            parent_.setScript(script_);
            if (f.statusAfter)
                // Keyed by the newest frame: keys keep rising across parents.
                for (size_t c : subscribed_)
                    parent_.sendStatus(c, static_cast<uint32_t>(f.frameNo), StreamPlan::kStatusEvery);
        }
    }

    // Takes the fake's new requests in order; true when someone is subscribed.
    bool refresh() {
        const auto all = parent_.received();
        for (; seen_ < all.size(); ++seen_) {
            const auto& p = all[seen_];
            if (p.service == V2S_REQ_CACHE_STOP) subscribed_.erase(p.connection);
            if (p.service != V2S_REQ_CACHE_DATA_VER2) continue;
            const auto request = testsupport::FakeParentPeer::readCacheDataRequest(p.body);
            subscribed_.insert(p.connection);
            if (!request || kept_.empty()) continue;
            // What it missed: from the frame it names, else from the newest
            // key frame.
            auto from = kept_.end();
            if (request->frameNo > 0)
                from = std::find_if(kept_.begin(), kept_.end(),
                                    [&](const Kept& k) { return k.frameNo >= request->frameNo; });
            else
                for (auto it = kept_.begin(); it != kept_.end(); ++it)
                    if (it->key) from = it;
            for (auto it = from; it != kept_.end(); ++it) parent_.sendRaw(p.connection, *it->packet);
        }
        for (auto it = subscribed_.begin(); it != subscribed_.end();)
            it = parent_.peerClosed(*it) ? subscribed_.erase(it) : std::next(it);
        return !subscribed_.empty();
    }

    static constexpr size_t kKeepFrames =
        static_cast<size_t>(std::chrono::seconds(kKeep).count()) * (StreamPlan::kVideoFps + StreamPlan::kAudioFps);

    testsupport::FakeParentPeer& parent_;
    testsupport::FakeParentPeer::Script script_;
    StreamPlan plan_;
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> lastSent_{0};
    mutable std::mutex mutex_;
    std::vector<size_t> hashes_;  // of frame n at n - 1
    // The feeding thread's own.
    size_t seen_ = 0;
    std::set<size_t> subscribed_;
    std::deque<Kept> kept_;
    std::thread thread_;
};

// ---- a player ---------------------------------------------------------------

// Reads one player's media on a thread of its own until its agent goes,
// checking each frame against the broadcast as it comes and keeping only
// the counts (an hour of frames does not fit in memory), and tells when
// the player has a frame above a number after a time.
class Viewer {
public:
    struct Record {
        size_t frames = 0;
        int64_t first = 0, last = 0;
        size_t lost = 0;      // numbers missing between first and last
        size_t repeated = 0;  // numbers that came again or went back
        size_t altered = 0;   // frames unlike the broadcast's
        double longestGapMs = 0;
        Clock::time_point longestGapEnd;  // the frame that ended it
        Clock::time_point lastAt;
    };

    Viewer(std::unique_ptr<testsupport::PlayerWatch> player, const Broadcast& broadcast)
        : player_(std::move(player)), broadcast_(broadcast) {
        thread_ = std::thread([this] { run(); });
    }
    ~Viewer() { close(); }
    // Waits for the reads to end (they end with the agent), then lets the
    // player go; the counts stay.
    void close() {
        if (thread_.joinable()) thread_.join();
        player_.reset();
    }
    int64_t last() const { return last_.load(); }
    bool reading() const { return !done_.load(); }

    // From now on, the first frame numbered above `after` counts as the
    // heal of the kill at `killAt`; its index.
    size_t watchHeal(Clock::time_point killAt, int64_t after) {
        std::lock_guard lock(mutex_);
        heals_.push_back({killAt, after, std::nullopt});
        return heals_.size() - 1;
    }
    std::optional<double> healMs(size_t index) const {
        std::lock_guard lock(mutex_);
        const Heal& h = heals_.at(index);
        if (!h.at) return std::nullopt;
        return ms(*h.at - h.killAt);
    }
    Record record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

private:
    struct Heal {
        Clock::time_point killAt;
        int64_t after;
        std::optional<Clock::time_point> at;
    };

    void run() {
        // Whatever the join's reads took in already.
        for (size_t i = 0; i < player_->media.size(); ++i)
            take(std::string_view(reinterpret_cast<const char*>(player_->media[i].data()), player_->media[i].size()),
                 player_->mediaAt[i]);
        player_->media.clear();
        player_->mediaAt.clear();
        while (true) {
            auto r = player_->client().read(kReadBound);
            const auto at = Clock::now();
            if (r.ec) break;
            if (!r.text) take(r.data, at);
        }
        done_ = true;
    }

    void take(std::string_view m, Clock::time_point at) {
        // The frame number sits at offset 12 of the frame, behind the prefix.
        const int64_t n = m.size() >= 28 ? wire::readI64(reinterpret_cast<const uint8_t*>(m.data()) + 20) : -1;
        const auto expected = broadcast_.expected(n);
        const bool altered = !expected || *expected != std::hash<std::string_view>{}(m);
        std::lock_guard lock(mutex_);
        Record& r = record_;
        if (r.frames > 0 && ms(at - r.lastAt) > r.longestGapMs) {
            r.longestGapMs = ms(at - r.lastAt);
            r.longestGapEnd = at;
        }
        r.lastAt = at;
        if (r.frames++ == 0) r.first = n;
        if (r.last != 0 && n <= r.last) {
            ++r.repeated;
            return;
        }
        if (r.last != 0 && n > r.last + 1) r.lost += static_cast<size_t>(n - r.last - 1);
        if (altered) ++r.altered;
        r.last = n;
        last_ = n;
        for (Heal& h : heals_)
            if (!h.at && n > h.after && at >= h.killAt) h.at = at;
    }

    std::unique_ptr<testsupport::PlayerWatch> player_;
    const Broadcast& broadcast_;
    std::atomic<int64_t> last_{0};
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    Record record_;
    std::vector<Heal> heals_;
    std::thread thread_;
};

// ---- the center --------------------------------------------------------------

// Plays the center's part on a thread of its own: each parent request at the
// fake center, in order, at once (the fake pairs requests and answers in
// order). Keeps the tree as the center sees it.
class Center {
public:
    enum class Kind { Join, Orphan, Again, Other, Unknown };
    struct Request {
        Clock::time_point at;
        int agent = 0;
        Kind kind = Kind::Other;
        int allocType = 0;
        int assigned = 0;
        int kill = -1;  // the kill that orphaned the asker, if within the bound
    };
    struct Kill {
        Clock::time_point at;
        int victim = 0;
        int depth = 0;
        std::vector<int> orphans;
    };

    Center(testsupport::FakeChannelCenter& fake, uint16_t rootPort, int fanout, Clock::duration orphanWindow)
        : fake_(fake), fanout_(fanout), orphanWindow_(orphanWindow) {
        nodes_[0] = Node{};
        nodes_[0].port = rootPort;
        thread_ = std::thread([this] { run(); });
    }
    ~Center() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The next request from a connection the center does not know comes from
    // agent `id`, a new one; it gets `parent` (-1: the shallowest agent with
    // room).
    void expectJoin(int id, int parent) {
        std::lock_guard lock(mutex_);
        nodes_[id] = Node{};
        nodes_[id].live = true;
        joiner_ = id;
        joinerParent_ = parent;
    }
    bool waitAssigned(int id, std::chrono::milliseconds bound) const {
        return testsupport::waitFor(
            [&] {
                std::lock_guard lock(mutex_);
                return nodes_.at(id).connection.has_value();
            },
            bound);
    }
    // Marks the agent gone (before its kill, so that its children's requests
    // are seen as an orphan's); with `kill`, records a kill of it.
    Kill markDown(int id, bool kill) {
        std::lock_guard lock(mutex_);
        Kill k;
        k.at = Clock::now();
        k.victim = id;
        k.depth = depthLocked(id);
        k.orphans = childrenLocked(id);
        nodes_.at(id).live = false;
        if (joiner_ == id) joiner_ = 0;
        if (kill) kills_.push_back(k);
        return k;
    }
    // A live agent with children, at random.
    std::optional<int> pickVictim(std::mt19937& rng, int spare) const {
        std::lock_guard lock(mutex_);
        std::vector<int> interior;
        for (const auto& [id, n] : nodes_)
            if (id != 0 && id != spare && n.live && n.connection && !childrenLocked(id).empty()) interior.push_back(id);
        if (interior.empty()) return std::nullopt;
        return interior[std::uniform_int_distribution<size_t>(0, interior.size() - 1)(rng)];
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Kill> kills() const {
        std::lock_guard lock(mutex_);
        return kills_;
    }
    int depth(int id) const {
        std::lock_guard lock(mutex_);
        return depthLocked(id);
    }
    size_t childCount(int id) const {
        std::lock_guard lock(mutex_);
        return childrenLocked(id).size();
    }
    int deepest() const {
        std::lock_guard lock(mutex_);
        int d = 0;
        for (const auto& [id, n] : nodes_)
            if (id != 0 && n.live) d = std::max(d, depthLocked(id));
        return d;
    }
    size_t mostChildren() const {
        std::lock_guard lock(mutex_);
        size_t most = 0;
        for (const auto& [id, n] : nodes_)
            if (id != 0 && n.live) most = std::max(most, childrenLocked(id).size());
        return most;
    }

private:
    struct Node {
        bool live = true;
        int parent = 0;
        uint16_t port = 0;
        std::optional<size_t> connection;
    };

    void run() {
        size_t handled = 0;
        while (!stopping_) {
            for (const auto& r : fake_.parentRequestsFrom(handled)) {
                answer(r);
                ++handled;
            }
            std::this_thread::sleep_for(1ms);  // polling the fake's record
        }
    }

    void answer(const testsupport::FakeChannelCenter::ParentRequest& in) {
        Request r;
        r.at = Clock::now();
        if (in.entry.is_object()) r.allocType = in.entry.value("alloc_type", 0);
        const auto port = fake_.peerPort(in.connection);
        uint16_t assignedPort = 0;
        {
            std::lock_guard lock(mutex_);
            r.agent = agentOfLocked(in.connection, port);
            int chosen = 0;
            if (r.agent == 0) {
                r.kind = Kind::Unknown;
                chosen = bestWithRoomLocked(0, 0, 0, false).value_or(firstLiveLocked());
            } else if (r.agent == joiner_ && !nodes_.at(r.agent).connection) {
                r.kind = Kind::Join;
                Node& n = nodes_.at(r.agent);
                n.connection = in.connection;
                if (port) n.port = *port;
                joiner_ = 0;
                chosen = joinerParent_ >= 0 ? joinerParent_
                                            : bestWithRoomLocked(0, r.agent, 0, false).value_or(firstLiveLocked());
            } else {
                Node& n = nodes_.at(r.agent);
                const int leaving = n.parent;
                r.kind = nodes_.at(leaving).live ? Kind::Other : Kind::Orphan;
                for (int i = static_cast<int>(kills_.size()) - 1; i >= 0; --i) {
                    const Kill& k = kills_[static_cast<size_t>(i)];
                    if (r.at - k.at > orphanWindow_) break;
                    if (std::find(k.orphans.begin(), k.orphans.end(), r.agent) != k.orphans.end()) {
                        r.kill = i;
                        break;
                    }
                }
                if (r.kind == Kind::Other && r.kill >= 0) r.kind = Kind::Again;
                if (leaving == 0) {
                    chosen = 0;  // only the fake parent has the stream above a root agent
                } else {
                    // The nearest live agent above the one it leaves; the fake
                    // parent takes only the children of a root agent that went.
                    int start = nodes_.at(leaving).parent;
                    while (start != 0 && !nodes_.at(start).live) start = nodes_.at(start).parent;
                    chosen = bestWithRoomLocked(start, r.agent, leaving, r.kind == Kind::Orphan)
                                 .value_or(bestWithRoomLocked(0, r.agent, leaving, false).value_or(start));
                }
            }
            if (r.agent > 0) nodes_.at(r.agent).parent = chosen;
            r.assigned = chosen;
            assignedPort = nodes_.at(chosen).port;
            requests_.push_back(r);
        }
        fake_.assignParent(assignedPort);
    }

    // The agent on this connection: known by it, or by its peer port (a
    // center link made anew), or the joiner; 0 when none.
    int agentOfLocked(size_t connection, std::optional<uint16_t> port) {
        for (const auto& [id, n] : nodes_)
            if (id != 0 && n.live && n.connection == connection) return id;
        if (port)
            for (auto& [id, n] : nodes_)
                if (id != 0 && n.live && n.connection && n.port == *port) {
                    n.connection = connection;
                    return id;
                }
        return joiner_;
    }
    std::vector<int> childrenLocked(int id) const {
        std::vector<int> out;
        for (const auto& [c, n] : nodes_)
            if (c != 0 && n.live && n.connection && n.parent == id) out.push_back(c);
        return out;
    }
    // True when `id` is `top` or below it.
    bool withinLocked(int id, int top) const {
        for (int i = 0, at = id; i <= static_cast<int>(nodes_.size()); ++i) {
            if (at == top) return true;
            if (at == 0) return false;
            at = nodes_.at(at).parent;
        }
        return false;
    }
    int depthLocked(int id) const {
        int d = 0;
        for (int at = id; at != 0 && d <= static_cast<int>(nodes_.size()); at = nodes_.at(at).parent) ++d;
        return d;
    }
    int firstLiveLocked() const {
        for (const auto& [id, n] : nodes_)
            if (id != 0 && n.live && n.connection) return id;
        return 0;
    }
    // Breadth first from `start`: the first live agent with room that is
    // neither `leaving` nor within the asker's subtree; the fake parent only
    // when it is the start and `fakeToo`.
    std::optional<int> bestWithRoomLocked(int start, int asker, int leaving, bool fakeToo) const {
        std::deque<int> queue{start};
        while (!queue.empty()) {
            const int id = queue.front();
            queue.pop_front();
            if (asker != 0 && withinLocked(id, asker)) continue;
            const auto children = childrenLocked(id);
            const bool candidate = id == 0 ? fakeToo : (nodes_.at(id).live && nodes_.at(id).connection.has_value());
            if (candidate && id != leaving && static_cast<int>(children.size()) < fanout_) return id;
            for (int c : children) queue.push_back(c);
        }
        return std::nullopt;
    }

    testsupport::FakeChannelCenter& fake_;
    const int fanout_;
    const Clock::duration orphanWindow_;
    mutable std::mutex mutex_;
    std::map<int, Node> nodes_;  // 0: the fake parent
    int joiner_ = 0;
    int joinerParent_ = -1;
    std::vector<Request> requests_;
    std::vector<Kill> kills_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// ---- the agents ---------------------------------------------------------------

struct Sample {
    double at = 0;  // seconds into the churn
    long rssKiB = -1, fds = -1, threads = -1;
    long anonKiB = -1, fileKiB = -1;  // RSS of anonymous memory and of mapped files
    long children = 0;                // as the center sees it: each holds a descriptor
};

// RSS and threads from /proc/PID/status, descriptors from /proc/PID/fd.
Sample sampleOf(int pid, double at) {
    Sample s;
    s.at = at;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) s.anonKiB = std::atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) s.fileKiB = std::atol(line.c_str() + 8);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    if (!ec) s.fds = n;
    return s;
}

// The new-parent requests an agent logged, as "allocType/detailReason" and
// the warning before each (its numbers as N, its details left out); the
// join's own request (allocation type 1) is not one.
std::vector<std::string> requestReasons(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& r : benchtext::loggedRequests(log)) {
        if (r.allocType == 1) continue;
        const std::string_view text = std::string_view(r.reason).substr(0, r.reason.find(" ("));
        std::string reason;
        for (size_t i = 0; i < text.size(); ++i) {
            const bool digit = text[i] >= '0' && text[i] <= '9';
            if (!digit)
                reason += text[i];
            else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')
                reason += 'N';
        }
        out.push_back(std::to_string(r.allocType) + "/" + std::to_string(r.detailReason) + " \"" + reason + "\"");
    }
    return out;
}

struct Agent {
    int id = 0;
    std::unique_ptr<testsupport::AgentProcess> process;
    std::unique_ptr<testsupport::PlayerWatch> player;
    std::unique_ptr<Viewer> viewer;
    Clock::time_point bornAt;
    bool live = true;
    std::string end;  // how it went: "killed", "died ...", "join failed: ..."
    std::vector<Sample> samples;
    Viewer::Record record;  // kept when it goes
};

// One kill as measured: each orphan's heal (nothing: not healed).
struct KillResult {
    Center::Kill kill;
    std::vector<std::pair<int, std::optional<double>>> heals;
    std::vector<int> goneFirst;  // orphans killed or gone before they healed
    bool printed = false;
};

class Churn {
public:
    explicit Churn(const Options& opt)
        : opt_(opt),
          rng_(opt.seed),
          parent_(rootScript()),
          broadcast_(parent_, opt.seed),
          center_(outside_.center, parent_.port(), opt.fanout, opt.healBound) {}

    ~Churn() { shutDown(); }

    int run() {
        std::printf(
            "RelayChurnBench: %d agents, %.3g min, a kill every %.3g-%.3g s, stall bound %d ms, fan-out %d, seed "
            "%u, heal bound %lld s%s\n",
            opt_.agents, opt_.minutes, opt_.killMin, opt_.killMax, opt_.stallMs, opt_.fanout, opt_.seed,
            static_cast<long long>(opt_.healBound.count()),
            opt_.spare ? (", agent " + std::to_string(opt_.spare) + " never killed").c_str() : "");
        std::fflush(stdout);
        // The tree: agent k under agent k/2, each with frames before the next.
        for (int k = 1; k <= opt_.agents; ++k)
            if (const std::string error = join(k, k / 2); !error.empty()) {
                std::printf("FAILED: the tree was not built: agent %d: %s\n", k, error.c_str());
                return 1;
            }
        const size_t buildRequests = center_.requests().size();
        std::printf("tree of %d built (%zu parent requests, joins included)\n", opt_.agents, buildRequests);
        std::fflush(stdout);

        start_ = Clock::now();
        const auto end =
            start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.minutes * 60));
        std::uniform_real_distribution<double> every(opt_.killMin, opt_.killMax);
        const auto nextAfter = [&](Clock::time_point t) {
            return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every(rng_)));
        };
        auto nextKill = nextAfter(start_);
        auto nextSample = start_;
        int nextId = opt_.agents + 1;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            const auto now = Clock::now();
            checkDeaths();
            settleKills(false);
            if (now >= nextSample) {
                sample();
                nextSample += kSampleEvery;
            }
            if (now >= nextKill) {
                const auto at = killOne();
                const int id = nextId++;
                if (const std::string error = join(id, -1); !error.empty()) {
                    std::printf("  agent %d did not join: %s\n", id, error.c_str());
                    std::fflush(stdout);
                }
                nextKill = nextAfter(at.value_or(now));
            }
        }
        const auto churnEnd = Clock::now();
        if (churnEnd - (nextSample - kSampleEvery) > 1s) sample();
        // The last kills' heals, then the last frames at every surviving player.
        testsupport::waitFor(
            [&] {
                checkDeaths();
                return settleKills(false);
            },
            opt_.healBound + 1s);
        settleKills(true);
        const int64_t finalFrame = broadcast_.lastSent();
        std::vector<int> survivors;
        for (auto& [id, a] : agents_)
            if (a.live) survivors.push_back(id);
        testsupport::waitFor(
            [&] {
                for (int id : survivors)
                    if (agents_.at(id).viewer->last() < finalFrame && agents_.at(id).viewer->reading()) return false;
                return true;
            },
            30s);
        return report(churnEnd, survivors, finalFrame);
    }

private:
    static testsupport::FakeParentPeer::Script rootScript() {
        testsupport::FakeParentPeer::Script script;
        script.cacheAnswer.push_back({51010, {}});  // it pushes in real time
        return script;
    }

    // Starts agent `id` and its player and has it join under `parent`
    // (-1: where the center puts a new agent); empty on success.
    std::string join(int id, int parent) {
        Agent& a = agents_[id];
        a.id = id;
        a.bornAt = Clock::now();
        center_.expectJoin(id, parent);
        const auto fail = [&](const std::string& why) {
            center_.markDown(id, false);
            if (a.process) a.process->stop(5s, SIGKILL);
            gone(a, "join failed: " + why);
            return why;
        };
        a.process = std::make_unique<testsupport::AgentProcess>(outside_.agentOptions(opt_.stallMs));
        if (!a.process->start()) return fail("the agent did not start");
        a.player = std::make_unique<testsupport::PlayerWatch>();
        if (!a.player->connect(a.process->wsPort())) return fail("the player did not connect");
        testsupport::PlayerWatch::Broadcast b;
        b.broadNo = outside_.broadNo;
        b.quality = kQuality;
        b.gatewayPort = outside_.gateway.port();
        b.centerPort = outside_.center.port();
        if (!a.player->login(b)) return fail("the player's login was not sent");
        if (a.player->readService(4, kStep).is_null()) return fail("no answer to the player's init");
        if (!a.player->start()) return fail("the player's start was not sent");
        if (a.player->readService(5, kStep).is_null()) return fail("no answer to the player's start");
        if (!center_.waitAssigned(id, kStep)) return fail("no parent request at the center");
        a.viewer = std::make_unique<Viewer>(std::move(a.player), broadcast_);
        if (!testsupport::waitFor([&] { return a.viewer->last() > 0; }, kFirstFrames))
            return fail("no frames at its player");
        return {};
    }

    // Kills a random interior agent; when it did.
    std::optional<Clock::time_point> killOne() {
        const auto victim = center_.pickVictim(rng_, opt_.spare);
        if (!victim) {
            std::printf("  no interior agent to kill\n");
            return std::nullopt;
        }
        Agent& a = agents_.at(*victim);
        // Down at the center before the kill: its children's requests are an
        // orphan's.
        KillResult k;
        k.kill = center_.markDown(*victim, true);
        const auto at = Clock::now();
        ::kill(a.process->pid(), SIGKILL);
        k.kill.at = at;
        testsupport::waitFor([&] { return !a.process->running(); }, 5s);
        // Frames sent from now on cannot have passed the killed agent.
        const int64_t after = broadcast_.lastSent();
        for (int o : k.kill.orphans) {
            Agent& orphan = agents_.at(o);
            if (orphan.live && orphan.viewer) watching_[{kills_.size(), o}] = orphan.viewer->watchHeal(at, after);
        }
        gone(a, "killed");
        kills_.push_back(std::move(k));
        return at;
    }

    // Agents that ended without being killed.
    void checkDeaths() {
        for (auto& [id, a] : agents_) {
            if (!a.live || a.process->running()) continue;
            center_.markDown(id, false);
            const auto result = a.process->stop(1s);
            gone(a, "died on its own (exit " + std::to_string(result.exitCode) + ", signal " +
                        std::to_string(result.signal) + ")");
            std::printf("  agent %d %s\n", id, a.end.c_str());
            std::fflush(stdout);
        }
    }

    // What a gone agent leaves: its player's record, its requests' reasons,
    // its log if kept; then its folder goes.
    void gone(Agent& a, const std::string& how) {
        a.live = false;
        a.end = how;
        if (a.viewer) {
            a.viewer->close();
            a.record = a.viewer->record();
        }
        keepLog(a);
        a.player.reset();
        a.process.reset();
    }

    void keepLog(const Agent& a) {
        if (!a.process) return;
        const std::string log = a.process->out();
        for (auto& r : requestReasons(log)) ++reasons_[r];
        cuts_ += benchtext::childCuts(log);
        if (testsupport::hasSanitizerReport(a.process->err())) sanitizerReports_.push_back(a.id);
        if (!opt_.logs.empty()) std::ofstream(opt_.logs + "/agent" + std::to_string(a.id) + ".log") << log;
    }

    // Records each kill whose orphans have all healed (or, with `all` or
    // past the bound, are counted unhealed); true when none is left open.
    bool settleKills(bool all) {
        bool open = false;
        for (size_t i = 0; i < kills_.size(); ++i) {
            KillResult& k = kills_[i];
            if (k.printed) continue;
            const bool late = all || Clock::now() - k.kill.at > opt_.healBound;
            bool done = true;
            k.heals.clear();
            k.goneFirst.clear();
            for (int o : k.kill.orphans) {
                const auto w = watching_.find({i, o});
                std::optional<double> heal;
                if (w != watching_.end()) {
                    heal = agents_.at(o).viewer->healMs(w->second);
                    if (heal && *heal > ms(opt_.healBound)) heal.reset();
                }
                if (w == watching_.end() || (!heal && !agents_.at(o).live)) {
                    k.goneFirst.push_back(o);
                    continue;
                }
                if (!heal && !late) done = false;
                k.heals.push_back({o, heal});
            }
            if (!done) {
                open = true;
                continue;
            }
            k.printed = true;
            printKill(i);
        }
        return !open;
    }

    void printKill(size_t i) {
        const KillResult& k = kills_[i];
        size_t byOrphans = 0;
        for (const auto& r : center_.requests())
            if (r.kill == static_cast<int>(i)) ++byOrphans;
        std::string heals;
        char item[64];
        for (const auto& [o, h] : k.heals) {
            std::snprintf(item, sizeof item, " %d: %s;", o, h ? fmtMs(*h).c_str() : "never");
            heals += item;
        }
        for (int o : k.goneFirst) {
            std::snprintf(item, sizeof item, " %d: gone first;", o);
            heals += item;
        }
        std::printf("kill %zu at %.1f s: agent %d (depth %d, %zu children), healed%s requests by its orphans %zu\n",
                    i + 1, seconds(k.kill.at - start_), k.kill.victim, k.kill.depth, k.kill.orphans.size(),
                    heals.empty() ? " (no children left)" : heals.c_str(), byOrphans);
        std::fflush(stdout);
    }

    void sample() {
        const double at = seconds(Clock::now() - start_);
        for (auto& [id, a] : agents_)
            if (a.live && a.process) {
                a.samples.push_back(sampleOf(a.process->pid(), at));
                a.samples.back().children = static_cast<long>(center_.childCount(id));
            }
        // A line now and then while it runs: a long run can be watched.
        if (rounds_++ % kProgressEvery != 0) return;
        const Agent* oldest = nullptr;
        for (const auto& [id, a] : agents_)
            if (a.live && !a.samples.empty() && a.samples.back().at == at && (!oldest || a.bornAt < oldest->bornAt))
                oldest = &a;
        if (!oldest) return;
        const Sample& s = oldest->samples.back();
        std::printf(
            "  %6.0f s: %zu kills; longest-lived agent %d (%.0f min old): RSS %.1f MiB (anonymous %.1f, files "
            "%.1f), descriptors %ld, threads %ld\n",
            at, kills_.size(), oldest->id, seconds(Clock::now() - oldest->bornAt) / 60,
            static_cast<double>(s.rssKiB) / 1024, static_cast<double>(s.anonKiB) / 1024,
            static_cast<double>(s.fileKiB) / 1024, s.fds, s.threads);
        std::fflush(stdout);
    }

    int report(Clock::time_point churnEnd, const std::vector<int>& survivors, int64_t finalFrame);

    // The RSS of the surviving agent that lived longest, over its life: a
    // row every tenth of it, then its last kTailWindow (or its last half, in
    // a shorter run): first -> last, least and most, and the slope of a
    // least-squares line.
    void longestLived(const std::vector<int>& survivors) const {
        const Agent* oldest = nullptr;
        for (int id : survivors) {
            const Agent& a = agents_.at(id);
            if (!a.samples.empty() && (!oldest || a.bornAt < oldest->bornAt)) oldest = &a;
        }
        if (!oldest) return;
        const auto& v = oldest->samples;
        const double life = v.back().at - v.front().at;
        std::printf(
            "longest-lived agent %d (started at %.0f s, sampled %.1f h): RSS MiB (anonymous, files), "
            "descriptors, threads, children\n",
            oldest->id, seconds(oldest->bornAt - start_), life / 3600);
        const size_t step = std::max<size_t>(1, v.size() / 24);
        for (size_t i = 0; i < v.size(); ++i) {
            if (i % step != 0 && i + 1 != v.size()) continue;
            const Sample& s = v[i];
            std::printf("  %6.0f s: %.1f (%.1f, %.1f), %ld, %ld, %ld\n", s.at, static_cast<double>(s.rssKiB) / 1024,
                        static_cast<double>(s.anonKiB) / 1024, static_cast<double>(s.fileKiB) / 1024, s.fds, s.threads,
                        s.children);
        }
        const double window = std::min(std::chrono::duration<double>(kTailWindow).count(), life / 2);
        const auto from =
            std::find_if(v.begin(), v.end(), [&](const Sample& s) { return s.at >= v.back().at - window; });
        double least = 1e18, most = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
        for (auto it = from; it != v.end(); ++it) {
            const double x = it->at / 3600, y = static_cast<double>(it->rssKiB) / 1024;
            least = std::min(least, y);
            most = std::max(most, y);
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
            ++n;
        }
        const double slope = n > 1 && n * sxx - sx * sx > 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
        const auto hour =
            std::find_if(v.begin(), v.end(), [&](const Sample& s) { return s.at >= v.front().at + 3600; });
        if (hour != v.end())
            std::printf("  RSS: %.1f MiB at its first sample, %.1f an hour later, %.1f at the end\n",
                        static_cast<double>(v.front().rssKiB) / 1024, static_cast<double>(hour->rssKiB) / 1024,
                        static_cast<double>(v.back().rssKiB) / 1024);
        else
            std::printf("  RSS: %.1f MiB at its first sample, %.1f at the end\n",
                        static_cast<double>(v.front().rssKiB) / 1024, static_cast<double>(v.back().rssKiB) / 1024);
        std::printf(
            "  its last %.2f h: %.1f -> %.1f MiB, least %.1f, most %.1f (spread %.2f MiB), slope %+.2f MiB an "
            "hour: %s (within %.1f MiB)\n",
            window / 3600, static_cast<double>(from->rssKiB) / 1024, static_cast<double>(v.back().rssKiB) / 1024, least,
            most, most - least, slope, most - least <= kTailFlatMiB ? "flat" : "NOT flat", kTailFlatMiB);
    }

    void shutDown() {
        broadcast_.stop();
        center_.stop();
        for (auto& [id, a] : agents_)
            if (a.live && a.process) a.process->stop(20s);
        for (auto& [id, a] : agents_)
            if (a.viewer) a.viewer->close();
    }

    const Options opt_;
    std::mt19937 rng_;
    testsupport::OutsideServers outside_;
    testsupport::FakeParentPeer parent_;
    Broadcast broadcast_;
    Center center_;
    std::map<int, Agent> agents_;
    Clock::time_point start_;
    std::vector<KillResult> kills_;
    std::map<std::pair<size_t, int>, size_t> watching_;  // (kill, orphan): its heal index at the viewer
    std::map<std::string, size_t> reasons_;
    size_t cuts_ = 0;
    size_t buildStrays_ = 0;
    std::vector<int> sanitizerReports_;  // agents whose standard error holds one
    size_t rounds_ = 0;                  // of sampling
};

int Churn::report(Clock::time_point churnEnd, const std::vector<int>& survivors, int64_t finalFrame) {
    const double minutes = seconds(churnEnd - start_) / 60;
    std::vector<std::string> empty;  // measurements with nothing in them

    // The surviving players over their lives.
    size_t lost = 0, repeated = 0, altered = 0, neverReached = 0, stopped = 0, watched = 0;
    double longestGap = 0;
    int longestBy = 0;
    Clock::time_point longestEnd;
    std::string lostBy;
    for (int id : survivors) {
        Agent& a = agents_.at(id);
        const Viewer::Record r = a.viewer->record();
        if (r.frames == 0) continue;
        ++watched;
        const size_t missing = r.last < finalFrame ? static_cast<size_t>(finalFrame - r.last) : 0;
        lost += r.lost;
        repeated += r.repeated;
        altered += r.altered;
        neverReached += missing;
        if (r.longestGapMs > longestGap) {
            longestGap = r.longestGapMs;
            longestBy = id;
            longestEnd = r.longestGapEnd;
        }
        if (r.longestGapMs >= 60'000 || missing > 0) ++stopped;
        if (r.lost > 0 || missing > 0 || r.repeated > 0 || r.altered > 0)
            lostBy += " " + std::to_string(id) + ": " + std::to_string(r.lost) + "/" + std::to_string(missing) + "/" +
                      std::to_string(r.repeated) + "/" + std::to_string(r.altered) + ";";
    }
    if (watched == 0) empty.push_back("no surviving player got a frame");
    size_t goneLost = 0, goneWatched = 0;
    for (const auto& [id, a] : agents_)
        if (!a.live && a.record.frames > 0) {
            ++goneWatched;
            goneLost += a.record.lost;
        }
    // The survivors' logs, as the churn ends.
    for (int id : survivors) keepLog(agents_.at(id));

    // Kills and heals.
    std::vector<double> orphanHeals, killHeals;
    size_t orphans = 0, neverHealed = 0, killsNeverHealed = 0, killsWithinStall = 0, killsMeasured = 0, goneFirst = 0;
    for (const KillResult& k : kills_) {
        orphans += k.heals.size();
        goneFirst += k.goneFirst.size();
        if (k.heals.empty()) continue;
        ++killsMeasured;
        double worst = 0;
        bool never = false;
        for (const auto& [o, h] : k.heals) {
            if (!h) {
                ++neverHealed;
                never = true;
                continue;
            }
            orphanHeals.push_back(*h);
            worst = std::max(worst, *h);
        }
        if (never) {
            ++killsNeverHealed;
            continue;
        }
        killHeals.push_back(worst);
        if (worst <= opt_.stallMs) ++killsWithinStall;
    }
    if (kills_.empty()) empty.push_back("no agent was killed (a longer run?)");
    if (killsMeasured == 0) empty.push_back("no kill left an orphan to watch");

    // Requests at the center after the build.
    std::map<Center::Kind, size_t> byKind;
    std::map<int, size_t> otherBy;
    for (const auto& r : center_.requests()) {
        if (r.at < start_) {
            if (r.kind != Center::Kind::Join) ++buildStrays_;
            continue;
        }
        ++byKind[r.kind];
        if (r.kind == Center::Kind::Other) ++otherBy[r.agent];
    }
    const size_t newParent = byKind[Center::Kind::Orphan] + byKind[Center::Kind::Again] + byKind[Center::Kind::Other] +
                             byKind[Center::Kind::Unknown];
    const double perOrphan =
        orphans + goneFirst > 0 ? static_cast<double>(newParent) / static_cast<double>(orphans + goneFirst) : 0;

    // The agents' resources, by sampling round.
    std::map<double, std::vector<Sample>> rounds;
    for (const auto& [id, a] : agents_)
        for (const Sample& s : a.samples)
            if (s.rssKiB >= 0 && s.fds >= 0 && s.threads >= 0) rounds[s.at].push_back(s);
    if (rounds.empty()) empty.push_back("no resource sample");
    struct Round {
        double at = 0;
        size_t agents = 0;
        double rss = 0, rssMax = 0, fds = 0, fdsMax = 0, threads = 0, threadsMax = 0;
    };
    std::vector<Round> timeline;
    for (const auto& [at, v] : rounds) {
        Round r;
        r.at = at;
        r.agents = v.size();
        std::vector<double> rss, fds, threads;
        for (const Sample& s : v) {
            rss.push_back(static_cast<double>(s.rssKiB) / 1024);
            fds.push_back(static_cast<double>(s.fds));
            threads.push_back(static_cast<double>(s.threads));
        }
        r.rss = percentile(rss, 0.5);
        r.rssMax = *std::max_element(rss.begin(), rss.end());
        r.fds = percentile(fds, 0.5);
        r.fdsMax = *std::max_element(fds.begin(), fds.end());
        r.threads = percentile(threads, 0.5);
        r.threadsMax = *std::max_element(threads.begin(), threads.end());
        timeline.push_back(r);
    }
    // Each agent that lived through most of the churn: from its first sample
    // a minute or more into its life to its last.
    std::vector<double> rssGrowth, fdsGrowth, threadsGrowth;
    for (const auto& [id, a] : agents_) {
        const double born = seconds(a.bornAt - start_);
        const auto base =
            std::find_if(a.samples.begin(), a.samples.end(), [&](const Sample& s) { return s.at >= born + 60; });
        if (base == a.samples.end() || a.samples.back().at - base->at < minutes * 60 / 2) continue;
        rssGrowth.push_back(static_cast<double>(a.samples.back().rssKiB - base->rssKiB) / 1024);
        // Less the children's: an agent given more children holds more links.
        fdsGrowth.push_back(
            static_cast<double>((a.samples.back().fds - a.samples.back().children) - (base->fds - base->children)));
        threadsGrowth.push_back(static_cast<double>(a.samples.back().threads - base->threads));
    }

    // ---- the report ----
    std::printf(
        "\nchurn: %.1f min, %zu kills (%zu with orphans to watch), %zu agents started in all, deepest level at "
        "the end %d, most children of one agent %zu\n",
        minutes, kills_.size(), killsMeasured, agents_.size(), center_.deepest(), center_.mostChildren());
    std::printf(
        "heals (kill -> a frame sent after it at the orphan's player), per orphan p50 / p99 / max: %s / %s / %s "
        "over %zu orphans; per kill (its slowest orphan): %s / %s / %s\n",
        fmtMs(percentile(orphanHeals, 0.5)).c_str(), fmtMs(percentile(orphanHeals, 0.99)).c_str(),
        fmtMs(orphanHeals.empty() ? 0 : *std::max_element(orphanHeals.begin(), orphanHeals.end())).c_str(),
        orphanHeals.size(), fmtMs(percentile(killHeals, 0.5)).c_str(), fmtMs(percentile(killHeals, 0.99)).c_str(),
        fmtMs(killHeals.empty() ? 0 : *std::max_element(killHeals.begin(), killHeals.end())).c_str());
    std::printf(
        "kills healed within the stall bound (%d ms): %zu of %zu; never healed (%lld s): %zu kills, %zu orphans; "
        "orphans gone before they healed: %zu\n",
        opt_.stallMs, killsWithinStall, killsMeasured, static_cast<long long>(opt_.healBound.count()), killsNeverHealed,
        neverHealed, goneFirst);
    std::printf(
        "new-parent requests: %zu (%.0f an hour), %.2f per orphan; by orphans %zu, by orphans again %zu, by agents "
        "not orphaned %zu, from unknown connections %zu; joins %zu; during the build, other than joins: %zu\n",
        newParent, minutes > 0 ? static_cast<double>(newParent) * 60 / minutes : 0.0, perOrphan,
        byKind[Center::Kind::Orphan], byKind[Center::Kind::Again], byKind[Center::Kind::Other],
        byKind[Center::Kind::Unknown], byKind[Center::Kind::Join], buildStrays_);
    if (!otherBy.empty()) {
        std::vector<std::pair<size_t, int>> most;
        for (const auto& [id, n] : otherBy) most.push_back({n, id});
        std::sort(most.rbegin(), most.rend());
        std::printf("  not orphaned, most by agent:");
        for (size_t i = 0; i < most.size() && i < 10; ++i) std::printf(" %d: %zu;", most[i].second, most[i].first);
        std::printf(" (%zu agents)\n", otherBy.size());
    }
    std::printf(
        "  as the agents logged them (allocation type / detail reason, the warning before), the build's included:\n");
    for (const auto& [reason, n] : reasons_) std::printf("    %zux %s\n", n, reason.c_str());
    std::printf("children cut for falling behind: %zu\n", cuts_);
    if (!sanitizerReports_.empty()) {
        std::printf("agents with a sanitizer report:");
        for (int id : sanitizerReports_) std::printf(" %d", id);
        std::printf("\n");
    }
    std::printf(
        "surviving players (%zu, frames up to %lld): lost %zu, never reached %zu, repeated %zu, altered %zu; "
        "longest wait for a frame %s (agent %d, until %.1f s); stopped for a minute or more: %zu\n",
        watched, static_cast<long long>(finalFrame), lost, neverReached, repeated, altered, fmtMs(longestGap).c_str(),
        longestBy, seconds(longestEnd - start_), stopped);
    if (!lostBy.empty()) std::printf("  lost / never reached / repeated / altered by agent:%s\n", lostBy.c_str());
    std::printf("players of agents that went (%zu): lost %zu while their agent ran\n", goneWatched, goneLost);
    for (const auto& [id, a] : agents_)
        if (a.end.rfind("died", 0) == 0 || a.end.rfind("join failed", 0) == 0)
            std::printf("  agent %d: %s\n", id, a.end.c_str());
    std::printf("agents' resources (median / max over the live agents):\n");
    const size_t rows = 8;
    for (size_t i = 0; i < timeline.size(); ++i) {
        if (timeline.size() > rows && i % ((timeline.size() + rows - 1) / rows) != 0 && i + 1 != timeline.size())
            continue;
        const Round& r = timeline[i];
        std::printf("  %6.0f s, %2zu agents: RSS %.1f / %.1f MiB, descriptors %.0f / %.0f, threads %.0f / %.0f\n", r.at,
                    r.agents, r.rss, r.rssMax, r.fds, r.fdsMax, r.threads, r.threadsMax);
    }
    if (!rssGrowth.empty())
        std::printf(
            "  %zu agents lived through half the churn: growth from a minute into their life to the end, median / "
            "max: RSS %+.1f / %+.1f MiB, descriptors less one a child %+.0f / %+.0f, threads %+.0f / %+.0f\n",
            rssGrowth.size(), percentile(rssGrowth, 0.5), *std::max_element(rssGrowth.begin(), rssGrowth.end()),
            percentile(fdsGrowth, 0.5), *std::max_element(fdsGrowth.begin(), fdsGrowth.end()),
            percentile(threadsGrowth, 0.5), *std::max_element(threadsGrowth.begin(), threadsGrowth.end()));

    longestLived(survivors);

    // From a minute in: the last agents of the build fill their queues first.
    const auto settled = std::find_if(timeline.begin(), timeline.end(), [](const Round& r) { return r.at >= 60; });
    const Round first = settled != timeline.end() ? *settled : timeline.empty() ? Round{} : timeline.front();
    const Round last = timeline.empty() ? Round{} : timeline.back();
    // Flat: the live agents' medians at the end within a tenth (memory), two
    // descriptors (a child or two more) and no thread of those a minute in,
    // and so for the median agent that lived through half the churn.
    std::string growing;
    if (last.rss > first.rss * 1.1 || (!rssGrowth.empty() && percentile(rssGrowth, 0.5) > first.rss * 0.1))
        growing += " RSS";
    if (last.fds > first.fds + 2 || (!fdsGrowth.empty() && percentile(fdsGrowth, 0.5) > 2)) growing += " descriptors";
    if (last.threads > first.threads || (!threadsGrowth.empty() && percentile(threadsGrowth, 0.5) > 0))
        growing += " threads";
    if (settled == timeline.end())
        std::printf("  flat or growing: the churn was too short to tell\n");
    else
        std::printf("  %s\n", growing.empty() ? "flat" : ("growing:" + growing).c_str());
    std::printf(
        "\n| agents | minutes | kills | orphans | heal p50 / p99 / max | kills healed within %d ms | never healed "
        "(kills / orphans) | new-parent requests | per orphan | by orphans / again / not orphaned | frames lost "
        "(surviving players) | never reached | repeated / altered | longest wait | stopped >= 1 min | RSS MiB / "
        "descriptors / threads (median, a minute in -> end) |\n",
        opt_.stallMs);
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::printf(
        "| %d | %.1f | %zu | %zu | %s / %s / %s | %zu of %zu | %zu / %zu | %zu | %.2f | %zu / %zu / %zu | %zu | %zu | "
        "%zu / %zu | %s | %zu | %.1f -> %.1f / %.0f -> %.0f / %.0f -> %.0f |\n",
        opt_.agents, minutes, kills_.size(), orphans, fmtMs(percentile(orphanHeals, 0.5)).c_str(),
        fmtMs(percentile(orphanHeals, 0.99)).c_str(),
        fmtMs(orphanHeals.empty() ? 0 : *std::max_element(orphanHeals.begin(), orphanHeals.end())).c_str(),
        killsWithinStall, killsMeasured, killsNeverHealed, neverHealed, newParent, perOrphan,
        byKind[Center::Kind::Orphan], byKind[Center::Kind::Again], byKind[Center::Kind::Other], lost, neverReached,
        repeated, altered, fmtMs(longestGap).c_str(), stopped, first.rss, last.rss, first.fds, last.fds, first.threads,
        last.threads);

    if (!empty.empty()) {
        std::printf("\nFAILED to measure:");
        for (const auto& e : empty) std::printf(" %s;", e.c_str());
        std::printf("\n");
        return 1;
    }
    std::vector<std::string> missed;
    if (lost + neverReached > 0)
        missed.push_back(std::to_string(lost + neverReached) + " frames lost by surviving players");
    if (killsWithinStall < killsMeasured)
        missed.push_back(std::to_string(killsMeasured - killsWithinStall) + " kills not healed within the stall bound");
    if (perOrphan > 1.5) missed.push_back("more than 1.5 new-parent requests per orphan");
    if (!missed.empty()) {
        std::printf("\nMISSED:");
        for (const auto& m : missed) std::printf(" %s;", m.c_str());
        std::printf("\n");
        return 3;
    }
    std::printf("\nmet: no frame lost, every kill healed within the stall bound, about one request per orphan\n");
    return 0;
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options opt;
    const auto args = benchtext::parseArgs(argc, argv);
    static const std::set<std::string> known = {"agents", "minutes", "kill-every", "stall",
                                                "seed",   "fanout",  "heal-bound", "logs", "spare"};
    for (const auto& [key, value] : args)
        if (!known.count(key)) return std::nullopt;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).rfind("--", 0) != 0) return std::nullopt;
    try {
        opt.agents = std::stoi(benchtext::arg(args, "agents", "31"));
        opt.minutes = std::stod(benchtext::arg(args, "minutes", "60"));
        const std::string every = benchtext::arg(args, "kill-every", "10-15");
        const auto dash = every.find('-');
        opt.killMin = std::stod(every.substr(0, dash));
        opt.killMax = dash == std::string::npos ? opt.killMin : std::stod(every.substr(dash + 1));
        opt.stallMs = std::stoi(benchtext::arg(args, "stall", "5000"));
        opt.seed = static_cast<uint32_t>(std::stoul(benchtext::arg(args, "seed", "1")));
        opt.fanout = std::stoi(benchtext::arg(args, "fanout", "3"));
        opt.healBound = std::chrono::seconds(std::stoi(benchtext::arg(args, "heal-bound", "60")));
        opt.logs = benchtext::arg(args, "logs", "");
        opt.spare = std::stoi(benchtext::arg(args, "spare", "0"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (opt.agents < 3 || opt.minutes <= 0 || opt.killMin <= 0 || opt.killMax < opt.killMin || opt.stallMs <= 0 ||
        opt.fanout < 2 || opt.healBound.count() <= 0 || opt.spare < 0 || opt.spare > opt.agents)
        return std::nullopt;
    return opt;
}

}  // namespace

int main(int argc, char** argv) {
    const auto opt = parseOptions(argc, argv);
    if (!opt) {
        std::fprintf(
            stderr,
            "usage: %s [--agents=31] [--minutes=60] [--kill-every=10-15] [--stall=5000] [--seed=1] [--fanout=3] "
            "[--heal-bound=60] [--logs=DIR] [--spare=ID]\n",
            argv[0]);
        return 2;
    }
    if (const std::string error = testsupport::enterPrivateNetwork(); !error.empty()) {
        std::fprintf(stderr, "no network namespace of its own (run as root): %s\n", error.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!opt->logs.empty()) std::filesystem::create_directories(opt->logs);
    Churn churn(*opt);
    return churn.run();
}
