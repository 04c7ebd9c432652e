// The parent's services, one row each: what the parent sends once the link
// is up (its frames are taken in ParentFrameIntake.cpp).
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iterator>

#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/ParentSocket.h"
#include "p2p/ParentSocketHandler.h"
#include "p2p/PlayerFrameDelivery.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"
#include "telemetry/CollectorLog.h"

#define PARENT_LOG_INFO(...) LOG_BQ_INFO(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_WARN(...) LOG_BQ_WARN(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_ERROR(...) LOG_BQ_ERROR(broadNo(), qualityName(), __VA_ARGS__)

namespace {

constexpr size_t kBuffilledFrames = 61;
constexpr uint32_t CCP_SVC_BUFFILLED_EX = 108;

}  // namespace

// ---- the parent's services --------------------------------------------------

const ParentSocketHandler::ParentService* ParentSocketHandler::findParentService(uint16_t service) {
    using H = ParentSocketHandler;
    // Built once and searched from the top. The second column is the smallest body
    // handleParentService lets through, and handlers that dereference the body without a null test
    // depend on it, so such a row must not fall to 0. A null handler marks a service that is known
    // and ignored, which keeps it out of the error log for unknown codes.
    static const ParentService services[] = {
        {P2P_KEEP_ALIVE_MESSAGE, 0, nullptr},
        {P2P_IGNORED_7110, 0, nullptr},
        {P2P_ACK_BROADCAST_STREAM_RIGHT, 0, &H::handleBroadcastStreamRight},
        {S2V_ACK_BROADCAST_STREAM_RIGHT, 0, &H::handleBroadcastStreamRight},
        {P2P_ACK_BROADCAST_STREAM_NONE, 0, &H::handleBroadcastStreamNone},
        {S2V_ACK_BROADCAST_STREAM_NONE, 0, &H::handleBroadcastStreamNone},
        {P2P_REP_LIVE_CACHE_HEADER, LIVE_INIT_HEADER::kMinSize, &H::handleLiveCacheHeader},
        {S2V_REP_LIVE_CACHE_HEADER, LIVE_INIT_HEADER::kMinSize, &H::handleLiveCacheHeader},
        // A reply of any other length is dropped without a word.
        {P2P_HEALTH_CHECK, 0, &H::handleHealthCheck},
        {P2P_REP_BROADCAST_STREAM_VER2, BROADCAST_STREAM_RESULT_VER2::kSize, &H::handleBroadcastStreamVer2},
        {S2V_REP_BROADCAST_STREAM_VER2, 4, &H::handleBroadcastStreamVer2},
        {S2V_ACK_BROADCAST_STREAM_FULL, 0, &H::handleBroadcastStreamFull},
        {S2V_REP_PUSH_FRAME, 0, &H::handlePushFrame},
        {S2V_REP_CACHE_HEADER_VER2, LIVE_INIT_HEADER_VER2::kSize, &H::handleCacheHeaderVer2},
        // The frame checks its own record.
        {S2V_REP_CACHE_DATA_VER2, 0, &H::handleCacheDataVer2},
        {S2V_REP_STREAM_STATUS, 0, &H::handleStreamStatus},
        {V2S_REQ_BROADCAST_STREAM, 0, &H::handleBroadcastStreamRequest},
    };
    const auto it = std::find_if(std::begin(services), std::end(services),
                                 [service](const ParentService& s) { return s.service == service; });
    return it == std::end(services) ? nullptr : it;
}

void ParentSocketHandler::handleParentService(uint16_t service, const SharedBytes& body) {
    const ParentService* entry = findParentService(service);
    if (!entry) {
        PARENT_LOG_ERROR("처리되지 않은 패킷 서비스 코드 {}", service);
        return;
    }
    // A missing body counts as 0 bytes, so it passes only rows with a minimum of 0; their handlers
    // must cope with null.
    const size_t len = body ? body->size() : 0;
    if (len < entry->minimum) {
        PARENT_LOG_ERROR("패킷 크기 부족: {} < {}", len, entry->minimum);
        return;
    }
    if (entry->handle) (this->*entry->handle)(service, body);
}

