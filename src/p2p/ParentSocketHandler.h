#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/GatherBuffer.h"
#include "core/StrandTimer.h"
#include "p2p/NewParentBudget.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/ParentHealthChecks.h"
#include "p2p/ParentLinkView.h"
#include "p2p/QualityHandler.h"
#include "p2p/StreamPace.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamRecords.h"
#include "socket/PacketFramer.h"

class P2PInfo;
class ParentSocket;

// The link to the parent peer of one watched quality (target 1302): connects
// to the parent the center names (ConnectParent), asks it for the broadcast
// in this quality, frames what it sends, tells the player what kind of parent
// it has and answers the player's quality question. Every failure of the link
// ends in sendRequestNewParent, whose one budget (NewParentBudget) keeps at
// most one request outstanding and paces requests while parents fail. A
// parent's frames are judged by their numbers against the agent's own clock
// and the center's number (StreamPace) before they are taken.
class ParentSocketHandler : public QualityHandler {
public:
    // Periods and clock; the agent's real values are the defaults.
    struct Timing {
        std::chrono::milliseconds receiveCheck{200};
        std::chrono::milliseconds healthCheck{1500};
        std::chrono::milliseconds apsCheck{1100};
        std::chrono::milliseconds rttCheck{1000};
        std::chrono::milliseconds keepAlive{30000};  // parent of the server kind
        // A new-parent request the center never answered lets the next one
        // go out after this long.
        int64_t requestLapseMs = 30000;
        // Requests leaving failed parents (refused, timed out, lost, silent,
        // or connected without bringing the stream on by productiveMs): the
        // first at once, then waits doubling from `first` to `max` after the
        // request before. A parent that streams ends the run.
        std::chrono::milliseconds failedRequestFirst{500};
        std::chrono::milliseconds failedRequestMax{10000};
        int64_t productiveMs = 2000;
        // And never more than this many requests in any such window.
        int64_t requestWindowMs = 60000;
        std::size_t requestsPerWindow = 10;
        // A parent gone silent: its health check unanswered this long means
        // it is stuck; one that answers is given this much silence (0: three
        // stall bounds of the setting) before it is left.
        int64_t stallAnswerMs = 1000;
        int64_t stallPatienceMs = 0;
        // The stream this far behind the clock asks for a new parent (0: the
        // status checker's setting "streamStatus.stall_timeout_ms").
        int64_t stallMs = 0;
        // How far a parent's frames may run ahead of the agent's clock.
        StreamPace::Bounds pace;
        // The link's clock (linkClockMs: it never steps and counts sleep), in
        // milliseconds: connect times, rate limits, probes, the pace.
        std::function<int64_t()> nowMs;
    };

    // The smallest spacing of the collector records made for child frame
    // checks, per link.
    static constexpr int64_t kFrameCheckReportSpacingMs = 3000;
    // The frame checks' new-parent requests and frame-jump reports.
    static constexpr int64_t kFrameCheckRequestSpacingMs = 3001;
    static constexpr int64_t kFrameJumpReportSpacingMs = 600001;
    // A parent only behind is asked about again once its gap can have
    // closed, and this much more (a frame's time, rounded up).
    static constexpr int64_t kGapClosingFrameMs = 100;
    // No health check this soon after a connect.
    static constexpr int64_t kCheckSettleMs = ParentHealthChecks::kCheckSettleMs;

    using CheckTicks = ParentHealthChecks::Ticks;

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

    // Asks the center for another parent (NewParent to 1207) unless the
    // broadcast is in the non-stop state or a request is outstanding (sent
    // less than requestLapseMs ago, or waiting for its turn); one that comes
    // before its turn waits for it.
    void sendRequestNewParent(int allocType, int detailReason);
    // One packet of the parent, as framed.
    void handleParentService(uint16_t service, const SharedBytes& body);
    // The buffer-filled report to the center, once per parent, once the
    // queue holds 61 frames (queuedFrames: the count the caller read).
    void sendBuffilledEx();
    void sendBuffilledEx(std::size_t queuedFrames);
    CheckTicks checkTicks() const;

protected:
    // Every attempt has a socket of its own: the result of one given up for
    // a newer parent may come after the newer one's, and decides nothing.
    void handleStaleConnect(const boost::system::error_code& ec) override;

private:
    // What the health checks see of this link and may do to it.
    class ChecksView final : public ParentLinkView {
    public:
        explicit ChecksView(ParentSocketHandler& link) : link_(link) {}

        int32_t broadNo() const override;
        std::string qualityName() const override;
        int64_t nowMs() const override;
        int32_t parentType() const override;
        bool linkUp() const override;
        bool parentConnected() const override;
        int64_t parentConnectedAtMs() const override;
        uint64_t audioFrameCount() const override;
        std::optional<QualitySwitch::State> shownQuality() const override;
        void startKeepAlive() override;
        bool sendHealthCheck(uint32_t value) override;
        void requestNewParent(int allocType, int detailReason) override;
        std::weak_ptr<BaseAsyncActor> lifetime() override;

    private:
        ParentSocketHandler& link_;
    };

    // One service of the parent: the smallest body it reads and its handler.
    struct ParentService {
        uint16_t service;
        size_t minimum;
        void (ParentSocketHandler::*handle)(uint16_t service, const SharedBytes& body);
    };
    static const ParentService* findParentService(uint16_t service);

