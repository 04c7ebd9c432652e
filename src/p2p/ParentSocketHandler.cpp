#include "p2p/ParentSocketHandler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <boost/asio/error.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/ParentSocket.h"
#include "p2p/PlayerFrameDelivery.h"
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

StallJudge::Bounds stallBounds(const ParentSocketHandler::Timing& timing) {
    StallJudge::Bounds bounds;
    bounds.answerMs = timing.stallAnswerMs;
    int64_t stall = DefaultConfig::values.streamStallTimeoutMs;
    // The status checker's own floor: a bound this low is not taken.
    if (stall <= 1501) stall = DefaultConfig::kDefaultStreamStallTimeoutMs;
    bounds.patienceMs = timing.stallPatienceMs > 0 ? timing.stallPatienceMs : 3 * stall;
    return bounds;
}

}  // namespace

ParentSocketHandler::ParentSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : ParentSocketHandler(ioc, std::move(manager), Timing{}) {}

ParentSocketHandler::ParentSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing)
    : BaseHandler(ioc, std::move(manager)),
      timing_(std::move(timing)),
      receiveCheckTimer_(strand_),
      healthCheckTimer_(strand_),
      apsCheckTimer_(strand_),
      rttCheckTimer_(strand_),
      stallJudge_(stallBounds(timing_)),
      failedRequests_(LinkBackoff::Delays{timing_.failedRequestFirst, timing_.failedRequestMax, 0.2, true}),
      failedRequestTimer_(strand_) {}

ParentSocketHandler::~ParentSocketHandler() {
    // Inline: a destructor may neither post to itself nor route.
    stopLink(true);
    newParentRequested_.store(false);
    connecting_.store(false);
    failedRequestTimer_.cancel();
    socket_.reset();
    info_.reset();
}

ParentSocketHandler::CheckTicks ParentSocketHandler::checkTicks() const {
    return CheckTicks{ticks_.health.load(), ticks_.rtt.load(), ticks_.aps.load(), ticks_.receive.load()};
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
            failedRequestTimer_.cancel();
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
            // The status checker's requests (type 3) while the parent is
            // silent.
            if (request->allocType == 3 && stallHoldsRequest(request->detailReason)) break;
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
    // Whatever the previous socket still reports concerns a parent left.
    setCurrentSocket(socket_);
}

void ParentSocketHandler::stop() { stopLink(false); }

void ParentSocketHandler::stopLink(bool fromDestructor) {
    for (StrandTimer* timer : {&receiveCheckTimer_, &healthCheckTimer_, &apsCheckTimer_, &rttCheckTimer_})
        timer->cancel();
    timersStarted_.store(false);
    noFrameTicks_.store(0);
    stallJudge_.reset(0);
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
    // A parent named now makes a request still waiting for its turn moot.
    if (failedRequestTimer_.armed()) {
        failedRequestTimer_.cancel();
        newParentRequested_.store(false);
    }
    try {
        // A link that was up is left properly even when its connection is
        // already gone (a reset still on its way here): its checks stop.
        if (linkUp_ || (socket_ && socket_->isConnected())) {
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
            socket_->connect(Endpoint{parentIp_, parentPort_});
            return;
        }
        PARENT_LOG_ERROR("부모 접속 정보가 준비되지 않음 (socket_={}, parentIp='{}', parentPort={})",
                         socket_ ? "set" : "null", parentIp_, parentPort_);
        connecting_.store(false);
        if (!requestOutstanding()) requestAfterFailure(parentIp_, parentPort_);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("setupConnection 처리 중 오류: {}", e.what());
        connecting_.store(false);
    }
}

void ParentSocketHandler::handleAfterConnect(uint64_t socketId, const error_code& ec) {
    // Every attempt has a socket of its own: the result of one given up for
    // a newer parent may come after the newer one's, and decides nothing.
    if (!isCurrentSocket(socketId)) {
        PARENT_LOG_INFO("중단된 부모 연결 시도의 결과 무시: {}", ec ? ec.message() : "성공");
        return;
    }
    handleAfterConnect(ec);
}