void ParentSocketHandler::handleBroadcastStreamRight(uint16_t service, const SharedBytes&) {
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    if (!socket_) return;
    // The header is requested first and the cached frames second, each in its own try: if the
    // first write throws, the second request is not sent.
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

void ParentSocketHandler::handleBroadcastStreamNone(uint16_t service, const SharedBytes&) {
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    PARENT_LOG_WARN("BROADCAST_STREAM 수신으로 인한 부모 재요청");
    sendRequestNewParent(6, 0);
}

void ParentSocketHandler::handleBroadcastStreamFull(uint16_t, const SharedBytes&) {
    PARENT_LOG_WARN("S2V_ACK_BROADCAST_STREAM_FULL 수신으로 인한 부모 재요청");
    sendRequestNewParent(7, -1);
}

// Only writes the stream's figures to the log; nothing is stored or requested. A body that read()
// refuses is dropped before the first log line.
void ParentSocketHandler::handleLiveCacheHeader(uint16_t service, const SharedBytes& bytes) {
    const auto header = LIVE_INIT_HEADER::read(bytes->data(), bytes->size());
    if (!header) return;
    PARENT_LOG_INFO("REP_LIVE_CACHE_HEADER({}) 수신", service);
    // uAudioSampling carries two decimal figures in one number: the last four digits are logged as
    // the bit rate and the rest as the sampling, so 4800192 prints 480 and 192.
    PARENT_LOG_INFO(
        "\n\n스트림스펙 -----------------\n - uWidth: {}\n - uHeight: {}\n - uBits_per_pixel: {}\n - uColor_space: {}\n"
        " - fFrame_rate: {}\n - uAudioChannels: {}\n - uAudioBit: {}\n - uAudioSampling: {}\n - uAudioBitRate: {}\n",
        header->uWidth, header->uHeight, header->uBits_per_pixel, header->uColor_space, header->fFrame_rate,
        header->uAudioChannels, header->uAudioBit, header->uAudioSampling / 10000, header->uAudioSampling % 10000);
}

// Judges the parent's offer: first the stream type, then how far a peer lags behind our queue, and
// only then asks for the codec header. handleCacheHeaderVer2 requests the frames once that header
// arrives, so an early return here stops the start-up with this parent.
void ParentSocketHandler::handleBroadcastStreamVer2(uint16_t service, const SharedBytes& bytes) {
    const uint8_t* body = bytes->data();
    const size_t len = bytes->size();
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    const uint32_t offered = wire::readU32(body);
    const uint32_t own = qualityToStreamType(quality());
    // The types are compared as bit flags, so one shared bit is enough: 6 offered against 2 wanted
    // passes, 4 against 2 fails.
    if ((offered & own) == 0) {
        PARENT_LOG_ERROR("스트림 타입 불일치 - 응답 StreamType: {}, quality: {}, 요청 StreamType: {}", offered,
                         quality(), own);
        return;
    }

    // The gap between the parent's newest frame and ours; a short answer
    // (51014 below 20 bytes) carries no time to compare. A parent whose
    // newest number is at or past ours is not behind, whatever its time
    // stamps say: the broadcaster's time line may have stepped between its
    // frames and ours.
    constexpr size_t kLastPtsEnd = 20;
    // The 20 bytes are 4 of stream type, 8 of frame number and 8 of time. A server parent is not
    // compared at all.
    if (parentType_ == 0 && len >= kLastPtsEnd && info_ && info_->streamQueue) {
        const int64_t parentNo = wire::readI64(body + 4);
        const int64_t parentPts = wire::readI64(body + 12);
        const StreamQueue::Newest ours = info_->streamQueue->newest();
        // Unsigned: the difference of two 64-bit times always fits there.
        if (parentNo < ours.frameNo && ours.pts > 0 && ours.pts > parentPts) {
            // Time stamps count 10000 to the millisecond: a difference of 30000000 is a gap of
            // 3000 ms.
            const uint64_t gapMs = (static_cast<uint64_t>(ours.pts) - static_cast<uint64_t>(parentPts)) / 10000;
            if (gapMs > frameGapLimitMs_) {
                // Eleven refusals pass at the current limit; the twelfth raises it by 1200 ms and
                // the count goes on from 1. The raised limit first decides about the next answer,
                // and the next raise comes eleven refusals later.
                if (frameGapViolations_ >= 11) {
                    frameGapViolations_ = 0;
                    frameGapLimitMs_ += 1200;
                    PARENT_LOG_WARN("시차 기준 자동 완화: {}", frameGapLimitMs_);
                }
                ++frameGapViolations_;
                PARENT_LOG_WARN("시차 과다 발생 (Gap: {}, Limit: {}). 부모 재요청 시도", gapMs, frameGapLimitMs_);
                // Asked at once. A parent only behind passes once the gap
                // has closed (and the frame that closes it has come): when
                // the center answered the last such request with one this
                // check refuses again, the next waits that long, and no
                // longer (not the failed-parent pace).
                const int64_t readyInMs =
                    gapAskedLast_ ? static_cast<int64_t>(gapMs - frameGapLimitMs_) + kGapClosingFrameMs : 0;
                // With a gap of 5000 ms and a limit of 3000, a repeated request waits 2000 ms plus
                // kGapClosingFrameMs, a first one 0. The return leaves this parent without a
                // header request.
                requestNewParent(3, 4, parentIp_, parentPort_, readyInMs);
                return;
            }
        }
    }

    uint8_t request[4];
    // Asks for the type we want, not for all the parent offered.
    wire::writeU32(request, own);
    if (socket_) socket_->write(V2S_REQ_CACHE_HEADER_VER2, request, sizeof request);
}

void ParentSocketHandler::handleCacheHeaderVer2(uint16_t, const SharedBytes& bytes) {
    const uint8_t* body = bytes->data();
    const size_t len = bytes->size();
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
    int64_t last = broad ? broad->qualitySwitch.lastFrameNo() : 0;
    // Frames taken back from the queue (a parent left for what it sent) are
    // asked for again, so the queue stays whole for the children; the
    // player goes on after the last number it was given.
    const int64_t held = info_ && info_->streamQueue ? info_->streamQueue->newest().frameNo : 0;
    // The lowest of the three numbers wins. With 500 given to the player, 480 newest in the queue
    // and 470 in resumeAfter_, the request starts at 471. A queue number of 0 is passed over,
    // since it would throw away the resume point.
    if (last != 0 && held > 0 && held < last) last = held;
    if (last != 0 && resumeAfter_ && *resumeAfter_ < last) last = *resumeAfter_;
    // A known number means resuming: frame last + 1 with a time of -1. Otherwise the frame is 0
    // and the time field carries ssBuf, or 0 without a broadcast.
    if (last != 0) {
        request.FrNo = last + 1;
        request.PushTime = -1;
    } else {
        request.FrNo = 0;
        request.PushTime = broad ? broad->ssBuf.load() : 0;
    }
    PARENT_LOG_INFO("캐시 데이터 요청 정보: 프레임 번호: {}, 푸시 시간: {}, 스트림 타입: {}", request.FrNo,
                    request.PushTime, request.StreamType);
    // A write that throws ends the handler, so the player gets no status for a stream whose
    // request failed.
    try {
        const std::vector<uint8_t> bytes = request.toBytes();
        if (socket_) socket_->write(V2S_REQ_CACHE_DATA_VER2, bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("패킷 전송 중 오류 발생: {}", e.what());
        return;
    }
    if (servesPlayer())
        PlayerFrameDelivery::sendPushFrameStatus(*this, 0, 0, 0, streamTypeToQuality(header->StreamType));
}

void ParentSocketHandler::handlePushFrame(uint16_t, const SharedBytes&) {
    PARENT_LOG_INFO("S2V_REP_PUSH_FRAME(51010) 수신");
    // This test must come first, as info_ and its broadInfo are used below without one.
    if (!servesPlayer()) return;
    try {
        // The flag is set before the status goes out; if sending throws, it stays set and the
        // cache stop is not routed.
        info_->broadInfo->pushFrameSent.exchange(true);
        PlayerFrameDelivery::sendPushFrameStatus(*this, broadNo(), quality(), 1, quality());
        PARENT_LOG_INFO("ParentPushFrameStatus 패킷 전송");
        route(MsgTarget::FeatureSocketHandler, MsgAction::ReqCacheStop);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("handlePushFrame 오류 발생: {}", e.what());
    }
}

void ParentSocketHandler::handleStreamStatus(uint16_t, const SharedBytes& body) {
    // The records are stored before the checker is called, because the message carries no data of
    // its own. A body that is not stored starts no check.
    if (!PlayerFrameDelivery::storeStreamStatus(info_, body)) return;
    route(MsgTarget::StreamStatusChecker, MsgAction::CheckStreamStatus);
}

void ParentSocketHandler::handleHealthCheck(uint16_t, const SharedBytes& body) {
    // onHealthReply reads four bytes and is given no length, so this test is what bounds that
    // read. The null test is needed because the row's minimum is 0.
    if (body && body->size() == 4) checks_.onHealthReply(body->data());
}

// Answered at once, without a log line.
void ParentSocketHandler::handleBroadcastStreamRequest(uint16_t, const SharedBytes&) {
    // The reply is 20 zero bytes under the same code that handleBroadcastStreamRight takes when a
    // parent sends it.
    const std::array<uint8_t, 20> zeros{};
    if (socket_) socket_->write(P2P_ACK_BROADCAST_STREAM_RIGHT, zeros.data(), zeros.size());
}

// ---- a child's frame check ----------------------------------------------------

void ParentSocketHandler::sendReqFrameCheck(int32_t sess) {
    // The collector record at most once per spacing: a child that floods
    // frame checks cannot start request after request. The packet to the
    // parent goes out every time.
    const int64_t now = nowMs();
    // The first call reports whatever the clock says, since 0 stands for no report yet. Calls
    // within the spacing skip the lookups and the record and go straight to the packet.
    if (lastFrameCheckReportMs_ == 0 || now - lastFrameCheckReportMs_ >= kFrameCheckReportSpacingMs) {
        lastFrameCheckReportMs_ = now;
        const int32_t fps = info_ && info_->streamHeader ? info_->streamHeader->getFramesPerSecond() : 0;
        const int64_t lastFno = info_ && info_->streamQueue ? info_->streamQueue->getLastFrameNo() : 0;
        const uint32_t parent = NetworkUtils::convertIpStringToUintHost(parentIp_);
        char text[1024];
        std::snprintf(text, sizeof text, "[fps:%d, last_fno:%llu, parent:%u]", fps,
                      static_cast<unsigned long long>(lastFno), parent);
        sendFrameGapRecord(sess, text);
        PARENT_LOG_WARN("[BUG_FIND] p2pStatus:ReqFrameCheck, sess:{} {}", sess, text);
    }
    // Server parents get no frame check. The socket is tested here because writeFrameCheck uses
    // socket_ without a test.
    if (parentType_ != 1 && socket_) writeFrameCheck(sess);
}

void ParentSocketHandler::sendFrameGapRecord(int32_t childCnt, const std::string& text) {
    if (!info_ || !info_->broadInfo) return;
    const BroadInfo& broad = *info_->broadInfo;
    // The atomic load takes its own share of the pointer, so the text stays alive while the record
    // is built even if another thread replaces bjId. An unset one is sent as an empty string.
    const auto bj = std::atomic_load(&broad.bjId);
    CollectorLog::getInstance()->sendP2PStatusLog(bj ? *bj : std::string(), broad.broadNo.load(),
                                                  broad.parentBroadNo.load(), quality(), broad.mySess.load(),
                                                  P2P_STATUS_FRAME_GAP, info_->parentSess.load(), childCnt, 12, text);
}

void ParentSocketHandler::writeFrameCheck(int32_t sess) {
    uint8_t body[4];
    // The cast keeps the bits of a negative sess: -1 goes out as 0xFFFFFFFF.
    wire::writeU32(body, static_cast<uint32_t>(sess));
    socket_->write(P2P_REQ_FRAME_CHECK, body, sizeof body);
}

// ---- buffer filled ------------------------------------------------------------

void ParentSocketHandler::sendBuffilledEx() {
    sendBuffilledEx(info_ && info_->streamQueue ? info_->streamQueue->frameCount() : 0);
}

void ParentSocketHandler::sendBuffilledEx(std::size_t queuedFrames) {
    // The report needs 61 queued frames; 60 are too few. The flag is set before the text is built,
    // so a failure below is not tried again.
    if (buffilledSent_ || !info_ || !info_->streamQueue || queuedFrames < kBuffilledFrames) return;
    buffilledSent_ = true;

    // The address in network byte order read as a number; all ones when the
    // text is no address.
    const uint32_t parentIp = inet_addr(parentIp_.c_str());
    char text[256];
    const int n = std::snprintf(text, sizeof text, "{\"quality\":%u,\"parent_ip\":%u,\"is_reverse\":0}",
                                qualityToStreamType(quality()), parentIp);
    // snprintf returns the length the whole text needs. 255 still fits with its terminator in 256
    // bytes; more means the text was cut, and a negative value is an error.
    if (n < 1 || n > 255) {
        PARENT_LOG_ERROR("JSON 생성 실패 또는 버퍼 오버플로우");
        return;
    }
    auto packet = std::make_shared<writePacketPayload>();
    packet->svc = CCP_SVC_BUFFILLED_EX;
    // Four bytes of length, then the text without its terminator: 50 characters make 54 bytes. The
    // resize comes first because copy_n writes into existing elements.
    packet->data.resize(4 + static_cast<size_t>(n));
    wire::writeU32(packet->data.data(), static_cast<uint32_t>(n));
    std::copy_n(text, n, packet->data.begin() + 4);
    route(MsgTarget::CenterSocketHandler, MsgAction::WritePacket, std::move(packet));
    PARENT_LOG_INFO("CCP_SVC_BUFFILLED_EX 전송: {}", text);
}

#undef PARENT_LOG_INFO
#undef PARENT_LOG_WARN
#undef PARENT_LOG_ERROR
