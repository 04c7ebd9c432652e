/*
 * Takes over accepted child connections and answers the requests that arrive on them. Each
 * connection becomes a socket and session pair in sessions_, and its first packet, already read,
 * is answered at once. Later bytes come in through handleChildData, are framed by the session and
 * go to dispatch. A child normally asks for the cache header and then the cache data; the latter
 * picks a start frame and a packet budget and starts the session's stream loop. sessions_ is used
 * without a lock, so the methods that touch it must not run concurrently.
 */
#include "child/ChildSocketHandler.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "child/ChildSocket.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace {

constexpr int64_t kUnitsPerSecond = 10'000'000;  // llPts counts 100 ns
constexpr int32_t kBudgetPerPushTime = 30;
constexpr int32_t kMaxPushTimeForBudget = 0x7FFFFFFF / kBudgetPerPushTime;  // 71,582,788 and above: capped
constexpr int32_t kMaxBudget = 1000;
// A negative push time counts as 5, which gives a budget of 5 * 30 = 150 packets.
constexpr int32_t kNegativePushTime = 5;
constexpr uint32_t kCacheHeaderAudioSize = 8;
// The fixed header takes 36 bytes and the two 4-byte codec codes behind it take 8.
constexpr std::size_t kCacheHeaderBodySize = LIVE_INIT_HEADER_VER2::kSize + kCacheHeaderAudioSize;  // 44

std::string nameOf(int32_t quality) { return getQualityName(static_cast<unsigned>(quality)); }

}  // namespace

ChildSocketHandler::ChildSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : ChildSocketHandler(ioc, std::move(manager), TCPChildSession::Options{}) {}

ChildSocketHandler::ChildSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                                       TCPChildSession::Options sessionOptions)
    : QualityHandler(ioc, std::move(manager)), sessionOptions_(sessionOptions) {}

// Sessions go before info_, which each of them was built with. The call to stop() resolves to this
// class's version, since derived parts are already gone here.
ChildSocketHandler::~ChildSocketHandler() {
    stop();
    info_.reset();
}

void ChildSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::ChildSocketHandler) return;
    switch (msg.action) {
        case MsgAction::CreateChild: handleCreateChild(msg); break;
        case MsgAction::Start: start(); break;
        default:
            LOG_BQ_ERROR(broadNo(), qualityName(), "처리되지않은 onMessage : action={}", toString(msg.action));
            break;
    }
}

void ChildSocketHandler::start() {}

// Drops only the map's references. A session that a posted job or another owner still holds lives
// on until that owner lets go.
void ChildSocketHandler::stop() { sessions_.clear(); }

// Returns a copy whose entries share ownership, so the caller's list stays valid when a child is
// added or removed afterwards.
std::vector<std::shared_ptr<TCPChildSession>> ChildSocketHandler::sessions() const {
    std::vector<std::shared_ptr<TCPChildSession>> out;
    out.reserve(sessions_.size());
    for (const auto& [socket, session] : sessions_) out.push_back(session);
    return out;
}

// Stores the map's size instead of counting up and down, so the published number can't drift. Call
// it after each insert or erase.
void ChildSocketHandler::updateChildCount() {
    if (info_) info_->childCount.store(static_cast<int32_t>(sessions_.size()));
}

void ChildSocketHandler::handleCreateChild(const Message& msg) {
    const auto* held = std::get_if<std::shared_ptr<ChildSessionPayload>>(&msg.payload);
    if (held == nullptr || !*held || !(*held)->socket) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "ChildSessionPayload 없음");
        return;
    }
    ChildSessionPayload& payload = **held;
    // The descriptor has to be logged before the move below, after which payload.socket no longer
    // holds the connection.
    LOG_BQ_INFO(broadNo(), qualityName(), "ChildSocketHandler: 소켓 전달 성공 (fd={})",
                payload.socket->native_handle());
    try {
        // shared_from_this() needs a handler owned by a shared_ptr. Otherwise it throws, and the
        // catch below logs it before a socket has been made.
        auto self = std::static_pointer_cast<BaseHandler>(shared_from_this());
        auto socket = std::make_shared<ChildSocket>(ioContext_, self, std::move(*payload.socket));
        ChildSocketFactory::instance().configure(*socket);
        auto session = std::make_shared<TCPChildSession>(socket, info_, quality(), broadNo(), sessionOptions_);
        // The entry must exist before reading starts, because handleChildData finds the session by
        // its socket and drops bytes that have none.
        sessions_.emplace(socket, session);
        socket->asyncRead();
        updateChildCount();
        // The request was read before the connection was handed over, so it comes from the payload
        // and won't appear in the read loop.
        handleBroadcastStreamVer2(session, readPacketHeader(payload.header.data()), payload.body);
    } catch (const std::exception& e) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "handleCreateChild 실패: {}", e.what());
    }
}

