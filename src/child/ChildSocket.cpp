#include "child/ChildSocket.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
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

void ChildSocket::post(GatherBuffer packet, bool catchUp, bool own) {
    auto self = sharedSelf();
    asio::post(strand_, [weak = std::weak_ptr<ChildSocket>(self), packet = std::move(packet), catchUp, own]() mutable {
        if (auto s = weak.lock()) s->enqueue(std::move(packet), catchUp, own);
    });
}

void ChildSocket::enqueue(GatherBuffer packet, bool catchUp, bool own) {
    // Cut off, closed, or chosen to be cut for the bound over all children.
    if (closing_ || closed_ || budgetShare_.chosen.load()) return;
    Account account;
    account.exempt = catchUp && !limitSet_;
    const uint64_t size = packet.size();
    const bool wasEmpty = writeQueue_.empty();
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
            return;
        }
        const uint64_t charge = own ? size : writeQueue_.back().headSize();
        if (const auto over = ChildSendBudget::instance().charge(*this, charge)) {
            accounts_.push_back(account);
            LOG_ERROR("전체 전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", *over,
                      ChildSendBudget::instance().limit());
            cutOff();
            return;
        }
        account.charged = charge;
    }
    accounts_.push_back(account);
    if (wasEmpty) asyncWrite();
}

void ChildSocket::asyncWrite() {
    if (!tcpSocket_.is_open()) {
        LOG_WARN("소켓이 이미 닫혀있어 쓰기 작업을 취소합니다. (Tag: {})", socketTag());
        dropQueue();
        return;
    }
    if (writeQueue_.empty()) {
        pendingBytes_ = 0;
        return;
    }
    if (writing_) return;
    writing_ = true;
    // The completion holds its own reference to the packet: a cut-off or a
    // close may empty the queue while the write still reads these bytes.
    auto front = std::make_shared<GatherBuffer>(writeQueue_.front());
    asio::async_write(tcpSocket_, front->buffers(),
                      asio::bind_executor(strand_, [self = sharedSelf(), front, epoch = writeQueueEpoch_](
                                                       const error_code& ec, std::size_t) {
                          self->writing_ = false;
                          self->onWritten(ec, epoch, front->size());
                      }));
}

void ChildSocket::onWritten(const error_code& ec, uint64_t epoch, std::size_t size) {
    if (ec) {
        logFailure(ec, true);
        dropQueue();
        notifyDisconnect();
        return;
    }
    if (writeQueue_.empty()) {
        pendingBytes_ = 0;
        return;
    }
    // After a drop the front is a newer packet that is still to be written.
    if (epoch == writeQueueEpoch_) {
        const Account account = accounts_.front();
        writeQueue_.pop_front();
        accounts_.pop_front();
        pendingBytes_ -= std::min<uint64_t>(size, pendingBytes_);
        if (account.exempt) exemptBytes_ -= std::min<uint64_t>(size, exemptBytes_);
        ChildSendBudget::instance().discharge(*this, account.charged);
    }

    if (!limitActive_) {
        const int64_t grace = limitGraceWrites_;
        if (grace >= 0) {
            limitGraceWrites_ = grace - 1;
            if (grace <= 1) limitActive_ = true;
        }
    }
    if (limitActive_ && pendingBytes_ > sendBufferLimit_) {
        LOG_ERROR("전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", pendingBytes_, sendBufferLimit_);
        cutOff();
        return;
    }
    if (!writeQueue_.empty()) asyncWrite();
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
    auto self = sharedSelf();
    asio::post(strand_, [weak = std::weak_ptr<ChildSocket>(self), bytes]() {
        auto s = weak.lock();
        if (!s) return;
        s->sendBufferLimit_ = bytes;
        // The grace is the first catch-up's alone: a later limit (a restarted
        // stream) never grants another.
        if (s->limitSet_) return;
        s->limitSet_ = true;
        s->limitGraceWrites_ = static_cast<int64_t>(s->writeQueue_.size());
    });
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
