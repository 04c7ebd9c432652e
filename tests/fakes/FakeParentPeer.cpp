/*
 * Plays a parent peer for tests: it cuts each connection's byte stream into packets, answers them
 * as the current script says and keeps a record for the test. Bytes arrive on the I/O thread of
 * tcp_ in onChunk, which calls serve for each complete packet; serve works on a copy of the script
 * and hands its answers to queue, as do the test's own sends, and queue passes them to tcp_. The
 * mutex guards the script, the record, the bad-header count and the silent flag, while the
 * unframed bytes belong to the I/O thread alone.
 */
#include "fakes/FakeParentPeer.h"

#include "TestSupport.h"
#include "core/WireBytes.h"

namespace testsupport {

namespace {

// The fields read from it are version at 0, service at 2, length at 4 and check at 8; the last
// four bytes are not looked at.
constexpr size_t kHeaderSize = 16;

}  // namespace

FakeParentPeer::Script FakeParentPeer::pushingLive() {
    Script script;
    script.cacheAnswer.push_back({51010, {}});
    return script;
}

FakeParentPeer::FakeParentPeer() : FakeParentPeer(Script{}) {}

FakeParentPeer::FakeParentPeer(Script script) : script_(std::move(script)) {
    tcp_.setReplyScript([this](size_t connection, const std::string& chunk) {
        onChunk(connection, chunk);
        // Replies go out through queue, each with its own delay.
        return std::string();
    });
}

FakeParentPeer::~FakeParentPeer() = default;

void FakeParentPeer::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

FakeParentPeer::Script FakeParentPeer::script() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_;
}

void FakeParentPeer::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

// A chunk may hold part of a packet or several. With a 20-byte body sent as 10 and then 26 bytes,
// the first call only stores its 10; the second finds 36, of which 36 - 16 = 20 are body, so one
// packet is served and the buffer ends up empty.
void FakeParentPeer::onChunk(size_t connection, const std::string& chunk) {
    // Grow before taking the reference below, since a resize can move the inner vectors.
    if (pending_.size() <= connection) pending_.resize(connection + 1);
    auto& in = pending_[connection];
    in.insert(in.end(), chunk.begin(), chunk.end());
    size_t pos = 0;
    // Here pos only moves past complete packets, so it never exceeds the buffer size and the
    // unsigned subtraction cannot wrap.
    while (in.size() - pos >= kHeaderSize) {
        const uint8_t* h = in.data() + pos;
        const uint16_t version = wire::readU16(h);
        const uint16_t service = wire::readU16(h + 2);
        const uint32_t length = wire::readU32(h + 4);
        const uint32_t check = wire::readU32(h + 8);
        // The length is bounded before the body is waited for, so an oversized one is refused at
        // once. After a refusal no packet boundary is known: the whole buffer goes, the connection
        // stays open and the next chunk is read as starting with a header.
        if (version != kP2PVersion || check != (uint32_t{service} ^ length ^ kP2PVersion) || length > kP2PMaxBody) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++badHeaders_;
            in.clear();
            return;
        }
        // The header stays in the buffer and is parsed again when more bytes arrive.
        if (in.size() - pos - kHeaderSize < length) break;
        Packet packet;
        packet.connection = connection;
        packet.service = service;
        packet.body.assign(h + kHeaderSize, h + kHeaderSize + length);
        packet.at = std::chrono::steady_clock::now();
        pos += kHeaderSize + length;
        // Call this without holding the mutex: script() and queue() lock it themselves, and it is
        // not recursive.
        serve(packet);
        // Recorded once its replies are queued: what a test sends on seeing
        // it goes out after them.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(packet));
    }
    // Erasing once, after the loop, keeps h valid while packets are being cut and leaves only the
    // incomplete tail.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
}

void FakeParentPeer::serve(const Packet& packet) {
    // One copy serves the whole answer, so a setScript from the test meanwhile cannot mix two
    // scripts, and newest runs without the lock held.
    const Script s = script();
    auto reply = [&](uint16_t service, const std::vector<uint8_t>& body, std::chrono::milliseconds delay) {
        queue(packet.connection, makeP2PPacket(service, body), delay);
    };
    switch (packet.service) {
        case 52014: {
            if (s.streamAnswer == 0) break;
            std::vector<uint8_t> body;
            // Codes in neither branch, the refusals, go out with an empty body.
            if (s.streamAnswer == 7111 || s.streamAnswer == 51014) {
                uint32_t type = s.streamType;
                if (type == 0) {
                    const auto request = readBroadcastRequest(packet.body);
                    // A request under 12 bytes cannot be decoded and is answered with stream type
                    // 0.
                    type = request ? request->streamKey : 0;
                }
                const auto [lastNo, lastPts] = s.newest ? s.newest() : std::pair{s.lastFrameNo, s.lastPts};
                body = s.streamResultBody ? *s.streamResultBody : streamResult(type, lastNo, lastPts);
            } else if (s.streamAnswer == 7102 || s.streamAnswer == 51002) {
                body.assign(20, 0);
            }
            reply(s.streamAnswer, body, std::chrono::milliseconds(0));
            break;
        }
        case 52015:
            if (s.answerHeader) reply(51015, s.headerBody, std::chrono::milliseconds(0));
            break;
        case 52016:
            for (const auto& out : s.cacheAnswer) reply(out.service, out.body, out.delay);
            break;
        case 52011:
            // Drops what is still waiting of the cache answer.
            tcp_.dropQueued(packet.connection);
            break;
        case 7108:
            // What counts is whether a delay is set, not its size: 0 ms still echoes, at once.
            if (s.healthEchoDelay) reply(7108, packet.body, *s.healthEchoDelay);
            break;
        default: break;
    }
}

