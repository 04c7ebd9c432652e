#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BaseHandler.h"
#include "core/StrandTimer.h"
#include "platform/NetworkInterfaces.h"
#include "server/CCPPacket.h"
#include "server/CenterInfo.h"
#include "server/CenterSocket.h"
#include "server/ChInfo.h"

class BroadInfo;

// Periods, clock and interface list of a center link; tests give their own.
struct CenterLinkTiming {
    std::chrono::milliseconds keepAliveInterval = CenterSocket::kKeepAliveInterval;
    // How long each step of the join sequence waits for the center's reply.
    std::chrono::milliseconds replyTimeout{std::chrono::seconds(10)};
    // The link's clock, in milliseconds (the join sequence's times and
    // delay).
    std::function<int64_t()> nowMs = currentTimeMillis;
    // The machine's interfaces (local address and AUTH's hardware address).
    platform::InterfaceLister interfaces = platform::listNetInterfaces;

    static int64_t currentTimeMillis();
};

// The link of one player session to the center server (target 1207). It
// takes its orders as messages, connects with the player's login data,
// frames what the center sends and dispatches it by service; services the
// agent does not handle itself go to the player as they are. A lost
// connection is reported once per connect result (collector record, alive
// check); the link reconnects only when told to. Each step of the join
// sequence waits for its reply for a bounded time: a center that does not
// answer is a lost one, and the player's init gets an error answer.
//
// The class is spread over several files: this link and its dispatch in
// CenterSocketHandler.cpp, the service handlers in files of their own
// (CenterJoin.cpp, CenterChannelInfo.cpp, CenterChannelStart.cpp,
// CenterQualityRelay.cpp, CenterNotices.cpp). Service handlers take the
// packet body and its length; the dispatcher has already checked the
// length against the service's minimum.
class CenterSocketHandler : public BaseHandler {
public:
    CenterSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, CenterLinkTiming timing = {});
    ~CenterSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;
    void connectServer(const MessagePayload& payload) override;
    void setupConnection(const nlohmann::json& info) override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

    // Closes the connection and connects again after delayMs to the current
    // center address. A later order replaces a pending one.
    void reConnectServer(int delayMs);
    // A packet without error code, by the low 16 bits of its service.
    void handleCenterService(uint16_t svc, const uint8_t* body, size_t len);
    // A packet with an error code: the player gets the error text.
    void handleCenterError(const tCCP_HEADER& header);

    // The channel information of a NUL-terminated key/value text (the
    // all-zero record for null). Pure: no state, no log.
    static ChInfo parseChInfo(const char* text);

    // The current socket, null before the first connect (strand only); lets
    // a test see what it has read.
    const std::shared_ptr<CenterSocket>& socket() const { return socket_; }

protected:
    // Shared by the service handlers.

    // Sends the text to the player (SendTextToWeb, quality 0).
    void sendToPlayer(std::string text);
    // Writes one packet when there is a socket.
    void writeCenter(uint32_t svc, const void* body, size_t len);
    // The join step now waits for the reply of svc (replyTimeout); settled
    // by the step that takes the reply, or by an error reply to svc.
    void awaitReply(uint32_t svc);
    void settleReply();
    // The session's broadcast number (0 before setInfo).
    int32_t broadNo() const;

    std::shared_ptr<CenterSocket> socket_;
    CCPPacket recvPacket_;
    CenterInfo centerInfo_;
    std::shared_ptr<BroadInfo> broadInfo_;
    bool aliveCheckNotified_ = false;
    // The latest connect succeeded and this link has not closed the socket
    // since: only then is an error a lost connection.
    bool linkUp_ = false;
    bool uploadDisabled = false;
    bool peerSetupDone_ = false;

