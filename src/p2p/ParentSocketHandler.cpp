#include "p2p/ParentSocketHandler.h"

#include <arpa/inet.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <boost/asio/error.hpp>

#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/ParentSocket.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"
#include "session/P2PInfo.h"
#include "telemetry/CollectorLog.h"

namespace asio = boost::asio;
using boost::system::error_code;
using json = nlohmann::json;

#define PARENT_LOG_INFO(...) LOG_BQ_INFO(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_WARN(...) LOG_BQ_WARN(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_ERROR(...) LOG_BQ_ERROR(broadNo(), qualityName(), __VA_ARGS__)

namespace {

constexpr size_t kBuffilledFrames = 61;
constexpr uint32_t CCP_SVC_BUFFILLED_EX = 108;

int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A JSON value the player or the center sent, read as a 32-bit integer;
// throws for anything else (a text, a boolean, a number out of range).
int32_t int32Of(const json& data, const char* key) {
    const json& value = data.at(key);
    if (!value.is_number()) throw std::invalid_argument(fmt::format("{}: 숫자가 아닙니다: {}", key, hls::dumpCompact(value)));
    auto v = hls::svcCodeOf(value);
    if (!v) throw std::out_of_range(fmt::format("{}: 32비트 정수 범위 밖: {}", key, hls::dumpCompact(value)));
    return *v;
}

// A player message as the JSON object's compact dump (keys sorted).
std::string playerReply(int32_t svc, int32_t result, json data) {
    json reply;
    reply["SVC"] = svc;
    reply["RESULT"] = result;
    reply["DATA"] = std::move(data);
    return hls::dumpCompact(reply);
}

// The integer part of a frame rate from a peer's stream header; 0 for what
// is no usable rate (NaN, negative, absurdly large).
int32_t framesPerSecond(float rate) {
    if (!(rate >= 0.0f) || rate >= 100000.0f) return 0;
    return static_cast<int32_t>(rate);
}

}  // namespace

ParentSocketHandler::ParentSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : ParentSocketHandler(ioc, std::move(manager), Timing{}) {}

ParentSocketHandler::ParentSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing)
    : BaseHandler(ioc, std::move(manager)), timing_(std::move(timing)) {}

ParentSocketHandler::~ParentSocketHandler() {
    // Inline: a destructor may neither post to itself nor route.
    stopLink(true);
    newParentRequested_.store(false);
    connecting_.store(false);
    socket_.reset();
    info_.reset();
}

// ---- small helpers ----------------------------------------------------------

int64_t ParentSocketHandler::nowMs() const { return timing_.nowMs ? timing_.nowMs() : systemNowMs(); }

int32_t ParentSocketHandler::broadNo() const {
    return info_ && info_->broadInfo ? info_->broadInfo->broadNo.load() : 0;
}

int32_t ParentSocketHandler::quality() const { return info_ ? info_->quality.load() : -1; }

std::string ParentSocketHandler::qualityName() const { return getQualityName(static_cast<unsigned>(quality())); }

void ParentSocketHandler::route(MsgTarget target, MsgAction action, MessagePayload payload) {
    routeToManager(Message(target, action, broadNo(), quality(), std::move(payload)));
}

// ---- messages ---------------------------------------------------------------

void ParentSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::ParentSocketHandler) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop:
            stop();
            newParentRequested_.store(false);
            connecting_.store(false);
            break;
        case MsgAction::HandleAdaptive: handleAdaptive(msg.payload); break;
        case MsgAction::ReqNewParent: {
            const auto* request = std::get_if<ReqNewParentPayload>(&msg.payload);
            if (!request) {
                PARENT_LOG_ERROR("잘못된 웹소켓 수신");
                break;
            }
            sendRequestNewParent(request->allocType, request->detailReason);
            break;
        }
        case MsgAction::ConnectParent: connectServer(msg.payload); break;
        case MsgAction::ReqFrameCheck: {
            const auto* sess = std::get_if<int>(&msg.payload);
            if (!sess) {
                PARENT_LOG_ERROR("잘못된 웹소켓 수신");
                break;
            }
            sendReqFrameCheck(*sess);
            break;
        }
        default: PARENT_LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void ParentSocketHandler::setInfo(std::shared_ptr<P2PInfo> info) { info_ = std::move(info); }

