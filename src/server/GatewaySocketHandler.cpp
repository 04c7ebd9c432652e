#include "server/GatewaySocketHandler.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "server/GatewaySocketFactory.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"
#include "telemetry/CollectorLog.h"

namespace asio = boost::asio;
using boost::system::error_code;
using nlohmann::json;

GatewaySocketHandler::GatewaySocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                                           GatewayTimings timings)
    : BaseHandler(ioc, std::move(manager)),
      timings_(timings),
      reconnectTimer_(strand_),
      reconnects_(LinkBackoff::Delays{timings.reconnectDelay, timings.reconnectDelayMax, 0.1, false}),
      loginTimer_(strand_) {}

GatewaySocketHandler::~GatewaySocketHandler() {
    stop();
    broadInfo_.reset();
    socket_.reset();
}

int32_t GatewaySocketHandler::broadNo() const { return broadInfo_ ? broadInfo_->broadNo.load() : 0; }

void GatewaySocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { broadInfo_ = std::move(info); }

void GatewaySocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::GatewaySocketHandler) {
        LOG_BN_ERROR(broadNo(), "잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::ConnectGWServer: connectServer(msg.payload); break;
        case MsgAction::SendAgentGwSvcModeChange: sendAgentGwSvcModeChange(msg.payload); break;
        case MsgAction::SendAgentGwSvcCertTicketx: sendAgentGwSvcCertTicketx(msg.payload); break;
        case MsgAction::SendGwSvcRegOpeningBroadNoti: sendGwSvcRegOpeningBraodNoti(msg.payload); break;
        case MsgAction::SendAgentSvcSvrUtc: sendAgentSvcSvrUtc(msg.payload); break;
        default: LOG_BN_ERROR(broadNo(), "처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

// ---------------------------------------------------------------------------
// Socket and login

void GatewaySocketHandler::makeSocket() {
    // The socket dropped here may still be reading: close it, or its loop
    // would go on feeding this handler.
    if (socket_) socket_->close();
    std::weak_ptr<BaseHandler> self = std::static_pointer_cast<BaseHandler>(shared_from_this());
    socket_ = GatewaySocketFactory::instance().orderSocket(ioContext_, std::move(self), timings_.keepAliveInterval);
    socketUsed_ = false;
    setCurrentSocket(socket_);
}

// The socket is made by the first login (setupConnection): an idle session
// holds no descriptor for the gateway.
void GatewaySocketHandler::start() {}

void GatewaySocketHandler::stop() {
    reconnectTimer_.cancel();
    loginTimer_.cancel();
    if (socket_) socket_->close();
    recvPacket_.reset();
    gatewayInfo_ = GatewayInfo{};
}

void GatewaySocketHandler::connectServer(const MessagePayload& payload) {
    const JsonPayload order(payload, "JsonPayload 없음");
    if (!order) {
        LOG_BN_ERROR(broadNo(), "{}", order.fault());
        return;
    }
    try {
        setupConnection(*order);
    } catch (const std::exception& e) {
        // The text names the key at fault, never a value: the data holds
        // the player's cookie and tickets.
        LOG_BN_ERROR(broadNo(), "JSON 파싱 실패: {}", e.what());
    }
}

void GatewaySocketHandler::setupConnection(const json& data) {
    if (socket_ && socket_->isConnected()) {
        // A new login replaces the running one on a fresh socket.
        stop();
        makeSocket();
    } else if (socket_ && socketUsed_) {
        // A connect still under way is given up; its result is not this
        // login's.
        makeSocket();
    }
    std::vector<std::string> ignored;
    GatewayInfo info = GatewayInfo::fromJson(data, ignored);
    for (const std::string& why : ignored)
        LOG_BN_WARN(broadNo(), "로그인 데이터 값 무시 (사용하지 않는 필드): {}", why);
    info.uinfTicket = std::move(gatewayInfo_.uinfTicket);
    gatewayInfo_ = std::move(info);

    if (broadInfo_) {
        std::atomic_store(&broadInfo_->bjId, std::make_shared<const std::string>(gatewayInfo_.bjId));
        if (!broadNoReported_) {
            broadInfo_->broadNo.store(gatewayInfo_.broadNo);
            routeToManager(Message(MsgTarget::BroadManager, MsgAction::updateBroadNo, -1, -1));
            broadNoReported_ = true;
        }
    }

    if (!socket_) makeSocket();
    if (socket_ && !gatewayInfo_.gateIp.empty() && gatewayInfo_.gatePort != 0) {
        // This connect supersedes a reconnect still waiting; otherwise that
        // one would drop the new connection and log in a second time.
        reconnectTimer_.cancel();
        socketUsed_ = true;
        socket_->connect(Endpoint{gatewayInfo_.gateIp, gatewayInfo_.gatePort});
        return;
    }
    LOG_BN_ERROR(broadNo(), "게이트 접속 정보가 준비되지 않음 (socket_={}, gateIp='{}', gatePort={})",
                 socket_ ? "set" : "null", gatewayInfo_.gateIp, gatewayInfo_.gatePort);
}

void GatewaySocketHandler::handleAfterConnect(const error_code& ec) {
    if (ec) {
        // Once per run of failures; the run ends with an answered login.
        if (reconnects_.failures() == 0)
            LOG_BN_ERROR(broadNo(), "gateway 연결 실패 ({}:{}): {}", gatewayInfo_.gateIp, gatewayInfo_.gatePort,
                         ec.message());
        reconnectPending_ = false;
        handleErrorCode(ec);
        return;
    }
    LOG_BN_INFO(broadNo(), "gateway 연결 성공 ({}:{})", gatewayInfo_.gateIp, gatewayInfo_.gatePort);
    reconnectPending_ = false;
    if (!socket_) return;
    socket_->asyncRead();
    socket_->startKeepAlive();
    sendLogin();
}

void GatewaySocketHandler::sendLogin() {
    int hashResult = 0;
    const auto auth = GatewayLogin::makeAuthBody(gatewayInfo_.guid, hashResult);
    if (!auth) {
        LOG_BN_ERROR(broadNo(), "P2 해시 생성 실패: {}", hashResult);
        return;
    }
    const auto login = GatewayLogin::makeLoginBody(gatewayInfo_);
    if (!login) {
        LOG_BN_ERROR(broadNo(), "로그인 문자열이 너무 김: {} > {}", GatewayLogin::makeLoginText(gatewayInfo_).size(),
                     GatewayLogin::kMaxLoginText);
        return;
    }
    writeGateway(GW_SVC_AUTH, *auth);
    writeGateway(GW_SVC_LOGIN, *login);
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    loginTimer_.arm(timings_.loginTimeout, [weak] {
        if (auto self = std::static_pointer_cast<GatewaySocketHandler>(weak.lock())) self->onLoginTimeout();
    });
}

void GatewaySocketHandler::onLoginTimeout() {
    LOG_BN_ERROR(broadNo(), "gateway 로그인 응답 시간 초과 ({}ms) - 연결 종료", timings_.loginTimeout.count());
    sendToPlayer(hls::makeErrorReply(HLS_AGENT_GW_SVC_LOGIN, -1));
    // Lost like a reset connection: recorded, closed, connected again.
    handleErrorCode(asio::error::timed_out);
}

void GatewaySocketHandler::writeGateway(uint32_t svc, const std::vector<uint8_t>& body) {
    if (socket_) socket_->write(static_cast<int>(svc), body.data(), body.size());
}

// ---------------------------------------------------------------------------
// Loss and reconnect

void GatewaySocketHandler::handleErrorCode(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (reconnectPending_) return;
    reconnectPending_ = true;
    // A login sent and not yet answered fails with the connection: the
    // player hears of it as it does when the gateway stays silent.
    const bool loginUnanswered = loginTimer_.armed();
    loginTimer_.cancel();
    if (loginUnanswered) sendToPlayer(hls::makeErrorReply(HLS_AGENT_GW_SVC_LOGIN, -1));

    // A record and a warning per try; a gateway that keeps failing is
    // retried at a growing pace, so they come no faster than the tries.
    const LinkBackoff::Step step = reconnects_.onFailure();
    const auto bj = broadInfo_ ? std::atomic_load(&broadInfo_->bjId) : nullptr;
    const int32_t bno = broadNo();
    const int32_t parent = broadInfo_ ? broadInfo_->parentBroadNo.load() : 0;
    const std::string reason = ec.message();
    collectorLogCloseInfoLog(bj ? *bj : std::string(), bno, parent != 0 ? parent : bno, SOCKET_CLOSE_GATEWAY, 0, 0, 0,
                             0, reason.c_str());
    LOG_BN_WARN(bno, "Gateway 연결 끊김: {}, {:.1f}초 후 재연결", reason,
                std::chrono::duration<double>(step.delay).count());

    if (socket_) socket_->close();
    recvPacket_.reset();
    scheduleReconnect(step.delay);
}

void GatewaySocketHandler::scheduleReconnect(std::chrono::milliseconds delay) {
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    // A wait that stop() or a new login has taken back never runs.
    reconnectTimer_.arm(delay, [weak] {
        if (auto self = std::static_pointer_cast<GatewaySocketHandler>(weak.lock())) self->reconnect();
    });
}

void GatewaySocketHandler::reconnect() {
    makeSocket();
    LOG_BN_INFO(broadNo(), "Gateway 재연결 시도 ({}:{})", gatewayInfo_.gateIp, gatewayInfo_.gatePort);
    if (socket_ && !gatewayInfo_.gateIp.empty() && gatewayInfo_.gatePort != 0) {
        socketUsed_ = true;
        socket_->connect(Endpoint{gatewayInfo_.gateIp, gatewayInfo_.gatePort});
        return;
    }
    LOG_BN_ERROR(broadNo(), "게이트워이 접속 정보가 준비되지 않음 (socket_={}, gatewayIp='{}', gatewayPort={})",
                 socket_ ? "set" : "null", gatewayInfo_.gateIp, gatewayInfo_.gatePort);
}

// ---------------------------------------------------------------------------
// Framing

void GatewaySocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t n) {
    recvPacket_.feed(data, n, [this](FramedPacket&& packet) {
        const PKT_HDR header = PKT_HDR::read(packet.header.data());
        handleGatewayService(&header, packet.bodyData(), packet.length);
    });
}
