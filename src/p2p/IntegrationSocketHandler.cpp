#include "p2p/IntegrationSocketHandler.h"
#include "p2p/PlayerFrameDelivery.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/BoundedJson.h"
#include "core/DefaultConfig.h"
#include "core/HttpClient.h"
#include "core/JsonFields.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/IntegrationSocket.h"
#include "p2p/OffStrandLookup.h"
#include "p2p/SourceLookup.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace {

// The marker in P2PInfo parentSess while the integration server is the source.
constexpr int32_t kIntegrationParentSess = -98;

}  // namespace

IntegrationSocketHandler::IntegrationSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : IntegrationSocketHandler(ioc, std::move(manager), Options{}) {}

IntegrationSocketHandler::IntegrationSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                                                   Options options)
    : QualityHandler(ioc, std::move(manager)),
      options_(std::move(options)),
      lostSources_(LinkBackoff::Delays{options_.lostSourceFirst, options_.lostSourceMax, 0.2, true}),
      sourceRequestTimer_(strand_) {}

IntegrationSocketHandler::~IntegrationSocketHandler() {
    closeLink(false);
    socket_.reset();
    info_.reset();
}

BroadInfo* IntegrationSocketHandler::broad() const { return info_ ? info_->broadInfo.get() : nullptr; }

IntegrationSocket* IntegrationSocketHandler::integrationSocket() const {
    return static_cast<IntegrationSocket*>(socket_.get());
}

void IntegrationSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::IntegrationSocketHandler) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectIntegration: handleConnectIntegration(); break;
        default: break;
    }
}

void IntegrationSocketHandler::start() {
    // The socket let go may still be reading: close it, and nothing it still
    // reports reaches this handler.
    if (socket_) socket_->close();
    socket_ = IntegrationSocketFactory::instance().orderSocket(
        ioContext_, std::weak_ptr<BaseHandler>(std::static_pointer_cast<BaseHandler>(shared_from_this())));
    integrationSocket()->setKeepAliveInterval(options_.keepAliveInterval);
    setCurrentSocket(socket_);
}

void IntegrationSocketHandler::stop() {
    // A source request waiting for its turn is moot: the parent link is
    // taking a new parent, or the link was told to end.
    sourceRequestTimer_.cancel();
    closeLink(true);
}

void IntegrationSocketHandler::closeLink(bool notify) {
    ++stops_;
    if (!socket_) return;
    socket_->close();
    const bool wasInUse = link_ != LinkState::Idle;
    link_ = LinkState::Idle;
    recvPacket_.reset();
    issStreamId_.clear();
    // An idle link is not the quality's source: the new parent that stopped
    // it may already have started the status checker and be delivering, and
    // a late Stop from here would switch the checker off for good.
    if (!info_ || !wasInUse) return;
    info_->streamReceived.exchange(false);
    BroadInfo* b = broad();
    if (servesPlayer()) {
        b->pushFrameSent.exchange(false);
        if (notify) route(MsgTarget::StreamStatusChecker, MsgAction::Stop);
    }
}

void IntegrationSocketHandler::handleConnectIntegration() {
    route(MsgTarget::ParentSocketHandler, MsgAction::Stop);
    if (!socket_) start();
    // The lookup may take its whole time-out: it runs off the strand, and a
    // Stop that comes before its result voids that result.
    runLookupOffStrand(
        *this,
        [request = issLookupRequest(), bno = broadNo(), ql = qualityName()] {
            return SourceLookup::fetch(request, bno, ql, parseISSResponse);
        },
        [stops = stops_](IntegrationSocketHandler& self, const Endpoint& endpoint) {
            if (stops != self.stops_) return;
            if (endpoint.ip.empty()) {
                LOG_BQ_ERROR(self.broadNo(), self.qualityName(), "ISS 주소 획득 실패");
                self.requestNewSource();
                return;
            }
            // Each connection on a socket of its own: neither a beat, nor
            // bytes queued, nor anything reported by an earlier one reaches it.
            self.start();
            self.link_ = LinkState::Connecting;
            self.socket_->connect(endpoint);
        });
}

void IntegrationSocketHandler::setQualityStrAndStreamType(std::string& qualityWord,
                                                          eISS_STREAM_CLIENT_TYPE& clientType) {
    const IssStreamKind kind = issStreamKindOf(quality());
    qualityWord = kind.qualityWord;
    clientType = kind.clientType;
    if (issStreamId_.empty()) issStreamId_ = makeIssStreamId(broadNo(), clientType, qualityWord);
}