void ParentSocketHandler::start() {
    std::weak_ptr<BaseHandler> self = std::static_pointer_cast<BaseHandler>(shared_from_this());
    auto socket = std::static_pointer_cast<ParentSocket>(ParentSocketFactory::instance().orderSocket(ioContext_, self));
    socket->setKeepAliveInterval(timing_.keepAlive);
    socket_ = std::move(socket);
}

void ParentSocketHandler::stop() { stopLink(false); }

void ParentSocketHandler::stopLink(bool fromDestructor) {
    timersStarted_.store(false);
    noFrameTicks_.store(0);
    linkUp_ = false;
    if (socket_) socket_->close();
    if (info_) {
        info_->streamReceived.store(false);
        if (info_->broadInfo && info_->quality.load() == info_->broadInfo->currentQuality.load()) {
            info_->broadInfo->pushFrameSent.store(false);
            if (!fromDestructor) route(MsgTarget::StreamStatusChecker, MsgAction::Stop);
        }
    }

    parentIp_.clear();
    parentPort_ = 0;
    parentSess_ = 0;
    parentType_ = 0;
    buffilledSent_ = false;
    slowHealthReplies_ = 0;
    healthWindowStartMs_ = 0;
    healthWindowAudioCount_ = 0;
    lastHealthProbeMs_ = 0;
    frameGapLimitMs_ = 500;
    frameGapViolations_ = 0;
    frameNoRange_ = 5000;
    apsLastAudioCount_ = 0;
    apsLastSampleMs_ = 0;
    apsRateSum_ = 0;
    apsSampleCount_ = 0;
    apsGoodStreak_ = 0;
    apsState_ = 0;
    rttSampleCount_ = 0;
    rttEvaluatedCount_ = 0;
    rttSumMs_ = 0;
    rttGoodStreak_ = 0;
    rttState_ = 0;

    if (info_) info_->emergencyCount.store(0);
}

// ---- connecting -------------------------------------------------------------

void ParentSocketHandler::connectServer(const MessagePayload& payload) {
    const auto* doc = std::get_if<std::shared_ptr<json>>(&payload);
    if (!doc || !*doc) {
        PARENT_LOG_ERROR("connectServer JsonPayload 없음");
        return;
    }
    if ((*doc)->is_null()) {
        PARENT_LOG_ERROR("JsonPayload 비어있음");
        return;
    }
    try {
        setupConnection(**doc);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("connectServer JSON 파싱 실패: {}", e.what());
    }
}

void ParentSocketHandler::setupConnection(const json& info) {
    if (connecting_.exchange(true)) return;
    try {
        if (socket_ && socket_->isConnected()) {
            route(MsgTarget::FeatureSocketHandler, MsgAction::ChangeParent);
            stop();
        }
        start();
        route(MsgTarget::IntegrationSocketHandler, MsgAction::Stop);

        // All four are read before any is kept.
        std::string ip = info.at("parentIp").get<std::string>();
        const int32_t port = int32Of(info, "parentPort");
        const int32_t sess = int32Of(info, "parentSess");
        const int32_t type = int32Of(info, "parentType");
        parentIp_ = std::move(ip);
        parentPort_ = port;
        parentSess_ = sess;
        parentType_ = type;
        if (info_) info_->parentSess.store(parentType_ == 1 ? -99 : parentSess_);

        if (socket_ && !parentIp_.empty() && parentPort_ != 0) {
            ++connectsInFlight_;
            socket_->connect(Endpoint{parentIp_, parentPort_});
            return;
        }
        PARENT_LOG_ERROR("부모 접속 정보가 준비되지 않음 (socket_={}, parentIp='{}', parentPort={})",
                         socket_ ? "set" : "null", parentIp_, parentPort_);
        connecting_.store(false);
        sendRequestNewParent(2, 0);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("setupConnection 처리 중 오류: {}", e.what());
        connecting_.store(false);
    }
}