void ParentSocketHandler::handleAfterConnect(const error_code& ec) {
    if (!connecting_.load()) {
        // The attempt was given up (Stop): its outcome decides nothing.
        PARENT_LOG_INFO("중단된 부모 연결 시도의 결과 무시: {}", ec ? ec.message() : "성공");
        return;
    }
    if (ec) {
        // Logged once per run of failed parents; the run's length is logged
        // when a parent streams again.
        if (failedRequests_.failures() == 0)
            PARENT_LOG_ERROR("Parent 연결 실패 ({}:{}): {}", parentIp_, parentPort_, ec.message());
        newParentRequested_.store(false);
        connecting_.store(false);
        requestAfterFailure(parentIp_, parentPort_);
        return;
    }

    recvPacket_.reset();
    PARENT_LOG_INFO("Parent 연결 성공 ({}:{})", parentIp_, parentPort_);
    linkUp_ = true;
    stallJudge_.reset(nowMs());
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
    if (!requestOutstanding()) requestAfterFailure(parentIp_, parentPort_);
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
    // Bytes of a connection this link has already closed count no more.
    if (!linkUp_) return;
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

// ---- the parent's services --------------------------------------------------

void ParentSocketHandler::handleParentService(uint16_t service, const SharedBytes& body) {
    const uint8_t* data = body ? body->data() : nullptr;
    const size_t len = body ? body->size() : 0;
    switch (service) {
        case P2P_KEEP_ALIVE_MESSAGE:
        case P2P_IGNORED_7110: break;
        case P2P_ACK_BROADCAST_STREAM_RIGHT:
        case S2V_ACK_BROADCAST_STREAM_RIGHT: handleBroadcastStreamRight(service); break;
        case P2P_ACK_BROADCAST_STREAM_NONE:
        case S2V_ACK_BROADCAST_STREAM_NONE: handleBroadcastStreamNone(service); break;
        case P2P_REP_LIVE_CACHE_HEADER:
        case S2V_REP_LIVE_CACHE_HEADER:
            if (bodyAtLeast(len, LIVE_INIT_HEADER::kMinSize)) handleLiveCacheHeader(service, data, len);
            break;
        case P2P_HEALTH_CHECK:
            if (len == 4) handleHealthCheck(data);
            break;
        case P2P_REP_BROADCAST_STREAM_VER2:
            if (bodyAtLeast(len, BROADCAST_STREAM_RESULT_VER2::kSize)) handleBroadcastStreamVer2(service, data, len);
            break;
        case S2V_REP_BROADCAST_STREAM_VER2:
            if (bodyAtLeast(len, 4)) handleBroadcastStreamVer2(service, data, len);
            break;
        case S2V_ACK_BROADCAST_STREAM_FULL: handleBroadcastStreamFull(); break;
        case S2V_REP_PUSH_FRAME: handlePushFrame(); break;
        case S2V_REP_CACHE_HEADER_VER2:
            if (bodyAtLeast(len, LIVE_INIT_HEADER_VER2::kSize)) handleCacheHeaderVer2(data, len);
            break;
        case S2V_REP_CACHE_DATA_VER2: handleCacheDataVer2(body); break;
        case S2V_REP_STREAM_STATUS: handleStreamStatus(body); break;
        case V2S_REQ_BROADCAST_STREAM: {
            const std::array<uint8_t, 20> zeros{};
            if (socket_) socket_->write(P2P_ACK_BROADCAST_STREAM_RIGHT, zeros.data(), zeros.size());
            break;
        }
        default: PARENT_LOG_ERROR("처리되지 않은 패킷 서비스 코드 {}", service); break;
    }
}

bool ParentSocketHandler::bodyAtLeast(size_t len, size_t minimum) {
    if (len >= minimum) return true;
    PARENT_LOG_ERROR("패킷 크기 부족: {} < {}", len, minimum);
    return false;
}

void ParentSocketHandler::handleBroadcastStreamRight(uint16_t service) {
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    if (!socket_) return;
    try {
        const std::array<uint8_t, 4> header{};
        socket_->write(V2S_REQ_CACHE_HEADER, header.data(), header.size());
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("V2S_REQ_CACHE_HEADER 전송 실패: {}", e.what());
        return;
    }
    try {
        // llFrameNo 0, iPushTime 0.
        const std::array<uint8_t, 12> ignoreFrame{};
        socket_->write(V2S_REQ_CACHE_DATA_IGNORE_FRAME, ignoreFrame.data(), ignoreFrame.size());
        PARENT_LOG_INFO("V2S_REQ_CACHE_DATA_IGNORE_FRAME 전송 완료. llFrameNo: {}, iPushTime: {}", 0, 0);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("V2S_REQ_CACHE_DATA_IGNORE_FRAME 전송 실패: {}", e.what());
    }
}

void ParentSocketHandler::handleBroadcastStreamNone(uint16_t service) {
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    PARENT_LOG_WARN("BROADCAST_STREAM 수신으로 인한 부모 재요청");
    sendRequestNewParent(6, 0);
}

void ParentSocketHandler::handleBroadcastStreamFull() {
    PARENT_LOG_WARN("S2V_ACK_BROADCAST_STREAM_FULL 수신으로 인한 부모 재요청");
    sendRequestNewParent(7, -1);
}

void ParentSocketHandler::handleLiveCacheHeader(uint16_t service, const uint8_t* body, size_t len) {
    const auto header = LIVE_INIT_HEADER::read(body, len);
    if (!header) return;
    PARENT_LOG_INFO("REP_LIVE_CACHE_HEADER({}) 수신", service);
    PARENT_LOG_INFO(
        "\n\n스트림스펙 -----------------\n - uWidth: {}\n - uHeight: {}\n - uBits_per_pixel: {}\n - uColor_space: {}\n"
        " - fFrame_rate: {}\n - uAudioChannels: {}\n - uAudioBit: {}\n - uAudioSampling: {}\n - uAudioBitRate: {}\n",
        header->uWidth, header->uHeight, header->uBits_per_pixel, header->uColor_space, header->fFrame_rate,
        header->uAudioChannels, header->uAudioBit, header->uAudioSampling / 10000, header->uAudioSampling % 10000);
}

void ParentSocketHandler::handleBroadcastStreamVer2(uint16_t service, const uint8_t* body, size_t len) {
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    const uint32_t offered = wire::readU32(body);
    const uint32_t own = qualityToStreamType(quality());
    if ((offered & own) == 0) {
        PARENT_LOG_ERROR("스트림 타입 불일치 - 응답 StreamType: {}, quality: {}, 요청 StreamType: {}", offered,
                         quality(), own);
        return;
    }

    // The gap between the parent's newest frame and ours; a short answer
    // (51014 below 20 bytes) carries no time to compare.
    constexpr size_t kLastPtsEnd = 20;
    if (parentType_ == 0 && len >= kLastPtsEnd && info_ && info_->streamQueue) {
        const int64_t parentPts = wire::readI64(body + 12);
        const int64_t ownPts = info_->streamQueue->getFrameRange().lastPts;
        // Unsigned: the difference of two 64-bit times always fits there.
        if (ownPts > 0 && ownPts > parentPts) {
            const uint64_t gapMs = (static_cast<uint64_t>(ownPts) - static_cast<uint64_t>(parentPts)) / 10000;
            if (gapMs > frameGapLimitMs_) {
                if (frameGapViolations_ >= 11) {
                    frameGapViolations_ = 0;
                    frameGapLimitMs_ += 1200;
                    PARENT_LOG_WARN("시차 기준 자동 완화: {}", frameGapLimitMs_);
                }
                ++frameGapViolations_;
                PARENT_LOG_WARN("시차 과다 발생 (Gap: {}, Limit: {}). 부모 재요청 시도", gapMs, frameGapLimitMs_);
                sendRequestNewParent(3, 4);
                return;
            }
        }
    }

    uint8_t request[4];
    wire::writeU32(request, own);
    if (socket_) socket_->write(V2S_REQ_CACHE_HEADER_VER2, request, sizeof request);
}

void ParentSocketHandler::handleCacheHeaderVer2(const uint8_t* body, size_t len) {
    PARENT_LOG_INFO("S2V_REP_CACHE_HEADER_VER2(51015) 수신");
    // Takes the codec codes only when the body holds them.
    if (info_ && info_->streamHeader) info_->streamHeader->setHeader(body, len);
    const auto header = LIVE_INIT_HEADER_VER2::read(body, len);
    if (!header) return;
    PARENT_LOG_INFO(
        "\n\nLIVE_INIT_HEADER_VER2 정보[{}] -----------------\n[비디오]\n - 가로: {}\n - 세로: {}\n - 비트수: {}\n"
        " - 컬러스페이스: {}\n - 프레임레이트: {:.2f}\n[오디오]\n - 채널: {}\n - 비트: {}\n - 샘플링: {}\n"
        " - 헤더크기: {}\n\n",
        header->StreamType, header->uWidth, header->uHeight, header->uBits_per_pixel, header->uColor_space,
        header->fFrame_rate, header->uAudioChannels, header->uAudioBit, header->uAudioSampling,
        header->uAudioHeaderSize);

    CACHE_DATA_REQ_VER2 request;
    request.StreamType = header->StreamType;
    const BroadInfo* broad = info_ ? info_->broadInfo.get() : nullptr;
    const int64_t last = broad ? broad->lastFrameNo.load() : 0;
    if (last != 0) {
        request.FrNo = last + 1;
        request.PushTime = -1;
    } else {
        request.FrNo = 0;
        request.PushTime = broad ? broad->ssBuf.load() : 0;
    }
    PARENT_LOG_INFO("캐시 데이터 요청 정보: 프레임 번호: {}, 푸시 시간: {}, 스트림 타입: {}", request.FrNo,
                    request.PushTime, request.StreamType);
    try {
        const std::vector<uint8_t> bytes = request.toBytes();
        if (socket_) socket_->write(V2S_REQ_CACHE_DATA_VER2, bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("패킷 전송 중 오류 발생: {}", e.what());
        return;
    }
    if (broad && quality() == broad->currentQuality.load())
        PlayerFrameDelivery::sendPushFrameStatus(*this, 0, 0, 0, streamTypeToQuality(header->StreamType));
}

void ParentSocketHandler::handlePushFrame() {
    PARENT_LOG_INFO("S2V_REP_PUSH_FRAME(51010) 수신");
    if (!info_ || !info_->broadInfo || quality() != info_->broadInfo->currentQuality.load()) return;
    try {
        info_->broadInfo->pushFrameSent.exchange(true);
        PlayerFrameDelivery::sendPushFrameStatus(*this, broadNo(), quality(), 1, quality());
        PARENT_LOG_INFO("ParentPushFrameStatus 패킷 전송");
        route(MsgTarget::FeatureSocketHandler, MsgAction::ReqCacheStop);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("handlePushFrame 오류 발생: {}", e.what());
    }
}

void ParentSocketHandler::handleStreamStatus(const SharedBytes& body) {
    if (!PlayerFrameDelivery::storeStreamStatus(info_, body)) return;
    route(MsgTarget::StreamStatusChecker, MsgAction::CheckStreamStatus);
}

void ParentSocketHandler::handleHealthCheck(const uint8_t* body) {
    const uint32_t sent = wire::readU32(body);
    const auto nowLow = static_cast<uint32_t>(static_cast<uint64_t>(nowMs()));
    const auto roundTrip = static_cast<int32_t>(nowLow - sent);
    stallJudge_.answered();
    ++rttSampleCount_;
    rttSumMs_ += roundTrip;
    if (roundTrip < kSlowReplyMs) return;
    if (slowHealthReplies_ < 2) {
        ++slowHealthReplies_;
        return;
    }
    PARENT_LOG_WARN("부모와의 시간 차이로 인한 부모 재요청");
    slowHealthReplies_ = 0;
    sendRequestNewParent(11, 0);
}

// ---- frames -----------------------------------------------------------------

void ParentSocketHandler::handleCacheDataVer2(const SharedBytes& body) {
    const uint8_t* data = body ? body->data() : nullptr;
    const size_t len = body ? body->size() : 0;
    const LiveCache2State state = checkLiveCache2State(data, len);
    if (state != LIVE_CACHE2_OK) {
        PARENT_LOG_ERROR("이상있는 LIVE_CACHE2 패킷 수신 - LiveCache2State: {}", static_cast<int>(state));
        sendRequestNewParent(5, 10);
        return;
    }
    noFrameTicks_.exchange(0);
    if (const auto silence = stallJudge_.frame(nowMs()))
        PARENT_LOG_INFO("부모로 부터 {}ms간 패킷 미수신 후 수신 재개", *silence);
    if (failedRequests_.failures() != 0) parentStreams();
    if (!info_ || !info_->broadInfo || !info_->streamQueue) return;
    if (!info_->streamReceived.load()) info_->streamReceived.exchange(true);

    const auto frame = *LIVE_CACHE2::read(data, len);
    const int64_t F = frame.llFrameNo;  // never negative: checked above
    BroadInfo& broad = *info_->broadInfo;
    const int32_t fps = info_->streamHeader ? framesPerSecond(info_->streamHeader->getFrameRate()) : 0;
    // The queue before this frame, read without a lock: the frame's one lock
    // section is its store.
    const StreamQueue::Newest before = info_->streamQueue->newest();
    const int64_t N = before.frameNo;
    const int64_t S = broad.studioFrameNo.load();
    if (fps > 0) frameNoRange_ = (int64_t{fps} + 2) * 600;

    // A parent serving the wrong point of the broadcast.
    if (S != 0) {
        const uint64_t distance = S > F ? static_cast<uint64_t>(S) - static_cast<uint64_t>(F)
                                        : static_cast<uint64_t>(F) - static_cast<uint64_t>(S);
        if (distance >= static_cast<uint64_t>(frameNoRange_)) {
            const auto D = static_cast<int64_t>(static_cast<uint64_t>(S) - static_cast<uint64_t>(F));
            PARENT_LOG_ERROR("ERR FrameGap: {} (Range: {}), cur_fno: {}, studio_fno: {}", D, frameNoRange_, F, S);
            const int64_t now = nowMs();
            if (now - lastFrameCheckRequestMs_ >= kFrameCheckRequestSpacingMs) {
                lastFrameCheckRequestMs_ = now;
                sendRequestNewParent(4, 6);
            }
            return;
        }
        broad.studioFrameNo.exchange(F);
    }

    // More than five minutes of frames ahead of the queue: reported (rarely),
    // not refused.
    if (N != 0 && fps != 0 && F > N && F - N > int64_t{fps} * 300) {
        const int64_t now = nowMs();
        if (now - lastFrameGapLogMs_ >= kFrameJumpReportSpacingMs) reportFrameJump(frame, fps, N, now);
    }

    if (!checkFrameGap(frame.llPts, before.pts)) return;
    sendBuffilledEx(before.count);
    PlayerFrameDelivery::storeAndDeliver(*this, info_, body);
}

void ParentSocketHandler::reportFrameJump(const LIVE_CACHE2& frame, int32_t fps, int64_t lastFrameNo, int64_t now) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "[fps:%d, last_fno:%llu, cur_fno:%lld, parent:%u], [%d, %d, %d, %d, %lld, %lld, %u, %c, %lld, %lld, "
                  "%d, %.3f]",
                  fps, static_cast<unsigned long long>(lastFrameNo), static_cast<long long>(frame.llFrameNo),
                  NetworkUtils::convertIpStringToUintHost(parentIp_), static_cast<int>(frame.usType),
                  static_cast<int>(frame.usHeaderSize), static_cast<int>(frame.uExtSize),
                  static_cast<int>(frame.uRawSize), static_cast<long long>(frame.llSeq),
                  static_cast<long long>(frame.llAux1), frame.uAux2, frame.cFrameType,
                  static_cast<long long>(frame.llPts), static_cast<long long>(frame.llAux3),
                  static_cast<int>(frame.uAux4), frame.dAux5);
    const int32_t mySess = info_->broadInfo->mySess.load();
    sendFrameGapRecord(mySess, text);
    PARENT_LOG_WARN("[BUG_FIND] p2pStatus:306(5MinGap), sess:{} {}", mySess, text);
    lastFrameGapLogMs_ = now;
    if (socket_) writeFrameCheck(mySess);
}