// Answers the opening request with the stream type and the newest frame's number and time. A wrong
// service or a body too short to parse gets a log line and no reply.
void ChildSocketHandler::handleBroadcastStreamVer2(const std::shared_ptr<TCPChildSession>& session,
                                                   const PACKET_HEADER& header, const std::vector<uint8_t>& body) {
    const auto request = BROADCAST_STREAM_REQ_VER2::read(body.data(), body.size());
    if (header.usService != V2S_REQ_BROADCAST_STREAM_VER2 || !request) {
        LOG_BQ_WARN(broadNo(), qualityName(), "첫 패킷이 브로드캐스트 요청이 아니거나 body 길이가 부족");
        return;
    }
    LOG_BQ_INFO(broadNo(), qualityName(), "V2S_REQ_BROADCAST_STREAM_VER2 처리 - nNodeKey: {}, BrNo: {}, streamKey: {}",
                request->nNodeKey, request->BrNo, request->streamKey);

    // Without a queue the range keeps its default values and the reply is still sent.
    StreamQueue::FrameRange range;
    if (info_ && info_->streamQueue) range = info_->streamQueue->getFrameRange();
    LOG_BQ_INFO(broadNo(), qualityName(), "마지막 프레임 정보 조회 - frameNo: {}, PTS: {}", range.lastFrameNo,
                range.lastPts);

    BROADCAST_STREAM_RESULT_VER2 result;
    result.StreamType = qualityToStreamType(quality());
    result.llLastFrameNo = range.lastFrameNo;
    result.llLastPts = range.lastPts;
    const auto bytes = result.toBytes();
    session->write(P2P_REP_BROADCAST_STREAM_VER2, bytes.data(), bytes.size());
    LOG_BQ_INFO(broadNo(), qualityName(), "응답 패킷 전송 완료 - streamType={}", result.StreamType);
}

void ChildSocketHandler::handleChildData(std::shared_ptr<ChildSocket> socket, std::vector<uint8_t>&& bytes,
                                         std::size_t n) {
    const auto it = sessions_.find(socket);
    if (it == sessions_.end() || !it->second) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "Socket에 해당하는 TCPChildSession을 찾을 수 없음");
        return;
    }
    // A copy, not a reference into the map: the session stays alive through the calls below even
    // if its entry is erased meanwhile.
    const std::shared_ptr<TCPChildSession> session = it->second;
    // A child being cut: its packet in progress goes at once.
    if (socket->isCut()) {
        // The buffer is emptied first and then the charge is set to zero, so the bytes stop
        // counting against the bound over all children once they are gone.
        session->recvPacket().reset();
        socket->holdIncoming(0);
        return;
    }
    // TCP keeps no packet borders: one chunk may complete several packets, each passed to the
    // callback, or only part of one, which stays buffered until the next call.
    session->recvPacket().feed(bytes, n, [&](FramedPacket&& packet) {
        const auto service = static_cast<uint16_t>(packet.service);
        // Echoes go back as the very bytes received, never copied.
        if (service == P2P_KEEP_ALIVE_MESSAGE || service == P2P_HEALTH_CHECK)
            session->echo(service, packet.body);
        else
            dispatch(session, service, packet.bodyData(), packet.length);
    });
    // Charges whatever is left of an incomplete packet. False means the child has been cut, so
    // that remainder is dropped.
    if (!socket->holdIncoming(session->recvPacket().buffered())) session->recvPacket().reset();
}

void ChildSocketHandler::dispatch(const std::shared_ptr<TCPChildSession>& session, uint16_t service,
                                  const uint8_t* body, std::size_t length) {
    switch (service) {
        case P2P_REQ_FRAME_CHECK: handleReqFrameCheck(session, body, length); break;
        case V2S_REQ_CACHE_HEADER_VER2: handleCacheHeaderVer2(session, body, length); break;
        case V2S_REQ_CACHE_DATA_VER2: handleCacheDataVer2(session, body, length); break;
        // Unknown services are ignored without a log line or a reply, and the connection stays
        // open.
        default: break;
    }
}

// Passes the node key, the first four body bytes, on to the parent side through the manager.
// Nothing is sent to the child from here.
void ChildSocketHandler::handleReqFrameCheck(const std::shared_ptr<TCPChildSession>&, const uint8_t* body,
                                             std::size_t length) {
    if (length < 4) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "P2P_REQ_FRAME_CHECK 패킷 크기 부족: {} < {}", length, 4);
        return;
    }
    const auto nodeKey = static_cast<int>(wire::readU32(body));
    routeToManager(Message(MsgTarget::ParentSocketHandler, MsgAction::ReqFrameCheck, broadNo(), quality(),
                           nodeKey));
}