void ParentSocketHandler::handleAfterConnect(const error_code& ec) {
    if (connectsInFlight_ > 0) --connectsInFlight_;
    if (connectsInFlight_ != 0 || !connecting_.load()) {
        // The attempt was given up (Stop, or replaced): its outcome decides
        // nothing.
        PARENT_LOG_INFO("중단된 부모 연결 시도의 결과 무시: {}", ec ? ec.message() : "성공");
        return;
    }
    if (ec) {
        PARENT_LOG_ERROR("Parent 연결 실패 ({}:{}): {}", parentIp_, parentPort_, ec.message());
        newParentRequested_.store(false);
        connecting_.store(false);
        sendRequestNewParent(2, 0);
        return;
    }

    recvPacket_.reset();
    PARENT_LOG_INFO("Parent 연결 성공 ({}:{})", parentIp_, parentPort_);
    linkUp_ = true;
    socket_->asyncRead();
    if (!timersStarted_.exchange(true)) startChecks();
    sendParentLogToWeb();
    route(MsgTarget::StreamStatusChecker, MsgAction::Start);

    BROADCAST_STREAM_REQ_VER2 request;
    if (info_ && info_->broadInfo) {
        request.BrNo = static_cast<uint32_t>(info_->broadInfo->broadNo.load());
        request.nNodeKey = static_cast<uint32_t>(info_->broadInfo->mySess.load());
    }
    request.streamKey = qualityToStreamType(quality());
    const std::vector<uint8_t> body = request.toBytes();
    socket_->write(V2S_REQ_BROADCAST_STREAM_VER2, body.data(), body.size());

    if (info_) info_->parentConnectedAtMs.store(nowMs());
    newParentRequested_.store(false);
    connecting_.store(false);
}

void ParentSocketHandler::startChecks() {
    if (parentType_ == 1 && socket_) {
        rttState_ = 1;
        socket_->startKeepAlive();
    }
}

void ParentSocketHandler::handleErrorCode(const error_code& ec) {
    // A local close ends the loop as aborted (or on a closed descriptor):
    // nothing was lost that the closer does not know of.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!linkUp_) return;
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        PARENT_LOG_WARN("부모 측 연결 종료로 인한 새 부모 요청");
    } else {
        // Any other failure (a time-out, an unreachable host, a broken pipe)
        // leaves the connection just as dead.
        PARENT_LOG_WARN("부모 연결 오류로 인한 새 부모 요청: {}", ec.message());
    }
    sendRequestNewParent(2, 0);
    stop();
}

void ParentSocketHandler::sendParentLogToWeb() {
    const char letter = parentType_ == 1 ? 'M' : parentType_ == 2 ? 'I' : 'P';
    std::string log = "trans";
    log += '\x06';
    log += '=';
    log += '\x06';
    log += letter;
    const std::string text = playerReply(HLS_AGENT_SVC_PARENT_LOG, 0, json{{"LOG", log}});
    PARENT_LOG_INFO("부모 정보 전송 - json: {}", text);
    route(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, std::make_shared<std::string>(text));
}

// ---- received bytes ---------------------------------------------------------

void ParentSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    recvPacket_.feed(data, length, [this](FramedPacket&& packet) {
        // One bad packet (or a failing write while answering it) must not
        // leave the loop: the packet is consumed either way.
        try {
            handleParentService(static_cast<uint16_t>(packet.service), packet.body);
        } catch (const std::exception& e) {
            PARENT_LOG_ERROR("부모 패킷 처리 중 오류 (service {}): {}", packet.service, e.what());
        } catch (...) {
            PARENT_LOG_ERROR("부모 패킷 처리 중 알 수 없는 오류 (service {})", packet.service);
        }
    });
}

void ParentSocketHandler::handleParentService(uint16_t, const SharedBytes&) {}

// ---- new parents ------------------------------------------------------------

void ParentSocketHandler::sendRequestNewParent(int allocType, int detailReason) {
    if (info_ && info_->broadInfo && info_->broadInfo->isNonStop.load()) return;
    if (newParentRequested_.load()) return;
    try {
        auto request = std::make_shared<json>(json{{"allocType", allocType},
                                                   {"detailReason", detailReason},
                                                   {"parentIp", parentIp_},
                                                   {"parentPort", parentPort_}});
        route(MsgTarget::CenterSocketHandler, MsgAction::NewParent, std::move(request));
        newParentRequested_.store(true);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("JSON 데이터 필드 생성 실패 : {}", e.what());
    }
}

// ---- the player's quality question -------------------------------------------

