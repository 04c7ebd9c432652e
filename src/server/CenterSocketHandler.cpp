/*
 * Runs one session's link to the center: it carries out the manager's messages, owns the socket
 * and its timers, and sorts incoming packets to their handlers. Requests leave through
 * writeCenter, and what the player should hear goes back to the manager through sendToPlayer.
 * ConnectCenterServer supplies the login data and address that later steps read from centerInfo_.
 * The flags linkUp_, awaitedReply_, initUnanswered_ and aliveCheckNotified_ decide whether a
 * failure is told to the alive-check server, to the player, to both or to neither.
 */
#include "server/CenterSocketHandler.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/WireBytes.h"
#include "server/CenterSocketFactory.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"
#include "telemetry/CollectorLog.h"

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;

// All three timers are built on the handler's strand, so their callbacks do not overlap with the
// other work done there.
CenterSocketHandler::CenterSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                                         CenterLinkTiming timing)
    : BaseHandler(ioc, std::move(manager)),
      timing_(timing),
      reconnectTimer_(strand_),
      replyTimer_(strand_),
      peerPortTimer_(strand_) {}

// No shared pointer owns the handler any more, so stop must not reach makeSocket, whose
// shared_from_this would throw.
CenterSocketHandler::~CenterSocketHandler() { stop(); }

const CenterSocketHandler::CenterService* CenterSocketHandler::findCenterService(uint16_t svc) {
    using H = CenterSocketHandler;
    // The number is the shortest body a handler may be given. Handlers read fixed offsets up to it
    // without a check of their own, and handleBContState subtracts 84 from the length, which would
    // wrap on a shorter body. A handler that reads further needs a larger number here.
    static const CenterService services[] = {
        {CCP_SVC_CONNECT, 8, &H::handleConnect},
        {CCP_SVC_GETCONIP, 8, &H::handleGetConIp},
        {CCP_SVC_SETCHINFO, 32, &H::handleSetChInfo},
        {CCP_SVC_GETUSERCOUNT, 48, &H::handleGetUserCount},
        {CCP_SVC_CLOSECH, 12, &H::handleCloseCh},
        {CCP_SVC_ITEMUSING, 8, &H::handleItemUsing},
        {CCP_SVC_BROADINFO_AD, 4, &H::handleBroadInfoAd},
        {CCP_SVC_NETCONTROL, 6, &H::handleNetControlNotify},
        {CCP_SVC_BCONT_STATE, 84, &H::handleBContState},
        {CCP_SVC_JOINCH, 20, &H::handleJoinchCommon},
        {CCP_SVC_GETUSERCOUNT_EX, 52, &H::handleGetUserCountEx},
        {CCP_SVC_GETBJADCON, 8, &H::handleGetBjAdCon},
        {CCP_SVC_SETCHINFO_EX, 4, &H::handleSetChInfoEx},
        {CCP_SVC_GETCHINFO, 4, &H::handleGetChInfo},
        {CCP_SVC_GETITEM_SELL, 8, &H::handleGetItemSell},
        {CCP_SVC_WAITBJSESS, 4, &H::handleWaitBjSess},
        {CCP_SVC_SERVERTIME, 8, &H::handleServerTime},
        {CCP_SVC_AD_IN_BROAD, 4, &H::handleAdInBroad},
        {CCP_SVC_GETNODE_EX, 4, &H::handleGetNodeEx},
        {CCP_SVC_ADDCHILD_EX, 4, &H::handleAddChildEx},
        {CCP_SVC_STOPP2P_EX, 4, &H::handleStopP2PEx},
    };
    const auto it =
        std::find_if(std::begin(services), std::end(services), [svc](const CenterService& s) { return s.svc == svc; });
    return it == std::end(services) ? nullptr : it;
}

// ---------------------------------------------------------------------------
// Messages

void CenterSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::CenterSocketHandler) {
        LOG_BN_ERROR(broadNo(), "잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::ConnectCenterServer: connectServer(msg.payload); break;
        case MsgAction::SendQuitChannel: sendQuitChannel(); break;
        case MsgAction::SendGetChInfoEx: sendGetChInfoEx(msg.payload); break;
        case MsgAction::CheckQuality:
            LOG_BN_INFO(broadNo(), "CheckQuality 수신 quality: {}", msg.quality);
            // A payload that is not a bool leaves the message without effect beyond the log line.
            if (const auto* create = std::get_if<bool>(&msg.payload)) relayQuality(msg.quality, *create);
            break;
        case MsgAction::HandleSendCenter: handleSendCenter(msg.payload); break;
        case MsgAction::NewParent: sendNewParent(msg); break;
        case MsgAction::UpdateUploadSpeed: sendUpdateUploadSpeed(); break;
        case MsgAction::WritePacket: writePacket(msg.payload); break;
        case MsgAction::ReConnectServer: reConnectServer(0); break;
        case MsgAction::DelayedReConnectServer: delayedReConnectServer(msg.payload); break;
        default: LOG_BN_ERROR(broadNo(), "처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

// Until a session is set, broadNo() answers 0 and the code that reads broadInfo_ uses its fallback
// values.
void CenterSocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { broadInfo_ = std::move(info); }

int32_t CenterSocketHandler::broadNo() const { return broadInfo_ ? broadInfo_->broadNo.load() : 0; }

void CenterSocketHandler::sendToPlayer(std::string text) {
    routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, broadNo(), 0,
                           std::make_shared<std::string>(std::move(text))));
}

// Without a socket the request is dropped silently, so callers cannot tell whether it went out. A
// null body with length 0 is how a request without content is sent.
void CenterSocketHandler::writeCenter(uint32_t svc, const void* body, size_t len) {
    if (socket_) socket_->write(static_cast<int>(svc), body, len);
}

// ---------------------------------------------------------------------------
// Socket, connect and loss

// The socket is made by the first connect (setupConnection): an idle session
// holds no descriptor for the center.
void CenterSocketHandler::start() {}

void CenterSocketHandler::makeSocket() {
    // A connect still running on the old socket ends with it (and its
    // result, which still comes, is dropped).
    if (socket_ && socketUsed_) closeSocket();
    // Throws bad_weak_ptr unless a shared pointer owns the handler.
    std::weak_ptr<BaseHandler> self = std::static_pointer_cast<BaseHandler>(shared_from_this());
    socket_ = CenterSocketFactory::instance().orderSocket(ioContext_, std::move(self), timing_.keepAliveInterval);
    // Not yet used: connectCenter may connect this socket as it is, instead of making another.
    socketUsed_ = false;
    setCurrentSocket(socket_);
}

// Ends the link and forgets the login. With the address back to empty and 0, connectCenter refuses
// to run until a new one is set.
void CenterSocketHandler::stop() {
    // Runs from the destructor too: nothing here may post to this handler.
    reconnectTimer_.cancel();
    closeSocket();
    centerInfo_ = CenterInfo{};
    initUnanswered_ = false;
}

// Ends the connection but keeps the socket_ pointer. Clearing the current socket is what makes the
// next connectCenter replace it.
void CenterSocketHandler::closeSocket() {
    if (socket_) socket_->close();
    setCurrentSocket(nullptr);
    // Errors that still arrive from the closed socket are then ignored by handleErrorCode, and a
    // peer port poll already under way stops.
    linkUp_ = false;
    // Half a packet left from this connection would otherwise be joined to the first bytes of the
    // next one.
    recvPacket_.reset();
    // A wait left running would time out later and close the connection that follows.
    settleReply();
    peerPortTimer_.cancel();
    // Requests of a closed connection get no answer.
    parentsAsked_.clear();
}

void CenterSocketHandler::connectServer(const MessagePayload& payload) {
    const JsonPayload info(payload, "connectServer JsonPayload 없음");
    if (!info) {
        LOG_BN_ERROR(broadNo(), "{}", info.fault());
        return;
    }
    try {
        setupConnection(*info);
    } catch (const std::exception& e) {
        // The player link checks fewer keys than are read here: the text
        // names the key that is missing or of the wrong type.
        LOG_BN_ERROR(broadNo(), "connectServer JSON 파싱 실패: {}", e.what());
    }
}

void CenterSocketHandler::setupConnection(const json& info) {
    using namespace jsonfields;
    // This has to come before the fields are read, because stop resets centerInfo_.
    if (socket_ && socket_->isConnected()) {
        stop();
        makeSocket();
    }
    // The fields nobody reads refuse no value: one that does not fit is
    // left empty, 0 or false, with a log line.
    std::vector<std::string> ignored;
    CenterInfo& c = centerInfo_;
    c.appData = getKeptString(info, "APPDATA", ignored);
    // The plain getters throw when the key is missing or of the wrong type, which ends the setup
    // in connectServer before anything is connected. PASSWORD has a default and may be absent.
    c.bjId = getString(info, "BJID");
    c.broadNo = getInt(info, "BNO");
    c.centerIp = getString(info, "CIP");
    c.centerPort = getPort(info, "CPORT");
    c.guid = getKeptString(info, "GUID", ignored);
    c.joinLog = getString(info, "JOINLOG");
    c.parentBroadNo = getKeptInt(info, "PARENTBNO", ignored);
    c.password = getString(info, "PASSWORD", "");
    c.quality = getInt(info, "QUALITY");
    c.scrapBj = getKeptBool(info, "SCRAPBJ", ignored);
    c.setBps = getKeptInt(info, "SETBPS", ignored);
    c.sip = getKeptInt(info, "SIP", ignored);
    c.sport = getKeptInt(info, "SPORT", ignored);
    c.sprotocol = getKeptInt(info, "SPROTOCOL", ignored);
    c.ssBuf = getInt(info, "SSBUF");
    c.ticket = getString(info, "TICKET");
    c.ticketLen = getKeptInt(info, "TICKETLEN", ignored);
    for (const std::string& why : ignored)
        LOG_BN_WARN(broadNo(), "connectServer 값 무시 (사용하지 않는 필드): {}", why);

    // Built once per login and kept, so a rejoin after a reconnect sends the same text again.
    c.joinText = c.joinLog;
    // Without a NUL, find gives npos and the whole ticket is taken; with the bytes a, b, NUL, c
    // the value is ab.
    CCPPacketUtils::appendPair(c.joinText, "ticket", c.ticket.substr(0, c.ticket.find('\0')));

    if (broadInfo_) {
        broadInfo_->qualitySwitch.start(c.quality);
        broadInfo_->ssBuf.exchange(c.ssBuf);
    }
    if (!socket_) makeSocket();
    // Set after the stop above, which clears it. A join reply, an error answer to the awaited step
    // or a reply time-out clears it again, so the player's init is not answered twice.
    initUnanswered_ = true;
    connectCenter();
}

void CenterSocketHandler::connectCenter() {
    if (!socket_ || centerInfo_.centerIp.empty() || centerInfo_.centerPort == 0) {
        LOG_BN_ERROR(broadNo(), "센터 접속 정보가 준비되지 않음 (socket_={}, centerIp='{}', centerPort={})",
                     socket_ ? "set" : "null", centerInfo_.centerIp, centerInfo_.centerPort);
        return;
    }
    // Every connect on a socket of its own: one still running on the old
    // socket ends with it, and its result is not taken for this one's.
    if (socketUsed_ || !isCurrentSocket(socket_->id())) makeSocket();
    // From here the socket is spent: another connect, even after a failure, gets a new one.
    socketUsed_ = true;
    // The link counts as up when handleAfterConnect reports success, not when the connect is
    // started.
    linkUp_ = false;
    socket_->connect(Endpoint{centerInfo_.centerIp, centerInfo_.centerPort});
}

void CenterSocketHandler::handleAfterConnect(const error_code& ec) {
    const std::string& ip = centerInfo_.centerIp;
    const int32_t port = centerInfo_.centerPort;
    if (ec) {
        // Operation aborted here is the socket layer's connect time-out, not
        // a close of ours: it is a failed connect like any other.
        const error_code failure = ec == asio::error::operation_aborted ? error_code(asio::error::timed_out) : ec;
        LOG_BN_ERROR(broadNo(), "center 연결 실패 ({}:{}): {}", ip, port, failure.message());
        // A connect result opens a new round of reporting. reportLostConnection sets the flag
        // again at once, so later errors of this attempt stay quiet.
        aliveCheckNotified_ = false;
        reportLostConnection(failure);
        return;
    }
    LOG_BN_INFO(broadNo(), "center 연결 성공 ({}:{})", ip, port);
    aliveCheckNotified_ = false;
    linkUp_ = true;
    // Reading starts before the first request goes out. The answer to CONNECT drives the rest of
    // the join, as each handler sends the next request.
    if (socket_) socket_->asyncRead();
    writeCenter(CCP_SVC_CONNECT, nullptr, 0);
    LOG_BN_INFO(broadNo(), "CCP_SVC_CONNECT 패킷 전송 완료");
    awaitReply(CCP_SVC_CONNECT);
}

// One reply is awaited at a time, and a new wait replaces the old one. Nothing ends the GETCONIP
// wait while joinWhenListening polls for the peer port, so it runs on until the JOINCH wait takes
// its place. The weak pointer keeps a pending timer from holding the handler alive.
void CenterSocketHandler::awaitReply(uint32_t svc) {
    awaitedReply_ = svc;
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    replyTimer_.arm(timing_.replyTimeout, [weak] {
        if (auto self = std::static_pointer_cast<CenterSocketHandler>(weak.lock())) self->onReplyTimeout();
    });
}

// Zero means that nothing is awaited; handlePacket tests for it before it compares services.
void CenterSocketHandler::settleReply() {
    awaitedReply_ = 0;
    replyTimer_.cancel();
}

void CenterSocketHandler::onReplyTimeout() {
    // Copied for the log line, since the wait is over from here on.
    const uint32_t svc = awaitedReply_;
    awaitedReply_ = 0;
    LOG_BN_ERROR(broadNo(), "center 응답 시간 초과 (svc={}, {}ms) - 연결 종료", svc, timing_.replyTimeout.count());
    // Lost like a reset connection; the player's init waits no longer.
    const bool wasUp = linkUp_;
    // This clears linkUp_, which is why its value was saved first.
    closeSocket();
    if (wasUp && !aliveCheckNotified_) reportLostConnection(asio::error::timed_out);
    // A rejoin (after a reallocation) is not the player's init: a player
    // that has its answer, watching already, hears nothing of it.
    if (!initUnanswered_) return;
    // Cleared before the error goes out, so a time-out on a later rejoin does not answer the same
    // init again.
    initUnanswered_ = false;
    sendToPlayer(hls::makeErrorReply(HLS_AGENT_SVC_INIT_BROAD, -1));
}

void CenterSocketHandler::handleErrorCode(const error_code& ec) {
    // Operation aborted comes from a close of this link's socket. Only a
    // link that is up can be lost: an error on a socket that never
    // connected (a write after the player left a session that never
    // joined) is no news for the alive-check server.
    if (ec == asio::error::operation_aborted || aliveCheckNotified_ || !linkUp_) return;
    reportLostConnection(ec);
}

// Reports a loss to the collector log and the alive-check server. The flag set first stays until
// the next connect result, so a read error followed by a write error gives one report. Nothing
// here reconnects: that takes a further message.
void CenterSocketHandler::reportLostConnection(const error_code& ec) {
    aliveCheckNotified_ = true;
    const int32_t bno = broadNo();
    std::string bj;
    int32_t pbno = bno;
    if (broadInfo_) {
        // Loaded atomically because the shared pointer may be replaced from another thread; a null
        // one leaves the name empty.
        if (auto id = std::atomic_load(&broadInfo_->bjId)) bj = *id;
        // A parent of 0 means none, and the session's own number is reported in its place: number
        // 500 with parent 0 gives 500, with parent 300 it gives 300.
        if (const int32_t parent = broadInfo_->parentBroadNo.load(); parent != 0) pbno = parent;
    }
    const std::string reason = ec.message();
    collectorLogCloseInfoLog(bj, bno, pbno, SOCKET_CLOSE_CENTER, 0, 0, 0, 0, reason.c_str());

    auto order = std::make_shared<json>(json{{"centerIp", centerInfo_.centerIp},
                                             {"centerPort", centerInfo_.centerPort},
                                             {"errorCode", ec.value()},
                                             {"optValue", ec.value()},
                                             {"sockKey", 0}});
    routeToManager(Message(MsgTarget::AliveChkSocketHandler, MsgAction::ConnectAliveServer, bno, 0, std::move(order)));
    LOG_BN_INFO(bno, "AliveCheck 호출: centerIp={}, centerPort={}, errorCode={}, errorMsg={}", centerInfo_.centerIp,
                centerInfo_.centerPort, ec.value(), reason);
    LOG_BN_WARN(bno, "Center 연결 끊김: {}", reason);
}

// ---------------------------------------------------------------------------
// Reconnect

void CenterSocketHandler::reConnectServer(int delayMs) {
    // The old connection ends at once; the delay counts only towards the new one. initUnanswered_
    // is left as it is, so an init still waiting can be answered over the next connection.
    closeSocket();
    // A later order replaces a pending one: only the latest is carried out.
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    // A negative delay counts as 0, and even 0 goes through the timer.
    reconnectTimer_.arm(std::chrono::milliseconds(std::max(delayMs, 0)), [weak] {
        if (auto self = std::static_pointer_cast<CenterSocketHandler>(weak.lock())) self->onReconnectTimer();
    });
}

void CenterSocketHandler::onReconnectTimer() {
    makeSocket();
    LOG_BN_INFO(broadNo(), "Center 재연결 시도 ({}:{})", centerInfo_.centerIp, centerInfo_.centerPort);
    // The address is read now, not when the reconnect was ordered, so a change made during the
    // delay counts.
    connectCenter();
}

void CenterSocketHandler::delayedReConnectServer(const MessagePayload& payload) {
    const JsonPayload order(payload, "delayedReConnectServer JsonPayload 없음");
    if (!order) {
        LOG_BN_ERROR(broadNo(), "{}", order.fault());
        return;
    }
    // Read into locals first: an order with a missing or unfit key leaves the present address and
    // connection untouched.
    std::string ip;
    int32_t port = 0;
    int32_t delayMs = 0;
    try {
        ip = jsonfields::getString(*order, "centerIp");
        port = jsonfields::getPort(*order, "centerPort");
        delayMs = jsonfields::getInt(*order, "rejoinDelay");
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "delayedReConnectServer JSON 파싱 실패: {}", e.what());
        return;
    }
    LOG_BN_INFO(broadNo(), "Gateway 재할당: {}:{} → {}:{} (재연결 대기: {}ms)", centerInfo_.centerIp,
                centerInfo_.centerPort, ip, port, delayMs);
    // Kept for good, so a later plain ReConnectServer also goes to the new address.
    centerInfo_.centerIp = std::move(ip);
    centerInfo_.centerPort = port;
    reConnectServer(delayMs);
}

