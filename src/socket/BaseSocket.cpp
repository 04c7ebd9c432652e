#include "socket/BaseSocket.h"

#include <atomic>
#include <string>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/BaseHandler.h"
#include "core/Logger.h"
#include "core/TcpOptions.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Runs fn(handler) on the handler's strand; the job keeps the handler alive.
template <typename Fn>
void postToHandler(const std::shared_ptr<BaseHandler>& handler, Fn&& fn) {
    asio::post(handler->strand(), [handler, fn = std::forward<Fn>(fn)]() mutable { fn(*handler); });
}

// Every socket a number of its own: ids are never reused, so a handler's
// current socket cannot be confused with one that is gone.
std::atomic<uint64_t> nextSocketId{1};

bool isQuietError(const error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// The other side closed or reset the connection: how every connection ends
// sooner or later (a parent leaves, a server restarts). The handler tells
// the loss at the level it deserves; here it is no fault.
bool isPeerGone(const error_code& ec) { return ec == asio::error::eof || ec == asio::error::connection_reset; }

constexpr double kConnectTimeoutSeconds = 1.8;


}  // namespace

BaseSocket::BaseSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler)
    : strand_(asio::make_strand(ioc)),
      tcpSocket_(strand_),
      handlerPort_(std::move(handler)),
      writeQueue_(strand_),
      id_(nextSocketId.fetch_add(1)) {}

BaseSocket::~BaseSocket() {
    error_code ignored;
    tcpSocket_.cancel(ignored);
    releaseLinger(tcpSocket_);
    tcpSocket_.close(ignored);
    writeQueue_.clear();
}

void BaseSocket::write(int, const void*, std::size_t) {}

void BaseSocket::releaseLinger(tcp::socket& socket) {
    if (socket.is_open()) ::releaseLinger(socket);
}

bool BaseSocket::isConnected() const { return connected_.load(); }

void BaseSocket::refreshConnected() {
    error_code ec;
    if (tcpSocket_.is_open()) tcpSocket_.remote_endpoint(ec);
    connected_.store(tcpSocket_.is_open() && !ec);
}

void BaseSocket::shutdownOpenSocket() {
    if (!tcpSocket_.is_open()) return;
    error_code ignored;
    // Cancelled first, the pending read ends as aborted; a shutdown alone
    // could complete it with an end of stream first.
    tcpSocket_.cancel(ignored);
    tcpSocket_.shutdown(tcp::socket::shutdown_both, ignored);
    tcpSocket_.close(ignored);
    connected_.store(false);
    // A loop paused on the old connection must not resume on the new one.
    readPaused_ = false;
}

void BaseSocket::beginConnection() {
    // What was queued was meant for the connection before, and so was the
    // guard of its connect.
    writeQueue_.clear();
    ++connection_;
    connectTimer_.cancel();
    connectTimedOut_ = false;
}

void BaseSocket::armConnectTimer(bool dns, std::shared_ptr<tcp::resolver> resolver) {
    connectTimer_.arm(kConnectTimeout, [weak = weak_from_this(), dns, resolver = std::move(resolver)] {
        auto self = weak.lock();
        if (!self) return;
        self->connectTimedOut_ = true;
        error_code ignored;
        if (dns) {
            LOG_WARN("DNS Connect 타임아웃 발생 ({}초 경과) - 강제 종료. tag={}", kConnectTimeoutSeconds,
                     self->socketTag());
            if (resolver) resolver->cancel();
            if (self->tcpSocket_.is_open()) self->tcpSocket_.close(ignored);
            self->connected_.store(false);
            return;
        }
        if (!self->tcpSocket_.is_open()) return;
        LOG_WARN("Connect 타임아웃 발생 ({}초 경과) - 소켓 강제 종료. tag={}", kConnectTimeoutSeconds,
                 self->socketTag());
        releaseLinger(self->tcpSocket_);
        self->tcpSocket_.close(ignored);
        self->connected_.store(false);
    });
}