void ParentSocketHandler::handleAdaptive(const MessagePayload& payload) {
    const auto* doc = std::get_if<std::shared_ptr<json>>(&payload);
    if (!doc || !*doc) {
        PARENT_LOG_ERROR("qualityChangePayload 없음");
        return;
    }
    const json& data = **doc;
    if (!data.is_object() || !data.contains("BNO") || !data.contains("QUALITY")) {
        PARENT_LOG_ERROR("필수 키 누락 - BNO 또는 QUALITY가 없음: {}", hls::dumpCompact(data));
        return;
    }
    int32_t bno = 0;
    int32_t requested = 0;
    try {
        bno = int32Of(data, "BNO");
        requested = int32Of(data, "QUALITY");
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("HandleAdaptive 값 읽기 실패: {}", e.what());
        return;
    }

    int result = 0;
    const bool pending = info_ && info_->broadInfo &&
                         info_->broadInfo->currentQuality.load() != info_->broadInfo->requestQuality.load();
    if (!pending && (apsState_ == 1 || (apsState_ == 2 && rttState_ == 2))) result = 1;

    const std::string text = playerReply(HLS_AGENT_SVC_CHECK_CHANGE_QUALITY, result, json{{"QUALITY", requested}});
    routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, bno, quality(),
                           std::make_shared<std::string>(text)));
}

// ---- a child's frame check ----------------------------------------------------

void ParentSocketHandler::sendReqFrameCheck(int32_t sess) {
    // The collector record at most once per spacing: a child that floods
    // frame checks cannot start request after request. The packet to the
    // parent goes out every time.
    const int64_t now = nowMs();
    if (lastFrameCheckReportMs_ == 0 || now - lastFrameCheckReportMs_ >= kFrameCheckReportSpacingMs) {
        lastFrameCheckReportMs_ = now;
        const int32_t fps = info_ && info_->streamHeader ? framesPerSecond(info_->streamHeader->getFrameRate()) : 0;
        const int64_t lastFno = info_ && info_->streamQueue ? info_->streamQueue->getLastFrameNo() : 0;
        const uint32_t parent = NetworkUtils::convertIpStringToUintHost(parentIp_);
        char text[1024];
        std::snprintf(text, sizeof text, "[fps:%d, last_fno:%llu, parent:%u]", fps,
                      static_cast<unsigned long long>(lastFno), parent);
        sendFrameGapRecord(sess, text);
        PARENT_LOG_WARN("[BUG_FIND] p2pStatus:ReqFrameCheck, sess:{} {}", sess, text);
    }
    if (parentType_ != 1 && socket_) writeFrameCheck(sess);
}

void ParentSocketHandler::sendFrameGapRecord(int32_t childCnt, const std::string& text) {
    if (!info_ || !info_->broadInfo) return;
    const BroadInfo& broad = *info_->broadInfo;
    const auto bj = std::atomic_load(&broad.bjId);
    CollectorLog::getInstance()->sendP2PStatusLog(bj ? *bj : std::string(), broad.broadNo.load(),
                                                  broad.parentBroadNo.load(), quality(), broad.mySess.load(),
                                                  P2P_STATUS_FRAME_GAP, info_->parentSess.load(), childCnt, 12, text);
}

void ParentSocketHandler::writeFrameCheck(int32_t sess) {
    uint8_t body[4];
    wire::writeU32(body, static_cast<uint32_t>(sess));
    socket_->write(P2P_REQ_FRAME_CHECK, body, sizeof body);
}

// ---- buffer filled ------------------------------------------------------------

void ParentSocketHandler::sendBuffilledEx() {
    if (!info_ || !info_->streamQueue || info_->streamQueue->frameCount() < kBuffilledFrames) return;
    if (buffilledSent_) return;
    buffilledSent_ = true;

    // The address in network byte order read as a number; all ones when the
    // text is no address.
    const uint32_t parentIp = inet_addr(parentIp_.c_str());
    char text[256];
    const int n = std::snprintf(text, sizeof text, "{\"quality\":%u,\"parent_ip\":%u,\"is_reverse\":0}",
                                qualityToStreamType(quality()), parentIp);
    if (n < 1 || n > 255) {
        PARENT_LOG_ERROR("JSON 생성 실패 또는 버퍼 오버플로우");
        return;
    }
    auto packet = std::make_shared<writePacketPayload>();
    packet->svc = CCP_SVC_BUFFILLED_EX;
    packet->data.resize(4 + static_cast<size_t>(n));
    wire::writeU32(packet->data.data(), static_cast<uint32_t>(n));
    std::copy_n(text, n, packet->data.begin() + 4);
    route(MsgTarget::CenterSocketHandler, MsgAction::WritePacket, std::move(packet));
    PARENT_LOG_INFO("CCP_SVC_BUFFILLED_EX 전송: {}", text);
}
