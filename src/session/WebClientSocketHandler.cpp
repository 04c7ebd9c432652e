/*
 * Connects one player's socket with the session's other handlers. An accepted connection arrives
 * as a message, is wrapped, configured and kept in socket_, and a later Start begins its upgrade.
 * Player text enters through handleReceiveData(), which parses it, looks its SVC up in a table and
 * runs the matching method; these turn DATA into messages for the gateway, center, parent and
 * other handlers, or into a direct reply. Replies and frames leave through the same socket_, and
 * info_ supplies the session's numbers and quality state.
 */
#include "session/WebClientSocketHandler.h"

#include <algorithm>

#include <boost/asio/ssl/context.hpp>

#include "core/BoundedJson.h"
#include "core/JsonFields.h"
#include "core/Logger.h"
#include "session/BroadInfo.h"
#include "session/WebClientSSLSocket.h"
#include "session/WebClientSSLSocketFactory.h"
#include "session/WebClientSocket.h"
#include "session/WebClientSocketFactory.h"
#include "socket/WebSocket.h"
#include "telemetry/CollectorLog.h"

using nlohmann::json;

namespace {

constexpr const char* kNoSocket = "WebSocket이 존재하지않습니다.";

}  // namespace

WebClientSocketHandler::WebClientSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

WebClientSocketHandler::~WebClientSocketHandler() {
    // Closing here, inline: a destructor may not post or route.
    stop();
    socket_.reset();
    info_.reset();
}

// Must be called before player messages are handled: the number getters accept a missing info_,
// but the quality handlers use it directly.
void WebClientSocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { info_ = std::move(info); }

// The two numbers are not interchangeable: this one goes into RemoveBroad for the SessionManager,
// while getBroadNo() goes into the logs and the messages to the session's own handlers. Both are 0
// while no info is set.
int32_t WebClientSocketHandler::getBroadNoUuid() const { return info_ ? info_->broadNoUuid.load() : 0; }
int32_t WebClientSocketHandler::getBroadNo() const { return info_ ? info_->broadNo.load() : 0; }

void WebClientSocketHandler::start() {
    // A socket must have been accepted first; a Start that arrives earlier is logged and has no
    // effect later, so it would have to be sent again.
    if (!socket_) {
        LOG_BN_ERROR(getBroadNo(), "{}", kNoSocket);
        return;
    }
    socket_->webSocketAccept();
}

void WebClientSocketHandler::stop() {
    if (socket_) socket_->close();
}

void WebClientSocketHandler::closeAsync(std::function<void()> onClosed) {
    if (!socket_) {
        // With nothing to close the callback runs inline, before this call returns, so that a
        // caller waiting for it is not left hanging.
        onClosed();
        return;
    }
    socket_->closeAsync(std::move(onClosed));
}

void WebClientSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::WebClientSocketHandler) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::WsSocketAccepted: acceptPlainSocket(msg); break;
        case MsgAction::WssSocketAccepted: acceptTlsSocket(msg); break;
        case MsgAction::ExistBroadNo: handleExistBroadNo(); break;
        case MsgAction::SendTextToWeb: {
            const auto* text = std::get_if<std::shared_ptr<std::string>>(&msg.payload);
            // A payload of another type, or a null pointer, is dropped without a log entry.
            if (!text || !*text) break;
            if (!socket_) {
                LOG_BN_ERROR(getBroadNo(), "{}", kNoSocket);
                break;
            }
            // The string is moved out of the shared payload to spare a copy, so the message must
            // have no other reader: one would find the text gone.
            socket_->sendMessage(OutMessage(true, std::move(**text)));
            break;
        }
        case MsgAction::SendFrameToWeb: {
            const auto* frame = std::get_if<FramePayload>(&msg.payload);
            if (!frame) break;
            if (!socket_) {
                LOG_BN_ERROR(getBroadNo(), "WebSocket이 존재하지 않습니다.");
                break;
            }
            socket_->sendFrame(OutMessage(false, frame->data));
            break;
        }
        case MsgAction::ChangeQuality: sendHlsAgentSvcQuality(msg.quality); break;
        default: break;
    }
}