// ---------------------------------------------------------------------------
// Requests

void CenterSocketHandler::sendQuitChannel() {
    LOG_BN_INFO(broadNo(), "CCP_SVC_QUITCH(24) 패킷 전송");
    // Sends the request and no more: the link stays open, and handleCenterService ignores an
    // answer to it.
    writeCenter(CCP_SVC_QUITCH, nullptr, 0);
}

void CenterSocketHandler::sendGetChInfoEx(const MessagePayload& payload) {
    LOG_BN_INFO(broadNo(), "handleGetChInfo 실행");
    const JsonPayload start(payload, "GetChInfo payload 없음", JsonNull::Allowed);
    if (!start) {
        LOG_BN_ERROR(broadNo(), "{}", start.fault());
        return;
    }
    int32_t requested = 0;
    try {
        requested = jsonfields::getInt(*start, "BNO", broadNo());
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "GetChInfo payload 형식 오류: {}", e.what());
        return;
    }
    // BNO decides only whether a request is made. The body names the session's own number, so a
    // payload with 7 in session 5 asks for 5.
    if ((requested != 0 || centerInfo_.broadNo != 0) && socket_ && socket_->isOpen()) {
        uint8_t body[4];
        wire::writeU32(body, static_cast<uint32_t>(broadNo()));
        writeCenter(CCP_SVC_GETCHINFO, body, sizeof body);
        return;
    }
    LOG_BN_ERROR(broadNo(), "센터 소켓 미준비 또는 broadNo 없음");
}