// Replies with the stream's init header, or with an empty P2P_ACK_BROADCAST_STREAM_NONE when there
// is no stream info, no header or no queued frame. The request body is not looked at.
void ChildSocketHandler::handleCacheHeaderVer2(const std::shared_ptr<TCPChildSession>& session, const uint8_t*,
                                               std::size_t) {
    if (!info_ || !info_->broadInfo || !info_->streamQueue) {
        LOG_BQ_ERROR(broadNo(), qualityName(),
                     "P2PInfo 또는 BroadInfo, StreamQueue가 유효하지 않음 - P2P_ACK_BROADCAST_STREAM_NONE 전송");
        session->write(P2P_ACK_BROADCAST_STREAM_NONE, nullptr, 0);
        return;
    }
    if (!info_->streamHeader) {
        session->write(P2P_ACK_BROADCAST_STREAM_NONE, nullptr, 0);
        return;
    }
    const StreamHeader::RawHeader raw = info_->streamHeader->getInitHeaderRaw();
    const StreamHeaderFields fields = info_->streamHeader->getFields();
    if (info_->streamQueue->empty()) {
        LOG_BQ_WARN(broadNo(), qualityName(), "StreamQueue가 비어있음 - P2P_ACK_BROADCAST_STREAM_NONE 전송");
        session->write(P2P_ACK_BROADCAST_STREAM_NONE, nullptr, 0);
        return;
    }

    // Layout of the 44 bytes: stream type at 0, media info from kRawOffset, the length of the
    // trailing part (8) at 32, audio code at 36 and video code at 40.
    std::array<uint8_t, kCacheHeaderBodySize> out{};
    wire::writeU32(out.data(), qualityToStreamType(quality()));
    std::copy_n(raw.begin(), LIVE_MEDIA_INFO::kMediaInfoSize, out.begin() + LIVE_INIT_HEADER_VER2::kRawOffset);
    wire::writeU32(out.data() + 32, kCacheHeaderAudioSize);
    // A receiving agent reads its codec codes here; ours are those of the
    // header this quality was described with.
    wire::writeU32(out.data() + LIVE_INIT_HEADER_VER2::kSize, fields.nAudioFourCC);
    wire::writeU32(out.data() + LIVE_INIT_HEADER_VER2::kSize + 4, fields.nVideoFourCC);
    session->write(S2V_REP_CACHE_HEADER_VER2, out.data(), out.size());
}

void ChildSocketHandler::handleChildDisconnect(std::shared_ptr<ChildSocket> socket) {
    const auto it = sessions_.find(socket);
    // A repeated notice for the same socket ends here, as the first one erased the entry.
    if (it == sessions_.end()) return;
    std::shared_ptr<TCPChildSession> session = it->second;
    if (!session) return;
    sessions_.erase(it);
    updateChildCount();
    // The session is stopped on its socket's strand, where the socket's state lives. The lambda's
    // copy keeps the session alive until then, now that the map has let it go.
    boost::asio::post(session->socket()->strand(), [session]() { session->stop(); });
}

// Turns a push time into packets per tick: 0 gives 1, 3 gives 90. Values from 71,582,788 up get
// kMaxBudget, because the largest product below that, 2,147,483,610, is the last to fit an
// int32_t.
int32_t ChildSocketHandler::packetBudget(int32_t pushTime, int32_t broadNo, int32_t quality) {
    const int32_t p = pushTime >= 0 ? pushTime : kNegativePushTime;
    if (p == 0) return 1;
    if (p < kMaxPushTimeForBudget) return p * kBudgetPerPushTime;
    LOG_BQ_WARN(broadNo, nameOf(quality), "PushTime이 너무 큼, 최대값으로 제한 - PushTime:{}", p);
    return kMaxBudget;
}

