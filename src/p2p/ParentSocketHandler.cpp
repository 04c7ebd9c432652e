#include "p2p/ParentSocketHandler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <boost/asio/error.hpp>

#include "core/DefaultConfig.h"
#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/ParentSocket.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"
#include "session/P2PInfo.h"

namespace asio = boost::asio;
using boost::system::error_code;
using json = nlohmann::json;

#define PARENT_LOG_INFO(...) LOG_BQ_INFO(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_WARN(...) LOG_BQ_WARN(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_ERROR(...) LOG_BQ_ERROR(broadNo(), qualityName(), __VA_ARGS__)

namespace {

// A player message as the JSON object's compact dump (keys sorted).
std::string playerReply(int32_t svc, int32_t result, json data) {
    json reply;
    reply["SVC"] = svc;
    reply["RESULT"] = result;
    reply["DATA"] = std::move(data);
    return hls::dumpCompact(reply);
}

ParentHealthChecks::Periods checkPeriods(const ParentSocketHandler::Timing& timing) {
    StallJudge::Bounds bounds;
    bounds.answerMs = timing.stallAnswerMs;
    int64_t stall = timing.stallMs > 0 ? timing.stallMs : DefaultConfig::values.streamStallTimeoutMs;
    // The status checker's own floor: a bound this low is not taken.
    if (stall <= 1501) stall = DefaultConfig::kDefaultStreamStallTimeoutMs;
    bounds.patienceMs = timing.stallPatienceMs > 0 ? timing.stallPatienceMs : 3 * stall;
    bounds.freshMs = std::min(stall, bounds.patienceMs);
    bounds.stallMs = stall;
    return ParentHealthChecks::Periods{
        timing.receiveCheck, timing.healthCheck, timing.apsCheck, timing.rttCheck, bounds, stall};
}

}  // namespace

ParentSocketHandler::ParentSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : ParentSocketHandler(ioc, std::move(manager), Timing{}) {}

ParentSocketHandler::ParentSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing)
    : QualityHandler(ioc, std::move(manager)),
      timing_(std::move(timing)),
      checks_(checksView_, strand_, checkPeriods(timing_)),
      pace_(timing_.pace),
      budget_(NewParentBudget::Delays{timing_.failedRequestFirst, timing_.failedRequestMax, 0.2, timing_.requestLapseMs,
                                      timing_.productiveMs, timing_.requestWindowMs, timing_.requestsPerWindow}),
      requestTimer_(strand_),
      lapseTimer_(strand_),
      leaveTimer_(strand_) {}

ParentSocketHandler::~ParentSocketHandler() {
    // Inline: a destructor may neither post to itself nor route.
    stopLink(true);
    requestAnswered();
    connecting_.store(false);
    requestTimer_.cancel();
    socket_.reset();
    info_.reset();
}

ParentSocketHandler::CheckTicks ParentSocketHandler::checkTicks() const { return checks_.ticks(); }

// ---- what the health checks see -----------------------------------------------

int32_t ParentSocketHandler::ChecksView::broadNo() const { return link_.broadNo(); }

std::string ParentSocketHandler::ChecksView::qualityName() const { return link_.qualityName(); }

int64_t ParentSocketHandler::ChecksView::nowMs() const { return link_.nowMs(); }

int32_t ParentSocketHandler::ChecksView::parentType() const { return link_.parentType_; }

bool ParentSocketHandler::ChecksView::linkUp() const { return link_.linkUp_; }

bool ParentSocketHandler::ChecksView::parentConnected() const { return link_.socket_ && link_.socket_->isConnected(); }

int64_t ParentSocketHandler::ChecksView::parentConnectedAtMs() const {
    return link_.info_ ? link_.info_->parentConnectedAtMs.load() : 0;
}

uint64_t ParentSocketHandler::ChecksView::audioFrameCount() const {
    return link_.info_ && link_.info_->streamQueue ? link_.info_->streamQueue->getAudioFrameCount() : 0;
}

std::optional<QualitySwitch::State> ParentSocketHandler::ChecksView::shownQuality() const {
    if (!link_.info_ || !link_.info_->broadInfo) return std::nullopt;
    return link_.info_->broadInfo->qualitySwitch.state();
}

void ParentSocketHandler::ChecksView::startKeepAlive() {
    if (link_.socket_) link_.socket_->startKeepAlive();
}

bool ParentSocketHandler::ChecksView::sendHealthCheck(uint32_t value) {
    if (!link_.socket_) return false;
    uint8_t body[4];
    wire::writeU32(body, value);
    link_.socket_->write(P2P_HEALTH_CHECK, body, sizeof body);
    return true;
}

void ParentSocketHandler::ChecksView::requestNewParent(int allocType, int detailReason) {
    link_.sendRequestNewParent(allocType, detailReason);
}

std::weak_ptr<BaseAsyncActor> ParentSocketHandler::ChecksView::lifetime() { return link_.weak_from_this(); }