void CenterSocketHandler::handleSendCenter(const MessagePayload& payload) {
    const JsonPayload message(payload, "handleSendCenter JsonPayload 없음", JsonNull::Allowed);
    if (!message) {
        LOG_BN_ERROR(broadNo(), "{}", message.fault());
        return;
    }
    // A null payload passes the check above but is refused here, since it is no object.
    if (!message->is_object()) {
        LOG_BN_ERROR(broadNo(), "파싱된 데이터가 객체가 아님: {}", hls::dumpCompact(*message));
        return;
    }
    const auto data = message->find("DATA");
    // Tested before SVC is read, so a message without DATA is dropped without a log line even when
    // SVC is missing too.
    if (data == message->end()) return;
    try {
        const int32_t svc = jsonfields::getInt(*message, "SVC");
        // The center gets the DATA value alone as compact JSON behind its length: {"a":1} makes a
        // text of 7 bytes.
        const std::vector<uint8_t> body = CCPPacketUtils::makeLengthPrefixed(hls::dumpCompact(*data));
        writeCenter(static_cast<uint32_t>(svc), body.data(), body.size());
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "handleSendCenter JSON 파싱 실패: {}", e.what());
    }
}

void CenterSocketHandler::writePacket(const MessagePayload& payload) {
    const auto* packet = std::get_if<std::shared_ptr<writePacketPayload>>(&payload);
    // The tests run in this order because the payload may hold another type, and a pointer of the
    // right type may still be null.
    if (packet == nullptr || !*packet || (*packet)->svc == 0) {
        LOG_BN_ERROR(broadNo(), "writePayload 없음");
        return;
    }
    const std::vector<uint8_t>& data = (*packet)->data;
    writeCenter(static_cast<uint32_t>((*packet)->svc), data.empty() ? nullptr : data.data(), data.size());
}