bool ParentSocketHandler::checkFrameGap(int64_t pts) {
    return checkFrameGap(pts, info_ && info_->streamQueue ? info_->streamQueue->newest().pts : 0);
}

bool ParentSocketHandler::checkFrameGap(int64_t pts, int64_t newest) {
    // Three seconds (in 100 ns) older than the newest queued frame; the
    // difference taken unsigned, where it always fits.
    const bool late =
        newest > pts && static_cast<uint64_t>(newest) - static_cast<uint64_t>(pts) >= uint64_t{30'000'000};
    if (!late) return true;
    const int64_t now = nowMs();
    if (now - lastFrameCheckRequestMs_ < kFrameCheckRequestSpacingMs) return true;
    lastFrameCheckRequestMs_ = now;
    PARENT_LOG_WARN("3초 이상 차이나는 프레임 수신 - lastFrameTime : {}, recvframeTime: {}", newest, pts);
    sendRequestNewParent(3, 3);
    return false;
}

// ---- new parents ------------------------------------------------------------

void ParentSocketHandler::sendRequestNewParent(int allocType, int detailReason) {
    if (info_ && info_->broadInfo && info_->broadInfo->isNonStop.load()) return;
    if (requestOutstanding()) return;
    sendRequest(allocType, detailReason, parentIp_, parentPort_);
}