// ---- small helpers ----------------------------------------------------------

int64_t ParentSocketHandler::nowMs() const { return timing_.nowMs ? timing_.nowMs() : linkClockMs(); }

// ---- messages ---------------------------------------------------------------

void ParentSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::ParentSocketHandler) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop:
            stop();
            dropPendingRequest();
            requestAnswered();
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
            // silent or still answers. The checker stopped itself with its
            // request; kept, the parent is watched on.
            if (request->allocType == 3 && checks_.holdsRequest(request->detailReason)) {
                route(MsgTarget::StreamStatusChecker, MsgAction::Start);
                break;
            }
            sendRequestNewParent(request->allocType, request->detailReason);
            break;
        }
        case MsgAction::ConnectParent: connectServer(msg.payload); break;
        case MsgAction::NewParent: handleNoParent(); break;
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
    checks_.stop();
    leaveTimer_.cancel();
    linkUp_ = false;
    if (socket_) socket_->close();
    if (info_) {
        info_->streamReceived.store(false);
        if (servesPlayer()) {
            info_->broadInfo->pushFrameSent.store(false);
            if (!fromDestructor) route(MsgTarget::StreamStatusChecker, MsgAction::Stop);
        }
    }

    parentIp_.clear();
    parentPort_ = 0;
    parentSess_ = 0;
    parentType_ = 0;
    buffilledSent_ = false;
    frameGapLimitMs_ = 500;
    frameGapViolations_ = 0;
    frameNoRange_ = 5000;

    if (info_) info_->emergencyCount.store(0);
}

// ---- connecting -------------------------------------------------------------

void ParentSocketHandler::connectServer(const MessagePayload& payload) {
    const JsonPayload order(payload, "connectServer JsonPayload 없음");
    if (!order) {
        PARENT_LOG_ERROR("{}", order.fault());
        return;
    }
    try {
        setupConnection(*order);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("connectServer JSON 파싱 실패: {}", e.what());
    }
}

void ParentSocketHandler::setupConnection(const json& info) {
    if (connecting_.exchange(true)) return;
    // A parent named now makes a request still waiting for its turn moot.
    dropPendingRequest();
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
        std::string ip = jsonfields::getString(info, "parentIp");
        const int32_t port = jsonfields::getPort(info, "parentPort");
        const int32_t sess = jsonfields::getInt(info, "parentSess");
        const int32_t type = jsonfields::getInt(info, "parentType");
        // The broadcast's number as the center knew it when it named the
        // parent: how far ahead of the broadcast a parent can put the stream.
        const int32_t live = jsonfields::getInt(info, "curFrameNo", 0);
        pace_.liveAt(live, nowMs());
        parentIp_ = std::move(ip);
        parentPort_ = port;
        parentSess_ = sess;
        parentType_ = type;
        if (info_) info_->parentSess.store(parentType_ == 1 ? -99 : parentSess_);

        // "0.0.0.0" (an address of 0) is no address: a connect to it reaches
        // this machine.
        if (socket_ && !parentIp_.empty() && parentIp_ != "0.0.0.0" && parentPort_ != 0) {
            socket_->connect(Endpoint{parentIp_, parentPort_});
            return;
        }
        PARENT_LOG_ERROR("부모 접속 정보가 준비되지 않음 (socket_={}, parentIp='{}', parentPort={})",
                         socket_ ? "set" : "null", parentIp_, parentPort_);
        connecting_.store(false);
        // An answer with nothing to connect to: asked again at the pace of
        // failed parents.
        requestAnswered();
        requestNewParent(2, 0, parentIp_, parentPort_);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("setupConnection 처리 중 오류: {}", e.what());
        connecting_.store(false);
    }
}

void ParentSocketHandler::handleStaleConnect(const error_code& ec) {
    PARENT_LOG_INFO("중단된 부모 연결 시도의 결과 무시: {}", ec ? ec.message() : "성공");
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
        if (budget_.failures() == 0)
            PARENT_LOG_ERROR("Parent 연결 실패 ({}:{}): {}", parentIp_, parentPort_, ec.message());
        requestAnswered();
        connecting_.store(false);
        requestNewParent(2, 0, parentIp_, parentPort_);
        return;
    }

    recvPacket_.reset();
    PARENT_LOG_INFO("Parent 연결 성공 ({}:{})", parentIp_, parentPort_);
    linkUp_ = true;
    // Judged afresh, from its own first frame.
    pace_.newSource();
    sourceLeft_ = false;
    leaveTimer_.cancel();
    checks_.connected(nowMs());
    socket_->asyncRead();
    checks_.start();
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
    requestAnswered();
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
    requestNewParent(2, 0, parentIp_, parentPort_);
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

// ---- new parents ------------------------------------------------------------

void ParentSocketHandler::sendRequestNewParent(int allocType, int detailReason) {
    requestNewParent(allocType, detailReason, parentIp_, parentPort_);
}

