#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BaseHandler.h"
#include "session/HlsAgentProtocol.h"

class BroadInfo;
class WebSocket;

// The agent's end of one player's WebSocket (target 1204): wraps the accepted
// connection, validates and dispatches the player's JSON requests, and sends
// the player what the rest of the session hands it.
class WebClientSocketHandler : public BaseHandler {
public:
    WebClientSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~WebClientSocketHandler() override;

    void onMessage(const Message& msg) override;
    // Opens the player connection (handshake, then reading).
    void start() override;
    void stop() override;
    // Starts the close of the player's connection without waiting for it;
    // onClosed runs once it has ended (at once without a connection). On
    // this handler's strand.
    void closeAsync(std::function<void()> onClosed);

    // One whole message from the player, on this handler's strand.
    void handleReceiveData(const std::string& text) override;
    using BaseHandler::handleReceiveData;

    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;
    int32_t getBroadNoUuid() const override;
    int32_t getBroadNo() const override;

    // One service of the player: the keys its "DATA" must hold, in checking
    // order (the first missing one is the one reported), and its handler
    // (none: read and left). A code without a row goes on whole to the
    // center or the gateway (handleSvcAllOne).
    struct PlayerService {
        int32_t svc;
        std::vector<std::string> required;
        void (WebClientSocketHandler::*handle)(nlohmann::json&& data);
    };
    static const std::vector<PlayerService>& playerServices();

    // The player's connection, null before the hand-over (strand only);
    // lets a test reach its strand.
    const std::shared_ptr<WebSocket>& socket() const { return socket_; }

private:
    static const PlayerService* findPlayerService(int32_t svc);
    bool checkWebClientJson(const nlohmann::json& doc) const;
    bool checkDataValid(const PlayerService& service, const nlohmann::json& data) const;

    void handleHlsAgentSvcInitBroad(nlohmann::json&& data);
    void handleHlsAgentSvcStart(nlohmann::json&& data);
    void handleHlsAgentSvcQuality(nlohmann::json&& data);
    void handleHlsAgentSvcUserInfo(nlohmann::json&& data);
    void handleHlsAgentGwSvcModeChange(nlohmann::json&& data);
    void handleHlsAgentGwSvcRegOpeningBroadNoti(nlohmann::json&& data);
    void handleHlsAgentGwSvcCertTicketx(nlohmann::json&& data);
    void handleHlsAgentGwSvcInit(nlohmann::json&& data);
    void handleHlsAgentSvcCheckChangeQuality(nlohmann::json&& data);
    void handleHlsAgentSvcBufferLeft(nlohmann::json&& data);
    void handleHlsAgentSvcSvrUtc(nlohmann::json&& data);
    void handleSvcAllOne(int svc, nlohmann::json&& message);

    void sendHlsAgentSvcQuality(int quality);
    void handleExistBroadNo();

    void acceptPlainSocket(const Message& msg);
    void acceptTlsSocket(const Message& msg);
    // Queues text for the player; false (and logged) without a socket.
    bool sendText(std::string&& text);
    // Ends this session after a hand-over that could not be completed.
    void abandonSession();
    void forwardToGateway(MsgAction action, nlohmann::json&& data);

    std::shared_ptr<WebSocket> socket_;
    std::shared_ptr<BroadInfo> info_;
};
