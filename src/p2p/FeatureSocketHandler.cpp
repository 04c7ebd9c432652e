/*
 * Runs the link to a feature server for one broadcast and quality. An HTTP lookup yields an
 * address, a fresh socket connects to it, and the stream request sent then leads to a header,
 * which opens a cache run whose frames go on to storage and the player. featureMode_ holds the
 * reason for the current run and decides which orders are heard; handleReqCacheStop ends a run and
 * frees the mode. lookups_ voids late lookup answers, while reconnects_ paces the retries and
 * limits reports to one per run of failures. Until a Start message has led to a connection, other
 * messages are dropped.
 */
#include "p2p/FeatureSocketHandler.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>

#include <boost/asio/error.hpp>

#include "core/DefaultConfig.h"
#include "core/HttpClient.h"
#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/FeatureSocket.h"
#include "p2p/OffStrandLookup.h"
#include "p2p/PlayerFrameDelivery.h"
#include "p2p/SourceLookup.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"
#include "telemetry/CollectorLog.h"

namespace asio = boost::asio;
using boost::system::error_code;
using json = nlohmann::json;

// broadNo() and quality() are resolved where the macro is used, so static members such as
// parseFeatureLBResponse have to log through LOG_ERROR instead.
#define FEATURE_LOG_INFO(...) LOG_BQ_INFO(broadNo(), getQualityName(static_cast<unsigned>(quality())), __VA_ARGS__)
#define FEATURE_LOG_WARN(...) LOG_BQ_WARN(broadNo(), getQualityName(static_cast<unsigned>(quality())), __VA_ARGS__)
#define FEATURE_LOG_ERROR(...) LOG_BQ_ERROR(broadNo(), getQualityName(static_cast<unsigned>(quality())), __VA_ARGS__)

namespace {

// Empty text fails as well, so an answer with a blank field such as "fc_port=" is refused.
bool onlyOf(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// The atomic load takes a reference of its own, so the text stays alive during the copy even if
// bjId is swapped meanwhile. A null pointer gives an empty string.
std::string bjOf(const BroadInfo& broad) {
    const auto bj = std::atomic_load(&broad.bjId);
    return bj ? *bj : std::string();
}

}  // namespace

FeatureSocketHandler::FeatureSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : FeatureSocketHandler(ioc, std::move(manager), Timing{}) {}

// The delays are read from timing_, not from the parameter, which has been moved from by then.
// timing_ must therefore stay declared ahead of reconnects_ in the class.
FeatureSocketHandler::FeatureSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing)
    : QualityHandler(ioc, std::move(manager)),
      timing_(std::move(timing)),
      reconnects_(LinkBackoff::Delays{timing_.reconnectFirst, timing_.reconnectMax, 0.2, true}),
      reconnectTimer_(strand_) {}

FeatureSocketHandler::~FeatureSocketHandler() {
    try {
        // An exception leaving a destructor would end the process, so whatever stop() throws is
        // swallowed.
        stop();
    } catch (...) {
    }
}

const char* FeatureSocketHandler::modeText(FeatureMode mode) {
    switch (mode) {
        case FeatureMode::None: return "None";
        case FeatureMode::Bootstrap: return "Bootstrap";
        case FeatureMode::ChangeParent: return "ChangeParent";
        case FeatureMode::Emergency: return "Emergency";
    }
    // Without a default label a compiler can warn when a mode is added but has no text here; a
    // value outside the enumerators ends up on this line.
    return "Unknown";
}

// A clock supplied in timing_ takes the place of linkClockMs(). Readings are compared with each
// other, so both must come from the same clock.
int64_t FeatureSocketHandler::nowMs() const { return timing_.nowMs ? timing_.nowMs() : linkClockMs(); }

uint32_t FeatureSocketHandler::streamType() const { return qualityToStreamType(quality()); }

bool FeatureSocketHandler::connected() const { return socket_ && socket_->isConnected(); }

// ---- messages ---------------------------------------------------------------