// ---------------------------------------------------------------------------
// Receiving

void CenterSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    // A TCP read may end inside a packet or hold several, so recvPacket_ does the framing and
    // hands over complete packets.
    recvPacket_.feed(data, length, [this](FramedPacket&& packet) { handlePacket(packet); });
}

void CenterSocketHandler::handlePacket(const FramedPacket& packet) {
    const tCCP_HEADER header = tCCP_HEADER::read(packet.header.data());
    try {
        if (header.errorCode != 0) {
            // The player gets the center's own answer: the step waits no
            // more, and an init waiting on it has its answer.
            if (awaitedReply_ != 0 && (header.svc & 0xFFFF) == awaitedReply_) {
                // The services were compared on their low 16 bits. A refused step leaves the
                // connection open, with no wait left to close it.
                settleReply();
                initUnanswered_ = false;
            }
            LOG_BN_WARN(broadNo(), "패킷 에러코드: {}", header.errorCode);
            handleCenterError(header);
            return;
        }
        // The service number is cut to 16 bits here, so 0x10014 is handled as 0x14.
        handleCenterService(static_cast<uint16_t>(header.svc), packet.bodyData(), packet.length);
    } catch (const std::exception& e) {
        // One bad packet must not take the link (or the process) down.
        LOG_BN_ERROR(broadNo(), "센터 패킷 처리 실패 (svc={}): {}", header.svc, e.what());
    }
}