bool ParentSocketHandler::requestOutstanding() {
    if (!newParentRequested_.load()) return false;
    // A request that waits for its turn is still to go out; one the center
    // left unanswered for too long no longer holds the others.
    if (failedRequestTimer_.armed() || nowMs() - requestedAtMs_ < timing_.requestLapseMs) return true;
    PARENT_LOG_WARN("새 부모 요청 응답 없음 ({}ms) - 다시 요청", nowMs() - requestedAtMs_);
    newParentRequested_.store(false);
    return false;
}

void ParentSocketHandler::sendRequest(int allocType, int detailReason, const std::string& ip, int32_t port) {
    try {
        auto request = std::make_shared<json>(
            json{{"allocType", allocType}, {"detailReason", detailReason}, {"parentIp", ip}, {"parentPort", port}});
        route(MsgTarget::CenterSocketHandler, MsgAction::NewParent, std::move(request));
        newParentRequested_.store(true);
        requestedAtMs_ = nowMs();
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("JSON 데이터 필드 생성 실패 : {}", e.what());
    }
}

void ParentSocketHandler::requestAfterFailure(const std::string& ip, int32_t port) {
    if (info_ && info_->broadInfo && info_->broadInfo->isNonStop.load()) return;
    const LinkBackoff::Step step = failedRequests_.onFailure();
    if (step.delay.count() == 0) {
        sendRequest(2, 0, ip, port);
        return;
    }
    // Held as outstanding until its turn: no other trigger asks meanwhile.
    newParentRequested_.store(true);
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    failedRequestTimer_.arm(step.delay, [weak, ip, port] {
        auto self = std::static_pointer_cast<ParentSocketHandler>(weak.lock());
        if (!self) return;
        if (self->info_ && self->info_->broadInfo && self->info_->broadInfo->isNonStop.load()) {
            self->newParentRequested_.store(false);
            return;
        }
        self->sendRequest(2, 0, ip, port);
    });
}