void FeatureSocketHandler::onMessage(const Message& msg) {
    // Start is handled ahead of the connection test below because it is the order that creates the
    // connection.
    if (msg.target != MsgTarget::FeatureSocketHandler) return;
    if (msg.action == MsgAction::Start) {
        start();
        return;
    }
    if (!connected()) return;
    switch (msg.action) {
        case MsgAction::HandleBufferLowLevel:
            if (const JsonPayload data(msg.payload, "", JsonNull::Allowed); data) handleBufferLowLevel(json(*data));
            break;
        case MsgAction::ChangeParent:
            // Taken only when idle, so a bootstrap or emergency run under way is not replaced. The
            // mode is set before the request because the request's log line names it.
            if (featureMode_ == FeatureMode::None) {
                featureMode_ = FeatureMode::ChangeParent;
                sendReqCacheDataVer2(0);
            }
            break;
        case MsgAction::HandleEmergencyMode:
            // The mode is set first here too; handleEmergencyMode puts it back to None when the
            // broadcast is in its non-stop state.
            if (featureMode_ == FeatureMode::None) {
                featureMode_ = FeatureMode::Emergency;
                handleEmergencyMode();
            }
            break;
        case MsgAction::ReqCacheStop:
            // An emergency run ignores this order. It lasts until its time is up, a bad cache
            // packet arrives or a new header sets the mode.
            if (featureMode_ != FeatureMode::None && featureMode_ != FeatureMode::Emergency) handleReqCacheStop();
            break;
        default: break;
    }
}

// ---- lookup and link --------------------------------------------------------

void FeatureSocketHandler::start() {
    // Voids a lookup still under way from an earlier start, whose answer would otherwise replace
    // the socket of this one.
    ++lookups_;
    makeSocket();
    connectFeatureServer();
}

void FeatureSocketHandler::makeSocket() {
    // The socket let go may still be reading: close it, and nothing it still
    // reports reaches this handler.
    if (socket_) socket_->close();
    // The handler owns the socket, so the socket gets a weak pointer back; a strong one would form
    // a cycle that frees neither. shared_from_this() also means this cannot be called from a
    // constructor.
    std::weak_ptr<BaseHandler> self = std::static_pointer_cast<BaseHandler>(shared_from_this());
    socket_ = std::static_pointer_cast<FeatureSocket>(FeatureSocketFactory::instance().orderSocket(ioContext_, self));
    setCurrentSocket(socket_);
}

void FeatureSocketHandler::stop() {
    // Nothing started before the stop connects afterwards: neither a retry
    // nor a lookup under way, nor the end of the connection closed here.
    reconnectTimer_.cancel();
    ++lookups_;
    if (socket_) socket_->close();
    setCurrentSocket(nullptr);
}

void FeatureSocketHandler::connectFeatureServer() {
    // The lookup may take its whole time-out: it must not hold a worker.
    runLookupOffStrand(
        *this,
        [bno = broadNo(), ql = quality(), timeout = timing_.lookupTimeoutSeconds] {
            // Works on captured copies alone, since it runs while the strand carries on and may
            // change the members.
            return getFeatureAddress(bno, ql, timeout);
        },
        [round = lookups_](FeatureSocketHandler& self, const Endpoint& endpoint) {
            // A lookup begun at round 3 is dropped here if a stop or a new start has raised the
            // count to 4 in the meantime.
            if (round != self.lookups_) return;
            // Address and port are kept for the close record that handleErrorCode sends when this
            // connection is lost.
            self.featureIp_ = endpoint.ip;
            self.featurePort_ = static_cast<uint32_t>(endpoint.port);
            // Each connection on a socket of its own: nothing queued for or
            // reported by the last one reaches this one.
            self.makeSocket();
            self.socket_->connect(endpoint);
        });
}

// Asks the load balancer which feature server carries the broadcast: number 123 is sent as
// "bno=123". The quality is not part of the request; it is handed to fetch only as a name.
Endpoint FeatureSocketHandler::getFeatureAddress(int32_t broadNo, int32_t quality, long timeoutSeconds) {
    const DefaultConfig& config = DefaultConfig::values;
    HttpClient::Request request;
    request.url = fmt::format("http://{}:{}/getfc?bj=&bno={}&stype=org", config.featureLoadBalancerDomain,
                              config.featureLoadBalancerPort, broadNo);
    request.method = "GET";
    request.headers.emplace("Host", fmt::format("{}:{}", config.featureLoadBalancerDomain, config.featureLoadBalancerPort));
    request.headers.emplace("Content-Length", "0");
    request.timeout = timeoutSeconds;
    return SourceLookup::fetch(request, broadNo, getQualityName(static_cast<unsigned>(quality)),
                               parseFeatureLBResponse);
}