void CenterSocketHandler::handleCenterError(const tCCP_HEADER& header) {
    LOG_BN_ERROR(broadNo(), "센터 오류 발생 - svc: {}, errorCode: {}", header.svc, header.errorCode);
    // The player gets the center's own service number here, not one of the HLS_AGENT_SVC
    // constants.
    sendToPlayer(hls::makeErrorReply(static_cast<int32_t>(header.svc), header.errorCode));
}

// The table is searched before the range test, so a listed service is handled whatever its number.
// An unlisted one up to CCP_SVC_LAST_CENTER_OWN is logged and dropped, and a higher one goes to
// the player as text.
void CenterSocketHandler::handleCenterService(uint16_t svc, const uint8_t* body, size_t len) {
    if (svc == CCP_SVC_QUITCH || svc == CCP_SVC_IGNORED_36) return;
    if (const CenterService* service = findCenterService(svc)) {
        if (len < service->minLength) {
            LOG_BN_ERROR(broadNo(), "패킷 크기 부족: {} < {}", len, service->minLength);
            return;
        }
        (this->*(service->handle))(body, len);
        return;
    }
    if (svc <= CCP_SVC_LAST_CENTER_OWN) {
        LOG_BN_ERROR(broadNo(), "처리되지 않은 패킷 서비스 코드 {}", svc);
        return;
    }
    handlePassThrough(svc, body, len);
}

void CenterSocketHandler::handlePassThrough(uint16_t svc, const uint8_t* body, size_t len) {
    // These services have no table entry and so no minimum of their own. The log line below also
    // reads the first 4 bytes.
    if (len < 4) {
        LOG_BN_ERROR(broadNo(), "패킷 크기 부족: {} < {}", len, 4);
        return;
    }
    const auto text = CCPPacketUtils::readLengthPrefixed(body, len);
    if (!text) {
        LOG_BN_ERROR(broadNo(), "센터 패킷 텍스트 길이 오류: svc={}, 길이={}, 본문={}", svc, wire::readI32(body), len);
        return;
    }
    // Keys in alphabetical order (DATA, RESULT, SVC); bytes that are not
    // UTF-8 are replaced.
    const json reply{{"DATA", std::string(*text)}, {"RESULT", 0}, {"SVC", svc}};
    sendToPlayer(hls::dumpCompact(reply));
}
