#pragma once

// A tree of agent binaries relaying one broadcast, each with a player of
// its own, against the fake outside servers: the fake parent at the root,
// the fake center answering every agent. Shared by the tree end-to-end
// tests and the tree benchmark.
//
// Agents are numbered from 1; parentOf[k] names agent k's parent (0: the
// fake parent). After build() a thread plays the center's part for every
// further parent request: an agent whose parent is down (stopped or
// killed by the test) is given the nearest live ancestor, any other agent
// its own parent again.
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
        FakeParentPeer::Script script;
        script.cacheAnswer.push_back({51010, {}});
        parent_ = std::make_unique<FakeParentPeer>(script);
    }
    ~RelayTree() { stop(); }
    RelayTree(const RelayTree&) = delete;
    RelayTree& operator=(const RelayTree&) = delete;

    int size() const { return static_cast<int>(parentOf_.size()) - 1; }
    int depth(int k) const { return k == 0 ? 0 : 1 + depth(initialParentOf_.at(static_cast<size_t>(k))); }
    WatchingAgent& agent(int k) { return *agents_.at(static_cast<size_t>(k)); }
    LiveFeed& feed() { return *feed_; }
    OutsideServers& outside() { return outside_; }

    // Starts the agents in order and has each take the stream from its
    // parent; empty on success, else what failed.
    std::string build() {
        using namespace std::chrono_literals;
        initialParentOf_ = parentOf_;
        for (int k = 1; k <= size(); ++k) {
            auto& w = agents_[static_cast<size_t>(k)];
            w = std::make_unique<WatchingAgent>();
            startWatching(outside_, *w, 2, false, {}, options_.stallTimeoutMs);
            if (!w->player || !w->agent) return "agent " + std::to_string(k) + " did not start watching";
            // The center matches requests in order: one from a running agent
            // would take this agent's parent.
            if (outside_.center.parentRequests().size() != static_cast<size_t>(k))
                return "another agent asked for a parent while agent " + std::to_string(k) +
                       " started:" + requestersSince(static_cast<size_t>(k - 1));
            connectionToAgent_[w->centerConnection] = k;
            const auto port = portOf(parentOf_[static_cast<size_t>(k)]);
            if (!port) return "no peer port for agent " + std::to_string(k) + "'s parent";
            outside_.center.assignParent(*port);
            if (k == 1) {
                if (!parent_->waitForPacket(52016, 1, 15s)) return "agent 1 did not ask the parent for frames";
                feed_ = std::make_unique<LiveFeed>(*parent_, 0, 1, options_.feed);
            }
            if (!w->player->readMedia(5, 20s)) return "no frames reached agent " + std::to_string(k) + "'s player";
            // Read from now on: a player left unread while later agents
            // start is cut at the agent's send-queue bound, and with its
            // only session the agent leaves the channel and its children.
            drains_.push_back(std::make_unique<Drain>(*w->player));
        }
        requestsAtBuild_ = outside_.center.parentRequests().size();
        answering_ = true;
        answerer_ = std::thread([this] { answer(); });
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

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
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
            if (m != livePlayerMessage(n, options_.feed.raw)) ++d.altered;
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

    // Who sent the center's requests from index `from` on (agent number or
    // center connection) and with which allocation type.
    std::string requestersSince(size_t from) const {
        std::string out;
        const auto all = outside_.center.parentRequests();
        for (size_t i = from; i < all.size(); ++i) {
            const auto it = connectionToAgent_.find(all[i].connection);
            out += it != connectionToAgent_.end() ? " agent " + std::to_string(it->second)
                                                  : " connection " + std::to_string(all[i].connection);
            if (all[i].entry.is_object()) out += " (type " + all[i].entry.value("alloc_type", nlohmann::json()).dump() + ")";
        }
        return out;
    }

    std::optional<uint16_t> portOf(int k) const {
        if (k == 0) return parent_->port();
        return outside_.center.peerPort(agents_.at(static_cast<size_t>(k))->centerConnection);
    }

    // The center's part after the build: each request in order, at once.
    void answer() {
        size_t handled = requestsAtBuild_;
        while (answering_) {
            const auto all = outside_.center.parentRequests();
            for (; handled < all.size(); ++handled) {
                Request r;
                r.at = std::chrono::steady_clock::now();
                r.entry = all[handled].entry;
                const auto it = connectionToAgent_.find(all[handled].connection);
                r.agent = it == connectionToAgent_.end() ? -1 : it->second;
                int p = 0;
                {
                    std::lock_guard lock(mutex_);
                    if (r.agent > 0) {
                        p = parentOf_[static_cast<size_t>(r.agent)];
                        while (p != 0 && down_.count(p)) p = parentOf_[static_cast<size_t>(p)];
                        parentOf_[static_cast<size_t>(r.agent)] = p;
                    }
                    r.assigned = p;
                    requests_.push_back(r);
                }
                outside_.center.assignParent(*portOf(p));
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
    std::map<size_t, int> connectionToAgent_;
    size_t requestsAtBuild_ = 0;
    std::atomic<bool> answering_{false};
    std::thread answerer_;
    mutable std::mutex mutex_;
    std::set<int> down_;
    std::vector<Request> requests_;
    std::map<int, ProcessResult> exits_;
};

}  // namespace testsupport