void ParentSocketHandler::requestNewParent(int allocType, int detailReason, const std::string& ip, int32_t port,
                                           std::optional<int64_t> readyInMs) {
    if (info_ && info_->broadInfo && info_->broadInfo->isNonStop.load()) return;
    const NewParentBudget::Answer answer = budget_.ask(nowMs(), readyInMs);
    if (answer.lapsedAfterMs != 0) PARENT_LOG_WARN("새 부모 요청 응답 없음 ({}ms) - 다시 요청", answer.lapsedAfterMs);
    switch (answer.turn) {
        case NewParentBudget::Turn::Busy: return;
        case NewParentBudget::Turn::Now: sendRequest(allocType, detailReason, ip, port); return;
        case NewParentBudget::Turn::Later: break;
    }
    // Held as outstanding until its turn: no other trigger asks meanwhile.
    PARENT_LOG_INFO("새 부모 요청 대기 - {}ms 후 전송 (allocType={}, detailReason={}, 연속 실패 {}회)",
                    answer.wait.count(), allocType, detailReason, budget_.failures() + 1);
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    requestTimer_.arm(answer.wait, [weak, allocType, detailReason, ip, port] {
        auto self = std::static_pointer_cast<ParentSocketHandler>(weak.lock());
        if (!self) return;
        if (self->info_ && self->info_->broadInfo && self->info_->broadInfo->isNonStop.load()) {
            self->budget_.dropPending();
            return;
        }
        self->sendRequest(allocType, detailReason, ip, port);
    });
}

void ParentSocketHandler::handleNoParent() {
    // What a connect under way, a parent that streams or the integration
    // server serving asked for nothing is not this link's answer.
    const bool served = linkUp_ || (info_ && info_->parentSess.load() == -98);
    if (connecting_.load() || (served && !budget_.outstanding())) {
        PARENT_LOG_INFO("부모 없는 새 부모 응답 무시 (연결 중 또는 수신 중)");
        return;
    }
    PARENT_LOG_WARN("새 부모 요청에 부모 없는 응답 - 실패한 부모로 다시 요청");
    // Answered, with one more failed parent: asked again at that pace.
    requestAnswered();
    requestNewParent(2, 0, parentIp_, parentPort_);
}

void ParentSocketHandler::requestAnswered() {
    budget_.answered();
    lapseTimer_.cancel();
}

void ParentSocketHandler::dropPendingRequest() {
    if (!budget_.pending()) return;
    requestTimer_.cancel();
    budget_.dropPending();
}

void ParentSocketHandler::sendRequest(int allocType, int detailReason, const std::string& ip, int32_t port) {
    try {
        auto request = std::make_shared<json>(
            json{{"allocType", allocType}, {"detailReason", detailReason}, {"parentIp", ip}, {"parentPort", port}});
        route(MsgTarget::CenterSocketHandler, MsgAction::NewParent, std::move(request));
        budget_.sent(nowMs());
        gapAskedLast_ = allocType == 3 && detailReason == 4;
        // Nothing else may ask again (no parent, no stall check): the lapse
        // does.
        std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
        lapseTimer_.arm(std::chrono::milliseconds(timing_.requestLapseMs), [weak, allocType, detailReason, ip, port] {
            auto self = std::static_pointer_cast<ParentSocketHandler>(weak.lock());
            if (self && self->budget_.outstanding()) self->requestNewParent(allocType, detailReason, ip, port);
        });
    } catch (const std::exception& e) {
        budget_.dropPending();
        PARENT_LOG_ERROR("JSON 데이터 필드 생성 실패 : {}", e.what());
    }
}

// ---- the player's quality question -------------------------------------------

void ParentSocketHandler::handleAdaptive(const MessagePayload& payload) {
    const JsonPayload doc(payload, "qualityChangePayload 없음", JsonNull::Allowed);
    if (!doc) {
        PARENT_LOG_ERROR("{}", doc.fault());
        return;
    }
    const json& data = *doc;
    if (!data.is_object() || !data.contains("BNO") || !data.contains("QUALITY")) {
        PARENT_LOG_ERROR("필수 키 누락 - BNO 또는 QUALITY가 없음: {}", hls::dumpCompact(data));
        return;
    }
    int32_t bno = 0;
    int32_t requested = 0;
    try {
        bno = jsonfields::getInt(data, "BNO");
        requested = jsonfields::getInt(data, "QUALITY");
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("HandleAdaptive 값 읽기 실패: {}", e.what());
        return;
    }

    int result = 0;
    const bool pending = info_ && info_->broadInfo && info_->broadInfo->qualitySwitch.pending();
    if (!pending && checks_.allowQualityChange()) result = 1;

    const std::string text = playerReply(HLS_AGENT_SVC_CHECK_CHANGE_QUALITY, result, json{{"QUALITY", requested}});
    routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, bno, quality(),
                           std::make_shared<std::string>(text)));
}

#undef PARENT_LOG_INFO
#undef PARENT_LOG_WARN
#undef PARENT_LOG_ERROR
