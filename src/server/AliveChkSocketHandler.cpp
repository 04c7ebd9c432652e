/*
 * Runs one alive check per order. The order is parsed into members, a socket is made and
 * connected, the request goes out once the connect succeeds, and the framed reply becomes a
 * verdict routed to the player and, for some option values, to the gateway. The center's address
 * and the order's codes stay in members until the verdict is reported, so stop(), which clears
 * them, has to come after the notification. The reply timer and socket errors both end the check
 * through handleErrorCode().
 */
#include "server/AliveChkSocketHandler.h"

#include <array>
#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "core/DefaultConfig.h"
#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/WireBytes.h"
#include "session/BroadInfo.h"
#include "session/SessionInfo.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Player service 27: the alive check's outcome.
constexpr int HLS_AGENT_SVC_SERVER_ERROR = 27;

// The zero-padded text at the start of a reply body, up to its first zero.
std::string paddedText(const uint8_t* bytes, std::size_t size) {
    // memchr gives null when the field has no zero byte; the text then fills the whole field and
    // never runs past it.
    const auto* end = static_cast<const uint8_t*>(std::memchr(bytes, 0, size));
    return std::string(reinterpret_cast<const char*>(bytes), end ? static_cast<std::size_t>(end - bytes) : size);
}

}  // namespace

AliveChkSocketHandler::AliveChkSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : AliveChkSocketHandler(ioc, std::move(manager), Options{}) {}

// strand_ comes from the base class, so it exists before replyTimer_ is built on it.
AliveChkSocketHandler::AliveChkSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                                             Options options)
    : BaseHandler(ioc, std::move(manager)), options_(options), replyTimer_(strand_) {}

// stop() needs socket_ to close it, so it runs before the reset. A timer callback that fires from
// here on finds its weak pointer expired and returns.
AliveChkSocketHandler::~AliveChkSocketHandler() {
    stop();
    socket_.reset();
    broadInfo_.reset();
}

// Gives 0 until setInfo() has supplied a BroadInfo; log lines and routed messages carry that 0.
int32_t AliveChkSocketHandler::broadNo() const { return broadInfo_ ? broadInfo_->broadNo.load() : 0; }

void AliveChkSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::AliveChkSocketHandler) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::ConnectAliveServer: connectAliveServer(msg.payload); break;
        default: LOG_BN_ERROR(broadNo(), "처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

// The socket is made by the check that needs it: an idle session holds no
// descriptor for a check it may never run.
void AliveChkSocketHandler::start() {}

// shared_from_this() needs the handler to be owned by a shared_ptr already, so this can't be
// called from the constructor. The factory gets only a weak pointer to the handler.
void AliveChkSocketHandler::makeSocket() {
    socket_ = AliveChkSocketFactory::instance().orderSocket(
        ioContext_, std::weak_ptr<BaseHandler>(std::static_pointer_cast<BaseHandler>(shared_from_this())));
    // A check given up for a new order reports nothing into the new one.
    setCurrentSocket(socket_);
}

// Can be called repeatedly and before any socket exists. Resetting packet_ keeps a half-received
// reply from being joined to the next connection's bytes. broadInfo_ is kept, since it belongs to
// the session and not to one check.
void AliveChkSocketHandler::stop() {
    replyTimer_.cancel();
    if (socket_) socket_->close();
    packet_.reset();
    centerIp_.clear();
    centerPort_ = 0;
    errorCode_ = 0;
    optValue_ = 0;
}

void AliveChkSocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { broadInfo_ = std::move(info); }

void AliveChkSocketHandler::connectAliveServer(const MessagePayload& payload) {
    // An order without a payload is dropped here, before a check in progress is touched.
    const JsonPayload order(payload, "connectServer JsonPayload 없음");
    if (!order) {
        LOG_BN_ERROR(broadNo(), "{}", order.fault());
        return;
    }
    // A field error surfaces after setupConnection() has stopped the previous check but before it
    // makes a socket, so a malformed order still ends the old check and starts none.
    try {
        setupConnection(*order);
    } catch (const JsonFieldError& e) {
        LOG_BN_ERROR(broadNo(), "connectServer JSON 파싱 실패: {}", e.what());
    }
}

void AliveChkSocketHandler::setupConnection(const nlohmann::json& info) {
    // A new order ends any check in progress.
    stop();
    centerIp_ = jsonfields::getString(info, "centerIp");
    centerPort_ = jsonfields::getPort(info, "centerPort");
    // Both codes are optional. With optValue left at 0, a verdict of 0 is reported to the player
    // without a reallocation.
    errorCode_ = jsonfields::getInt(info, "errorCode", 0);
    optValue_ = jsonfields::getInt(info, "optValue", 0);
    makeSocket();
    socket_->connectWithDNS(DefaultConfig::values.aliveCheckDomain, kAliveCheckPort);
}

void AliveChkSocketHandler::handleAfterConnect(const error_code& ec) {
    if (!socket_) {
        LOG_BN_WARN(broadNo(), "alive 연결 결과 수신되었으나, 소켓이 이미 정리됨 (무시)");
        return;
    }
    const std::string& host = DefaultConfig::values.aliveCheckDomain;
    if (ec) {
        LOG_BN_ERROR(broadNo(), "alive 연결 실패 ({}:{}): {}", host, kAliveCheckPort, ec.message());
        return;
    }
    LOG_BN_INFO(broadNo(), "alive 연결 성공 ({}:{})", host, kAliveCheckPort);
    // Reading starts before the request is sent, so a read is already waiting when the reply
    // comes.
    socket_->asyncRead();
    sendAliveCheckPacket();
}

void AliveChkSocketHandler::sendAliveCheckPacket() {
    if (!socket_) {
        LOG_BN_ERROR(broadNo(), "AliveChkSocket이 초기화되지 않음");
        return;
    }
    if (!socket_->isConnected()) {
        LOG_BN_WARN(broadNo(), "AliveChkSocket 연결되지 않음, 전송 스킵");
        return;
    }
    const std::string centerAddr = fmt::format("{}:{}", centerIp_, centerPort_);
    if (centerAddr.size() >= ALIVE_CENTER_ADDR_SIZE) {
        LOG_BN_ERROR(broadNo(), "Center 주소가 너무 김: {} (최대: {})", centerAddr, ALIVE_CENTER_ADDR_SIZE - 1);
        return;
    }
    // The braces zero the array, which supplies both the address padding and the 16 trailing zero
    // bytes; the copy below brings no terminator.
    std::array<uint8_t, ALIVE_REQUEST_BODY_SIZE> body{};
    std::memcpy(body.data(), centerAddr.data(), centerAddr.size());
    socket_->write(static_cast<int>(SVC_CHECK_C2S), body.data(), body.size());
    // The callback holds a weak pointer so that a pending timer doesn't keep the handler alive.
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    replyTimer_.arm(options_.replyTimeout, [weak] {
        auto self = std::static_pointer_cast<AliveChkSocketHandler>(weak.lock());
        if (!self) return;
        LOG_BN_ERROR(self->broadNo(), "AliveCheck 응답 시간 초과 ({}ms)", self->options_.replyTimeout.count());
        // timed_out is passed because handleErrorCode() ignores operation_aborted and would leave
        // the check open.
        self->handleErrorCode(asio::error::timed_out);
    });
}

void AliveChkSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    // The reply is framed by its header's length, so one that TCP splits
    // over several reads is put back together.
    const FeedResult result = packet_.feed(data, length, [this](FramedPacket&& p) { handlePacket(p); });
    if (result.fault == FrameFault::BadCheck) {
        LOG_BN_ERROR(broadNo(), "체크섬 불일치");
    } else if (result.fault == FrameFault::BadLength) {
        LOG_BN_ERROR(broadNo(), "AliveCheck 패킷 길이 오류 (최대 {} bytes)", ALIVE_MAX_BODY_LENGTH);
    }
}

void AliveChkSocketHandler::handlePacket(const FramedPacket& packet) {
    const ALIVE_HEADER header = readAliveHeader(packet.header.data());
    // Tested before the service code, so an error reply counts whatever service it names.
    if (header.result < 0) {
        LOG_BN_ERROR(broadNo(), "AliveCheck 서버 에러: {}", header.result);
        // The negative result takes the place of optValue: -5 asks for a reallocation and gives
        // ERRCODE 1, while -999 gives ERRCODE 0.
        notifyServerError(0, header.result);
        return;
    }
    if (header.svc != SVC_CHECK_S2C) {
        LOG_BN_WARN(broadNo(), "알 수 없는 서비스 코드: {}", header.svc);
        return;
    }
    handleServerState(packet);
}

