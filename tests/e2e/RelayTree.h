#pragma once

// A tree of agent binaries relaying one broadcast, each with a player of
// its own, against the fake outside servers: the fake parent at the root,
// the fake center answering every agent. Shared by the tree end-to-end
// tests and the tree benchmark.
//
// Agents are numbered from 1; parentOf[k] names agent k's parent (0: the
// fake parent). From build() on a thread plays the center's part for every
// parent request: a starting agent is given its planned parent, an agent
// whose parent is down (stopped or killed by the test) the nearest live
// ancestor, any other agent its own parent again.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "e2e/WatchingAgent.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/OutsideServers.h"

namespace testsupport {

class RelayTree {
public:
    struct Options {
        // The agents' stall bound (streamStatus.stall_timeout_ms).
        int stallTimeoutMs = 3000;
        LiveFeed::Options feed;
    };
    // A parent request after the tree was built.
    struct Request {
        int agent = 0;
        std::chrono::steady_clock::time_point at;
        nlohmann::json entry;
        int assigned = 0;  // the agent named (0: the fake parent)
        uint16_t port = 0;  // its peer port
    };
    // What one player got, checked against the broadcast.
    struct Delivery {
        size_t frames = 0;
        int64_t first = 0, last = 0;
        size_t lost = 0;      // numbers missing between first and last
        size_t repeated = 0;  // numbers that came again or went back
        size_t altered = 0;   // frames whose bytes differ from the parent's
    };

    RelayTree(std::vector<int> parentOf, Options options)
        : options_(options), parentOf_(std::move(parentOf)), agents_(parentOf_.size()) {
        parent_ = std::make_unique<FakeParentPeer>(FakeParentPeer::pushingLive());
    }
    ~RelayTree() { stop(); }
    RelayTree(const RelayTree&) = delete;
    RelayTree& operator=(const RelayTree&) = delete;

    int size() const { return static_cast<int>(parentOf_.size()) - 1; }
    int depth(int k) const { return k == 0 ? 0 : 1 + depth(initialParentOf_.at(static_cast<size_t>(k))); }
    WatchingAgent& agent(int k) { return *agents_.at(static_cast<size_t>(k)); }
    // Agent k when it has been started, else null.
    WatchingAgent* started(int k) { return agents_.at(static_cast<size_t>(k)).get(); }
    LiveFeed& feed() { return *feed_; }
    OutsideServers& outside() { return outside_; }

    // Starts the agents in order and has each take the stream from its
    // parent; empty on success, else what failed. Agents already running
    // may ask for a new parent meanwhile (a lossy path): they are answered
    // as after the build.
    std::string build() {
        using namespace std::chrono_literals;
        initialParentOf_ = parentOf_;
        answering_ = true;
        answerer_ = std::thread([this] { answer(); });
        for (int k = 1; k <= size(); ++k) {
            auto& w = agents_[static_cast<size_t>(k)];
            w = std::make_unique<WatchingAgent>();
            starting_ = k;
            startWatching(outside_, *w, 2, false, {}, options_.stallTimeoutMs);
            if (!w->player || !w->agent) return "agent " + std::to_string(k) + " did not start watching";
            if (!waitFor([&] { return assignedAgents_.load() >= k; }, 15s))
                return "agent " + std::to_string(k) + "'s parent request was not answered";
            if (k == 1) {
                if (!parent_->waitForPacket(52016, 1, 15s)) return "agent 1 did not ask the parent for frames";
                feed_ = std::make_unique<LiveFeed>(*parent_, 0, 1, options_.feed);
            }
            if (!w->player->readMedia(5, 20s)) return "no frames reached agent " + std::to_string(k) + "'s player";
            // Its children will be sent to the port it announced.
            if (outside_.center.waitForPeerPort(w->centerConnection, 5s).value_or(0) == 0)
                return "agent " + std::to_string(k) + " announced no peer port to the center";
            // Read from now on: a player left unread while later agents
            // start is cut at the agent's send-queue bound, and with its
            // only session the agent leaves the channel and its children.
            drains_.push_back(std::make_unique<Drain>(*w->player));
        }
        {
            std::lock_guard lock(mutex_);
            built_ = true;
        }
        return {};
    }

    // The newest frame number that reached agent k's player.
    int64_t lastFrameAt(int k) const { return drains_.at(static_cast<size_t>(k - 1))->last.load(); }
    // Waits until every listed agent's player has frame n.
    bool waitForFrame(const std::vector<int>& ks, int64_t n, std::chrono::milliseconds bound) const {
        return waitFor(
            [&] {
                for (int k : ks)
                    if (lastFrameAt(k) < n) return false;
                return true;
            },
            bound);
    }

    // Marks agent k down and sends it the signal (SIGSTOP, SIGKILL).
    void signal(int k, int sig) {
        {
            std::lock_guard lock(mutex_);
            down_.insert(k);
        }
        ::kill(agent(k).agent->pid(), sig);
    }
    void resume(int k) {
        ::kill(agent(k).agent->pid(), SIGCONT);
        std::lock_guard lock(mutex_);
        down_.erase(k);
    }

    // Parent requests after the build, and those that agents already
    // running sent while later ones started (each agent's first excluded).
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Request> buildRequests() const {
        std::lock_guard lock(mutex_);
        return buildRequests_;
    }
    // Each agent's first request, as answered.
    std::vector<Request> firstRequests() const {
        std::lock_guard lock(mutex_);
        return firstRequests_;
    }
    std::vector<int> children(int k) const {
        std::vector<int> out;
        for (int c = 1; c <= size(); ++c)
            if (initialParentOf_[static_cast<size_t>(c)] == k) out.push_back(c);
        return out;
    }
    std::vector<int> descendants(int k) const {
        std::vector<int> out;
        for (int c = 1; c <= size(); ++c)
            for (int p = initialParentOf_[static_cast<size_t>(c)]; p != 0; p = initialParentOf_[static_cast<size_t>(p)])
                if (p == k) {
                    out.push_back(c);
                    break;
                }
        return out;
    }

