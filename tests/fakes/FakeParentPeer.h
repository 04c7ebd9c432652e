#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/LoopbackTcpServer.h"
#include "fakes/StreamPacketBuilder.h"

namespace testsupport {

// A peer that serves a broadcast over the P2P stream protocol on 127.0.0.1
// (free port, own I/O thread): the parent the agent's parent link connects
// to, and, with another script, a feature server.
//
// It accepts any number of connections (numbered from 0 in accept order),
// frames what each one sends, records every packet, and answers the
// requests as its Script says (the serving side, below). The test can send
// any packet at any time (sendFrame, sendStatus, send), close or reset a
// connection, or make the fake silent: it then keeps its connections open,
// records, and sends nothing at all.
//
// Headers and bodies are read and written here by byte offset, apart from
// the agent's own record code, so a fault there cannot hide itself.
//
// The serving side, per received packet:
//   52014 V2S_REQ_BROADCAST_STREAM_VER2 -> Script::streamAnswer
//   52015 V2S_REQ_CACHE_HEADER_VER2     -> 51015 with Script::headerBody
//   52016 V2S_REQ_CACHE_DATA_VER2       -> Script::cacheAnswer, in order
//   7108  P2P_HEALTH_CHECK              -> the same 4 bytes back after
//                                          Script::healthEchoDelay
//   52011 V2S_REQ_CACHE_STOP            -> nothing more from cacheAnswer
//   anything else                       -> recorded only
class FakeParentPeer {
public:
    struct Packet {
        size_t connection = 0;
        uint16_t service = 0;
        std::vector<uint8_t> body;
        std::chrono::steady_clock::time_point at;
    };

    // One packet to send.
    struct Outgoing {
        uint16_t service = 0;
        std::vector<uint8_t> body;
        // Pause before this packet (relative to the one before it).
        std::chrono::milliseconds delay{0};
    };

    struct Script {
        // Answer to 52014: 7111 or 51014 (a BROADCAST_STREAM_RESULT_VER2,
        // below), 7102 or 51002 (version-1 acceptance, 20 zero bytes), 7103,
        // 51003 or 10021 (refusals, empty body), 0 for no answer.
        uint16_t streamAnswer = 7111;
        // StreamType of the result; 0 answers the request's streamKey.
        uint32_t streamType = 0;
        int64_t lastFrameNo = 0;
        int64_t lastPts = 0;
        // When set, the newest frame (number, time) as the request comes, in
        // place of lastFrameNo and lastPts (a parent whose stream goes on).
        std::function<std::pair<int64_t, int64_t>()> newest;
        // Sent instead of the built result when set (e.g. a short body).
        std::optional<std::vector<uint8_t>> streamResultBody;

        // Answer to 52015; no answer when answerHeader is false.
        bool answerHeader = true;
        std::vector<uint8_t> headerBody = initHeader(0, 30.0f, 40);

        // Sent, in order, after each 52016 (until a 52011).
        std::vector<Outgoing> cacheAnswer;

        // Echo of 7108; no echo when unset.
        std::optional<std::chrono::milliseconds> healthEchoDelay = std::chrono::milliseconds(0);
    };

    // A live parent's script: it says at once that it pushes in real time
    // (51010 after the cache request); the frames follow from the test.
    static Script pushingLive();

    FakeParentPeer();
    explicit FakeParentPeer(Script script);
    ~FakeParentPeer();
    FakeParentPeer(const FakeParentPeer&) = delete;
    FakeParentPeer& operator=(const FakeParentPeer&) = delete;

    uint16_t port() const { return tcp_.port(); }
    // Applies to requests received from now on.
    void setScript(Script script);
    Script script() const;
    void setSilent(bool silent);

    size_t connectionCount() const;
    bool waitForConnections(size_t n, std::chrono::milliseconds bound) const;
    bool peerClosed(size_t connection) const;
    bool waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const;

    // Every packet received, in arrival order; or those of one service.
    std::vector<Packet> received() const;
    std::vector<Packet> received(uint16_t service) const;
    size_t count(uint16_t service) const;
    bool waitForPacket(uint16_t service, size_t n, std::chrono::milliseconds bound) const;
    // Headers refused (wrong version, check word or length).
    size_t badHeaders() const;

    // Sends one packet (or raw bytes) on a connection, after what is queued.
    void send(size_t connection, uint16_t service, std::vector<uint8_t> body);
    // onWrite, if given, runs on the I/O thread as the bytes start to go out.
    void sendRaw(size_t connection, std::vector<uint8_t> bytes, std::function<void()> onWrite = {});
    void sendFrame(size_t connection, const LiveFrameSpec& frame);
    void sendStatus(size_t connection, uint32_t key, int16_t frameCount);
    // Closes a connection: an orderly end of stream, or a reset.
    void close(size_t connection, bool reset = false);

    // Bodies of the serving side, by byte offset.
    // BROADCAST_STREAM_RESULT_VER2 (24 bytes).
    static std::vector<uint8_t> streamResult(uint32_t streamType, int64_t lastFrameNo, int64_t lastPts);
    // LIVE_INIT_HEADER_VER2: 36 bytes, then an 8-byte audio header with the
    // codec codes (audio 0x41414141, video `videoFourCC`) unless
    // withCodecs is false (then uAudioHeaderSize is 0); audio sampled at
    // `audioSampling` Hz.
    static std::vector<uint8_t> initHeader(uint32_t streamType, float frameRate, uint32_t videoFourCC,
                                           bool withCodecs = true, uint32_t audioSampling = 44100);

    // Decoded requests of the requesting side.
    struct BroadcastRequest {
        uint32_t brNo = 0, nodeKey = 0, streamKey = 0;
    };
    struct CacheDataRequest {
        uint32_t streamType = 0;
        int64_t frameNo = 0;
        int32_t pushTime = 0;
    };
    static std::optional<BroadcastRequest> readBroadcastRequest(const std::vector<uint8_t>& body);
    static std::optional<CacheDataRequest> readCacheDataRequest(const std::vector<uint8_t>& body);

private:
    void onChunk(size_t connection, const std::string& chunk);
    void serve(const Packet& packet);
    void queue(size_t connection, const std::vector<uint8_t>& bytes, std::chrono::milliseconds delay,
               std::function<void()> onWrite = {});

    mutable std::mutex mutex_;
    std::vector<Packet> received_;
    size_t badHeaders_ = 0;
    Script script_;
    bool silent_ = false;
    // Received bytes not yet framed, per connection (I/O thread only).
    std::vector<std::vector<uint8_t>> pending_;
    // Last: its I/O thread calls onChunk until it is destroyed.
    LoopbackTcpServer tcp_;
};

}  // namespace testsupport
