#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseHandler.h"
#include "core/LinkBackoff.h"
#include "core/StrandTimer.h"
#include "server/ProtoPacket.h"

class BaseSocket;
class SessionInfo;

// The speed check (target 1103, one per process): keeps one connection to
// the speed-check server named by the last accepted connect order, measures
// the upload speed on a schedule started by StartSpeedCheck, stores the
// result in SessionInfo uploadSpeed and tells SessionManager
// (UpdateUploadSpeed), which passes it to every center link.
class SpeedChkSocketHandler : public BaseHandler {
public:
    // Speed-check services.
    static constexpr uint32_t TESTMETHOD = 1;
    static constexpr uint32_t STARTCHECK = 2;
    static constexpr uint32_t CHECKDATA = 3;
    static constexpr uint32_t ENDCHECK = 4;

    static constexpr int32_t kDefaultIntervalSec = 300;

    // The handler's periods; tests shorten them.
    struct Periods {
        // Length of one second of the measurement schedule (the server's
        // interval and the default of 300 count in these).
        std::chrono::milliseconds second{1000};
        // Wait before the one reconnect after a lost connection.
        std::chrono::milliseconds reconnectDelay{3000};
        // How long a TESTMETHOD waits for the server's answer; then the
        // connection counts as lost.
        std::chrono::milliseconds replyTimeout{10000};
    };

    SpeedChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    SpeedChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Periods periods);
    ~SpeedChkSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    using BaseHandler::handleReceiveData;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;
    void connectServer(const MessagePayload& payload) override;
    void setupConnection(const nlohmann::json& info) override;
    void setInfo(std::shared_ptr<SessionInfo> info) override;
    using BaseHandler::setInfo;

    // Arms checkTimer_ to send the next TESTMETHOD after delay (in schedule
    // seconds); a pending wait is cancelled.
    void scheduleNextCheck(std::chrono::seconds delay);

private:
    void handleSpeedChkService(uint16_t svc, const uint8_t* body, size_t len);
    void handleTestMethod(const uint8_t* body, size_t len);
    void handleEndCheck(const uint8_t* body, size_t len);
    void onCheckTimer();
    void onReconnectTimer();
    // Queues chunkCount_ CHECKDATA packets of chunkSize_ zero bytes.
    void sendCheckData();
    // Connects socket_ to serverIp_:serverPort_ when all three are there;
    // false when one is missing.
    bool connectToServer();
    void cancelCheckTimer();
    // A fresh socket, the only one whose events count.
    void makeSocket();
    std::weak_ptr<SpeedChkSocketHandler> weakSelf();

    const Periods periods_;
    std::shared_ptr<BaseSocket> socket_;
    ProtoPacket packet_;
    std::string serverIp_;
    int32_t serverPort_ = 0;
    int32_t chunkSize_ = 0;
    int32_t chunkCount_ = 1;
    int32_t checkIntervalSec_ = kDefaultIntervalSec;
    std::shared_ptr<SessionInfo> sessionInfo_;
    StrandTimer checkTimer_{strand_};
    StrandTimer reconnectTimer_{strand_};
    // The one reconnect after a loss waits the same fixed delay every time.
    LinkBackoff reconnectBackoff_;
    StrandTimer replyTimer_{strand_};
    // A check is ordered; handler strand only, like all the state here.
    bool running_ = false;
};