// ---- socket hand-over -------------------------------------------------------

void WebClientSocketHandler::acceptPlainSocket(const Message& msg) {
    const auto* tcp = std::get_if<std::shared_ptr<boost::asio::ip::tcp::socket>>(&msg.payload);
    if (!tcp || !*tcp) {
        LOG_BN_ERROR(getBroadNo(), "잘못된 웹소켓 수신");
        return;
    }
    try {
        // The handler owns the socket through socket_, so the socket gets only a weak pointer
        // back; a shared one would form a cycle and neither would ever be freed.
        std::weak_ptr<BaseHandler> self = std::static_pointer_cast<BaseHandler>(shared_from_this());
        auto socket = std::make_shared<WebClientSocket>(ioContext_, self, std::move(**tcp));
        // Configured before it is stored: if this throws, socket_ keeps its former value, the new
        // socket is destroyed and the session is given up.
        WebClientSocketFactory::configure(*socket);
        socket_ = std::move(socket);
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "플레이어 소켓 생성 실패: {}", e.what());
        abandonSession();
    }
}

void WebClientSocketHandler::acceptTlsSocket(const Message& msg) {
    const auto* tls = std::get_if<SSLSocketPayload>(&msg.payload);
    if (!tls || !tls->socket || !tls->sslContext) {
        LOG_BN_ERROR(getBroadNo(), "잘못된 웹소켓 수신");
        return;
    }
    try {
        std::weak_ptr<BaseHandler> self = std::static_pointer_cast<BaseHandler>(shared_from_this());
        // Moves the connection out of the payload and builds the TLS session from the context
        // delivered with it, which is why a missing context was refused above.
        auto socket = std::make_shared<WebClientSSLSocket>(ioContext_, self, std::move(*tls->socket), *tls->sslContext);
        WebClientSSLSocketFactory::configure(*socket);
        socket_ = std::move(socket);
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "플레이어 소켓 생성 실패: {}", e.what());
        abandonSession();
    }
}

void WebClientSocketHandler::abandonSession() {
    // Only asks for the removal; the SessionManager, which owns the session, carries it out.
    routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, getBroadNoUuid(), -1));
}

// ---- inbound ----------------------------------------------------------------

bool WebClientSocketHandler::checkWebClientJson(const json& doc) const {
    // Only the presence of the two keys is tested here. The type of SVC is judged by svcCodeOf(),
    // and the shape of DATA by checkDataValid().
    if (!doc.is_object() || !doc.contains("SVC")) {
        LOG_BN_ERROR(getBroadNo(), "전달된 패킷에 SVC가 누락되었습니다");
        return false;
    }
    if (!doc.contains("DATA")) {
        LOG_BN_ERROR(getBroadNo(), "전달된 패킷에 DATA가 누락되었습니다");
        return false;
    }
    return true;
}

