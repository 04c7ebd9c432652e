#include "child/TCPChildSession.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "child/ChildSocket.h"
#include "core/Logger.h"
#include "core/RecycledHandler.h"
#include "core/Utils.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace asio = boost::asio;

TCPChildSession::TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info, int32_t quality,
                                 int32_t broadNo)
    : TCPChildSession(std::move(socket), std::move(info), quality, broadNo, Options{}) {}

TCPChildSession::TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info, int32_t quality,
                                 int32_t broadNo, Options options)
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
    ++runs_;
    streamTimer_.cancel();
    maxPacketsPerTick_ = maxPackets;
    if (startFrameNo) nextFrameNo_ = *startFrameNo;
    realtimeMode_ = false;
    const uint64_t next = nextFrameNo_.load();
    lastSentFrameNo_ = next == 0 ? 0 : next - 1;
    running_ = true;
    // A (re)started loop catches up first: on the timer.
    scheduleStreamLoop();
}

void TCPChildSession::scheduleStreamLoop() {
    if (!running_.load()) return;
    awaiting_ = Awaiting::Tick;
    streamTimer_.arm(options_.period, [weak = weak_from_this()]() {
        if (auto self = weak.lock()) self->onTick();
    });
}

void TCPChildSession::onTick() {
    if (awaiting_ != Awaiting::Tick) return;
    runPass();
}

void TCPChildSession::frameArrived() {
    auto wake = recycled([weak = weak_from_this()]() {
        if (auto self = weak.lock()) self->onFrameArrived();
    });
    // Never inside a job of our own strand: the wake queues behind it.
    if (socket_->strand().running_in_this_thread()) {
        asio::defer(socket_->strand(), std::move(wake));
        return;
    }
    // The add that woke us runs on its source's strand and wakes a group of
    // children; a child whose strand is free sends at once on this thread,
    // one after the other, instead of each pass waking a worker.
    asio::dispatch(socket_->strand(), std::move(wake));
}

void TCPChildSession::wakeElsewhere(std::function<void()> wakes) {
    // Posted to the pool, not to this child's strand: the group's passes
    // each take their own strand there.
    asio::post(socket_->strand().get_inner_executor(), std::move(wakes));
}

void TCPChildSession::onFrameArrived() {
    if (!running_.load() || stopped_.load()) return;
    if (awaiting_ == Awaiting::Room) {
        checkStall();
        return;
    }
    // A restart or a stop since the registration: that wake is not ours.
    if (awaiting_ != Awaiting::Frame) return;
    if (realtimeMode_.load()) {
        // A child that took nothing of what its socket holds is cut on time,
        // however little that is.
        if (socket_->cutIfStalled(options_.stallCut)) return;
        // New frames wait in the stream queue while the child's socket holds
        // more than its refill mark.
        if (socket_->queuedBytes() > kRefillBytes) {
            awaitRoom();
            return;
        }
    }
    runPass();
}

void TCPChildSession::runPass() {
    awaiting_ = Awaiting::Nothing;
    // Whatever started the pass (a frame, room, a pass before it), a child
    // that has taken nothing for the bound goes first.
    if (realtimeMode_.load() && socket_->cutIfStalled(options_.stallCut)) return;
    const bool caughtUp = pumpStreamQueueDirect();
    if (!running_.load() || stopped_.load()) return;
    if (caughtUp)
        awaitNextFrame();
    else if (realtimeMode_.load())
        awaitRoom();
    else
        scheduleStreamLoop();
}

void TCPChildSession::awaitRoom() {
    const auto queue = p2pInfo_ ? p2pInfo_->streamQueue : nullptr;
    if (!queue) {
        scheduleStreamLoop();
        return;
    }
    awaiting_ = Awaiting::Room;
    // The next pass is handed over while the socket still writes the last
    // one's tail, so the connection never waits for us while frames wait.
    socket_->whenAtMost(kRefillBytes, [weak = weak_from_this(), run = runs_]() {
        if (auto self = weak.lock()) self->onRoom(run);
    });
    // Every frame that comes meanwhile tells whether the child still keeps up.
    waitForFrame(*queue, queue->getLastFrameNo() + 1);
}

void TCPChildSession::onRoom(uint64_t run) {
    if (run != runs_ || awaiting_ != Awaiting::Room || !running_.load() || stopped_.load()) return;
    if (p2pInfo_ && p2pInfo_->streamQueue) p2pInfo_->streamQueue->stopWaiting(this);
    runPass();
}

void TCPChildSession::checkStall() {
    const auto queue = p2pInfo_ ? p2pInfo_->streamQueue : nullptr;
    if (!queue) return;
    if (socket_->cutIfStalled(options_.stallCut)) return;
    waitForFrame(*queue, queue->getLastFrameNo() + 1);
}

bool TCPChildSession::lostFrame(const StreamQueue& queue, uint64_t cursor) {
    const int64_t dropped = queue.lastDroppedFrameNo();
    return cursor != 0 && dropped > 0 && static_cast<uint64_t>(dropped) >= cursor;
}

