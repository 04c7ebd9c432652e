#include "child/ChildSocket.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "child/ChildSocketHandler.h"
#include "core/Logger.h"
#include "p2p/StreamPacketUtils.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr int kLingerSeconds = 10;

bool isQuietError(const error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool isPeerGone(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

ChildSocket::ChildSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& connection)
    : ChildSocket(ioc, std::move(handler)) {
    tcpSocket_ = std::move(connection);
}

ChildSocket::ChildSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler)
    : BaseSocket(ioc, std::move(handler)) {
    readGate_->setLimit(kMaxUnhandledReadBytes);
    ChildSendBudget::instance().enroll(*this);
}

ChildSocket::~ChildSocket() { ChildSendBudget::instance().withdraw(*this); }

std::string ChildSocket::socketTag() const { return "ChildSocket"; }

std::shared_ptr<ChildSocket> ChildSocket::sharedSelf() {
    return std::static_pointer_cast<ChildSocket>(shared_from_this());
}

std::shared_ptr<ChildSocketHandler> ChildSocket::childHandler() const {
    return std::dynamic_pointer_cast<ChildSocketHandler>(handlerPort_.lock());
}

void ChildSocket::write(int svc, const void* data, std::size_t len) {
    // An oversized body gives an empty packet (logged by the framing); it
    // passes the queue like any other and sends nothing.
    post(GatherBuffer(makeSharedBytes(
             StreamPacketUtils::makeStreamPacket(static_cast<uint16_t>(svc & 0xFFFF), data, len))),
         false, true);
}

void ChildSocket::write(GatherBuffer packet, bool catchUp) { post(std::move(packet), catchUp, false); }

void ChildSocket::writeOwn(GatherBuffer packet) { post(std::move(packet), false, true); }

void ChildSocket::write(std::vector<GatherBuffer>& packets, bool catchUp) {
    if (packets.empty()) return;
    if (strand_.running_in_this_thread()) {
        for (auto& packet : packets)
            if (!enqueue(std::move(packet), catchUp, false)) break;
        packets.clear();
        startWriting();
        return;
    }
    auto self = sharedSelf();
    asio::post(strand_, [weak = std::weak_ptr<ChildSocket>(self), packets = std::move(packets), catchUp]() mutable {
        auto s = weak.lock();
        if (!s) return;
        for (auto& packet : packets)
            if (!s->enqueue(std::move(packet), catchUp, false)) break;
        s->startWriting();
    });
    packets.clear();
}

void ChildSocket::post(GatherBuffer packet, bool catchUp, bool own) {
    // On the strand already (the stream loop): queued at once, in call order.
    if (strand_.running_in_this_thread()) {
        if (enqueue(std::move(packet), catchUp, own)) startWriting();
        return;
    }
    auto self = sharedSelf();
    asio::post(strand_, [weak = std::weak_ptr<ChildSocket>(self), packet = std::move(packet), catchUp, own]() mutable {
        auto s = weak.lock();
        if (s && s->enqueue(std::move(packet), catchUp, own)) s->startWriting();
    });
}

bool ChildSocket::enqueue(GatherBuffer packet, bool catchUp, bool own) {
    // Cut off, closed, or chosen to be cut for the bound over all children.
    if (closing_ || closed_ || budgetShare_.chosen.load()) return false;
    Account account;
    account.exempt = catchUp && !limitSet_;
    const uint64_t size = packet.size();
    pendingBytes_ += size;
    writeQueue_.push_back(std::move(packet));
    if (account.exempt) {
        exemptBytes_ += size;
    } else {
        const uint64_t counted = pendingBytes_ - exemptBytes_;
        if (counted > 3 * sendBufferLimit_) {
            accounts_.push_back(account);
            LOG_ERROR("절대 버퍼 한계 초과. 현재: {} > 한계: {}. 연결 종료.", counted, 3 * sendBufferLimit_);
            cutOff();
            return false;
        }
        const uint64_t charge = own ? size : writeQueue_.back().headSize();
        if (const auto over = ChildSendBudget::instance().charge(*this, charge)) {
            accounts_.push_back(account);
            LOG_ERROR("전체 전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", *over,
                      ChildSendBudget::instance().limit());
            cutOff();
            return false;
        }
        account.charged = charge;
    }
    accounts_.push_back(account);
    return true;
}

void ChildSocket::startWriting() {
    if (!writing_ && !writeQueue_.empty()) asyncWrite();
}

std::shared_ptr<ChildSocket::WriteBatch> ChildSocket::nextBatch() const {
    auto batch = std::make_shared<WriteBatch>();
    const std::size_t count = std::min(writeQueue_.size(), kMaxPacketsPerWrite);
    batch->packets.assign(writeQueue_.begin(), writeQueue_.begin() + static_cast<std::ptrdiff_t>(count));
    batch->buffers.reserve(2 * count);
    for (const auto& packet : batch->packets) {
        batch->bytes += packet.size();
        for (const auto& part : packet.buffers())
            if (part.size() > 0) batch->buffers.push_back(part);
    }
    return batch;
}

