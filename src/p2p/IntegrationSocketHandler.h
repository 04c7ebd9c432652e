#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/GatherBuffer.h"
#include "core/HttpClient.h"
#include "core/LinkBackoff.h"
#include "core/StrandTimer.h"
#include "p2p/IssStreamRecords.h"
#include "p2p/QualityHandler.h"
#include "socket/BaseSocket.h"
#include "socket/PacketFramer.h"

class P2PInfo;
class BroadInfo;
class IntegrationSocket;

// The integration-server source of one watched quality (target 1304). Idle
// until the center's live fallback (ConnectIntegration): then it stops the
// parent link, looks the stream's server up over HTTPS, connects, joins the
// stream and keeps the link alive. The server's join result fills the
// stream header, its frames go to the stream queue and the player, its
// status records to the queue.
class IntegrationSocketHandler : public QualityHandler {
public:
    struct Options {
        // Period of the 40003 keep-alive.
        std::chrono::milliseconds keepAliveInterval{60'000};
        // CA certificates (PEM) the lookup trusts instead of the system's;
        // only tests set it, to reach a local TLS server.
        std::string lookupCaFile;
        // Requests for another source after integration links that failed
        // in a row (before any frame): the first at once, then waits
        // doubling from lostSourceFirst to lostSourceMax.
        std::chrono::milliseconds lostSourceFirst{500};
        std::chrono::milliseconds lostSourceMax{10000};
    };
    // Whole-request limit of the server lookup (run off the strand).
    static constexpr long kLookupTimeoutSeconds = 3;

    IntegrationSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    IntegrationSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Options options);
    ~IntegrationSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    using BaseHandler::handleReceiveData;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;

    void handleConnectIntegration();
    // The assignment request of this quality; fills issStreamId_ when it is
    // empty.
    HttpClient::Request issLookupRequest();
    // The assignment reply: every key a string, "result" exactly "1", a port
    // of 0..65535; an empty Endpoint otherwise (a malformed reply logged).
    static Endpoint parseISSResponse(const std::string& body);
    // The quality word and client type of this quality; fills issStreamId_
    // when it is empty.
    void setQualityStrAndStreamType(std::string& qualityWord, eISS_STREAM_CLIENT_TYPE& clientType);
    void requestJoinIntegration();

    // One received packet (the body as the framer handed it over).
    void handleISSService(uint16_t service, const SharedBytes& body);
    void handleISSJoinV2(const uint8_t* body, size_t length);
    void handleISSCacheDataVer2(const uint8_t* body, size_t length);
    void handleISSStreamStatus(const SharedBytes& body);
    void handleISSPushStopNotify();

    const std::string& streamId() const { return issStreamId_; }

private:
    // stop() without messages, for the destructor (the manager is going too).
    void closeLink(bool notify);
    // The quality has no source any more: another is asked for through the
    // parent link (at once, or paced while links keep failing).
    void requestNewSource();
    IntegrationSocket* integrationSocket() const;
    BroadInfo* broad() const;

    const Options options_;
    std::shared_ptr<BaseSocket> socket_;
    StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> recvPacket_;
    std::string issStreamId_;
    // Idle: no link wanted (made, or stopped). Connecting: a connect was
    // issued. Up: connected; received bytes are framed.
    enum class LinkState { Idle, Connecting, Up };
    LinkState link_ = LinkState::Idle;
    // Counts stops: a lookup result from before a stop is void.
    uint64_t stops_ = 0;
    LinkBackoff lostSources_;
    StrandTimer sourceRequestTimer_;
};
