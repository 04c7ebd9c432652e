#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/Message.h"

namespace testsupport {

// A child peer: the requesting side of the P2P stream protocol over a real
// loopback connection, as another agent would speak it to our peer port.
//
// It sends the child's requests (52014 broadcast, 52015 cache header, 52016
// cache data with a chosen FrNo and PushTime, or any packet or raw bytes),
// and a reader thread of its own collects every packet that arrives. The
// reader parses the 16-byte headers byte by byte itself (version 0x0202,
// check word, body length at most 0xA00000), independent of the agent's
// framing code; a header that fails is counted in badHeaders() and ends the
// parsing, since the stream can no longer be trusted.
//
// Reading can be paused to play a slow child: with a small receive buffer
// (Options) the agent's sends then back up at once. All accessors are
// thread-safe; every wait is bounded.
class FakeChildPeer {
public:
    struct Options {
        // SO_RCVBUF set before connecting; 0 keeps the system's.
        int receiveBufferBytes = 0;
        // false: connect with reading paused (resumeReading starts it).
        bool readOnConnect = true;
        // Reads at most this many bytes a second (a child that takes the
        // stream at its own rate); 0 reads as fast as bytes come.
        uint64_t readBytesPerSecond = 0;
    };

    // One received packet.
    struct Packet {
        uint16_t service = 0;
        std::vector<uint8_t> body;
    };

    // The stream as a child sees it: frames (51016) and status records
    // (51017) in arrival order, decoded from their bodies.
    struct StreamItem {
        enum class Kind { Frame, Status };
        Kind kind = Kind::Frame;
        int64_t frameNo = 0;     // Frame: llFrameNo (LIVE_CACHE2 offset 12)
        char frameType = 0;      // Frame: cFrameType (offset 40)
        uint32_t statusKey = 0;  // Status: the key (offset 6)
        std::size_t size = 0;    // body bytes
    };

    FakeChildPeer();
    explicit FakeChildPeer(Options options);
    ~FakeChildPeer();
    FakeChildPeer(const FakeChildPeer&) = delete;
    FakeChildPeer& operator=(const FakeChildPeer&) = delete;

    // Connects to 127.0.0.1:port (blocking, bounded) and starts the reader.
    bool connect(uint16_t port, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Ends the connection: an orderly close, or a reset (RST) with reset.
    void close(bool reset = false);

    // Sends everything (blocking, bounded); false when the connection failed.
    bool sendBytes(const std::vector<uint8_t>& bytes, std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool sendPacket(uint16_t service, const std::vector<uint8_t>& body);
    // 52014 with BROADCAST_STREAM_REQ_VER2 {BrNo, nNodeKey, streamKey}.
    bool sendBroadcastRequest(uint32_t brNo, uint32_t nodeKey, uint32_t streamKey);
    // 52015; the agent does not read its body (the stream type, 4 bytes).
    bool sendCacheHeaderRequest(uint32_t streamType);
    // 52016 with CACHE_DATA_REQ_VER2 {StreamType, FrNo, PushTime}.
    bool sendCacheDataRequest(uint32_t streamType, int64_t frNo, int32_t pushTime);

    void pauseReading();
    void resumeReading();

    std::vector<Packet> packets() const;
    std::vector<uint16_t> services() const;
    std::vector<StreamItem> streamItems() const;
    // llFrameNo of every 51016, in order.
    std::vector<int64_t> frameNumbers() const;
    std::size_t packetCount() const;
    std::size_t countOf(uint16_t service) const;
    uint64_t bytesReceived() const { return bytesReceived_.load(); }
    std::size_t badHeaders() const { return badHeaders_.load(); }
    // The agent ended the connection (end of stream or reset).
    bool peerClosed() const { return peerClosed_.load(); }

    bool waitForPackets(std::size_t n, std::chrono::milliseconds bound) const;
    bool waitForCount(uint16_t service, std::size_t n, std::chrono::milliseconds bound) const;
    bool waitForPeerClosed(std::chrono::milliseconds bound) const;

private:
    void readLoop();
    void parse();

    Options options_;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    std::condition_variable resumed_;
    bool paused_ = false;
    std::vector<uint8_t> pending_;
    std::vector<Packet> packets_;
    bool parseFailed_ = false;

    std::atomic<uint64_t> bytesReceived_{0};
    std::atomic<std::size_t> badHeaders_{0};
    std::atomic<bool> peerClosed_{false};
};

// The peer listener's hand-over, for driving a ChildSocketHandler without
// one: accepts `peer`'s connection on a fresh acceptor of ioc on 127.0.0.1
// (the peer connects from inside) and wraps the accepted socket, with a
// 52014 header and {brNo, nodeKey, streamKey} body as its first packet, into
// {1303, CreateChild, broadNo, quality}. The peer sends nothing: the
// listener has read the first packet. sendBufferBytes, when not 0, is set as
// SO_SNDBUF of the accepted socket, so that a paused child backs the
// agent's writes up at once. Throws when the connection fails.
Message makeChildHandOver(boost::asio::io_context& ioc, FakeChildPeer& peer, int32_t broadNo, int32_t quality,
                          uint32_t nodeKey = 7, uint32_t streamKey = 1, int sendBufferBytes = 0);
// The accepted server side of `peer`'s connection alone (a socket of ioc).
std::shared_ptr<boost::asio::ip::tcp::socket> acceptChildPeer(boost::asio::io_context& ioc, FakeChildPeer& peer,
                                                              int sendBufferBytes = 0);

}  // namespace testsupport
