#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BaseHandler.h"
#include "core/LinkBackoff.h"
#include "core/StrandTimer.h"
#include "server/GatewayInfo.h"
#include "server/GatewayPacket.h"
#include "server/GatewaySocket.h"

class BroadInfo;

// Waits of the gateway link; the agent's values by default, shorter in tests.
struct GatewayTimings {
    // The first reconnect after a loss; further ones in a row wait twice as
    // long each time, up to reconnectDelayMax, until a login is answered.
    std::chrono::milliseconds reconnectDelay{std::chrono::seconds(3)};
    std::chrono::milliseconds registrationDelay{std::chrono::seconds(3)};
    std::chrono::milliseconds keepAliveInterval{GatewaySocket::kKeepAliveInterval};
    std::chrono::milliseconds reconnectDelayMax{std::chrono::seconds(30)};
    // How long a login waits for the gateway's answer.
    std::chrono::milliseconds loginTimeout{std::chrono::seconds(10)};
};

// The gateway link of a player session (target 1205): logs in with the
// player's gateway data, passes the gateway's replies and notices on, writes
// the player's gateway requests, and reconnects after a lost connection (3 s
// at first, longer while the losses go on). A login the gateway leaves
// unanswered is a lost connection; a login lost with its connection, or left
// unanswered, gets the player a failure answer.
class GatewaySocketHandler : public BaseHandler {
public:
    GatewaySocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                         GatewayTimings timings = {});
    ~GatewaySocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t n) override;
    using BaseHandler::handleReceiveData;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;
    void connectServer(const MessagePayload& payload) override;
    void setupConnection(const nlohmann::json& data) override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

    // One framed packet from the gateway; header, body and len are valid for
    // the call only.
    void handleGatewayService(const PKT_HDR* header, const uint8_t* body, size_t len);

    // The player's gateway requests (actions 21 to 24).
    void sendAgentGwSvcModeChange(const MessagePayload& payload);
    void sendAgentGwSvcCertTicketx(const MessagePayload& payload);
    void sendGwSvcRegOpeningBraodNoti(const MessagePayload& payload);
    void sendAgentSvcSvrUtc(const MessagePayload& payload);

private:
    // Gateway services.
    void handleLoginAndSendCertTicket(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleNotify(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleUinfTicket(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleGetSolesvr(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleModeChange(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleQueryPostAdv(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleCertTicket(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleNotiOpeningBroad(const PKT_HDR* header, const uint8_t* body, size_t len);
    void handleSvrUtc(const PKT_HDR* header, const uint8_t* body, size_t len);

    // False, with the size error logged, when the body is below min bytes.
    bool checkSize(size_t len, size_t min) const;
    void sendToPlayer(std::string text);
    void writeGateway(uint32_t svc, const std::vector<uint8_t>& body);
    // The GW_SVC_CERT_TICKETX request.
    void writeCertTicketRequest(int32_t ticketType, const std::string& bjId, int32_t category,
                                const std::string& fanTicket);

    // Sends the registrations whose delay has passed and waits for the next.
    void sendDueRegistrations();

    void makeSocket();
    void sendLogin();
    void onLoginTimeout();
    void scheduleReconnect(std::chrono::milliseconds delay);
    void reconnect();
    int32_t broadNo() const;

    GatewayTimings timings_;
    std::shared_ptr<GatewaySocket> socket_;
    GatewayInfo gatewayInfo_;
    std::shared_ptr<BroadInfo> broadInfo_;
    GWPacket recvPacket_;
    bool broadNoReported_ = false;
    bool serverInfoSent_ = false;
    StrandTimer reconnectTimer_;
    bool reconnectPending_ = false;
    // A connect was issued on socket_: the next one takes a fresh socket.
    bool socketUsed_ = false;
    LinkBackoff reconnects_;
    StrandTimer loginTimer_;
    // Registrations waiting out their delay, in the order they came: with
    // one delay for all, the first due is always the front.
    struct PendingRegistration {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> body;
    };
    std::deque<PendingRegistration> registrations_;
    StrandTimer registrationTimer_{strand_};
};
