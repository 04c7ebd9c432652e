#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/LinkBackoff.h"
#include "core/StrandTimer.h"
#include "core/BaseHandler.h"
#include "core/DefaultConfig.h"
#include "core/Utils.h"
#include "p2p/PACKET_HEADER.h"

class BroadInfo;

// The peer listener of a player session (target 1208): binds a free port of
// 10000-10100 on every interface (other viewers' agents must reach it),
// publishes it as BroadInfo::childTcpPort, accepts child peers and reads the
// first P2P packet of each. A broadcast-stream request (52014 with a body of
// 12 bytes or more) is handed over, connection and packet together, as
// {ChildSocketHandler, CreateChild, broadNo, quality, ChildSessionPayload}
// through the broadcast manager to the child handler of the quality asked
// for. The listener never writes to a connection: anything else is closed.
//
// Everything but the accepted sockets' own I/O runs on the listener's strand,
// stop() included (it posts its work there), so the acceptor and the pending
// connections are only ever touched from one place.
class ListenSocket : public BaseHandler {
public:
    struct Options {
        // A connection whose first packet has not arrived by then is closed.
        std::chrono::milliseconds firstPacketTimeout{
            std::chrono::seconds(DefaultConfig::kDefaultPeerFirstPacketTimeoutSeconds)};
        // Connections waiting for their first packet; a new one beyond it
        // takes the place of the one that has waited longest.
        std::size_t maxPendingSockets = 64;
        // The longest first body read (a broadcast request has 12 bytes; a
        // little more is passed on as it is). A header announcing more
        // closes the connection before anything is read or allocated.
        uint32_t maxFirstBodyLength = 4096;
        // Waits before a new start attempt when none of the ports could be
        // used: the first, doubling up to the longest. A full range is rarely
        // freed within seconds, and every session of the process retries.
        std::chrono::milliseconds retryDelay{std::chrono::seconds(1)};
        std::chrono::milliseconds maxRetryDelay{std::chrono::seconds(30)};
        // The ports tried (both included).
        uint16_t firstPort = NetworkUtils::UPNP_PORT_RANGE_START;
        uint16_t lastPort = NetworkUtils::UPNP_PORT_RANGE_END;
        // Pace of the accept loop while the process is out of descriptors.
        LinkBackoff::Delays acceptRetry = kAcceptRetryDelays;

        // The defaults with the first-packet bound of the settings.
        static Options fromSettings();
    };

    static constexpr int kBacklog = 128;

    ListenSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ListenSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Options options);
    ~ListenSocket() override;

    void onMessage(const Message& msg) override;
    void start() override;
    // Closes the port and every connection still waiting for its first packet
    // and cancels a start attempt that waits for its retry. Callable from any
    // thread: the work runs on the listener's strand (inline from the
    // destructor, when nothing else can run on it any more).
    void stop() override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

    void doAccept();
    void dispatchChildSocket(boost::asio::ip::tcp::socket socket);
    void readFirstPacket(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);

    // The first packet's judgement, apart from the sockets.
    // The body length to read for a first header; nothing when the header
    // announces more than maxBody (the connection is closed without reading
    // or allocating).
    static std::optional<uint32_t> firstBodyLength(const PACKET_HEADER& header, uint32_t maxBody);
    // The quality whose child handler gets the connection; nothing when the
    // packet is not a broadcast-stream request with a whole request record.
    static std::optional<int> handOverQuality(const PACKET_HEADER& header, const std::vector<uint8_t>& body);

    // Connections waiting for their first packet (for tests; read it on the
    // listener's strand or after it is idle).
    std::size_t pendingCount() const { return pendingSockets_.size(); }
    // Start attempts made so far (the same).
    uint64_t startAttempts() const { return startAttempts_; }

private:
    using SocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;

    // One start attempt; a failure arms the retry timer.
    void startAttempt();
    // The failure's text, or nothing when the listener runs.
    std::optional<std::string> tryListen();
    std::optional<uint16_t> bindFreePort();
    // Closes the connection that has waited longest for its first packet.
    void evictOldestPending();
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket, int32_t bn);
    void registerPending(const SocketPtr& socket);
    void readFirstBody(const SocketPtr& socket, const PACKET_HEADER& header, int32_t bn);
    // Forgets a pending connection and its deadline; false when it was not
    // pending (already closed by the deadline or by stop).
    bool removePending(const SocketPtr& socket);
    void stopOnStrand();
    int32_t currentBroadNo() const;
    static void closeSocket(boost::asio::ip::tcp::socket& socket);

    Options options_;
    std::shared_ptr<BroadInfo> broadInfo_;
    struct Pending {
        std::unique_ptr<StrandTimer> deadline;  // of its first packet
        uint64_t arrival = 0;                                  // order of registration
    };
    std::unordered_map<SocketPtr, Pending> pendingSockets_;
    uint64_t arrivals_ = 0;
    // Set from the moment the waiting connections reach their cap until
    // half of the places are free again: one log line for the whole
    // stretch, however many make room for newer ones.
    bool pendingFull_ = false;
    // Connections the listener closed itself while their read was pending
    // (deadline passed, or a newcomer took the place): the close has its own
    // line or none, so their read ends without one.
    std::unordered_set<const boost::asio::ip::tcp::socket*> quietReads_;
    // A new one for each start: the completion of an accept armed on an
    // earlier one (before a stop) finds it gone.
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::atomic<bool> running_{false};
    // On strand_ only.
    StrandTimer retryTimer_{strand_};
    StrandTimer acceptRetryTimer_{strand_};
    LinkBackoff acceptBackoff_;
    // Start attempts while no port can be used: one log line per stretch.
    LinkBackoff startBackoff_;
    uint64_t startAttempts_ = 0;
};