    void stopLink(bool fromDestructor);
    // A request through the budget, carrying the address of the parent it
    // leaves; `readyInMs`: the parent could pass that much later, which
    // replaces the failed-parent wait.
    void requestNewParent(int allocType, int detailReason, const std::string& ip, int32_t port,
                          std::optional<int64_t> readyInMs = std::nullopt);
    void sendRequest(int allocType, int detailReason, const std::string& ip, int32_t port);
    // A request waiting for its turn is given up.
    void dropPendingRequest();
    // The parent's frame was refused as far from the stream or ahead of the
    // clock: dropped, and with `leaving` (the queue as the frame found it)
    // the parent left (at most once per spacing).
    void refuseFrame(const char* why, int64_t frameNo, int64_t detail, const StreamPace::Position* leaving);
    // The parent is left for standing at `frameNo`: what it brought alone
    // goes back.
    void leaveSource(int64_t frameNo, const StreamPace::Position& position);
    // The request that leaves it (4, 6): now, or once the frame checks'
    // spacing allows.
    void askToLeave();
    // A connect result came or the link stopped: no request is outstanding.
    void requestAnswered();
    // The center answered with no parent at all (NewParent from the center
    // link): a failed parent, like one it cannot connect to.
    void handleNoParent();
    void handleAdaptive(const MessagePayload& payload);
    void sendReqFrameCheck(int32_t sess);
    // The P2P_STATUS_FRAME_GAP collector record (detail reason 12).
    void sendFrameGapRecord(int32_t childCnt, const std::string& text);
    void writeFrameCheck(int32_t sess);
    void sendParentLogToWeb();

    // Services of the parent (ParentServices.cpp).
    void handleBroadcastStreamRight(uint16_t service, const SharedBytes& body);
    void handleBroadcastStreamNone(uint16_t service, const SharedBytes& body);
    void handleBroadcastStreamFull(uint16_t service, const SharedBytes& body);
    void handleLiveCacheHeader(uint16_t service, const SharedBytes& body);
    void handleBroadcastStreamVer2(uint16_t service, const SharedBytes& body);
    void handleCacheHeaderVer2(uint16_t service, const SharedBytes& body);
    void handlePushFrame(uint16_t service, const SharedBytes& body);
    void handleStreamStatus(uint16_t service, const SharedBytes& body);
    void handleHealthCheck(uint16_t service, const SharedBytes& body);
    void handleBroadcastStreamRequest(uint16_t service, const SharedBytes& body);

    // Frame intake: checks, then store and deliver (PlayerFrameDelivery).
    void handleCacheDataVer2(uint16_t service, const SharedBytes& body);
    // False when the frame is three seconds or more older than the newest
    // queued one and a new parent was asked for: the frame is dropped.
    bool checkFrameGap(int64_t pts);
    // The same against the newest queued time the caller read.
    bool checkFrameGap(int64_t pts, int64_t newestPts);
    void reportFrameJump(const LIVE_CACHE2& frame, int32_t fps, int64_t lastFrameNo, int64_t now);

    int64_t nowMs() const;

    const Timing timing_;

    std::shared_ptr<ParentSocket> socket_;
    StreamPacket<PACKET_HEADER> recvPacket_;
    std::string parentIp_;
    int32_t parentPort_ = 0;
    int32_t parentSess_ = 0;
    int32_t parentType_ = 0;
    bool buffilledSent_ = false;
    uint64_t frameGapLimitMs_ = 500;
    uint64_t frameGapViolations_ = 0;
    int64_t frameNoRange_ = 5000;
    int64_t lastFrameCheckRequestMs_ = 0;
    int64_t lastFrameGapLogMs_ = 0;
    // When the frame-number check last logged a refused frame.
    int64_t lastFrameNoErrorMs_ = 0;
    std::atomic<bool> connecting_{false};
    ChecksView checksView_{*this};
    ParentHealthChecks checks_;
    StreamPace pace_;
    // The parent was left for what it sent: nothing more is taken from it.
    bool sourceLeft_ = false;
    // The last frame kept when a parent's frames were taken back: the next
    // parent is asked from the one after it until it has come again.
    std::optional<int64_t> resumeAfter_;
    // The last request was the gap check's and no parent has streamed
    // since: the next one it makes waits for the gap to close.
    bool gapAskedLast_ = false;
    // When the last refused frame was logged: one line a second at most.
    int64_t lastRefusalLogMs_ = 0;
    uint64_t refusedSinceLog_ = 0;

    // A parent connection is up: errors of the socket count only then, so a
    // second error of the same loss (read and write) asks nothing more.
    bool linkUp_ = false;
    // When the last collector record for a child's frame check went out.
    int64_t lastFrameCheckReportMs_ = 0;
    // The pace of new-parent requests, and the wait of the one whose turn
    // has not come.
    NewParentBudget budget_;
    StrandTimer requestTimer_;
    // A request the center leaves unanswered is asked again when it lapses
    // (one answered with nothing to connect to goes at the failed-parent
    // pace instead).
    StrandTimer lapseTimer_;
    // A parent left within the frame checks' spacing: the request waits for it.
    StrandTimer leaveTimer_;
};