error_code BaseSocket::connectResult(const error_code& ec, uint64_t connection) const {
    const bool timedOut = connectTimedOut_ && connection == connection_;
    return timedOut && ec == asio::error::operation_aborted ? error_code(asio::error::timed_out) : ec;
}

std::shared_ptr<BaseHandler> BaseSocket::finishConnect(uint64_t connection) {
    if (connection == connection_) connectTimer_.cancel();
    refreshConnected();
    return handlerPort_.lock();
}

void BaseSocket::connect(const Endpoint& endpoint) {
    asio::post(strand_, [weak = weak_from_this(), endpoint]() {
        auto self = weak.lock();
        if (!self) return;
        error_code ec;
        const asio::ip::address address = asio::ip::make_address(endpoint.ip, ec);
        // The first connect keeps the socket its factory opened, with the
        // options set there; any later one starts from a closed socket.
        bool keepOpened = false;
        if (!ec && self->connection_ == 0 && self->tcpSocket_.is_open()) {
            error_code localEc;
            const auto local = self->tcpSocket_.local_endpoint(localEc);
            keepOpened = !localEc && local.protocol() == tcp::endpoint(address, 0).protocol();
        }
        if (!keepOpened) {
            releaseLinger(self->tcpSocket_);
            self->shutdownOpenSocket();
        }
        self->beginConnection();

        if (ec) {
            LOG_ERROR("잘못된 IP 주소: {} - {}", endpoint.ip, ec.message());
            if (auto handler = self->handlerPort_.lock()) {
                postToHandler(handler, [self, ec](BaseHandler& h) { h.deliverConnect(self->id(), ec); });
            } else {
                LOG_ERROR("connect() 실패 후 handlerPort_가 더 이상 유효하지 않습니다. tag={}", self->socketTag());
            }
            return;
        }

        const uint64_t connection = self->connection_;
        self->armConnectTimer(false, nullptr);
        const tcp::endpoint target(address, static_cast<uint16_t>(endpoint.port));
        self->tcpSocket_.async_connect(target, [self, connection](const error_code& ec) {
            const error_code result = self->connectResult(ec, connection);
            if (!result) self->onConnected();
            if (auto handler = self->finishConnect(connection)) {
                postToHandler(handler, [self, result](BaseHandler& h) { h.deliverConnect(self->id(), result); });
                return;
            }
            LOG_ERROR("connect() 완료 후 handlerPort_가 더 이상 유효하지 않습니다. tag={}", self->socketTag());
            self->close();
        });
    });
}

void BaseSocket::connectWithDNS(const std::string& host, int port) {
    asio::post(strand_, [weak = weak_from_this(), host, port]() {
        auto self = weak.lock();
        if (!self) return;
        releaseLinger(self->tcpSocket_);
        self->shutdownOpenSocket();
        self->beginConnection();

        auto resolver = std::make_shared<tcp::resolver>(self->tcpSocket_.get_executor());
        const uint64_t connection = self->connection_;
        self->armConnectTimer(true, resolver);
        resolver->async_resolve(
            host, std::to_string(port),
            [self, resolver, host, connection](const error_code& failure, tcp::resolver::results_type results) {
                const error_code ec = self->connectResult(failure, connection);
                if (ec) {
                    LOG_ERROR("DNS 해석 실패 (혹은 타임아웃): {} - {}", host, ec.message());
                    if (auto handler = self->finishConnect(connection)) {
                        postToHandler(handler, [self, ec](BaseHandler& h) { h.deliverConnect(self->id(), ec); });
                    }
                    return;
                }
                // Tries each address in turn; a timer expiry closes the socket,
                // which ends the walk with operation aborted.
                asio::async_connect(self->tcpSocket_, results, [self, connection](const error_code& ec,
                                                                                  const tcp::endpoint&) {
                    const error_code result = self->connectResult(ec, connection);
                    if (!result) self->onConnected();
                    if (auto handler = self->finishConnect(connection)) {
                        postToHandler(handler,
                                      [self, result](BaseHandler& h) { h.deliverConnect(self->id(), result); });
                        return;
                    }
                    LOG_ERROR("connect() 완료 후 handlerPort_가 더 이상 유효하지 않습니다. tag={}", self->socketTag());
                    self->close();
                });
            });
    });
}