// Reads name=value pairs joined by '&' in any order. Unknown names are ignored and a repeated name
// keeps its last value. Every refusal is thrown, logged in the one catch below and turned into an
// empty Endpoint, so the caller sees no exception.
Endpoint FeatureSocketHandler::parseFeatureLBResponse(const std::string& body) {
    try {
        std::map<std::string, std::string> values;
        size_t begin = 0;
        // For "a=1&b=2", 7 characters long, the pieces begin at 0 and 4; begin then becomes 8 and
        // the loop ends. A begin equal to the size is still valid for substr and yields an empty
        // piece.
        while (begin <= body.size()) {
            size_t end = body.find('&', begin);
            if (end == std::string::npos) end = body.size();
            const std::string piece = body.substr(begin, end - begin);
            // A piece without '=' is skipped. The first '=' splits, so a value may contain further
            // ones.
            if (const size_t eq = piece.find('='); eq != std::string::npos)
                values[piece.substr(0, eq)] = piece.substr(eq + 1);
            begin = end + 1;
        }
        const auto ip = values.find("fc_ip");
        const auto port = values.find("fc_port");
        if (ip == values.end() || port == values.end())
            throw std::invalid_argument("필수 파라미터 누락 (fc_ip 또는 fc_port)");
        // The whole value has to match: a space or line break trailing the address or the port
        // refuses the answer.
        if (!onlyOf(ip->second, "0123456789.")) throw std::invalid_argument("유효하지 않은 IP 주소: " + ip->second);
        if (!onlyOf(port->second, "0123456789"))
            throw std::invalid_argument("유효하지 않은 포트 번호: " + port->second);
        // A port above 65535 would be cut to its low 16 bits at connect.
        unsigned long number = 0;
        // Testing after each digit keeps the number from overflowing however long the text is: it
        // is at most 65535 before a step, hence at most 655359 after it. "65536" passes 6553 and
        // is refused at the last digit.
        for (const char c : port->second) {
            number = number * 10 + static_cast<unsigned long>(c - '0');
            if (number > 65535) throw std::invalid_argument("유효하지 않은 포트 번호: " + port->second);
        }
        return Endpoint{ip->second, static_cast<int32_t>(number)};
    } catch (const std::exception& e) {
        LOG_ERROR("피처 정보 파싱 실패: {}", e.what());
        return {};
    }
}

void FeatureSocketHandler::handleAfterConnect(const error_code& ec) {
    // The attempt is over, so handleErrorCode may treat the next loss as a new one.
    reconnecting_ = false;
    if (ec) {
        // Logged once per run of failures.
        if (reconnects_.failures() == 0) FEATURE_LOG_ERROR("피처 서버 연결 실패: {}", ec.message());
        // Has to follow the test above, because it records this failure with the backoff.
        retryLater();
        return;
    }
    if (!socket_) return;
    // Starts the lifetime that handleErrorCode measures. The backoff is not told of a success
    // here: a server that accepts and drops at once would otherwise end the run of failures with
    // each connect.
    connectedAtMs_ = nowMs();
    // Part of a packet left over from the last connection would otherwise be joined to the first
    // bytes of this one.
    recvPacket_.reset();
    socket_->asyncRead();
    BROADCAST_STREAM_REQ_VER2 request;
    request.BrNo = static_cast<uint32_t>(broadNo());
    request.nNodeKey = 1;
    request.streamKey = streamType();
    writeRequest(V2S_REQ_BROADCAST_STREAM_VER2, request.toBytes());
    socket_->startKeepAlive();
    FEATURE_LOG_INFO("피처 KeepAlive 시작");
}

