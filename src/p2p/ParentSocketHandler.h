#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/BaseHandler.h"
#include "core/GatherBuffer.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamPacketUtils.h"
#include "socket/PacketFramer.h"

class P2PInfo;
class ParentSocket;

// The link to the parent peer of one watched quality (target 1302): connects
// to the parent the center names (ConnectParent), asks it for the broadcast
// in this quality, frames what it sends, tells the player what kind of parent
// it has and answers the player's quality question. Every failure of the link
// ends in sendRequestNewParent, which keeps at most one request outstanding.
class ParentSocketHandler : public BaseHandler {
public:
    // Periods and clock; the agent's real values are the defaults.
    struct Timing {
        std::chrono::milliseconds keepAlive{30000};  // parent of the server kind
        // System-clock milliseconds: connect times, rate limits, probes.
        std::function<int64_t()> nowMs;
    };

    // The smallest spacing of the collector records made for child frame
    // checks, per link.
    static constexpr int64_t kFrameCheckReportSpacingMs = 3000;

    ParentSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ParentSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing);
    ~ParentSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    using BaseHandler::handleReceiveData;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;
    void connectServer(const MessagePayload& payload) override;
    void setupConnection(const nlohmann::json& info) override;
    void setInfo(std::shared_ptr<P2PInfo> info) override;
    using BaseHandler::setInfo;

    // Asks the center for another parent (NewParent to 1207) unless the
    // broadcast is in the non-stop state or a request is outstanding.
    void sendRequestNewParent(int allocType, int detailReason);
    // One packet of the parent, as framed.
    void handleParentService(uint16_t service, const SharedBytes& body);
    // The buffer-filled report to the center, once per parent, once the
    // queue holds 61 frames.
    void sendBuffilledEx();

private:
    void stopLink(bool fromDestructor);
    void handleAdaptive(const MessagePayload& payload);
    void sendReqFrameCheck(int32_t sess);
    // The P2P_STATUS_FRAME_GAP collector record (detail reason 12).
    void sendFrameGapRecord(int32_t childCnt, const std::string& text);
    void writeFrameCheck(int32_t sess);
    void sendParentLogToWeb();
    void startChecks();

    // Routes a message with this link's broadcast number and quality.
    void route(MsgTarget target, MsgAction action, MessagePayload payload = {});
    int64_t nowMs() const;
    int32_t broadNo() const;
    int32_t quality() const;
    std::string qualityName() const;

    const Timing timing_;

    std::shared_ptr<ParentSocket> socket_;
    StreamPacket<PACKET_HEADER> recvPacket_;
    std::string parentIp_;
    int32_t parentPort_ = 0;
    int32_t parentSess_ = 0;
    int32_t parentType_ = 0;
    bool buffilledSent_ = false;
    int32_t slowHealthReplies_ = 0;
    int64_t healthWindowStartMs_ = 0;
    uint64_t healthWindowAudioCount_ = 0;
    int64_t lastHealthProbeMs_ = 0;
    uint64_t frameGapLimitMs_ = 500;
    uint64_t frameGapViolations_ = 0;
    int64_t frameNoRange_ = 5000;
    uint32_t apsLastAudioCount_ = 0;
    int64_t apsLastSampleMs_ = 0;
    double apsRateSum_ = 0;
    int32_t apsSampleCount_ = 0;
    int32_t apsGoodStreak_ = 0;
    int32_t apsState_ = 0;
    uint32_t rttSampleCount_ = 0;
    uint32_t rttEvaluatedCount_ = 0;
    int64_t rttSumMs_ = 0;
    int32_t rttGoodStreak_ = 0;
    int32_t rttState_ = 0;
    std::shared_ptr<P2PInfo> info_;
    int64_t lastFrameCheckRequestMs_ = 0;
    int64_t lastFrameGapLogMs_ = 0;
    std::atomic<bool> timersStarted_{false};
    std::atomic<bool> newParentRequested_{false};
    std::atomic<bool> connecting_{false};
    std::atomic<uint8_t> noFrameTicks_{0};

    // Connect attempts whose result has not come back yet. Each attempt
    // reports once; a result that leaves others outstanding belongs to an
    // attempt that was given up (a socket replaced after a Stop).
    uint32_t connectsInFlight_ = 0;
    // A parent connection is up: errors of the socket count only then, so a
    // second error of the same loss (read and write) asks nothing more.
    bool linkUp_ = false;
    // When the last collector record for a child's frame check went out.
    int64_t lastFrameCheckReportMs_ = 0;
};
