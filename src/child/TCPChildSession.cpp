#include "child/TCPChildSession.h"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "child/ChildSocket.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace asio = boost::asio;

TCPChildSession::TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info,
                                 int32_t quality, int32_t broadNo)
    : TCPChildSession(std::move(socket), std::move(info), quality, broadNo, Options{}) {}

TCPChildSession::TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info,
                                 int32_t quality, int32_t broadNo, Options options)
    : socket_(std::move(socket)),
      quality_(quality),
      broadNo_(broadNo),
      p2pInfo_(std::move(info)),
      streamTimer_(socket_->strand()),
      options_(options) {}

TCPChildSession::~TCPChildSession() {
    streamTimer_.cancel();
    stop();
}

std::string TCPChildSession::qualityName() const { return getQualityName(static_cast<unsigned>(quality_)); }

void TCPChildSession::beginStreamLoop(int maxPackets, std::optional<uint64_t> startFrameNo) {
    if (stopped_.load()) {
        LOG_BQ_WARN(broadNo_, qualityName(), "이미 중단된 세션입니다. beginStreamLoop 무시");
        return;
    }
    if (!p2pInfo_ || !p2pInfo_->streamQueue) {
        LOG_BQ_WARN(broadNo_, qualityName(), "streamQueue 없음 - beginStreamLoop 무시");
        return;
    }
    asio::post(socket_->strand(), [weak = weak_from_this(), maxPackets, startFrameNo]() {
        if (auto self = weak.lock()) self->restart(maxPackets, startFrameNo);
    });
}

void TCPChildSession::restart(int maxPackets, std::optional<uint64_t> startFrameNo) {
    if (stopped_.load()) return;
    running_ = false;
    ++generation_;
    ++runs_;
    streamTimer_.cancel();
    maxPacketsPerTick_ = maxPackets;
    if (startFrameNo) nextFrameNo_ = *startFrameNo;
    realtimeMode_ = false;
    const uint64_t next = nextFrameNo_.load();
    lastSentFrameNo_ = next == 0 ? 0 : next - 1;
    running_ = true;
    scheduleStreamLoop();
}

void TCPChildSession::scheduleStreamLoop() {
    if (!running_.load()) return;
    streamTimer_.expires_after(options_.period);
    streamTimer_.async_wait(asio::bind_executor(
        socket_->strand(), [weak = weak_from_this(), generation = generation_](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->onTick(generation);
        }));
}

void TCPChildSession::onTick(uint64_t generation) {
    if (generation != generation_) return;
    pumpStreamQueueDirect();
    scheduleStreamLoop();
}

void TCPChildSession::pumpStreamQueueDirect() {
    if (stopped_.load() || !running_.load() || !p2pInfo_) return;
    const auto queue = p2pInfo_->streamQueue;
    if (!queue) return;

    const int64_t last = queue->getLastFrameNo();
    if (last <= 0) return;
    const auto newest = static_cast<uint64_t>(last);
    if (nextFrameNo_.load() > newest) return;

    uint64_t cursor = nextFrameNo_.load() == 0 ? newest : nextFrameNo_.load();
    const int32_t budget = maxPacketsPerTick_.load();
    const bool catchUp = runs_ == 1 && !realtimeMode_.load();
    int32_t sent = 0;
    if (budget > 0) {
        while (!stopped_.load()) {
            // Numbers without a frame are passed over in one step.
            const StreamFramePtr frame = queue->getFrameAtOrAfter(static_cast<int64_t>(cursor));
            if (!frame || static_cast<uint64_t>(frame->frameNo()) > newest) {
                cursor = newest + 1;
                break;
            }
            const auto frameNo = static_cast<uint64_t>(frame->frameNo());
            cursor = frameNo;
            if (canSendFrame(frameNo) && frame->data && !frame->data->empty()) {
                if (frame->data->size() > P2P_MAX_BODY_LENGTH) {
                    LOG_BQ_ERROR(broadNo_, qualityName(), "비정상적으로 큰 프레임 크기 감지: {} bytes (frameNo: {})",
                                 frame->data->size(), frameNo);
                } else {
                    if (frame->status) {
                        writePacket(frame->status->childPacket(), catchUp);
                        ++sent;
                    }
                    writePacket(frame->childPacket(), catchUp);
                    lastSentFrameNo_ = frameNo;
                    ++sent;
                }
            }
            ++cursor;
            if (sent >= budget || cursor > newest) break;
        }
    }
    nextFrameNo_ = cursor;

    if (cursor > newest && !realtimeMode_.exchange(true)) {
        updateSendBufferLimit();
        LOG_BQ_INFO(broadNo_, qualityName(), "캐시 전송 - 리얼타임 모드 전환 패킷(S2V_REP_PUSH_FRAME) 전송");
        write(S2V_REP_PUSH_FRAME, nullptr, 0);
    }
}