// Picks the start frame by precedence: no queue gives 0, a positive FrNo wins over the push time,
// then comes the oldest key frame on request, and last a delay behind the newest frame.
ChildSocketHandler::CacheDataPlan ChildSocketHandler::planCacheData(const StreamQueue* queue,
                                                                    const CACHE_DATA_REQ_VER2& request,
                                                                    int32_t broadNo, int32_t quality) {
    const int64_t frNo = request.FrNo;
    const int32_t pushTime = request.PushTime;
    CacheDataPlan plan;
    const StreamQueue::FrameRange range = queue ? queue->getFrameRange() : StreamQueue::FrameRange{};

    if (!queue) {
        plan.startFrameNo = 0;
    } else if (frNo > 0) {
        // Nothing queued yet: the child waits for the very frame it asked for
        // rather than for whatever is newest when the first frames come.
        plan.startFrameNo = range.count == 0 ? frNo : std::clamp(frNo, range.firstFrameNo, range.lastFrameNo);
    } else if (pushTime == CACHE_DATA_REQ_VER2::kOldestKeyFrame) {
        plan.startFrameNo = queue->getFirstIFrameNo();
    } else {
        // The delay is in seconds. Push times from 100 up are divided by 100, smaller ones are
        // taken as they are: 300 means 3 s, 45 means 45 s and 100 means 1 s.
        int64_t delay = 0;
        if (pushTime >= 100) {
            delay = pushTime / 100;
        } else if (pushTime >= 1) {
            delay = pushTime;
        }
        if (delay <= 0) {
            // Reached with a push time of 0 or a negative one other than kOldestKeyFrame: the
            // child starts at the newest key frame.
            plan.startFrameNo = queue->getLastIFrameNo();
        } else {
            const int64_t back = delay * kUnitsPerSecond;
            // A newest time of 1,200,000,000 and a delay of 3 s give 1,170,000,000. A delay longer
            // than the stream's time so far gives 0 instead of a negative time.
            const int64_t target = range.lastPts < back ? 0 : range.lastPts - back;
            bool chosen = false;
            if (const auto atTarget = queue->findFrameNoAtTime(target)) {
                // Steps back to a key frame, since decoding can't begin between two of them.
                // Fetching the frame also confirms that the queue still has it.
                if (const auto key = queue->getFrameByNo(queue->findIFrameNoAtOrBefore(*atTarget))) {
                    plan.startFrameNo = key->frameNo();
                    chosen = true;
                    LOG_BQ_INFO(broadNo, nameOf(quality), "타임머신 적용: 지연시간 {} (TargetTime: {}), 프레임 {}번 선택",
                                delay, target, plan.startFrameNo);
                }
            }
            // No frame matched the target time, or no key frame was found for it, so the child
            // gets the oldest key frame queued.
            if (!chosen) {
                plan.startFrameNo = queue->getFirstIFrameNo();
                LOG_BQ_WARN(broadNo, nameOf(quality), "타임머신 범위 초과: 가장 오래된 프레임 {}번으로 설정",
                            plan.startFrameNo);
            }
        }
    }
    LOG_BQ_INFO(broadNo, nameOf(quality),
                "ChildStreamProcessor가 프레임 {}부터 자동 전송 시작 - 최소프레임: {}, 최대프레임: {}",
                plan.startFrameNo, range.firstFrameNo, range.lastFrameNo);
    LOG_BQ_INFO(broadNo, nameOf(quality), "요청된 스트림 타입: streamType:{}, quality:{}", qualityToStreamType(quality),
                streamTypeToQuality(request.StreamType));
    // The budget uses the push time as sent, not the delay derived above: 300 means 3 s back but
    // 9,000 packets per tick.
    plan.packetsPerTick = packetBudget(pushTime, broadNo, quality);
    return plan;
}

// Starts the session's stream loop from the child's request. A short body or a stream type other
// than this handler's quality is logged and dropped without a reply.
void ChildSocketHandler::handleCacheDataVer2(const std::shared_ptr<TCPChildSession>& session, const uint8_t* body,
                                             std::size_t length) {
    if (!session) return;
    const auto request = CACHE_DATA_REQ_VER2::read(body, length);
    if (!request) {
        LOG_BQ_ERROR(broadNo(), qualityName(), "패킷 크기 부족: {} < {}", length, CACHE_DATA_REQ_VER2::kSize);
        return;
    }
    const uint32_t own = qualityToStreamType(quality());
    if (request->StreamType != own) {
        LOG_BQ_WARN(broadNo(), qualityName(), "캐시 데이터 요청 스트림 타입 불일치 - 요청: {}, 세션: {}",
                    request->StreamType, own);
        return;
    }
    LOG_BQ_INFO(broadNo(), qualityName(), "캐시 데이터 요청 - StreamType:{} FrNo:{} PushTime:{}", request->StreamType,
                request->FrNo, request->PushTime);

    const StreamQueue* queue = info_ ? info_->streamQueue.get() : nullptr;
    const CacheDataPlan plan = planCacheData(queue, *request, broadNo(), quality());
    // The frame number is raised to at least 0 before the cast, as a negative one would turn into
    // a huge unsigned number.
    session->beginStreamLoop(plan.packetsPerTick, static_cast<uint64_t>(std::max<int64_t>(plan.startFrameNo, 0)));
}