    // Stops the feed, the center's answers and the agents (those still
    // running: SIGTERM), and with them the players' reads. The players'
    // records may be read afterwards.
    void stop() {
        if (feed_) feed_->stop();
        answering_ = false;
        if (answerer_.joinable()) answerer_.join();
        for (size_t k = 1; k < agents_.size(); ++k) {
            auto& w = agents_[k];
            if (w && w->agent && w->agent->running()) {
                ::kill(w->agent->pid(), SIGCONT);
                exits_[static_cast<int>(k)] = w->agent->stop(std::chrono::seconds(20));
            }
        }
        for (auto& d : drains_) d->join();
    }
    // After stop(): how agent k ended (an agent that was not running then
    // has no record).
    std::optional<ProcessResult> exitOf(int k) const {
        const auto it = exits_.find(k);
        if (it == exits_.end()) return std::nullopt;
        return it->second;
    }

    // After stop(): what agent k's player got, frame by frame.
    Delivery delivery(int k) {
        Delivery d;
        const PlayerWatch& p = *agent(k).player;
        int64_t previous = 0;
        for (const auto& m : p.media) {
            const int64_t n = frameNoOfPlayerMessage(m);
            if (d.frames == 0) d.first = n;
            ++d.frames;
            if (previous != 0 && n <= previous) {
                ++d.repeated;
                continue;
            }
            if (previous != 0 && n > previous + 1) d.lost += static_cast<size_t>(n - previous - 1);
            if (!feed_ || m != feed_->playerMessage(n)) ++d.altered;
            previous = n;
        }
        d.last = previous;
        return d;
    }
    // After stop(): the longest wait between two frames at agent k's player
    // among the frames that came after `from`, and the one before them.
    double longestGapMs(int k, std::chrono::steady_clock::time_point from) {
        const auto& at = agent(k).player->mediaAt;
        double longest = 0;
        for (size_t i = 1; i < at.size(); ++i)
            if (at[i] > from) longest = std::max(longest, std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
        return longest;
    }

private:
    // Reads a player's media on a thread of its own until its agent goes.
    struct Drain {
        explicit Drain(PlayerWatch& p)
            : thread([this, &p] {
                  // Longer than any pause of a stopped agent: a read ends
                  // when its agent stops.
                  while (p.readMedia(p.media.size() + 1, std::chrono::seconds(60)))
                      last.store(frameNoOfPlayerMessage(p.media.back()));
              }) {}
        ~Drain() { join(); }
        void join() {
            if (thread.joinable()) thread.join();
        }
        std::atomic<int64_t> last{0};
        std::thread thread;
    };

    std::optional<uint16_t> portOf(int k) const {
        if (k == 0) return parent_->port();
        return outside_.center.peerPort(agents_.at(static_cast<size_t>(k))->centerConnection);
    }

    // The center's part: each request in order, at once. The first request
    // from a connection not seen before is the starting agent's own, which
    // gets its planned parent; any other agent gets its parent again, or
    // the nearest live ancestor when its parent is down.
    void answer() {
        size_t handled = 0;
        while (answering_) {
            const auto all = outside_.center.parentRequests();
            for (; handled < all.size(); ++handled) {
                Request r;
                r.at = std::chrono::steady_clock::now();
                r.entry = all[handled].entry;
                const size_t connection = all[handled].connection;
                bool first = false;
                int p = 0;
                {
                    std::lock_guard lock(mutex_);
                    auto it = connectionToAgent_.find(connection);
                    if (it == connectionToAgent_.end()) {
                        it = connectionToAgent_.emplace(connection, starting_.load()).first;
                        first = true;
                    }
                    r.agent = it->second;
                    if (r.agent > 0) {
                        p = parentOf_[static_cast<size_t>(r.agent)];
                        while (p != 0 && down_.count(p)) p = parentOf_[static_cast<size_t>(p)];
                        parentOf_[static_cast<size_t>(r.agent)] = p;
                    }
                    r.assigned = p;
                }
                // Every request gets an answer, in order: the center matches
                // answers to requests first come, first served.
                const uint16_t port = portOf(p).value_or(0);
                r.port = port;
                {
                    std::lock_guard lock(mutex_);
                    if (built_)
                        requests_.push_back(r);
                    else
                        (first ? firstRequests_ : buildRequests_).push_back(r);
                }
                outside_.center.assignParent(port);
                if (first) ++assignedAgents_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the fake's record
        }
    }

    const Options options_;
    OutsideServers outside_;
    std::unique_ptr<FakeParentPeer> parent_;
    std::vector<int> parentOf_, initialParentOf_;
    std::vector<std::unique_ptr<WatchingAgent>> agents_;
    std::unique_ptr<LiveFeed> feed_;
    std::vector<std::unique_ptr<Drain>> drains_;
    // Center connection: agent; answerer only, under mutex_.
    std::map<size_t, int> connectionToAgent_;
    std::atomic<int> starting_{0};
    std::atomic<int> assignedAgents_{0};
    bool built_ = false;
    std::atomic<bool> answering_{false};
    std::thread answerer_;
    mutable std::mutex mutex_;
    std::set<int> down_;
    std::vector<Request> requests_, buildRequests_, firstRequests_;
    std::map<int, ProcessResult> exits_;
};

}  // namespace testsupport
