/*
 * Plays the center's side of a channel join and pairs parent requests with parents. The join and
 * channel information replies are fixed bytes scripted in the constructor, while a GETNODE_EX
 * request is recorded and queued, and its answer is sent separately by matchLocked. That method
 * runs after each event that can complete a pair: a new request, a new assignment or a new naming
 * function. The queues and the history share mutex_, because requests arrive on the server's I/O
 * thread while the test calls from its own.
 */
#include "fakes/FakeChannelCenter.h"

#include <arpa/inet.h>

#include "TestSupport.h"
#include "platform/NetworkInterfaces.h"
#include "server/CCPPacket.h"

namespace testsupport {

namespace {

using bytetext::le32;

// The address an agent on this machine takes for its own (first octet in
// the most significant byte); 127.0.0.1 when it finds none.
uint32_t agentOwnAddress() {
    const std::string ip = platform::localIpAddress();
    in_addr addr{};
    // inet_pton returns 1 on success. The fallback is in host order, the same form that ntohl
    // gives below.
    if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return 0x7F000001;
    return ntohl(addr.s_addr);
}

// Key/value text of the center: key 0x11 value 0x12.
std::string pair(const std::string& key, const std::string& value) { return key + '\x11' + value + '\x12'; }

}  // namespace

FakeChannelCenter::FakeChannelCenter(uint32_t broadNo) : broadNo_(broadNo) {
    // Keep-alive interval 60 s.
    server.replyTo(CCP_SVC_CONNECT, encodeCenterPacket(CCP_SVC_CONNECT, le32(60) + le32(0)));
    // The agent's own address as its external one, session number 5000.
    server.replyTo(CCP_SVC_GETCONIP, encodeCenterPacket(CCP_SVC_GETCONIP, le32(agentOwnAddress()) + le32(5000)));
    // BNO, ADVTIME 0, ADVCNT 0, 8 unread bytes, no ADDINFO.
    server.replyTo(CCP_SVC_JOINCH,
                   encodeCenterPacket(CCP_SVC_JOINCH, le32(broadNo_) + le32(0) + le32(0) + std::string(8, '\0')));
    // The final '\0' is appended as a character, so the length prefix below counts it.
    const std::string chInfo = pair("broadno", std::to_string(broadNo_)) + pair("title", "road") + '\0';
    server.replyTo(CCP_SVC_GETCHINFO,
                   encodeCenterPacket(CCP_SVC_GETCHINFO, le32(static_cast<uint32_t>(chInfo.size())) + chInfo));
    server.onService(CCP_SVC_GETNODE_EX, [this](size_t connection, const CenterPacket& packet) {
        ParentRequest request{connection, nullptr};
        // The JSON text starts after the first four body bytes. Parsing without exceptions turns
        // bad text into a discarded value, which is no object, so a short or malformed request
        // keeps a null entry but is still queued and answered.
        if (packet.body.size() >= 4) {
            const auto doc = nlohmann::json::parse(packet.body.substr(4), nullptr, false);
            if (doc.is_object() && doc.contains("list") && doc["list"].is_array() && !doc["list"].empty())
                request.entry = doc["list"][0];
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        // An index stays valid when requests_ grows and moves its elements; a pointer would not.
        waiting_.push_back(requests_.size() - 1);
        matchLocked();
        // An empty reply sends nothing. If a parent was ready, matchLocked has already sent the
        // answer.
        return std::string();
    });
}

void FakeChannelCenter::assignParent(uint16_t parentPort, int32_t parentSess, int64_t curFrameNo) {
    std::lock_guard lock(mutex_);
    assigned_.push_back({parentPort, parentSess, curFrameNo});
    matchLocked();
}

// The function runs with mutex_ held, so it must not call methods of this object that take the
// lock, such as parentRequests.
void FakeChannelCenter::nameEach(std::function<Assignment(const ParentRequest&)> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
    matchLocked();
}

void FakeChannelCenter::matchLocked() {
    // Assigned parents go before the naming function. With two requests waiting, one parent
    // assigned and no function set, the older request is answered and the other stays queued.
    while (!waiting_.empty() && (!assigned_.empty() || name_)) {
        const ParentRequest& request = requests_[waiting_.front()];
        Assignment parent;
        if (!assigned_.empty()) {
            parent = assigned_.front();
            assigned_.pop_front();
        } else {
            parent = name_(request);
        }
        waiting_.pop_front();
        // value() needs an object, hence the test; a null entry or a missing quality gives 1.
        const uint32_t streamType = request.entry.is_object() ? request.entry.value("quality", 1u) : 1u;
        server.send(request.connection, CCP_SVC_GETNODE_EX,
                    nodeReplyBody(parent.port, streamType, parent.sess, parent.curFrameNo));
    }
}

std::string FakeChannelCenter::nodeReplyBody(uint16_t parentPort, uint32_t streamType, int32_t parentSess,
                                             int64_t curFrameNo) {
    // 127.0.0.1 in network order read little-endian; the port's bytes swapped.
    const uint32_t ip = 127u | (1u << 24);
    // Port 6000 is 0x1770 and becomes 0x7017, or 28695. The cast drops the bits that the left
    // shift pushes above 16.
    const uint32_t port = static_cast<uint16_t>((parentPort >> 8) | (parentPort << 8));
    const nlohmann::json reply = {{"list",
                                   {{{"parent_ip", ip},
                                     {"parent_port", port},
                                     {"skip_frame", 0},
                                     {"quality", streamType},
                                     {"cur_frame_no", curFrameNo},
                                     {"parent_sess", parentSess}}}}};
    return lengthPrefixed(reply.dump());
}

std::vector<FakeChannelCenter::ParentRequest> FakeChannelCenter::parentRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeChannelCenter::ParentRequest> FakeChannelCenter::parentRequestsFrom(size_t from) const {
    std::lock_guard lock(mutex_);
    if (from >= requests_.size()) return {};
    return {requests_.begin() + static_cast<std::ptrdiff_t>(from), requests_.end()};
}

bool FakeChannelCenter::waitForParentRequests(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return parentRequests().size() >= n; }, bound);
}

std::optional<uint16_t> FakeChannelCenter::peerPort(size_t connection) const {
    for (const auto& packet : server.received(connection)) {
        // The peer port is the u16 at offset 4, most significant byte first.
        if (packet.svc != CCP_SVC_JOINCH || packet.body.size() < 6) continue;
        // Bytes 0x17 0x70 give 6000. The casts to uint8_t keep a byte of 0x80 or more from being
        // sign-extended where char is signed.
        return static_cast<uint16_t>(static_cast<uint8_t>(packet.body[4]) << 8 | static_cast<uint8_t>(packet.body[5]));
    }
    return std::nullopt;
}

std::optional<uint16_t> FakeChannelCenter::waitForPeerPort(size_t connection, std::chrono::milliseconds bound) const {
    std::optional<uint16_t> port;
    // The predicate stores each poll's result in port, so a timeout returns the empty value of the
    // last try.
    waitFor([&] { return (port = peerPort(connection)).has_value(); }, bound);
    return port;
}

}  // namespace testsupport