HttpClient::Request IntegrationSocketHandler::issLookupRequest() {
    std::string qualityWord;
    eISS_STREAM_CLIENT_TYPE clientType = ISS_CLIENT_APP;
    setQualityStrAndStreamType(qualityWord, clientType);

    HttpClient::Request request;
    request.url = fmt::format("https://{}/broad_stream_assign.html?broad_no={}-{}-{}-live&return_type=tarvine",
                              DefaultConfig::values.integrationAddressDomain, broadNo(),
                              gIssStreamClientTypeString[clientType], qualityWord);
    request.method = "GET";
    request.timeout = kLookupTimeoutSeconds;
    request.caFile = options_.lookupCaFile;
    return request;
}

Endpoint IntegrationSocketHandler::parseISSResponse(const std::string& body) {
    try {
        const auto reply = BoundedJson::parse(body);
        const auto result = jsonfields::getString(reply, "result");
        jsonfields::getString(reply, "streamer_host");
        const auto ip = jsonfields::getString(reply, "streamer_ip");
        const auto portText = jsonfields::getString(reply, "streamer_port");
        jsonfields::getString(reply, "stream_status");
        if (result != "1") return {};
        // Decimal up to the first non-digit ("8080abc" is 8080); a text that
        // does not start with a digit (a sign, a space) is no port.
        if (portText.empty() || portText[0] < '0' || portText[0] > '9')
            throw std::invalid_argument("streamer_port 숫자 아님: " + portText);
        int port = 0;
        for (const char c : portText) {
            if (c < '0' || c > '9') break;
            port = port * 10 + (c - '0');
            if (port > 65535) throw std::out_of_range("streamer_port 범위 밖: " + portText);
        }
        return Endpoint{ip, port};
    } catch (const std::exception& e) {
        LOG_ERROR("JSON 데이터 처리 중 실패 : {}", e.what());
        return {};
    }
}

void IntegrationSocketHandler::handleAfterConnect(const boost::system::error_code& ec) {
    if (ec) {
        // A connect this link gave up itself (a stop) decides nothing.
        if (link_ != LinkState::Connecting) return;
        if (lostSources_.failures() == 0)
            LOG_BQ_ERROR(broadNo(), qualityName(), "통합 서버 연결 실패: {}", ec.message());
        link_ = LinkState::Idle;
        requestNewSource();
        return;
    }
    // Stopped since the connect was issued: the stop's close is queued on
    // the socket behind the connect and ends this connection.
    if (link_ != LinkState::Connecting || !socket_) return;
    link_ = LinkState::Up;
    recvPacket_.reset();
    socket_->asyncRead();
    requestJoinIntegration();
    integrationSocket()->setKeepAliveText(issStreamId_);
    socket_->startKeepAlive();
}

void IntegrationSocketHandler::handleErrorCode(const boost::system::error_code& ec) {
    // A close of this link's own ends its reads this way: nothing was lost.
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) return;
    if (link_ != LinkState::Up) return;
    LOG_BQ_WARN(broadNo(), qualityName(), "통합 서버 연결 끊김, 새 소스 요청: {}", ec.message());
    closeLink(true);
    requestNewSource();
}

void IntegrationSocketHandler::requestNewSource() {
    const LinkBackoff::Step step = lostSources_.onFailure();
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    auto ask = [weak] {
        if (auto self = std::static_pointer_cast<IntegrationSocketHandler>(weak.lock()))
            self->route(MsgTarget::ParentSocketHandler, MsgAction::ReqNewParent, ReqNewParentPayload{2, 0});
    };
    if (step.delay.count() == 0) {
        ask();
        return;
    }
    sourceRequestTimer_.arm(step.delay, std::move(ask));
}