uint64_t TCPChildSession::passOver(const StreamQueue& queue, uint64_t cursor) {
    int64_t to = queue.getFirstIFrameNo();
    if (to <= 0) to = queue.getFrameRange().firstFrameNo;
    // The queue may have emptied meanwhile: then whatever comes next.
    const uint64_t next = to > 0 ? static_cast<uint64_t>(to) : static_cast<uint64_t>(queue.lastDroppedFrameNo()) + 1;
    return std::max(next, cursor + 1);
}

void TCPChildSession::awaitNextFrame() {
    const auto queue = p2pInfo_ ? p2pInfo_->streamQueue : nullptr;
    if (!queue) {
        scheduleStreamLoop();
        return;
    }
    awaiting_ = Awaiting::Frame;
    // The frame that gives the next pass work: the cursor, or any frame for
    // a cursor at 0 (the newest).
    const uint64_t cursor = std::max<uint64_t>(nextFrameNo_.load(), 1);
    const auto from = static_cast<int64_t>(std::min<uint64_t>(cursor, std::numeric_limits<int64_t>::max()));
    waitForFrame(*queue, from);
}

void TCPChildSession::waitForFrame(StreamQueue& queue, int64_t frameNo) {
    if (queue.waitForFrame(frameNo, shared_from_this())) {
        // A stop from another thread that ran meanwhile has not seen this
        // registration.
        if (stopped_.load()) queue.stopWaiting(this);
        return;
    }
    // It came meanwhile: the next pass right after this job (a wake from
    // our own strand queues behind it).
    frameArrived();
}

bool TCPChildSession::pumpStreamQueueDirect() {
    if (stopped_.load() || !running_.load() || !p2pInfo_) return true;
    const auto queue = p2pInfo_->streamQueue;
    if (!queue) return true;

    const int64_t last = queue->getLastFrameNo();
    if (last <= 0) return true;
    const auto newest = static_cast<uint64_t>(last);
    if (nextFrameNo_.load() > newest) return true;

    uint64_t cursor = nextFrameNo_.load() == 0 ? newest : nextFrameNo_.load();
    const int32_t budget = maxPacketsPerTick_.load();
    const bool catchUp = runs_ == 1 && !realtimeMode_.load();
    // In real time a pass takes about one write's worth; the rest waits in
    // the stream queue until the socket has written it.
    const bool paced = realtimeMode_.load();
    std::size_t passBytes = 0;
    int32_t sent = 0;
    if (budget > 0) {
        while (!stopped_.load()) {
            // Numbers without a frame are passed over in one step.
            StreamFramePtr frame = queue->getFrameAtOrAfter(static_cast<int64_t>(cursor));
            // A child that fell out of the window (now, or while this pass
            // ran) goes on from the oldest key frame it still holds; again
            // if that one left too before it was looked up (each round
            // moves the cursor on).
            if (frame && static_cast<uint64_t>(frame->frameNo()) > cursor && lostFrame(*queue, cursor)) {
                const uint64_t lost = cursor;
                while (frame && static_cast<uint64_t>(frame->frameNo()) > cursor && lostFrame(*queue, cursor)) {
                    cursor = passOver(*queue, cursor);
                    frame = queue->getFrameAtOrAfter(static_cast<int64_t>(cursor));
                }
                LOG_BQ_WARN(broadNo_, qualityName(), "보낼 프레임 {}번이 큐에서 제거됨 - 키 프레임 {}번으로 건너뜀",
                            lost, cursor);
            }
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
                        batch_.push_back(frame->status->childPacket());
                        ++sent;
                    }
                    batch_.push_back(frame->childPacket());
                    passBytes += frame->data->size();
                    lastSentFrameNo_ = frameNo;
                    ++sent;
                }
            }
            ++cursor;
            if (sent >= budget || cursor > newest) break;
            if (paced && (batch_.size() >= ChildSocket::kMaxPacketsPerWrite || passBytes >= kPacedPassBytes)) break;
        }
    }
    // The pass's packets go out together, ahead of the limit and 51010.
    flushBatch(catchUp);
    nextFrameNo_ = cursor;

    if (cursor > newest && !realtimeMode_.exchange(true)) {
        updateSendBufferLimit();
        LOG_BQ_INFO(broadNo_, qualityName(), "캐시 전송 - 리얼타임 모드 전환 패킷(S2V_REP_PUSH_FRAME) 전송");
        write(S2V_REP_PUSH_FRAME, nullptr, 0);
    }
    return cursor > newest;
}

void TCPChildSession::flushBatch(bool catchUp) {
    if (batch_.empty()) return;
    if (stopped_.load()) {
        batch_.clear();
        return;
    }
    if (!socket_) {
        for (std::size_t i = 0; i < batch_.size(); ++i)
            LOG_BQ_ERROR(broadNo_, qualityName(), "TCPChildSession write 실패: socket이 null");
        batch_.clear();
        return;
    }
    socket_->write(batch_, catchUp);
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
    if (p2pInfo_ && p2pInfo_->streamQueue) p2pInfo_->streamQueue->stopWaiting(this);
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