void ChildSocket::asyncWrite() {
    while (true) {
        if (!tcpSocket_.is_open()) {
            LOG_WARN("소켓이 이미 닫혀있어 쓰기 작업을 취소합니다. (Tag: {})", socketTag());
            dropQueue();
            return;
        }
        if (writeQueue_.empty()) {
            pendingBytes_ = 0;
            signalDrained();
            return;
        }
        if (writing_) return;
        // What is queued goes out in one gathered write. The batch holds its
        // own references to the packets: a cut-off or a close may empty the
        // queue while a write still reads these bytes.
        const auto batch = nextBatch();
        const uint64_t epoch = writeQueueEpoch_;

        // First at once, without waiting: a child that reads takes the whole
        // batch now, and no completion has to be scheduled for it.
        error_code ec;
        if (!tcpSocket_.non_blocking()) tcpSocket_.non_blocking(true, ec);
        std::size_t sent = ec ? 0 : tcpSocket_.write_some(batch->buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            sent = 0;
        }
        if (ec) {
            onWritten(ec, epoch, *batch);
            return;
        }
        if (sent == batch->bytes) {
            if (!finishWrite(epoch, *batch)) {
                signalDrained();
                return;
            }
            continue;
        }

        // The rest when the child's socket takes it.
        std::vector<asio::const_buffer> rest;
        for (const auto& part : batch->buffers) {
            if (sent >= part.size()) {
                sent -= part.size();
                continue;
            }
            rest.push_back(part + sent);
            sent = 0;
        }
        batch->buffers = std::move(rest);
        writing_ = true;
        asio::async_write(tcpSocket_, batch->buffers,
                          asio::bind_executor(strand_, [self = sharedSelf(), batch, epoch](const error_code& result,
                                                                                           std::size_t) {
                              self->writing_ = false;
                              self->onWritten(result, epoch, *batch);
                          }));
        return;
    }
}

void ChildSocket::onWritten(const error_code& ec, uint64_t epoch, const WriteBatch& batch) {
    if (ec) {
        logFailure(ec, true);
        dropQueue();
        notifyDisconnect();
        return;
    }
    if (finishWrite(epoch, batch))
        asyncWrite();
    else
        signalDrained();
}

void ChildSocket::whenDrained(std::function<void()> then) {
    onDrained_ = std::move(then);
    signalDrained();
}

void ChildSocket::signalDrained() {
    if (!onDrained_ || !drained() || closing_ || closed_) return;
    // Never inline: the sender may be in the middle of handing packets over.
    asio::defer(strand_, std::move(onDrained_));
    onDrained_ = nullptr;
}

bool ChildSocket::cutForLag(uint64_t heldElsewhere, bool outOfWindow) {
    if (closing_ || closed_) return true;
    if (!limitActive_) return false;
    const uint64_t behind = pendingBytes_ + heldElsewhere;
    if (behind > 3 * sendBufferLimit_) {
        LOG_ERROR("절대 버퍼 한계 초과. 현재: {} > 한계: {}. 연결 종료.", behind, 3 * sendBufferLimit_);
    } else if (outOfWindow && behind > sendBufferLimit_) {
        LOG_ERROR("전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", behind, sendBufferLimit_);
    } else {
        return false;
    }
    cutOff();
    return true;
}

bool ChildSocket::finishWrite(uint64_t epoch, const WriteBatch& batch) {
    if (writeQueue_.empty()) {
        pendingBytes_ = 0;
        return false;
    }
    // After a drop the front is a newer packet that is still to be written.
    if (epoch == writeQueueEpoch_) {
        for (const auto& packet : batch.packets) {
            if (writeQueue_.empty()) break;
            const Account account = accounts_.front();
            const uint64_t size = packet.size();
            writeQueue_.pop_front();
            accounts_.pop_front();
            pendingBytes_ -= std::min<uint64_t>(size, pendingBytes_);
            if (account.exempt) exemptBytes_ -= std::min<uint64_t>(size, exemptBytes_);
            ChildSendBudget::instance().discharge(*this, account.charged);
        }
    }

    // The grace counts packets written, however many one write carried.
    if (!limitActive_) {
        const int64_t grace = limitGraceWrites_;
        const auto written = static_cast<int64_t>(batch.packets.size());
        if (grace >= 0) {
            limitGraceWrites_ = grace - written;
            if (grace <= written) limitActive_ = true;
        }
    }
    if (limitActive_ && pendingBytes_ > sendBufferLimit_) {
        LOG_ERROR("전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", pendingBytes_, sendBufferLimit_);
        cutOff();
        return false;
    }
    return !writeQueue_.empty();
}

void ChildSocket::logFailure(const error_code& ec, bool writing) const {
    // Our own close ends the pending operations quietly.
    if (isQuietError(ec)) return;
    if (isPeerGone(ec)) {
        LOG_INFO("상대방 연결 종료: {}, tag={}", ec.message(), socketTag());
    } else if (writing) {
        LOG_ERROR("async write 비정상 에러 발생: {}, tag={}", ec.message(), socketTag());
    } else {
        LOG_ERROR("async read 비정상 에러 발생: {}, tag={}", ec.message(), socketTag());
    }
}