void FeatureSocketHandler::handleErrorCode(const error_code& ec) {
    // Our own close ends the loop this way: nothing was lost.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    // Several operations on one socket can fail through the same loss; the first report starts the
    // retry and the others end here until handleAfterConnect clears the flag.
    if (reconnecting_) return;
    reconnecting_ = true;
    // A connection that lived long enough ends any run of failures: its
    // loss is the first of a new one.
    if (connectedAtMs_ != 0 && nowMs() - connectedAtMs_ >= timing_.stableAfterMs) reconnects_.onSuccess();
    // Zero stands for no connection, so the lifetime just judged is not counted again for a later
    // error.
    connectedAtMs_ = 0;
    if (socket_) socket_->stopKeepAlive();
    // One record per run: a server that drops every connection at once is
    // reported once, not once per connection.
    if (!retryLater()) return;
    if (info_ && info_->broadInfo) {
        const BroadInfo& broad = *info_->broadInfo;
        const int32_t bno = broad.broadNo.load();
        const int32_t pbno = broad.parentBroadNo.load();
        in_addr address{};
        // inet_pton leaves the address in network byte order, and it is recorded that way; text it
        // cannot read is recorded as 0.
        const uint32_t ip = inet_pton(AF_INET, featureIp_.c_str(), &address) == 1 ? address.s_addr : 0;
        // A broadcast whose parent number is 0 is recorded as its own parent.
        collectorLogCloseInfoLog(bjOf(broad), bno, pbno != 0 ? pbno : bno, SOCKET_CLOSE_FEATURE, quality(), 1, ip,
                                 featurePort_, ec.message().c_str());
    }
}

// Records a failure and sets up the next attempt, at once for a zero delay, otherwise by timer.
// The result tells whether this failure opened a new run, which is how handleErrorCode sends one
// record per run.
bool FeatureSocketHandler::retryLater() {
    const LinkBackoff::Step step = reconnects_.onFailure();
    if (step.delay.count() == 0) {
        connectFeatureServer();
    } else {
        // A waiting timer must not keep the handler alive; if the handler is gone by then, the
        // callback does nothing.
        std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
        reconnectTimer_.arm(step.delay, [weak] {
            if (auto self = std::static_pointer_cast<FeatureSocketHandler>(weak.lock())) self->connectFeatureServer();
        });
    }
    return step.firstOfEpisode;
}

void FeatureSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    // One read may end in the middle of a packet or hold several, so recvPacket_ gathers the bytes
    // and calls back for each complete packet.
    recvPacket_.feed(data, length, [this](FramedPacket&& packet) {
        // Caught per packet, so one that fails is logged and does not unwind through the feed that
        // is handing out the rest.
        try {
            handleFeatureService(static_cast<uint16_t>(packet.service), packet.body);
        } catch (const std::exception& e) {
            FEATURE_LOG_ERROR("피처 패킷 처리 중 오류 (service {}): {}", packet.service, e.what());
        }
    });
}

void FeatureSocketHandler::writeRequest(uint16_t service, const std::vector<uint8_t>& body) {
    // Without a socket the request is dropped and the caller is not told.
    if (socket_) socket_->write(service, body.data(), body.size());
}

// ---- services ---------------------------------------------------------------

void FeatureSocketHandler::handleFeatureService(uint16_t service, const SharedBytes& body) {
    // A packet without a body is passed on as null with length 0, so handlers must test the length
    // before they read.
    const uint8_t* data = body ? body->data() : nullptr;
    const size_t len = body ? body->size() : 0;
    switch (service) {
        case P2P_KEEP_ALIVE_MESSAGE: FEATURE_LOG_INFO("P2P_KEEP_ALIVE_MESSAGE(0) 수신"); break;
        // stop() bars retries as well, so the link stays down until another Start message.
        case S2V_ACK_BROADCAST_STREAM_NONE: stop(); break;
        // Status 1 is passed on to the player; handleCacheHeaderVer2 sends it 0 when the bootstrap
        // run opens.
        case S2V_REP_PUSH_FRAME: handlePushFrame(1); break;
        case S2V_REP_BROADCAST_STREAM_VER2: handleBroadcastStreamVer2(); break;
        case S2V_REP_CACHE_HEADER_VER2: handleCacheHeaderVer2(data, len); break;
        case S2V_REP_CACHE_DATA_VER2: handleCacheDataVer2(body); break;
        case S2V_REP_STREAM_STATUS: PlayerFrameDelivery::storeStreamStatus(info_, body); break;
        default: FEATURE_LOG_WARN("알 수 없는 서비스 코드: {}", service); break;
    }
}

