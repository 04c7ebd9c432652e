#include "child/ListenSocket.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include <sys/random.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include "core/Logger.h"
#include "core/ResourceExhaustion.h"
#include "core/TcpOptions.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool listenerClosed(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// One 32-bit seed from the kernel's urandom source. getrandom needs no
// descriptor, so a process at its descriptor limit still gets one; the
// clock stands in should the call be refused.
uint32_t randomSeed() {
    uint32_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

ListenSocket::Options ListenSocket::Options::fromSettings() {
    Options o;
    o.firstPacketTimeout = std::chrono::seconds(DefaultConfig::values.peerFirstPacketTimeoutSeconds);
    return o;
}

ListenSocket::ListenSocket(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : ListenSocket(ioc, std::move(manager), Options::fromSettings()) {}

ListenSocket::ListenSocket(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Options options)
    : BaseHandler(ioc, std::move(manager)),
      options_(options),
      acceptBackoff_(options.acceptRetry),
      startBackoff_(LinkBackoff::Delays{options.retryDelay, std::max(options.retryDelay, options.maxRetryDelay), 0.0,
                                        false}) {}

ListenSocket::~ListenSocket() {
    LOG_INFO("ListenSocket 소멸자 호출");
    // Every completion holds the listener, so nothing runs on its strand now.
    stopOnStrand();
    acceptor_.reset();
    pendingSockets_.clear();
    broadInfo_.reset();
}

int32_t ListenSocket::currentBroadNo() const { return broadInfo_ ? broadInfo_->broadNo.load() : 0; }

void ListenSocket::setInfo(std::shared_ptr<BroadInfo> info) { broadInfo_ = std::move(info); }

void ListenSocket::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::ListenSocket) return;
    if (msg.action == MsgAction::Start) {
        start();
        return;
    }
    LOG_BN_ERROR(currentBroadNo(), "처리되지않은 onMessage : action={}", toString(msg.action));
}

void ListenSocket::start() { startAttempt(); }

void ListenSocket::startAttempt() {
    if (running_.exchange(true)) return;
    ++startAttempts_;
    std::optional<std::string> failure;
    try {
        failure = tryListen();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure) {
        startBackoff_.onSuccess();
        doAccept();
        return;
    }

    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    running_ = false;
    // Every session of the process retries while the range stays full: the
    // pause doubles up to its longest, and only the first failure of the
    // stretch is logged.
    const auto step = startBackoff_.onFailure();
    if (step.firstOfEpisode) LOG_ERROR("ListenSocket 시작 실패: {}", *failure);
    // A new attempt on a timer that stop cancels: the strand and its worker
    // stay free meanwhile.
    auto self = std::static_pointer_cast<ListenSocket>(shared_from_this());
    retryTimer_.arm(step.delay, [self] { self->startAttempt(); });
}