void AliveChkSocketHandler::handleServerState(const FramedPacket& packet) {
    // packet.length counts the body alone, so the least accepted body is 60 - 16 = 44 bytes.
    if (ALIVE_HEADER_SIZE + packet.length < ALIVE_REPLY_MIN_SIZE) {
        LOG_BN_ERROR(broadNo(), "SVC_CHECK_S2C 패킷 크기 부족");
        return;
    }
    const uint8_t* body = packet.bodyData();
    const std::string centerAddr = paddedText(body, ALIVE_CENTER_ADDR_SIZE);
    // The offset counts from the start of the packet and body starts behind the header: 40 - 16 =
    // 24, right after the address field.
    const int32_t iResult = wire::readI32(body + (ALIVE_REPLY_RESULT_OFFSET - ALIVE_HEADER_SIZE));
    LOG_BN_INFO(broadNo(), "AliveCheck 결과: iResult={}, centerAddr={}", iResult, centerAddr);
    switch (iResult) {
        case 0:
            LOG_BN_ERROR(broadNo(), "Center 서버 비정상 (서버 문제)");
            notifyServerError(errorCode_, optValue_);
            break;
        case 1:
            LOG_BN_WARN(broadNo(), "Center 서버 정상이지만 연결 실패 (원인 불명)");
            notifyServerError(0, 0);
            break;
        case 2:
            LOG_BN_ERROR(broadNo(), "Center 서버 타임아웃");
            notifyServerError(kNoReallocOptValue, optValue_);
            break;
        default:
            LOG_BN_ERROR(broadNo(), "알 수 없는 iResult: {}", iResult);
            notifyServerError(0, 0);
            break;
    }
    // The check is over; what else the server sends is not read.
    stop();
}

// errorCode is only logged; optValue alone decides. An optValue of 5 sends the gateway request and
// gives ERRCODE 1, while 0 or kNoReallocOptValue gives ERRCODE 0 and no request.
void AliveChkSocketHandler::notifyServerError(int errorCode, int optValue) {
    LOG_BN_INFO(broadNo(), "서버 에러: center={}:{} errorCode={}, optValue={}", centerIp_, centerPort_, errorCode,
                optValue);
    int errCode = 0;
    if (optValue != 0 && optValue != kNoReallocOptValue) {
        handleGatewayReallocation();
        errCode = 1;
    }
    // ordered_json keeps the members in the order they are added; plain json would sort them by
    // name.
    nlohmann::ordered_json reply;
    reply["SVC"] = HLS_AGENT_SVC_SERVER_ERROR;
    reply["RESULT"] = 0;
    reply["DATA"] = {{"ERRCODE", errCode}};
    routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, broadNo(), 0,
                           std::make_shared<std::string>(reply.dump())));
}

// Names the center that failed the check, so it must run while centerIp_ and centerPort_ are still
// set. Without a BroadInfo the request still goes out, with an empty BjId and zeros.
void AliveChkSocketHandler::handleGatewayReallocation() {
    LOG_BN_ERROR(broadNo(), "Gateway - center 재할당 요청");
    std::string bjId;
    int32_t devType = 0;
    int32_t upband = 0;
    if (broadInfo_) {
        // bjId is itself a shared pointer; the atomic load keeps this copy valid if another thread
        // replaces it meanwhile.
        if (auto id = std::atomic_load(&broadInfo_->bjId)) bjId = *id;
        devType = broadInfo_->devType.load();
        if (broadInfo_->sessionInfo) upband = broadInfo_->sessionInfo->uploadSpeed.load();
    }
    auto doc = std::make_shared<nlohmann::json>();
    (*doc)["BjId"] = bjId;
    (*doc)["BroadNo"] = broadNo();
    (*doc)["DevType"] = devType;
    (*doc)["Upband"] = upband;
    (*doc)["CenterIp"] = centerIp_;
    (*doc)["CenterPort"] = centerPort_;
    routeToManager(Message(MsgTarget::GatewaySocketHandler, MsgAction::SendGwSvcRegOpeningBroadNoti, broadNo(), 0,
                           std::move(doc)));
}

void AliveChkSocketHandler::handleErrorCode(const error_code& ec) {
    // Closing a socket aborts its pending operations. Such an abort may arrive after a new order
    // has begun, and without this return it would stop the new check.
    if (ec == asio::error::operation_aborted) return;
    LOG_BN_ERROR(broadNo(), "AliveCheck 서버 연결 에러: {}", ec.message());
    stop();
}