const std::vector<WebClientSocketHandler::PlayerService>& WebClientSocketHandler::playerServices() {
    using H = WebClientSocketHandler;
    // Each row holds a code, the keys DATA must have and the method to run. A null method means
    // that the message is accepted and ignored; without such a row the code would go on to
    // handleSvcAllOne().
    static const std::vector<PlayerService> services = {
        {HLS_AGENT_GW_SVC_INIT,
         {"BJID", "JOINLOG", "addinfo", "broadno", "category", "cli_type", "cookie", "fanticket", "gate_ip",
          "gate_port", "guid"},
         &H::handleHlsAgentGwSvcInit},
        {HLS_AGENT_SVC_INIT_BROAD,
         {"APPDATA", "CIP", "CPORT", "PARENTBNO", "SSBUF", "QUALITY", "TICKET", "TICKETLEN"},
         &H::handleHlsAgentSvcInitBroad},
        {HLS_AGENT_SVC_START, {}, &H::handleHlsAgentSvcStart},
        {HLS_AGENT_SVC_QUALITY, {"BNO", "QUALITY"}, &H::handleHlsAgentSvcQuality},
        {HLS_AGENT_SVC_CHECK_CHANGE_QUALITY, {"BNO", "QUALITY"}, &H::handleHlsAgentSvcCheckChangeQuality},
        {HLS_AGENT_SVC_USER_INFO, {"UID"}, &H::handleHlsAgentSvcUserInfo},
        {HLS_AGENT_GW_SVC_MODE_CHANGE, {}, &H::handleHlsAgentGwSvcModeChange},
        {HLS_AGENT_GW_SVC_CERT_TICKETX, {}, &H::handleHlsAgentGwSvcCertTicketx},
        {HLS_AGENT_SVC_BUFFER_LEFT, {"BUFFER_LEFT"}, &H::handleHlsAgentSvcBufferLeft},
        {51, {}, nullptr},
        {HLS_AGENT_GW_SVC_REG_OPENING_BROAD_NOTI, {"CenterIp", "CenterPort", "DevType"},
         &H::handleHlsAgentGwSvcRegOpeningBroadNoti},
        {HLS_AGENT_SVC_SVR_UTC, {}, &H::handleHlsAgentSvcSvrUtc},
        {1, {}, nullptr},
    };
    return services;
}

const WebClientSocketHandler::PlayerService* WebClientSocketHandler::findPlayerService(int32_t svc) {
    const auto& services = playerServices();
    const auto it =
        std::find_if(services.begin(), services.end(), [svc](const PlayerService& s) { return s.svc == svc; });
    // The table is static and const, so the pointer stays valid for good; null means that the code
    // has no row.
    return it == services.end() ? nullptr : &*it;
}

bool WebClientSocketHandler::checkDataValid(const PlayerService& service, const json& data) const {
    for (const auto& key : service.required) {
        // The object test sits inside the loop, so a service without required keys takes DATA of
        // any type, even null. For HLS_AGENT_SVC_QUALITY, DATA of {"BNO": 1} passes the first key,
        // fails on QUALITY, and the message is dropped.
        if (!data.is_object() || !data.contains(key)) {
            LOG_BN_ERROR(getBroadNo(), "[{}] 필수 필드 누락 : {}", service.svc, key);
            return false;
        }
    }
    return true;
}

void WebClientSocketHandler::handleReceiveData(const std::string& text) {
    try {
        if (BoundedJson::depthExceededAt(text, BoundedJson::kMaxDepth)) {
            // Refused before any value is built; the player hears of it.
            LOG_BN_ERROR(getBroadNo(), "JSON 파싱 오류: {}",
                         fmt::format("nesting deeper than {} levels", BoundedJson::kMaxDepth));
            // The code is picked out of the raw text, as no document exists yet; the error reply
            // carries 0 if it cannot be read.
            const auto code = hls::svcCodeOf(BoundedJson::topLevelScalar(text, "SVC"));
            sendText(hls::makeErrorReply(code.value_or(0), kErrTooDeep));
            return;
        }
        json doc = BoundedJson::parse(text);
        if (!checkWebClientJson(doc)) return;
        const auto code = hls::svcCodeOf(doc.at("SVC"));
        if (!code) {
            LOG_BN_ERROR(getBroadNo(), "JSON 파싱 오류: {}",
                         fmt::format("SVC를 32비트 정수로 읽을 수 없습니다: {}", hls::dumpCompact(doc.at("SVC"))));
            return;
        }
        const PlayerService* service = findPlayerService(*code);
        if (!service) {
            // A code without a row passes on the whole message, SVC included, and not just DATA.
            handleSvcAllOne(*code, std::move(doc));
            return;
        }
        if (!checkDataValid(*service, doc.at("DATA"))) return;
        // DATA is moved out of doc, so doc must not be read after this call.
        if (service->handle) (this->*service->handle)(std::move(doc.at("DATA")));
    } catch (const json::exception& e) {
        // Has to stand before the std::exception clause, its base class, which would otherwise
        // catch these too.
        LOG_BN_ERROR(getBroadNo(), "JSON 파싱 오류: {}", e.what());
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "메시지 처리 중 오류: {}", e.what());
    }
}

