#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseHandler.h"
#include "core/StrandTimer.h"
#include "server/AliveChkSocket.h"

class BaseSocket;
class BroadInfo;

// The alive check of a player session (target 1206). When the center link
// loses its center it orders a check: one connection to the alive-check
// server, one request naming the center, one verdict. By the verdict the
// handler may ask the gateway for another center, and it always tells the
// player (service 27) whether it did. A server that leaves the request
// unanswered ends the check as a lost connection would.
class AliveChkSocketHandler : public BaseHandler {
public:
    static constexpr int kAliveCheckPort = 6000;
    // optValue that never leads to a reallocation.
    static constexpr int32_t kNoReallocOptValue = -999;

    struct Options {
        // How long the request waits for the verdict; then the check ends
        // as a lost connection.
        std::chrono::milliseconds replyTimeout{std::chrono::seconds(10)};
    };

    AliveChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    AliveChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Options options);
    ~AliveChkSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    using BaseHandler::handleReceiveData;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;
    void setupConnection(const nlohmann::json& info) override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

private:
    void connectAliveServer(const MessagePayload& payload);
    void sendAliveCheckPacket();
    void handlePacket(const FramedPacket& packet);
    void handleServerState(const FramedPacket& packet);
    void notifyServerError(int errorCode, int optValue);
    void handleGatewayReallocation();
    void makeSocket();
    int32_t broadNo() const;

    const Options options_;
    StrandTimer replyTimer_;
    std::shared_ptr<BaseSocket> socket_;
    AliveChkPacket packet_;
    std::string centerIp_;
    int32_t centerPort_ = 0;
    int32_t errorCode_ = 0;
    int32_t optValue_ = 0;
    std::shared_ptr<BroadInfo> broadInfo_;
};