void BaseSocket::asyncRead() {
    auto self = shared_from_this();
    if (!strand_.running_in_this_thread()) {
        // The socket object is only touched on strand_.
        asio::post(strand_, [self]() { self->asyncRead(); });
        return;
    }
    refreshConnected();
    readPaused_ = false;
    readSome(++readLoop_);
}

void BaseSocket::readSome(uint64_t loop) {
    // Each read fills a buffer of its own, owned by its completion and then
    // handed over as it is: the chunk is never copied on its way to the
    // handler, and a loop that was taken over cannot touch the new loop's
    // buffer. (Moving a vector keeps its storage, so `target` stays valid.)
    // The buffer is the one the handler gave back after the last read, when
    // there is one; it keeps its whole size, so it is not filled with zeros
    // again before every read.
    std::vector<uint8_t> chunk = readGate_->takeSpare();
    if (chunk.size() != readBufferSize_) chunk.resize(readBufferSize_);
    const auto target = asio::buffer(chunk);
    tcpSocket_.async_read_some(
        target, asio::bind_executor(strand_, recycled([this, self = shared_from_this(), loop, chunk = std::move(chunk)](
                                                          const error_code& ec, std::size_t n) mutable {
            auto handler = handlerPort_.lock();
            if (!handler) return;
            if (ec) {
                refreshConnected();
                onReadFailed(handler, ec);
                return;
            }
            const bool readOn = handOverRead(handler, std::move(chunk), n);
            if (loop != readLoop_) {
                // A newer loop reads now; if it waits for the gate that this
                // hand-over just opened, it goes on.
                if (readOn) BaseSocket::resumeRead();
                return;
            }
            if (readOn)
                readSome(loop);
            else
                readPaused_ = true;
        })));
}

bool BaseSocket::handOverRead(const std::shared_ptr<BaseHandler>& handler, std::vector<uint8_t>&& chunk,
                              std::size_t n) {
    const std::size_t held = heldByRead(chunk, n);
    return handToHandler(handler, held, [chunk = std::move(chunk), n, id = id_, gate = readGate_](BaseHandler& h) mutable {
        h.deliverData(id, std::move(chunk), n);
        // Whatever the handler did not keep serves the next read.
        gate->giveBack(std::move(chunk));
    });
}

void BaseSocket::onReadFailed(const std::shared_ptr<BaseHandler>& handler, const error_code& ec) {
    if (isPeerGone(ec))
        LOG_INFO("async read 에러 발생: {}, tag={}", ec.message(), socketTag());
    else if (!isQuietError(ec))
        LOG_ERROR("async read 에러 발생: {}, tag={}", ec.message(), socketTag());
    postToHandler(handler, [ec, id = id_](BaseHandler& h) { h.deliverError(id, ec); });
}

void BaseSocket::resumeRead() {
    if (!readPaused_) return;
    readPaused_ = false;
    readSome(readLoop_);
}

void BaseSocket::write(const void* data, std::size_t len) {
    if (data == nullptr || len == 0) {
        LOG_WARN("BaseSocket write 건너뜀: 전송할 데이터가 없습니다 (dataLen={})", len);
        return;
    }
    write(GatherBuffer::copyOf(data, len));
}

void BaseSocket::write(GatherBuffer buffer) {
    if (buffer.empty()) {
        LOG_WARN("BaseSocket write 건너뜀: 전송할 데이터가 없습니다 (dataLen={})", 0);
        return;
    }
    writeQueue_.submit([weak = weak_from_this(), buffer = std::move(buffer)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->writeQueue_.push(std::move(buffer));
        self->startWriting();
    });
}

void BaseSocket::startWriting() {
    while (!writeQueue_.writing() && writeQueue_.waiting() != 0) {
        if (!tcpSocket_.is_open()) {
            LOG_WARN("소켓이 이미 닫혀있어 쓰기 작업을 취소합니다. (Tag: {})", socketTag());
            onWriteRefused();
            return;
        }
        // The batch holds its own references to the bytes: a clear() while
        // the write runs cannot free what is being sent.
        const auto batch = writeQueue_.startWrite();
        if (writeAtOnce_) {
            error_code ec;
            if (sendAtOnce(*batch, ec) || ec) {
                if (completeWrite(*batch, ec)) continue;
                return;
            }
        }
        sendRest(batch, connection_);
        return;
    }
}