void WebClientSocketHandler::handleHlsAgentSvcInitBroad(json&& data) {
    try {
        // Read once, so that both messages below carry the same number even if info_ changes
        // meanwhile.
        const int32_t broadNo = getBroadNo();
        // The fields are read before anything is sent or changed: a bad QUALITY throws here, and
        // neither the player nor the other handlers see a half-started broadcast.
        const int32_t quality = jsonfields::getInt(data, "QUALITY");
        jsonfields::getInt(data, "SSBUF");  // read here so that a bad value stops everything; the center link keeps it
        sendHlsAgentSvcQuality(quality);
        info_->qualitySwitch.start(quality);
        routeToManager(Message(MsgTarget::BroadManager, MsgAction::CreateChild, broadNo, quality));
        // Comes last because it moves data away; the values needed from it have been read by now.
        routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::ConnectCenterServer, broadNo, quality,
                               std::make_shared<json>(std::move(data))));
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "JSON 데이터 필드 검증 실패 : {}", e.what());
    }
}

void WebClientSocketHandler::handleHlsAgentSvcStart(json&& data) {
    routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::SendGetChInfoEx, getBroadNo(), -1,
                           std::make_shared<json>(std::move(data))));
}

void WebClientSocketHandler::handleHlsAgentSvcQuality(json&& data) {
    try {
        // Both values are read before the quality switch is touched, so a bad field leaves the
        // running quality as it was.
        const int32_t bno = jsonfields::getInt(data, "BNO");
        const int32_t quality = jsonfields::getInt(data, "QUALITY");
        info_->qualitySwitch.request(quality);
        // Stop carries the switch's current quality, whereas CheckQuality below carries the one
        // the player asked for.
        routeToManager(Message(MsgTarget::StreamStatusChecker, MsgAction::Stop, bno, info_->qualitySwitch.current()));
        // Cleared before CheckQuality is routed, so that the reset cannot land after work which
        // that message sets off.
        info_->pushFrameSent.store(false);
        routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::CheckQuality, bno, quality, true));
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "JSON 데이터 구성 실패 : {}", e.what());
    }
}

void WebClientSocketHandler::handleHlsAgentSvcCheckChangeQuality(json&& data) {
    try {
        const int32_t bno = jsonfields::getInt(data, "BNO");
        (void)data.at("QUALITY");
        // One snapshot supplies the pending test and both values, so they belong together even if
        // the switch moves on meanwhile.
        const QualitySwitch::State shown = info_->qualitySwitch.state();
        // A switch under way counts as done: with current 2, requested 3 and the switch pending, 3
        // is sent; with none pending, 2 is. The player's own QUALITY must be present but is not
        // used for this choice.
        const int32_t quality = shown.pending() ? shown.requested : shown.current;
        routeToManager(Message(MsgTarget::ParentSocketHandler, MsgAction::HandleAdaptive, bno, quality,
                               std::make_shared<json>(std::move(data))));
    } catch (const std::exception&) {
        LOG_BN_ERROR(getBroadNo(), "JSON 데이터 구성 실패");
    }
}

void WebClientSocketHandler::handleHlsAgentSvcUserInfo(json&& data) {
    try {
        const auto uid = jsonfields::getString(data, "UID");
        // The id goes to the collector's shared instance and is not kept in this session. The
        // acknowledgement follows only if reading and setting it did not throw.
        CollectorLog::getInstance()->setUserId(uid);
        sendText(hls::makeReply(HLS_AGENT_SVC_USER_INFO_ACK, 0, json{{"CHECK", 1}}));
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "JSON 데이터 구성 실패 : {}", e.what());
    }
}

