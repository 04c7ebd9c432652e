#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/GatherBuffer.h"
#include "core/LinkBackoff.h"
#include "core/StrandTimer.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/QualityHandler.h"
#include "p2p/StreamPacketUtils.h"
#include "socket/BaseSocket.h"
#include "socket/PacketFramer.h"

class P2PInfo;
class FeatureSocket;

// The feature-server source of one watched quality (target 1306): looks the
// feature server up at the load balancer, keeps one connection to it and
// pulls frames from it at start-up (Bootstrap), while the parent link
// replaces its parent (ChangeParent) and when the stream starves
// (Emergency). Frames go to the queue and the player as the parent's do.
// A lost or failed connection is looked up and connected again, at a pace
// that slows down while connections keep failing.
class FeatureSocketHandler : public QualityHandler {
public:
    enum class FeatureMode : int32_t { None = 0, Bootstrap = 1, ChangeParent = 2, Emergency = 3 };

    struct Timing {
        // The load balancer lookup's whole-transfer limit.
        long lookupTimeoutSeconds = 3;
        // A connection that failed, or ended before it had lived
        // stableAfterMs, is tried again later: at once the first time, then
        // after waits doubling from reconnectFirst to reconnectMax.
        std::chrono::milliseconds reconnectFirst{500};
        std::chrono::milliseconds reconnectMax{30000};
        int64_t stableAfterMs = 10000;
        // Link-clock milliseconds (linkClockMs): the emergency's end, low-buffer spacing,
        // a connection's age.
        std::function<int64_t()> nowMs;
    };

    static constexpr double kLowBufferLowerSeconds = 1.0;
    static constexpr double kLowBufferUpperSeconds = 1.5;
    static constexpr int32_t LOW_BUFFER_COUNT_LIMIT = 20;
    static constexpr int64_t LOW_BUFFER_ACTION_INTERVAL_MS = 2000;
    static constexpr int64_t kEmergencyRunMs = 2001;

    FeatureSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    FeatureSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing);
    ~FeatureSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    using BaseHandler::handleReceiveData;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;

    // Looks the feature server up off the strand, then connects to it on a
    // fresh socket (an empty Endpoint when the lookup failed, which the
    // connect reports).
    void connectFeatureServer();
    // The load balancer's answer for the broadcast; blocks for up to the
    // time-out and touches no handler state. An empty Endpoint on a failure
    // (logged).
    static Endpoint getFeatureAddress(int32_t broadNo, int32_t quality, long timeoutSeconds);
    // The load balancer's reply "fc_ip=...&fc_port=..."; an empty Endpoint
    // (logged) for anything unusable.
    static Endpoint parseFeatureLBResponse(const std::string& body);

    void handleFeatureService(uint16_t service, const SharedBytes& body);
    void handlePushFrame(int pushStatus);
    void handleReqCacheStop();
    void sendReqCacheDataVer2(int pushTime);
    void handleBufferLowLevel(nlohmann::json&& data);
    void handleEmergencyMode();

    FeatureMode featureMode() const { return featureMode_; }
    // A retry waits for its time (strand only); a test moves its clock then.
    bool reconnectPending() const { return reconnectTimer_.armed(); }
    static const char* modeText(FeatureMode mode);

private:
    void handleBroadcastStreamVer2();
    void handleCacheHeaderVer2(const uint8_t* body, size_t len);
    void handleCacheDataVer2(const SharedBytes& body);
    void writeRequest(uint16_t service, const std::vector<uint8_t>& body);
    void makeSocket();
    // The connection failed or ended: the next one after the pace's wait.
    // True when this is the first failure of a run.
    bool retryLater();
    bool connected() const;
    int64_t nowMs() const;
    uint32_t streamType() const;

    const Timing timing_;
    std::shared_ptr<FeatureSocket> socket_;
    StreamPacket<PACKET_HEADER> recvPacket_;
    bool cacheStopSent_ = false;
    FeatureMode featureMode_ = FeatureMode::None;
    double bufferLeft_ = 0;
    int32_t lowBufferCount_ = 0;
    int64_t lastLowBufferActionMs_ = 0;
    int64_t emergencyStartMs_ = 0;
    std::string featureIp_;
    uint32_t featurePort_ = 0;
    bool reconnecting_ = false;
    bool bufferFilledOnce_ = false;
    // When the current connection came up (nowMs); 0 while none is up.
    int64_t connectedAtMs_ = 0;
    LinkBackoff reconnects_;
    StrandTimer reconnectTimer_;
    // Counts starts and stops: a lookup begun before the latest one is void.
    uint64_t lookups_ = 0;
};