// Next step of the opening exchange: asks for the stream header. The body is nothing but the
// stream type in four bytes, and the answer arrives in handleCacheHeaderVer2.
void FeatureSocketHandler::handleBroadcastStreamVer2() {
    try {
        FEATURE_LOG_INFO("S2V_REP_BROADCAST_STREAM_VER2(51014) 수신");
        uint8_t request[4];
        wire::writeU32(request, streamType());
        if (socket_) socket_->write(V2S_REQ_CACHE_HEADER_VER2, request, sizeof request);
    } catch (const std::exception& e) {
        FEATURE_LOG_ERROR("패킷 전송 중 오류 발생: {}", e.what());
    }
}

void FeatureSocketHandler::handleCacheHeaderVer2(const uint8_t* body, size_t len) {
    FEATURE_LOG_INFO("S2V_REP_CACHE_HEADER_VER2(51015) 수신");
    if (!info_ || !info_->broadInfo) return;
    // A header sets the mode anew: a stamp of an emergency it ends would
    // otherwise end the next emergency at its first frame.
    emergencyStartMs_ = 0;
    // With the stream already arriving no cache run is needed: the header is not stored and the
    // handler goes idle.
    if (info_->streamReceived.load()) {
        featureMode_ = FeatureMode::None;
        return;
    }
    // As the parent link: a header shorter than its fixed part is refused.
    if (len < LIVE_INIT_HEADER_VER2::kSize) {
        FEATURE_LOG_ERROR("패킷 크기 부족: {} < {}", len, LIVE_INIT_HEADER_VER2::kSize);
        return;
    }
    if (info_->streamHeader) info_->streamHeader->setHeader(body, len);
    featureMode_ = FeatureMode::Bootstrap;
    // This run passes ssBuf as its push time; the parent change and the emergency pass 0.
    sendReqCacheDataVer2(info_->broadInfo->ssBuf.load());
    // The player is told after the cache request has gone out, and a failure here is only logged,
    // so the run goes on regardless.
    if (servesPlayer()) {
        try {
            PlayerFrameDelivery::sendPushFrameStatus(*this, broadNo(), quality(), 0, quality());
            FEATURE_LOG_INFO("FeatPushFrameStatus 패킷 전송 - pushStatus: {}", 0);
        } catch (const std::exception& e) {
            FEATURE_LOG_ERROR("패킷 전달 중 오류 발생: {}", e.what());
        }
    }
}

// Checks a cache frame, decides whether it ends the run, then stores and delivers it. Frames
// already on their way still arrive after a stop request and are delivered too; cacheStopSent_
// prevents them from sending further stops.
void FeatureSocketHandler::handleCacheDataVer2(const SharedBytes& body) {
    const uint8_t* data = body ? body->data() : nullptr;
    const size_t len = body ? body->size() : 0;
    const LiveCache2State state = checkLiveCache2State(data, len);
    if (state != LIVE_CACHE2_OK) {
        FEATURE_LOG_ERROR("이상있는 LIVE_CACHE2 패킷 수신 - LiveCache2State: {}", static_cast<int>(state));
        // A bad packet ends the run in whatever mode it is, an emergency included, and is not
        // delivered.
        handleReqCacheStop();
        if (info_ && info_->broadInfo) {
            std::string addInfo;
            // The fields are read only when the fixed part is complete; a shorter packet is
            // recorded with empty details.
            if (len >= LIVE_CACHE2::kSize) {
                const auto frame = LIVE_CACHE2::read(data, len);
                if (frame) {
                    char text[256];
                    // The casts give each argument exactly the type its %d or %lld expects, as a
                    // variadic call does not convert them.
                    std::snprintf(text, sizeof text, "self:[%d], raw:[%d], ext:[%d], total:[%d], fno:[%lld], seq:[%lld]",
                                  static_cast<int>(frame->usHeaderSize), static_cast<int>(frame->uRawSize),
                                  static_cast<int>(frame->uExtSize), static_cast<int>(len),
                                  static_cast<long long>(frame->llFrameNo), static_cast<long long>(frame->llSeq));
                    addInfo = text;
                }
            }
            const BroadInfo& broad = *info_->broadInfo;
            CollectorLog::getInstance()->sendP2PStatusLog(bjOf(broad), broad.broadNo.load(), broad.parentBroadNo.load(),
                                                          quality(), broad.mySess.load(), P2P_STATUS_BAD_LIVE_CACHE2,
                                                          info_->parentSess.load(), info_->childCount.load(), 0,
                                                          addInfo);
        }
        return;
    }
    if (!info_) return;
    if (!cacheStopSent_) {
        if (featureMode_ == FeatureMode::Emergency) {
            const int64_t now = nowMs();
            // Time counts from the first frame rather than from the request, so a slow answer does
            // not shorten the emergency.
            if (emergencyStartMs_ == 0) emergencyStartMs_ = now;
            const int64_t ran = now - emergencyStartMs_;
            // With the first frame at 5000, the first one at or after 5000 + kEmergencyRunMs ends
            // the run. A negative span means the clock went back; stopping then keeps the run from
            // lasting far too long. The limit is tested only as frames arrive.
            if (ran >= kEmergencyRunMs || ran < 0) handleReqCacheStop();
        } else if (info_->streamReceived.load()) {
            // Runs other than an emergency have no time limit here; they end at the first frame
            // after the stream has begun to arrive.
            handleReqCacheStop();
        }
    }
    // The frame that triggers a stop is itself good, so it is delivered as well.
    PlayerFrameDelivery::storeAndDeliver(*this, info_, body);
}