void WebClientSocketHandler::handleHlsAgentGwSvcInit(json&& data) {
    routeToManager(Message(MsgTarget::GatewaySocketHandler, MsgAction::ConnectGWServer, getBroadNo(), -1,
                           std::make_shared<json>(std::move(data))));
}

void WebClientSocketHandler::handleHlsAgentSvcBufferLeft(json&& data) {
    routeToManager(Message(MsgTarget::FeatureSocketHandler, MsgAction::HandleBufferLowLevel, getBroadNo(),
                           info_->qualitySwitch.current(), std::make_shared<json>(std::move(data))));
}

// Shared by the four gateway requests that differ only in their action. Number and quality go out
// as 0, not as the session's values.
void WebClientSocketHandler::forwardToGateway(MsgAction action, json&& data) {
    try {
        routeToManager(
            Message(MsgTarget::GatewaySocketHandler, action, 0, 0, std::make_shared<json>(std::move(data))));
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "JSON 데이터 구성 실패 : {}", e.what());
    }
}

void WebClientSocketHandler::handleHlsAgentGwSvcModeChange(json&& data) {
    forwardToGateway(MsgAction::SendAgentGwSvcModeChange, std::move(data));
}

void WebClientSocketHandler::handleHlsAgentGwSvcCertTicketx(json&& data) {
    forwardToGateway(MsgAction::SendAgentGwSvcCertTicketx, std::move(data));
}

void WebClientSocketHandler::handleHlsAgentGwSvcRegOpeningBroadNoti(json&& data) {
    forwardToGateway(MsgAction::SendGwSvcRegOpeningBroadNoti, std::move(data));
}

void WebClientSocketHandler::handleHlsAgentSvcSvrUtc(json&& data) {
    forwardToGateway(MsgAction::SendAgentSvcSvrUtc, std::move(data));
}

void WebClientSocketHandler::handleSvcAllOne(int svc, json&& message) {
    // Codes without a table row are dropped silently below this bound; from the bound upwards they
    // go to the center handler unchecked, beyond having SVC and DATA.
    if (svc < HLS_AGENT_SVC_CENTER_FIRST) return;
    routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::HandleSendCenter, getBroadNo(),
                           info_->qualitySwitch.current(), std::make_shared<json>(std::move(message))));
}

// ---- outbound ---------------------------------------------------------------

bool WebClientSocketHandler::sendText(std::string&& text) {
    if (!socket_) {
        LOG_BN_ERROR(getBroadNo(), "{}", kNoSocket);
        return false;
    }
    socket_->sendMessage(OutMessage(true, std::move(text)));
    // True means that the text was handed to the socket, not that the player has received it.
    return true;
}

void WebClientSocketHandler::sendHlsAgentSvcQuality(int quality) {
    // Failures stay in here, so handleHlsAgentSvcInitBroad() goes on with its setup even if this
    // notice cannot be built.
    try {
        sendText(hls::makeReply(HLS_AGENT_SVC_QUALITY, 0, json{{"QUALITY", quality}}));
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "JSON 데이터 구성 실패 : {}", e.what());
    }
}

void WebClientSocketHandler::handleExistBroadNo() {
    try {
        // The refusal is handed to the socket before the removal is requested, since the removal
        // ends the session that this socket belongs to.
        sendText(hls::makeErrorReply(HLS_AGENT_SVC_START, kErrAlreadyWatching));
    } catch (const std::exception& e) {
        LOG_BN_ERROR(getBroadNo(), "JSON 데이터 구성 실패 : {}", e.what());
    }
    // Stands outside the try block, so the session is given up even when the reply could not be
    // built.
    routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, getBroadNoUuid(), -1));
}
