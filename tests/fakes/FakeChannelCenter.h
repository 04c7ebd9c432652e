#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/FakeCenterServer.h"

namespace testsupport {

// A center that lets agents into one broadcast's channel and tells them
// where to get the stream, over the center's wire format: it answers the
// join sequence (CONNECT, GETCONIP, JOINCH), the channel information
// request (GETCHINFO) and every parent request (GETNODE_EX) with the next
// parent the test assigned, in the order the requests came. A request that
// finds no parent assigned waits for the next assignParent. Several agents
// may use one center; each connection is one agent's center link.
//
// GETCONIP reports the agents' own address (the one they find on this
// machine's LAN interface) as seen from outside: no NAT in between, so an
// agent maps no port and never looks for a router (its SSDP search would
// leave the machine).
class FakeChannelCenter {
public:
    // One GETNODE_EX request as the agent wrote it.
    struct ParentRequest {
        size_t connection = 0;
        nlohmann::json entry;  // "list"[0]: parent_ip, parent_port, quality, alloc_type
    };

    // A parent to name: its port, its session and the broadcast's number
    // the answer gives (cur_frame_no; 0: none).
    struct Assignment {
        uint16_t port = 0;
        int32_t sess = 7;
        int64_t curFrameNo = 0;
    };

    explicit FakeChannelCenter(uint32_t broadNo);
    FakeChannelCenter(const FakeChannelCenter&) = delete;
    FakeChannelCenter& operator=(const FakeChannelCenter&) = delete;

    uint16_t port() const { return server.port(); }

    // The parent (a peer on 127.0.0.1) named in the answer to the oldest
    // parent request not yet answered, now or when it comes.
    void assignParent(uint16_t parentPort, int32_t parentSess = 7, int64_t curFrameNo = 0);
    // Once the assigned parents are used up, every request (waiting or to
    // come) is answered at once with the parent `name` gives for it; it runs
    // on the center's I/O thread (or here, for a waiting one).
    void nameEach(std::function<Assignment(const ParentRequest&)> name);

    std::vector<ParentRequest> parentRequests() const;
    // Those from index `from` on: a poller copies only what is new.
    std::vector<ParentRequest> parentRequestsFrom(size_t from) const;
    bool waitForParentRequests(size_t n, std::chrono::milliseconds bound) const;
    // The peer port the agent on this connection announced in its JOINCH.
    std::optional<uint16_t> peerPort(size_t connection) const;
    std::optional<uint16_t> waitForPeerPort(size_t connection, std::chrono::milliseconds bound) const;

    // The GETNODE_EX answer body naming one parent at 127.0.0.1 for the
    // requested stream-type bit, with the center's byte orders.
    static std::string nodeReplyBody(uint16_t parentPort, uint32_t streamType, int32_t parentSess,
                                     int64_t curFrameNo = 0);

    FakeCenterServer server;

private:
    // Sends each waiting request its parent; the caller holds mutex_.
    void matchLocked();

    uint32_t broadNo_;
    mutable std::mutex mutex_;
    std::vector<ParentRequest> requests_;
    std::deque<size_t> waiting_;  // indexes into requests_
    std::deque<Assignment> assigned_;
    std::function<Assignment(const ParentRequest&)> name_;
};

}  // namespace testsupport