private:
    // One entry of the service dispatch.
    struct CenterService {
        uint16_t svc;
        size_t minLength;
        void (CenterSocketHandler::*handle)(const uint8_t* body, size_t len);
    };
    static const CenterService* findCenterService(uint16_t svc);

    // --- The link itself (CenterSocketHandler.cpp) ---
    // The message's JSON document, or null after the error line `missing`
    // (or, with refuseNull, "JsonPayload 비어있음" for a JSON null).
    void delayedReConnectServer(const MessagePayload& payload);
    void sendQuitChannel();
    void sendGetChInfoEx(const MessagePayload& payload);
    void handleSendCenter(const MessagePayload& payload);
    void writePacket(const MessagePayload& payload);
    void handlePassThrough(uint16_t svc, const uint8_t* body, size_t len);
    void handlePacket(const FramedPacket& packet);
    // A fresh socket from the factory, replacing the current one.
    void makeSocket();
    // Closes the socket and drops what was received; nothing it still
    // reports (a connect cut short, its last chunks) reaches the link.
    void closeSocket();
    void onReplyTimeout();
    // Connects socket_ to the center address, or logs why it cannot.
    void connectCenter();
    void onReconnectTimer();
    // Collector record and alive-check order for a lost or failed connection.
    void reportLostConnection(const boost::system::error_code& ec);

    // --- Join sequence (CenterJoin.cpp) ---
    void handleConnect(const uint8_t* body, size_t len);
    void handleGetConIp(const uint8_t* body, size_t len);
    void handleJoinchCommon(const uint8_t* body, size_t len);
    void sendUpdateUploadSpeed();
    void sendCcpSvcAuth();
    void sendJoinch();
    // The join names the peer port: a listener still binding when the
    // center is ready for the join is waited for, a little.
    void joinWhenListening(int64_t waitedMs);

    // --- Channel information (CenterChannelInfo.cpp) ---
    void handleSetChInfoEx(const uint8_t* body, size_t size);

    // --- Channel start and parents (CenterChannelStart.cpp) ---
    void handleGetChInfo(const uint8_t* body, size_t len);
    void handleGetNodeEx(const uint8_t* body, size_t len);
    void sendNewParent(const Message& msg);
    // The parent to replace, when the request names one ("0.0.0.0" and 0
    // when it does not).
    void requestNewParent(int allocType, int quality, int detailReason, const std::string& parentIp = "0.0.0.0",
                          int parentPort = 0);
    // The center's answer named a parent for this stream type: its oldest
    // request is answered.
    void parentNamed(uint32_t streamType);
    // The center's answer named no parent at all (empty, a length of 0,
    // broken): the oldest request is answered with nothing, and the parent
    // link of its quality is told (NewParent), which asks again at the pace
    // of failed parents.
    void noParentNamed();

    // --- Quality relay (CenterQualityRelay.cpp) ---
    void relayQuality(int quality, bool create);
    void sendStopP2P(int quality, int cdn);
    void handleAddChildEx(const uint8_t* body, size_t len);
    void handleStopP2PEx(const uint8_t* body, size_t len);

    // --- Center notices (CenterNotices.cpp) ---
    void handleSetChInfo(const uint8_t* body, size_t len);
    void handleGetUserCount(const uint8_t* body, size_t len);
    void handleCloseCh(const uint8_t* body, size_t len);
    void handleItemUsing(const uint8_t* body, size_t len);
    void handleBroadInfoAd(const uint8_t* body, size_t len);
    void handleNetControlNotify(const uint8_t* body, size_t len);
    void handleBContState(const uint8_t* body, size_t len);
    void handleGetUserCountEx(const uint8_t* body, size_t len);
    void handleGetBjAdCon(const uint8_t* body, size_t len);
    void handleGetItemSell(const uint8_t* body, size_t len);
    // Services 77 and 85: one reply (SVC 19), their own log name.
    void sendItemSell(uint16_t svc, const char* name, const uint8_t* body, size_t len);
    void handleWaitBjSess(const uint8_t* body, size_t len);
    void handleServerTime(const uint8_t* body, size_t len);
    void handleAdInBroad(const uint8_t* body, size_t len);

    const CenterLinkTiming timing_;
    // The pending reconnect; a later order (or a stop) replaces it.
    StrandTimer reconnectTimer_;
    // A connect was issued on socket_: the next connect takes a fresh one,
    // so that the result of the earlier one is not taken for its own.
    bool socketUsed_ = false;
    StrandTimer replyTimer_;
    uint32_t awaitedReply_ = 0;
    StrandTimer peerPortTimer_;
    // The player's init waits for its answer (the join, or its failure):
    // only then does a join step that times out answer it.
    bool initUnanswered_ = false;
    // Parent requests written on this connection and not yet answered, the
    // oldest first: the center answers them in order, and an answer that
    // names nothing carries no quality of its own. Bounded: a center that
    // never answers leaves no more than this many.
    struct AskedParent {
        int quality;
        uint32_t streamType;
    };
    static constexpr size_t kMaxAskedParents = 16;
    std::deque<AskedParent> parentsAsked_;
};