void IntegrationSocketHandler::requestJoinIntegration() {
    LOG_BQ_INFO(broadNo(), quality(), "라이브 스트림 참여 요청 시작");
    std::string qualityWord;
    eISS_STREAM_CLIENT_TYPE clientType = ISS_CLIENT_APP;
    setQualityStrAndStreamType(qualityWord, clientType);

    ISS_JOIN_REQ_V2 request;
    request.streamId = issStreamId_;
    request.streamType = qualityToStreamType(quality());
    const BroadInfo* b = broad();
    request.lastFrameNo = b ? b->qualitySwitch.lastFrameNo() : 0;
    if (request.lastFrameNo != 0) {
        request.startOffset = -1;
    } else {
        // Widened and clamped: the player's buffer value is not ours to trust.
        const int64_t ms = int64_t{b ? b->ssBuf.load() : 0} * 1000;
        request.startOffset = static_cast<int32_t>(std::clamp<int64_t>(
            ms, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
    const auto bytes = request.toBytes();
    if (socket_) socket_->write(ISS_SVC_JOIN_V2_REQ, bytes.data(), bytes.size());
}

void IntegrationSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    // Chunks of a connection that has since been stopped or replaced.
    if (link_ != LinkState::Up) return;
    recvPacket_.feed(data, length, [this](FramedPacket&& packet) {
        handleISSService(static_cast<uint16_t>(packet.service), packet.body);
    });
}

void IntegrationSocketHandler::handleISSService(uint16_t service, const SharedBytes& body) {
    const uint8_t* data = body ? body->data() : nullptr;
    const size_t length = body ? body->size() : 0;
    switch (service) {
        case ISS_SVC_JOIN_V2_REP: handleISSJoinV2(data, length); break;
        case ISS_SVC_CACHE_DATA_VER2: handleISSCacheDataVer2(data, length); break;
        case ISS_SVC_STREAM_STATUS: handleISSStreamStatus(body); break;
        case ISS_SVC_IGNORED_40010: break;
        case ISS_SVC_PUSH_STOP_NOTIFY: handleISSPushStopNotify(); break;
        default: LOG_BQ_WARN(broadNo(), qualityName(), "알 수 없는 서비스 코드: {}", service); break;
    }
}

void IntegrationSocketHandler::handleISSJoinV2(const uint8_t* body, size_t length) {
    const auto join = ISS_JOIN_RESULT_V2::read(body, length);
    if (!join) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "ISS Join 패킷 크기 오류: 수신={} < 필요={}", length,
                     ISS_JOIN_RESULT_V2::kMinSize);
        return;
    }
    if (info_ && info_->streamHeader) {
        StreamHeaderFields fields;
        fields.uWidth = join->width;
        fields.uHeight = join->height;
        fields.uBits_per_pixel = 32;
        fields.uColor_space = 64;
        fields.fFrame_rate = join->frameRate;
        fields.uAudioChannels = join->audioChannels;
        fields.uAudioBit = join->audioBits;
        fields.uAudioSampling = join->audioSampling;
        fields.uAudioBitRate = join->audioBitRate;
        fields.nAudioFourCC = join->audioFourCC();
        fields.nVideoFourCC = join->videoFourCC();
        info_->streamHeader->setFields(fields);  // one hold of its lock
    }
    try {
        ISS_STREAM_CONTROL_REQ control;
        control.streamId = issStreamId_;
        const auto bytes = control.toBytes();
        if (socket_) socket_->write(ISS_SVC_STREAM_CONTROL, bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "스트림 제어 패킷 전송 중 오류: {}", e.what());
        return;
    }
    if (info_) info_->parentSess.exchange(kIntegrationParentSess);
    // The server's status records are judged from now on, so a server that
    // stalls is noticed like a parent that does.
    if (servesPlayer()) route(MsgTarget::StreamStatusChecker, MsgAction::Start);
}

void IntegrationSocketHandler::handleISSCacheDataVer2(const uint8_t* body, size_t length) {
    if (body == nullptr || length < ISS_CACHE2::kHeaderSize) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "패킷 크기 부족: {} < {}", length, ISS_CACHE2::kHeaderSize);
        return;
    }
    auto converted = StreamPacketUtils::issCache2ToLiveCache2(body, length);
    if (!converted) return;

    const LiveCache2State state = checkLiveCache2State(converted->data(), converted->size());
    if (state != LIVE_CACHE2_OK) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "이상있는 LIVE_CACHE2 패킷 수신 - LiveCache2State: {}",
                     static_cast<int>(state));
        // The stream ends here: the quality needs another source.
        stop();
        requestNewSource();
        return;
    }
    // The server streams: a run of failed links is over.
    lostSources_.onSuccess();
    if (!info_ || !info_->streamQueue || !broad()) return;
    if (!info_->streamReceived.load()) info_->streamReceived.exchange(true);

    // The converted packet is the frame's one stored copy; the player's
    // message and every child's packet reference it.
    PlayerFrameDelivery::storeAndDeliver(*this, info_, std::move(converted));
}

void IntegrationSocketHandler::handleISSStreamStatus(const SharedBytes& body) {
    PlayerFrameDelivery::storeStreamStatus(info_, body);
}

void IntegrationSocketHandler::handleISSPushStopNotify() {
    BroadInfo* b = broad();
    if (!servesPlayer()) return;
    try {
        b->pushFrameSent.exchange(true);
        auto text = std::make_shared<std::string>(StreamPacketUtils::makePushFramePacket(1, quality()));
        route(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, std::move(text));
        LOG_BQ_INFO(broadNo(), qualityName(), "ISSPushFrameStatus 패킷 전송");
        route(MsgTarget::FeatureSocketHandler, MsgAction::ReqCacheStop);
    } catch (const std::exception& e) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "handlePushFrame 오류 발생: {}", e.what());
    }
}