// Serves both the server's push packet and handleBufferLowLevel, which calls it when the buffer is
// full but no push has been noted.
void FeatureSocketHandler::handlePushFrame(int pushStatus) {
    try {
        FEATURE_LOG_INFO("S2V_REP_PUSH_FRAME(51010) 수신");
        if (servesPlayer()) {
            // Relies on servesPlayer() holding only while info_ and its broadInfo are set. The
            // flag is raised before the send, because handleBufferLowLevel calls here again for as
            // long as it is false.
            info_->broadInfo->pushFrameSent.store(true);
            PlayerFrameDelivery::sendPushFrameStatus(*this, broadNo(), quality(), pushStatus, quality());
            FEATURE_LOG_INFO("FeatPushFrameStatus 패킷 전송 - pushStatus: {}", pushStatus);
        }
        // A push ends a bootstrap run only; a parent change waits for streamReceived and an
        // emergency for its time.
        if (!cacheStopSent_ && featureMode_ == FeatureMode::Bootstrap) handleReqCacheStop();
    } catch (const std::exception& e) {
        FEATURE_LOG_ERROR("handlePushFrame 오류 발생: {}", e.what());
    }
}

void FeatureSocketHandler::handleReqCacheStop() {
    // Must come before the mode is reset below. The zero stamp lets the next emergency count from
    // its own first frame.
    if (featureMode_ == FeatureMode::Emergency) emergencyStartMs_ = 0;
    featureMode_ = FeatureMode::None;
    // Mode and flag are settled before the write, so a send that throws still leaves the handler
    // idle and ready for new orders.
    cacheStopSent_ = true;
    try {
        writeRequest(V2S_REQ_CACHE_STOP, {});
        FEATURE_LOG_INFO("V2S_REQ_CACHE_STOP 전송 완료");
    } catch (const std::exception& e) {
        FEATURE_LOG_ERROR("패킷 전송 중 오류 발생: {}", e.what());
    }
}

void FeatureSocketHandler::sendReqCacheDataVer2(int pushTime) {
    const int64_t last = info_ && info_->broadInfo ? info_->broadInfo->qualitySwitch.lastFrameNo() : 0;
    CACHE_DATA_REQ_VER2 request;
    request.StreamType = streamType();
    // Resumes right after the last known frame: 500 asks for 501. With no frame known the number
    // stays 0.
    request.FrNo = last != 0 ? last + 1 : 0;
    request.PushTime = pushTime;
    writeRequest(V2S_REQ_CACHE_DATA_VER2, request.toBytes());
    // Opens the run: from here cache frames and a push may trigger a stop again.
    cacheStopSent_ = false;
    FEATURE_LOG_INFO("캐시 데이터 요청({}) 정보: \n - 프레임 번호: {} \n - 푸시 시간: {} \n - 스트림 타입: {}",
                     modeText(featureMode_), request.FrNo, pushTime, request.StreamType);
}

// ---- low buffer and emergency -----------------------------------------------