void ChildSocket::cutOff() {
    closing_ = true;
    dropQueue();
    notifyDisconnect();
}

void ChildSocket::dropQueue() {
    onDrained_ = nullptr;
    clearWriteQueue();
    accounts_.clear();
    pendingBytes_ = 0;
    exemptBytes_ = 0;
    ChildSendBudget::instance().dischargeAll(*this);
}

void ChildSocket::cutForTotalBound(uint64_t over, uint64_t limit) {
    asio::post(strand_, [self = sharedSelf(), over, limit]() {
        if (self->closing_ || self->closed_) {
            // Cut or closed meanwhile: only the promise to the bound is left.
            ChildSendBudget::instance().dischargeAll(*self);
            return;
        }
        LOG_ERROR("전체 전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", over, limit);
        self->cutOff();
    });
}

void ChildSocket::holdIncoming(std::size_t bytes) {
    auto& budget = ChildSendBudget::instance();
    if (bytes > incomingHeld_) {
        if (const auto over = budget.charge(*this, bytes - incomingHeld_)) {
            cutForTotalBound(*over, budget.limit());
            return;
        }
    } else if (bytes < incomingHeld_) {
        budget.discharge(*this, incomingHeld_ - bytes);
    }
    incomingHeld_ = bytes;
}

void ChildSocket::setSendBufferLimit(std::size_t bytes) {
    if (strand_.running_in_this_thread()) {
        applySendBufferLimit(bytes);
        return;
    }
    auto self = sharedSelf();
    asio::post(strand_, [weak = std::weak_ptr<ChildSocket>(self), bytes]() {
        if (auto s = weak.lock()) s->applySendBufferLimit(bytes);
    });
}

void ChildSocket::applySendBufferLimit(std::size_t bytes) {
    sendBufferLimit_ = bytes;
    // The grace is the first catch-up's alone: a later limit (a restarted
    // stream) never grants another.
    if (limitSet_) return;
    limitSet_ = true;
    limitGraceWrites_ = static_cast<int64_t>(writeQueue_.size());
}

void ChildSocket::notifyDisconnect() {
    auto handler = childHandler();
    if (!handler) return;
    asio::post(handler->strand(),
               [handler, self = sharedSelf()]() { handler->handleChildDisconnect(self); });
}

bool ChildSocket::handOverRead(const std::shared_ptr<BaseHandler>& handler, std::vector<uint8_t>&& bytes) {
    if (!std::dynamic_pointer_cast<ChildSocketHandler>(handler)) return false;
    const std::size_t n = bytes.size();
    return handToHandler(handler, n, [self = sharedSelf(), bytes = std::move(bytes), n](BaseHandler& h) mutable {
        try {
            static_cast<ChildSocketHandler&>(h).handleChildData(self, std::move(bytes), n);
        } catch (const std::exception& e) {
            LOG_ERROR("handleChildData 예외: {}", e.what());
        }
    });
}

void ChildSocket::onReadFailed(const std::shared_ptr<BaseHandler>& handler, const error_code& ec) {
    if (!std::dynamic_pointer_cast<ChildSocketHandler>(handler)) return;
    logFailure(ec, false);
    notifyDisconnect();
}

void ChildSocket::close() {
    // Queued ahead of the base's close job, on the same strand.
    asio::post(strand_, [self = sharedSelf()]() {
        self->closed_ = true;
        self->dropQueue();
    });
    BaseSocket::close();
}

ChildSocket::FlowState ChildSocket::flowState() const {
    FlowState s;
    s.pendingBytes = pendingBytes_;
    s.exemptBytes = exemptBytes_;
    s.sendBufferLimit = sendBufferLimit_;
    s.limitGraceWrites = limitGraceWrites_;
    s.closing = closing_;
    s.limitActive = limitActive_;
    s.queuedPackets = writeQueue_.size();
    return s;
}

ChildSocketFactory& ChildSocketFactory::instance() {
    static ChildSocketFactory factory;
    return factory;
}

std::shared_ptr<BaseSocket> ChildSocketFactory::createSocket(asio::io_context& ioc,
                                                             std::weak_ptr<BaseHandler> handler) {
    return std::make_shared<ChildSocket>(ioc, std::move(handler));
}

void ChildSocketFactory::configure(BaseSocket& socket) {
    tcp::socket& s = tcpSocketOf(socket);
    error_code ec;
    s.set_option(asio::socket_base::linger(true, kLingerSeconds), ec);
    if (ec) LOG_WARN("Linger 설정 실패: {}", ec.message());
    ec.clear();
    s.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) LOG_WARN("Keep-alive 설정 실패: {}", ec.message());
    ec.clear();
    s.set_option(tcp::no_delay(true), ec);
    if (ec) LOG_WARN("NoDelay 설정 실패: {}", ec.message());
}