std::optional<std::string> ListenSocket::tryListen() {
    acceptor_ = std::make_shared<tcp::acceptor>(ioContext_);
    const auto port = bindFreePort();
    if (!port) return std::string("사용 가능한 포트가 없습니다.");
    if (broadInfo_) broadInfo_->childTcpPort.store(*port);
    boost::system::error_code ec;
    acceptor_->listen(kBacklog, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

std::optional<uint16_t> ListenSocket::bindFreePort() {
    std::vector<uint16_t> ports;
    for (int p = options_.firstPort; p <= options_.lastPort; ++p) ports.push_back(static_cast<uint16_t>(p));

    std::mt19937 gen(randomSeed());
    const std::size_t n = ports.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t j = std::uniform_int_distribution<std::size_t>(0, n - 1 - i)(gen);
        if (j != 0) std::swap(ports[i], ports[i + j]);
    }

    for (uint16_t port : ports) {
        boost::system::error_code ec;
        if (!acceptor_->is_open()) acceptor_->open(tcp::v4(), ec);
        if (!ec) ec = applyAcceptorOptions(*acceptor_);
        // Every interface: other viewers' agents connect from outside.
        if (!ec) acceptor_->bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
        if (!ec) return port;
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    return std::nullopt;
}

void ListenSocket::doAccept() {
    if (!acceptor_ || !acceptor_->is_open()) return;
    auto self = std::static_pointer_cast<ListenSocket>(shared_from_this());
    const int32_t bn = currentBroadNo();
    // Each connection gets a strand of its own; the completion comes back to
    // the listener's strand, where stop closes the acceptor.
    acceptor_->async_accept(
        asio::make_strand(ioContext_),
        asio::bind_executor(strand_, [self, bn, acceptor = std::weak_ptr<tcp::acceptor>(acceptor_)](
                                         const boost::system::error_code& ec, tcp::socket socket) {
            // Stopped meanwhile (and maybe started again on a new acceptor):
            // the socket closes here.
            if (!self->running_ || acceptor.lock() != self->acceptor_) return;
            self->onAccept(ec, std::move(socket), bn);
        }));
}

void ListenSocket::onAccept(const boost::system::error_code& ec, tcp::socket socket, int32_t bn) {
    if (ec) {
        if (listenerClosed(ec)) return;
        if (isResourceExhaustion(ec)) {
            // The connection stays in the backlog: an accept re-armed at once
            // would fail again at once.
            const auto step = acceptBackoff_.onFailure();
            if (step.firstOfEpisode) LOG_BN_ERROR(bn, "수락 실패: {}", ec.message());
            auto self = std::static_pointer_cast<ListenSocket>(shared_from_this());
            acceptRetryTimer_.arm(step.delay, [self] { self->doAccept(); });
            return;
        }
        acceptBackoff_.onSuccess();
        LOG_BN_ERROR(bn, "수락 실패: {}", ec.message());
        doAccept();
        return;
    }
    acceptBackoff_.onSuccess();
    boost::system::error_code epEc;
    const auto peer = socket.remote_endpoint(epEc);
    if (!epEc)
        LOG_BN_INFO(bn, "수락 - {}:{}", peer.address().to_string(), peer.port());
    else
        LOG_BN_WARN(bn, "endpoint 확인 실패: {}", epEc.message());
    dispatchChildSocket(std::move(socket));
    doAccept();
}

void ListenSocket::dispatchChildSocket(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    auto self = std::static_pointer_cast<ListenSocket>(shared_from_this());
    asio::post(strand_, [self, shared] { self->registerPending(shared); });
}

void ListenSocket::registerPending(const SocketPtr& socket) {
    if (!running_) {
        closeSocket(*socket);
        return;
    }
    const int32_t bn = currentBroadNo();
    // The stretch ends once the waiting places are half free again, so a
    // stranger who keeps them full gets one line however many children
    // pass between his connections.
    if (pendingSockets_.size() <= options_.maxPendingSockets / 2) pendingFull_ = false;
    if (pendingSockets_.size() >= options_.maxPendingSockets) {
        // Whoever holds the waiting places with silent connections loses
        // the oldest one to each newcomer, so a child that sends its request
        // at once always gets through.
        if (!pendingFull_)
            LOG_BN_WARN(bn, "첫 패킷을 기다리는 연결이 {}개여서 가장 오래 기다린 연결부터 닫음", pendingSockets_.size());
        pendingFull_ = true;
        while (!pendingSockets_.empty() && pendingSockets_.size() >= options_.maxPendingSockets) evictOldestPending();
        if (options_.maxPendingSockets == 0) {
            closeSocket(*socket);
            return;
        }
    }
    auto deadline = std::make_unique<StrandTimer>(strand_);
    auto self = std::static_pointer_cast<ListenSocket>(shared_from_this());
    deadline->arm(options_.firstPacketTimeout, [self, socket, bn] {
        if (!self->removePending(socket)) return;
        LOG_BN_WARN(bn, "첫 패킷이 {}ms 안에 오지 않아 연결을 닫음", self->options_.firstPacketTimeout.count());
        self->quietReads_.insert(socket.get());
        closeSocket(*socket);
    });
    pendingSockets_.emplace(socket, Pending{std::move(deadline), ++arrivals_});
    readFirstPacket(socket);
}

void ListenSocket::evictOldestPending() {
    auto oldest = pendingSockets_.begin();
    for (auto it = pendingSockets_.begin(); it != pendingSockets_.end(); ++it)
        if (it->second.arrival < oldest->second.arrival) oldest = it;
    if (oldest == pendingSockets_.end()) return;
    const SocketPtr socket = oldest->first;
    removePending(socket);
    quietReads_.insert(socket.get());
    closeSocket(*socket);
}

bool ListenSocket::removePending(const SocketPtr& socket) {
    auto it = pendingSockets_.find(socket);
    if (it == pendingSockets_.end()) return false;
    if (it->second.deadline) it->second.deadline->cancel();
    pendingSockets_.erase(it);
    return true;
}

std::optional<uint32_t> ListenSocket::firstBodyLength(const PACKET_HEADER& header, uint32_t maxBody) {
    if (header.uLength > maxBody) return std::nullopt;
    return header.uLength;
}

std::optional<int> ListenSocket::handOverQuality(const PACKET_HEADER& header, const std::vector<uint8_t>& body) {
    if (header.usService != V2S_REQ_BROADCAST_STREAM_VER2) return std::nullopt;
    const auto request = BROADCAST_STREAM_REQ_VER2::read(body.data(), body.size());
    if (!request) return std::nullopt;
    return streamTypeToQuality(request->streamKey);
}

void ListenSocket::readFirstPacket(const SocketPtr& socket) {
    auto self = std::static_pointer_cast<ListenSocket>(shared_from_this());
    const int32_t bn = currentBroadNo();
    auto head = std::make_shared<std::array<uint8_t, P2P_PACKET_HEADER_SIZE>>();
    asio::async_read(*socket, asio::buffer(*head),
                     asio::bind_executor(strand_, [self, socket, head, bn](const boost::system::error_code& ec,
                                                                          std::size_t) {
                         if (ec) {
                             const bool quiet = self->quietReads_.erase(socket.get()) > 0;
                             self->removePending(socket);
                             // A peer that connects and goes without a word
                             // (the reachability test does) is no fault.
                             if (quiet) return;
                             if (ec == boost::asio::error::eof)
                                 LOG_BN_INFO(bn, "첫 헤더 읽기 실패: {}", ec.message());
                             else
                                 LOG_BN_WARN(bn, "첫 헤더 읽기 실패: {}", ec.message());
                             return;
                         }
                         const PACKET_HEADER header = readPacketHeader(head->data());
                         const uint32_t maxBody = self->options_.maxFirstBodyLength;
                         if (!firstBodyLength(header, maxBody)) {
                             self->quietReads_.erase(socket.get());
                             // Closed meanwhile by its deadline, by stop or for a newcomer.
                             if (!self->removePending(socket)) return;
                             LOG_BN_WARN(bn, "첫 패킷 body 길이 {}가 최대 {}를 넘어 연결을 닫음", header.uLength,
                                         maxBody);
                             closeSocket(*socket);
                             return;
                         }
                         self->readFirstBody(socket, header, bn);
                     }));
}

void ListenSocket::readFirstBody(const SocketPtr& socket, const PACKET_HEADER& header, int32_t bn) {
    auto self = std::static_pointer_cast<ListenSocket>(shared_from_this());
    // Within the small first-body bound: allocated whole.
    auto body = std::make_shared<std::vector<uint8_t>>(header.uLength);
    asio::async_read(
        *socket, asio::buffer(*body),
        asio::bind_executor(strand_, [self, socket, header, body, bn](const boost::system::error_code& ec,
                                                                     std::size_t) {
            const bool quiet = self->quietReads_.erase(socket.get()) > 0;
            if (ec) {
                self->removePending(socket);
                if (!quiet) LOG_BN_WARN(bn, "첫 body 읽기 실패: {}", ec.message());
                return;
            }
            const auto quality = handOverQuality(header, *body);
            // Closed meanwhile by its deadline, by stop or for a newcomer:
            // nothing to hand over.
            if (!self->removePending(socket)) return;
            if (!quality) {
                LOG_BN_WARN(bn, "첫 패킷이 브로드캐스트 요청이 아니거나 body 길이가 부족하여 전달하지 않음");
                closeSocket(*socket);
                return;
            }
            LOG_BN_INFO(bn, "ChildSocketHandler 소켓 전달");
            auto payload = std::make_shared<ChildSessionPayload>();
            payload->socket = socket;
            writePacketHeader(payload->header.data(), header);
            payload->body = std::move(*body);
            self->routeToManager(Message(MsgTarget::ChildSocketHandler, MsgAction::CreateChild,
                                         self->currentBroadNo(), *quality, std::move(payload)));
        }));
}

void ListenSocket::stop() {
    // From the destructor no shared pointer is left and nothing else can run
    // on the strand: act inline. Otherwise the work joins the strand that
    // uses the acceptor and the pending connections.
    auto self = std::static_pointer_cast<ListenSocket>(weak_from_this().lock());
    if (!self) {
        stopOnStrand();
        return;
    }
    asio::post(strand_, [self] { self->stopOnStrand(); });
}

void ListenSocket::stopOnStrand() {
    running_ = false;
    retryTimer_.cancel();
    startBackoff_.onSuccess();
    acceptRetryTimer_.cancel();
    if (acceptor_ && acceptor_->is_open()) {
        boost::system::error_code ec;
        acceptor_->cancel(ec);
        if (ec) LOG_BN_ERROR(currentBroadNo(), "acceptor cancel 실패: {}", ec.message());
        ec.clear();
        acceptor_->close(ec);
        if (ec) LOG_BN_ERROR(currentBroadNo(), "acceptor close 실패: {}", ec.message());
    }
    auto pending = std::move(pendingSockets_);
    pendingSockets_.clear();
    for (auto& [socket, entry] : pending) {
        if (entry.deadline) entry.deadline->cancel();
        closeSocket(*socket);
    }
    pendingFull_ = false;
}

void ListenSocket::closeSocket(tcp::socket& socket) {
    if (!socket.is_open()) return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}