void ParentSocketHandler::parentStreams() {
    const uint64_t failures = failedRequests_.onSuccess();
    if (failures > 1) PARENT_LOG_INFO("부모 수신 재개 - 연속 실패 {}회 후", failures);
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
    sendBuffilledEx(info_ && info_->streamQueue ? info_->streamQueue->frameCount() : 0);
}

void ParentSocketHandler::sendBuffilledEx(std::size_t queuedFrames) {
    if (buffilledSent_ || !info_ || !info_->streamQueue || queuedFrames < kBuffilledFrames) return;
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

// ---- periodic checks --------------------------------------------------------

void ParentSocketHandler::startChecks() {
    if (parentType_ == 1) {
        rttState_ = 1;
        if (socket_) socket_->startKeepAlive();
    } else if (parentType_ == 0) {
        scheduleHealthCheck();
        scheduleRTTCheck();
    }
    scheduleAPSCheck();
    scheduleReceiveCheck();
}

void ParentSocketHandler::armCheck(StrandTimer& timer, std::chrono::milliseconds period, bool align, const char* name,
                                   void (ParentSocketHandler::*check)(), void (ParentSocketHandler::*reschedule)()) {
    if (!socket_ || !socket_->isConnected()) {
        PARENT_LOG_ERROR("{} 설정이 제대로 이루어지지않았습니다.", name);
        return;
    }
    // No check in the first moments after a connect: a tick that would fall
    // there waits for their end (in steps of at most one period) and checks
    // nothing.
    std::chrono::milliseconds wait = period;
    bool aligning = false;
    if (align && info_) {
        const int64_t connectedAt = info_->parentConnectedAtMs.load();
        const auto elapsed = static_cast<uint64_t>(nowMs() - connectedAt);
        if (connectedAt != 0 && elapsed < static_cast<uint64_t>(kCheckSettleMs)) {
            aligning = true;
            wait = std::min(period, std::chrono::milliseconds(kCheckSettleMs - static_cast<int64_t>(elapsed)));
        }
    }
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    timer.arm(wait, [weak, aligning, check, reschedule] {
        auto self = std::static_pointer_cast<ParentSocketHandler>(weak.lock());
        if (!self) return;
        if (!aligning) (self.get()->*check)();
        (self.get()->*reschedule)();
    });
}

void ParentSocketHandler::scheduleHealthCheck() {
    armCheck(healthCheckTimer_, timing_.healthCheck, true, "scheduleHealthCheck", &ParentSocketHandler::parentHealthCheck,
             &ParentSocketHandler::scheduleHealthCheck);
}

void ParentSocketHandler::scheduleRTTCheck() {
    armCheck(rttCheckTimer_, timing_.rttCheck, true, "scheduleRTTCheck", &ParentSocketHandler::parentRTTCheck,
             &ParentSocketHandler::scheduleRTTCheck);
}

void ParentSocketHandler::scheduleAPSCheck() {
    armCheck(apsCheckTimer_, timing_.apsCheck, true, "scheduleAPSCheck", &ParentSocketHandler::parentAPSCheck,
             &ParentSocketHandler::scheduleAPSCheck);
}

void ParentSocketHandler::scheduleReceiveCheck() {
    armCheck(receiveCheckTimer_, timing_.receiveCheck, false, "scheduleReceiveCheck",
             &ParentSocketHandler::parentReceiveCheck, &ParentSocketHandler::scheduleReceiveCheck);
}

uint64_t ParentSocketHandler::audioFrameCount() const {
    return info_ && info_->streamQueue ? info_->streamQueue->getAudioFrameCount() : 0;
}

void ParentSocketHandler::parentHealthCheck() {
    const int64_t now = nowMs();
    if (healthWindowStartMs_ == 0) {
        healthWindowStartMs_ = now;
        healthWindowAudioCount_ = audioFrameCount();
    }
    const int64_t window = now - healthWindowStartMs_;
    if (window >= kHealthWindowMs) {
        const uint64_t audio = audioFrameCount();
        if (audio > healthWindowAudioCount_) {
            const double rate = static_cast<double>(audio - healthWindowAudioCount_) / (static_cast<double>(window) * 0.001);
            if (rate < kProbeBelowAudioRate && socket_) {
                uint8_t body[4];
                wire::writeU32(body, static_cast<uint32_t>(static_cast<uint64_t>(now)));
                socket_->write(P2P_HEALTH_CHECK, body, sizeof body);
                lastHealthProbeMs_ = now;
            }
        }
        healthWindowStartMs_ = now;
        healthWindowAudioCount_ = audio;
    }
    if (lastHealthProbeMs_ != 0 && now - lastHealthProbeMs_ >= kSlowReplyDecayMs) {
        if (slowHealthReplies_ > 0) --slowHealthReplies_;
        lastHealthProbeMs_ = 0;
    }
    ++ticks_.health;
}

bool ParentSocketHandler::verdictsOnHold(int64_t now) const {
    if (!info_ || !info_->broadInfo) return true;
    const BroadInfo& broad = *info_->broadInfo;
    return now <= info_->parentConnectedAtMs.load() + kVerdictAfterConnectMs ||
           now <= broad.qualityChangeTimeMs.load() + kVerdictAfterQualityChangeMs ||
           broad.currentQuality.load() != broad.requestQuality.load();
}

void ParentSocketHandler::parentRTTCheck() {
    const int64_t now = nowMs();
    ++ticks_.rtt;
    if (verdictsOnHold(now)) {
        rttState_ = 0;
        return;
    }
    const uint32_t count = rttSampleCount_;
    if (count == rttEvaluatedCount_) return;
    if (count == 0) {
        rttEvaluatedCount_ = 0;
        return;
    }
    const uint64_t average = static_cast<uint64_t>(rttSumMs_) / count;
    auto resetWindow = [this] {
        rttGoodStreak_ = 0;
        rttSampleCount_ = 0;
        rttSumMs_ = 0;
    };
    if (average >= kSlowAverageMs) {
        rttGoodStreak_ = 0;
        rttState_ = 2;
    } else {
        const int32_t before = rttGoodStreak_++;
        if (before >= 2) rttState_ = 1;
        if (rttGoodStreak_ >= 10) {
            resetWindow();
            return;
        }
    }
    if (count >= 21)
        resetWindow();
    else
        rttEvaluatedCount_ = count;
}

void ParentSocketHandler::parentAPSCheck() {
    const int64_t now = nowMs();
    ++ticks_.aps;
    if (verdictsOnHold(now)) {
        apsState_ = 0;
        return;
    }
    if (apsLastAudioCount_ == 0) {
        apsLastAudioCount_ = static_cast<uint32_t>(audioFrameCount());
        apsLastSampleMs_ = now;
        return;
    }
    const uint64_t audio = audioFrameCount();
    const int64_t elapsed = now > apsLastSampleMs_ ? now - apsLastSampleMs_ : 1;
    const double seconds = std::max(static_cast<double>(elapsed) * 0.001, 0.001);
    const uint64_t delta = audio > apsLastAudioCount_ ? audio - apsLastAudioCount_ : 0;
    const double rate = static_cast<double>(delta) / seconds;

    const int32_t n = apsSampleCount_;
    apsSampleCount_ = n + 1;
    apsRateSum_ += rate;
    auto resetWindow = [this] {
        apsRateSum_ = 0;
        apsSampleCount_ = 0;
        apsGoodStreak_ = 0;
    };
    if (rate > 1.0 && apsRateSum_ / apsSampleCount_ > 1.0) {
        const int32_t before = apsGoodStreak_++;
        if (before >= 2) {
            apsState_ = 1;
            if (apsGoodStreak_ >= 5 || n >= 20) resetWindow();
        } else if (n >= 20) {
            resetWindow();
        }
    } else {
        apsGoodStreak_ = 0;
        apsState_ = 2;
        if (n >= 20) resetWindow();
    }
    apsLastAudioCount_ = static_cast<uint32_t>(audio);
    apsLastSampleMs_ = now;
}

void ParentSocketHandler::parentReceiveCheck() {
    // 8 bits wide: wraps after 255 ticks.
    const uint8_t ticks = static_cast<uint8_t>(noFrameTicks_.fetch_add(1) + 1);
    if (ticks >= kNoFrameWarnTicks && stallJudge_.beginSilence()) beginSilence(nowMs());
    ++ticks_.receive;
}

void ParentSocketHandler::beginSilence(int64_t now) {
    PARENT_LOG_WARN("부모로 부터 1초간 패킷 미수신");
    // Only a peer parent answers health checks.
    if (parentType_ != 0 || !socket_) return;
    uint8_t body[4];
    wire::writeU32(body, static_cast<uint32_t>(static_cast<uint64_t>(now)));
    socket_->write(P2P_HEALTH_CHECK, body, sizeof body);
    stallJudge_.checkSent(now);
}

bool ParentSocketHandler::stallHoldsRequest(int detailReason) {
    if (!linkUp_ || parentType_ != 0) return false;
    const int64_t now = nowMs();
    const StallJudge::Judgement j = stallJudge_.onStall(now);
    switch (j.verdict) {
        case StallJudge::Verdict::BeginSilence: beginSilence(now); return true;
        // Frames come: a stall seen in the status records is an old one (a
        // stopped process reads its backlog); the other causes stand.
        case StallJudge::Verdict::Flowing: return detailReason == kStallDetailReason;
        case StallJudge::Verdict::Wait:
            if (j.first && !j.unanswered)
                PARENT_LOG_INFO("부모 상태 확인 응답 - 부모의 수신 복구 대기 (최대 {}ms)", stallJudge_.bounds().patienceMs);
            return true;
        case StallJudge::Verdict::Leave:
            if (j.first && stallJudge_.silent()) {
                if (j.unanswered)
                    PARENT_LOG_WARN("부모 상태 확인 무응답 - 새 부모 요청");
                else
                    PARENT_LOG_WARN("부모 응답하나 {}ms 이상 패킷 미수신 - 새 부모 요청", stallJudge_.bounds().patienceMs);
            }
            return false;
    }
    return false;
}