// Both scripted answers and the test's sends pass here, so one flag silences them all. It is
// checked when a packet is queued, so turning silence on does not withdraw what tcp_ already
// holds. A packet dropped here never runs its onWrite.
void FakeParentPeer::queue(size_t connection, const std::vector<uint8_t>& bytes, std::chrono::milliseconds delay,
                           std::function<void()> onWrite) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_) return;
    }
    tcp_.send(connection, std::string(bytes.begin(), bytes.end()), delay, std::move(onWrite));
}

size_t FakeParentPeer::connectionCount() const { return tcp_.connectionCount(); }

bool FakeParentPeer::waitForConnections(size_t n, std::chrono::milliseconds bound) const {
    return tcp_.waitForConnections(n, bound);
}

bool FakeParentPeer::peerClosed(size_t connection) const { return tcp_.peerClosed(connection); }

bool FakeParentPeer::waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const {
    return tcp_.waitForPeerClosed(connection, bound);
}

std::vector<FakeParentPeer::Packet> FakeParentPeer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<FakeParentPeer::Packet> FakeParentPeer::received(uint16_t service) const {
    std::vector<Packet> out;
    // Filters a snapshot; received() takes the lock, so it must not be held here.
    for (auto& p : received())
        if (p.service == service) out.push_back(p);
    return out;
}

size_t FakeParentPeer::count(uint16_t service) const { return received(service).size(); }

bool FakeParentPeer::waitForPacket(uint16_t service, size_t n, std::chrono::milliseconds bound) const {
    // Counts from the start of the fake, not from this call, so packets that came earlier satisfy
    // it too.
    return waitFor([&] { return count(service) >= n; }, bound);
}

size_t FakeParentPeer::badHeaders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badHeaders_;
}

void FakeParentPeer::send(size_t connection, uint16_t service, std::vector<uint8_t> body) {
    sendRaw(connection, makeP2PPacket(service, body));
}

void FakeParentPeer::sendRaw(size_t connection, std::vector<uint8_t> bytes, std::function<void()> onWrite) {
    queue(connection, bytes, std::chrono::milliseconds(0), std::move(onWrite));
}

void FakeParentPeer::sendFrame(size_t connection, const LiveFrameSpec& frame) {
    send(connection, 51016, makeLiveCache2(frame));
}

void FakeParentPeer::sendStatus(size_t connection, uint32_t key, int16_t frameCount) {
    send(connection, 51017, makeStatusRecord(key, frameCount));
}

void FakeParentPeer::close(size_t connection, bool reset) { tcp_.close(connection, reset); }

std::vector<uint8_t> FakeParentPeer::streamResult(uint32_t streamType, int64_t lastFrameNo, int64_t lastPts) {
    // The fields fill 4 + 8 + 8 = 20 bytes; the last four stay zero.
    std::vector<uint8_t> b(24, 0);
    wire::writeU32(b.data(), streamType);
    wire::writeI64(b.data() + 4, lastFrameNo);
    wire::writeI64(b.data() + 12, lastPts);
    return b;
}

std::vector<uint8_t> FakeParentPeer::initHeader(uint32_t streamType, float frameRate, uint32_t videoFourCC,
                                                bool withCodecs, uint32_t audioSampling) {
    // The fixed part is 36 bytes, and the two codec codes add 8 to make 44.
    std::vector<uint8_t> b(withCodecs ? 44 : 36, 0);
    uint8_t* p = b.data();
    wire::writeU32(p, streamType);
    wire::writeU32(p + 4, 1280);
    wire::writeU32(p + 8, 720);
    wire::writeU32(p + 12, 24);
    wire::writeU32(p + 16, 1);
    wire::writeF32(p + 20, frameRate);
    wire::writeU16(p + 24, 2);
    wire::writeU16(p + 26, 16);
    // Sampling rate and 128 share one decimal-packed word: 44100 gives 441000128. Rates above
    // 429496 would overflow the 32 bits.
    wire::writeU32(p + 28, audioSampling * 10000 + 128);
    // This size must agree with the bytes that follow: 8 for the two codes below, 0 when the body
    // ends here.
    wire::writeU32(p + 32, withCodecs ? 8 : 0);
    if (withCodecs) {
        wire::writeU32(p + 36, 0x41414141);
        wire::writeU32(p + 40, videoFourCC);
    }
    return b;
}

std::optional<FakeParentPeer::BroadcastRequest> FakeParentPeer::readBroadcastRequest(const std::vector<uint8_t>& body) {
    // Three 32-bit fields need 12 bytes; a longer body is accepted and its tail ignored.
    if (body.size() < 12) return std::nullopt;
    return BroadcastRequest{wire::readU32(body.data()), wire::readU32(body.data() + 4), wire::readU32(body.data() + 8)};
}

std::optional<FakeParentPeer::CacheDataRequest> FakeParentPeer::readCacheDataRequest(const std::vector<uint8_t>& body) {
    // The 64-bit frame number sits between two 32-bit fields, at offset 4, so the minimum is 4 + 8
    // + 4 = 16 bytes.
    if (body.size() < 16) return std::nullopt;
    return CacheDataRequest{wire::readU32(body.data()), wire::readI64(body.data() + 4),
                            wire::readI32(body.data() + 12)};
}

}  // namespace testsupport