bool BaseSocket::sendAtOnce(WriteQueue::Batch& batch, error_code& ec) {
    if (!tcpSocket_.non_blocking()) tcpSocket_.non_blocking(true, ec);
    const std::size_t sent = ec ? 0 : tcpSocket_.write_some(batch.buffers, ec);
    if (sent > 0) onWriteProgress();
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        return false;
    }
    return !ec && batch.consume(sent);
}

void BaseSocket::sendRest(const std::shared_ptr<WriteQueue::Batch>& batch, uint64_t connection) {
    // Part by part rather than one composed write: a part starts only on the
    // connection the write began on, so the rest of a write for a connection
    // that a connect() replaced never goes to the new one. A batch the queue
    // let go on the same connection (a cut) is still sent whole.
    auto onPart = [self = shared_from_this(), batch, connection](const error_code& ec, std::size_t n) {
        if (n > 0 && connection == self->connection_) self->onWriteProgress();
        if (!ec && connection == self->connection_ && !batch->consume(n)) {
            self->sendRest(batch, connection);
            return;
        }
        if (self->completeWrite(*batch, ec)) self->startWriting();
    };
    tcpSocket_.async_write_some(batch->buffers, asio::bind_executor(strand_, std::move(onPart)));
}

bool BaseSocket::completeWrite(const WriteQueue::Batch& batch, const error_code& ec) {
    // The queue let the batch go meanwhile (a new connect, a close, a cut):
    // what it holds now is not this write's business.
    if (!writeQueue_.isCurrent(batch)) return false;
    if (ec) {
        onWriteFailed(ec);
        return false;
    }
    return onWritten(writeQueue_.finishWrite());
}

bool BaseSocket::onWritten(WriteQueue::Entries&&) { return true; }

void BaseSocket::onWriteFailed(const error_code& ec) {
    refreshConnected();
    if (!isQuietError(ec)) LOG_ERROR("async write 에러 발생: {}, tag={}", ec.message(), socketTag());
    // The rest was meant for the connection that failed; a next connection
    // starts from an empty queue.
    writeQueue_.clear();
    if (auto handler = handlerPort_.lock()) {
        postToHandler(handler, [ec, id = id_](BaseHandler& h) { h.deliverError(id, ec); });
    }
}

void BaseSocket::onWriteRefused() { writeQueue_.clear(); }

void BaseSocket::close() {
    asio::post(strand_, [this, self = shared_from_this()]() {
        keepAliveStop();
        releaseLinger(tcpSocket_);
        error_code ec;
        // A socket closed already (a second close, a failed connect) has
        // nothing to cancel: the normal course, not worth a line.
        if (tcpSocket_.is_open()) {
            tcpSocket_.cancel(ec);
            if (ec) LOG_WARN("socket cancel fail: {}", ec.message());
            ec.clear();
        }
        tcpSocket_.close(ec);
        if (ec) LOG_ERROR("BaseSocket::close() 실패 (OS 리소스 해제 실패): {} - tag={}", ec.message(), socketTag());
        connected_.store(false);
        readPaused_ = false;
        writeQueue_.clear();
    });
}

template <typename Hook>
void BaseSocket::runOnStrand(Hook hook) {
    if (strand_.running_in_this_thread()) {
        (this->*hook)();
        return;
    }
    asio::post(strand_, [weak = weak_from_this(), hook]() {
        if (auto self = weak.lock()) ((*self).*hook)();
    });
}

void BaseSocket::startKeepAlive() { runOnStrand(&BaseSocket::keepAliveStart); }
void BaseSocket::stopKeepAlive() { runOnStrand(&BaseSocket::keepAliveStop); }
void BaseSocket::sendKeepAlive() { runOnStrand(&BaseSocket::keepAliveSend); }