bool TCPChildSession::canSendFrame(uint64_t frameNo) {
    const uint64_t last = lastSentFrameNo_.load();
    if (frameNo <= last) return false;
    if (last != 0 && frameNo > last + kResyncGap) {
        LOG_BQ_WARN(broadNo_, qualityName(), "프레임 건너뜀 감지(Resync): {} -> {} (Gap: {})", last, frameNo,
                    frameNo - last);
    }
    return true;
}

void TCPChildSession::write(int32_t svc, const void* data, std::size_t len) {
    if (stopped_.load()) return;
    if (!socket_) {
        LOG_BQ_ERROR(broadNo_, qualityName(), "TCPChildSession write 실패: socket이 null");
        return;
    }
    socket_->write(svc, data, len);
}

void TCPChildSession::writePacket(GatherBuffer packet, bool catchUp) {
    if (stopped_.load()) return;
    if (!socket_) {
        LOG_BQ_ERROR(broadNo_, qualityName(), "TCPChildSession write 실패: socket이 null");
        return;
    }
    socket_->write(std::move(packet), catchUp);
}

void TCPChildSession::echo(uint16_t service, const SharedBytes& body) {
    if (stopped_.load()) return;
    if (!socket_) {
        LOG_BQ_ERROR(broadNo_, qualityName(), "TCPChildSession write 실패: socket이 null");
        return;
    }
    socket_->writeOwn(StreamPacketUtils::makeSharedStreamPacket(service, body));
}

uint64_t TCPChildSession::sendBufferLimitFor(int32_t quality, int32_t rate) {
    int64_t r = 2300;
    switch (quality) {
        case 2: r = rate; break;
        case 3: r = 1000; break;
        case 4: r = 500; break;
        case 10: r = 4000; break;
        case 11: r = 8000; break;
        default: break;
    }
    // Signed throughout: a negative rate gives the floor, never a wrapped
    // unsigned limit.
    const int64_t x = r * 1000 + 192'000;
    const int64_t count = x - x / 8;
    return static_cast<uint64_t>(count > kSendLimitFloor ? count : kSendLimitFloor);
}

void TCPChildSession::updateSendBufferLimit() {
    if (!socket_) return;
    const int32_t rate = p2pInfo_ && p2pInfo_->broadInfo ? p2pInfo_->broadInfo->rate.load() : 0;
    socket_->setSendBufferLimit(sendBufferLimitFor(quality_, rate));
}

void TCPChildSession::stop() {
    bool expected = false;
    if (!stopped_.compare_exchange_strong(expected, true)) return;
    running_ = false;
    cancelTimer();
    if (socket_) socket_->close();
    recvPacket_.reset();
}

void TCPChildSession::cancelTimer() {
    // The timer belongs to the socket's strand. A tick already queued there
    // sees running_ cleared and does not re-arm.
    if (socket_->strand().running_in_this_thread()) {
        streamTimer_.cancel();
        return;
    }
    asio::post(socket_->strand(), [weak = weak_from_this()]() {
        if (auto self = weak.lock()) self->streamTimer_.cancel();
    });
}