void FeatureSocketHandler::handleBufferLowLevel(json&& data) {
    // Takes one buffer report from the player. It first notes whether the buffer has ever been
    // full, then, when idle and connected, either makes up for a missing push or watches for a low
    // buffer and asks for an emergency check.
    if (!info_ || !info_->broadInfo) return;
    BroadInfo& broad = *info_->broadInfo;
    try {
        bufferLeft_ = jsonfields::getNumber(data, "BUFFER_LEFT");
    } catch (const std::exception& e) {
        FEATURE_LOG_ERROR("JSON 데이터 수집 실패 : {}", e.what());
        return;
    }
    // With ssBuf at 5, a report of 4.0 already counts as filled. Nothing in this handler clears
    // that mark again.
    const int32_t ssBuf = broad.ssBuf.load();
    // In double: the player's value may be any 32-bit number.
    if (!bufferFilledOnce_ && bufferLeft_ >= static_cast<double>(ssBuf) - 1.0) bufferFilledOnce_ = true;
    // The filled mark above is updated in every mode; the actions below wait until no run or
    // quality switch is in progress.
    if (featureMode_ != FeatureMode::None || !connected() || broad.qualitySwitch.pending()) return;
    try {
        // Before the push there is no low-buffer watch. Making up the push takes a full ssBuf,
        // without the one second of slack granted above.
        if (!broad.pushFrameSent.load()) {
            if (bufferLeft_ >= static_cast<double>(ssBuf)) {
                FEATURE_LOG_INFO("피처 푸시 상태가 아닌데 버퍼가 {}초가 넘어가서 푸시 임의 전송", bufferLeft_);
                handlePushFrame(1);
            }
            return;
        }
        // Reports between the two limits add up and one above the upper limit clears the count.
        // One below the lower limit leaves it alone, since it is acted on further down without any
        // count.
        if (bufferLeft_ > kLowBufferLowerSeconds && bufferLeft_ < kLowBufferUpperSeconds) {
            ++lowBufferCount_;
            FEATURE_LOG_INFO("버퍼 부족 경고 - 연속횟수: {}, bufferLeft_: {:.3f}", lowBufferCount_, bufferLeft_);
        } else if (bufferLeft_ > kLowBufferUpperSeconds) {
            lowBufferCount_ = 0;
        }
        const int64_t now = nowMs();
        const int64_t since = now - lastLowBufferActionMs_;
        // A negative span, from a clock that went back, does not block the action. Requiring a
        // buffer that was once full keeps the first filling, when it is low anyway, from raising
        // an emergency.
        if ((since >= 0 && since < LOW_BUFFER_ACTION_INTERVAL_MS) || !bufferFilledOnce_) return;
        if (bufferLeft_ < kLowBufferLowerSeconds || lowBufferCount_ >= LOW_BUFFER_COUNT_LIMIT) {
            FEATURE_LOG_INFO("버퍼 부족, 피쳐링 요청 및 스트림 상태 확인 - bufferLeft_: {}", bufferLeft_);
            lastLowBufferActionMs_ = now;
            // Only asks for a check: featureMode_ stays None, and the run starts if a
            // HandleEmergencyMode message follows.
            route(MsgTarget::StreamStatusChecker, MsgAction::CheckEmergencyMode);
            // Left at its limit, the count would ask again as soon as the interval had passed.
            lowBufferCount_ = 0;
        }
    } catch (const std::exception& e) {
        FEATURE_LOG_ERROR("JSON 데이터 수집 실패 : {}", e.what());
    }
}

// Expects featureMode_ to be Emergency already, as onMessage sets it. The stamp is left to the
// first cache frame.
void FeatureSocketHandler::handleEmergencyMode() {
    if (!info_ || !info_->broadInfo) return;
    const BroadInfo& broad = *info_->broadInfo;
    if (broad.isNonStop.load()) {
        FEATURE_LOG_INFO("무중단 상태이므로 이머전시 모드 사용 불가");
        // No stream runs: the mode goes back so later orders are heard.
        featureMode_ = FeatureMode::None;
        return;
    }
    // Cleared so that a header arriving during the emergency does not take an earlier stream for a
    // current one.
    info_->streamReceived.exchange(false);
    sendReqCacheDataVer2(0);
    CollectorLog::getInstance()->sendStreamStatusLog(bjOf(broad), static_cast<uint32_t>(broad.broadNo.load()),
                                                     static_cast<uint32_t>(broad.parentBroadNo.load()),
                                                     STREAM_STATUS_EMERGENCY, std::string());
}
