/*
 * Runs two independent accept loops, ws and wss, on loopback and turns each accepted connection
 * into a new session. The constructor opens both ports and fills the TLS context, and start
 * launches the loops. A successful accept goes through onAcceptWs or onAcceptWss to
 * dispatchAcceptedSocket, which draws a key and sends the manager the messages that create, equip
 * and start the session. Failed accepts go to handleAcceptError, which ends the loop, retries at
 * once or waits on a timer. Each loop has one accept outstanding at a time, so its backoff needs
 * no lock.
 */
#include "session/webListenSock/WebListenSock.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "core/ResourceExhaustion.h"
#include "core/TcpOptions.h"
#include "session/webListenSock/CertificateManager.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepting cannot begin here: the loops call shared_from_this, which works only once a shared_ptr
// owns the object.
WebListenSock::WebListenSock(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, KeyAllocator allocateKey,
                             LinkBackoff::Delays retryDelays)
    : BaseHandler(ioc, std::move(manager)),
      allocateKey_(std::move(allocateKey)),
      sslContext_(asio::ssl::context::tls_server),
      wsBackoff_(retryDelays),
      wssBackoff_(retryDelays) {
    LOG_INFO("WebSocketServer 생성 시작");

    const auto wsPort = static_cast<uint16_t>(DefaultConfig::values.wsPort);
    const auto wssPort = static_cast<uint16_t>(DefaultConfig::values.wssPort);

    try {
        // Looked up before the ports are opened, so a missing certificate fails without binding
        // anything.
        auto files = CertificateManager::findCertificateFiles();
        wsAcceptor_ = openAcceptor(wsPort, "ws");
        wssAcceptor_ = openAcceptor(wssPort, "wss");
        CertificateManager::applyTlsSettings(sslContext_);
        CertificateManager::applyCredentials(sslContext_, files);
    } catch (const boost::system::system_error& e) {
        // Port errors land here too, after openAcceptor has logged them, so they produce two log
        // lines. This handler must precede the std::exception one, which would also match a
        // system_error.
        LOG_ERROR("SSL 컨텍스트 설정 오류: {} [{}:{}]", e.what(), e.code().category().name(), e.code().value());
        throw;
    } catch (const std::exception& e) {
        LOG_ERROR("SSL 컨텍스트 예외 발생: {}", e.what());
        throw;
    }
    boost::system::error_code ignored;
    // Asks the sockets rather than the configuration, so a configured port 0 is logged as the port
    // the system chose.
    LOG_INFO("플레이어 포트 - ws: {}:{}, wss: {}:{}", kListenAddress, wsAcceptor_->local_endpoint(ignored).port(),
             kListenAddress, wssAcceptor_->local_endpoint(ignored).port());
}

// A pending accept holds a shared_ptr to this object, so dropping the owner's reference does not
// end running loops; stop has to be called for that. The call here covers a listener that is
// dropped without it.
WebListenSock::~WebListenSock() {
    stop();
    info_.reset();
    wssAcceptor_.reset();
    wsAcceptor_.reset();
}

std::unique_ptr<tcp::acceptor> WebListenSock::openAcceptor(uint16_t port, const char* name) {
    auto acceptor = std::make_unique<tcp::acceptor>(ioContext_);
    const tcp::endpoint endpoint(asio::ip::make_address_v4(kListenAddress), port);
    try {
        acceptor->open(endpoint.protocol());
        // Options go between open and bind: they need an existing socket, and those that influence
        // binding have no effect on it afterwards. The returned error is thrown so that the catch
        // below logs it with the port.
        if (const auto ec = applyAcceptorOptions(*acceptor)) throw boost::system::system_error(ec);
        acceptor->bind(endpoint);
        acceptor->listen(kBacklog);
    } catch (const boost::system::system_error& e) {
        // The error itself names neither the endpoint nor the port.
        if (e.code() == asio::error::address_in_use) {
            LOG_ERROR("{} 포트 {}:{}이(가) 이미 사용 중입니다 - 그 포트를 쓰는 프로그램을 끝내거나 config.yaml의 "
                      "{}.port를 바꾸세요",
                      name, kListenAddress, port, name);
        } else {
            LOG_ERROR("{} 포트 {}:{}을(를) 열 수 없습니다: {}", name, kListenAddress, port, e.code().message());
        }
        throw;
    }
    return acceptor;
}

void WebListenSock::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::WebListenSock) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void WebListenSock::start() {
    // A second start while running does nothing; otherwise each acceptor would have two accepts
    // pending and two loops sharing one backoff.
    if (running_.exchange(true)) return;
    LOG_INFO("Starting WebSocket and Secure WebSocket server...");
    // Only reported here: the Origin header arrives with the WebSocket handshake, after the socket
    // has been handed on.
    std::string list = "이 컴퓨터의 페이지(localhost, 127.0.0.0/8, [::1])";
    for (const auto& origin : DefaultConfig::values.wsAllowedOrigins) list += ", " + origin;
    LOG_INFO("플레이어 세션을 열 수 있는 Origin: {}", list);
    doAcceptWs();
    doAcceptWss();
}

// Closing an acceptor completes its pending accept with operation_aborted, which handleAcceptError
// takes as the end of the loop. Only the constructor opens the acceptors, so start cannot revive a
// stopped listener.
void WebListenSock::stop() {
    wsRetryTimer_.cancel();
    wssRetryTimer_.cancel();
    boost::system::error_code ec;
    if (wsAcceptor_ && wsAcceptor_->is_open()) {
        wsAcceptor_->cancel(ec);
        wsAcceptor_->close(ec);
        if (ec) LOG_WARN("WS acceptor close 실패: {}", ec.message());
    }
    ec.clear();
    if (wssAcceptor_ && wssAcceptor_->is_open()) {
        wssAcceptor_->cancel(ec);
        wssAcceptor_->close(ec);
        if (ec) LOG_WARN("WSS acceptor close 실패: {}", ec.message());
    }
    running_ = false;
}

void WebListenSock::setInfo(std::shared_ptr<SessionInfo> info) { info_ = std::move(info); }

void WebListenSock::doAcceptWs() {
    auto self = std::static_pointer_cast<WebListenSock>(shared_from_this());
    // Gives each accepted socket a strand of its own, so one session's I/O is serialized without
    // holding up the listener or other sessions. The completion itself does not run on strand_.
    wsAcceptor_->async_accept(asio::make_strand(ioContext_),
                              [self](const boost::system::error_code& ec, tcp::socket socket) {
                                  self->onAcceptWs(ec, std::move(socket));
                              });
}

void WebListenSock::doAcceptWss() {
    auto self = std::static_pointer_cast<WebListenSock>(shared_from_this());
    wssAcceptor_->async_accept(asio::make_strand(ioContext_),
                               [self](const boost::system::error_code& ec, tcp::socket socket) {
                                   self->onAcceptWss(ec, std::move(socket));
                               });
}

namespace {
// operation_aborted comes from an accept that was pending when stop closed the acceptor,
// bad_descriptor from one begun after the close.
bool listenerClosed(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}
}  // namespace

void WebListenSock::handleAcceptError(const boost::system::error_code& ec, bool wss) {
    if (listenerClosed(ec)) return;
    LinkBackoff& backoff = wss ? wssBackoff_ : wsBackoff_;
    if (isResourceExhaustion(ec)) {
        // The connection stays in the backlog: retrying at once would spin.
        const auto step = backoff.onFailure();
        // Logged once per run of failures; acceptRecovered later reports how many there were.
        if (step.firstOfEpisode) LOG_ERROR("{} 수락 실패: {}", wss ? "WSS" : "WS", ec.message());
        retryAcceptLater(wss, step.delay);
        return;
    }
    // Any other error, such as a connection aborted by its peer, shows that the process is not
    // short of resources, so the run of failures ends and the loop goes on without delay.
    acceptRecovered(wss);
    LOG_ERROR("{} 수락 실패: {}", wss ? "WSS" : "WS", ec.message());
    wss ? doAcceptWss() : doAcceptWs();
}

void WebListenSock::acceptRecovered(bool wss) {
    // Runs on every successful accept, so it stays silent unless failures preceded it.
    if (const uint64_t failures = (wss ? wssBackoff_ : wsBackoff_).onSuccess(); failures > 0)
        LOG_INFO("{} 수락 재개 - 자원 부족으로 {}회 실패한 뒤", wss ? "WSS" : "WS", failures);
}

void WebListenSock::retryAcceptLater(bool wss, std::chrono::milliseconds delay) {
    auto self = std::static_pointer_cast<WebListenSock>(shared_from_this());
    // The timer lives on strand_, where stop cancels it.
    asio::post(strand_, [self, wss, delay] {
        // Checked twice because stop may come between the failed accept and this post, or after
        // the timer has fired but before its callback runs.
        if (!self->running_) return;
        auto& timer = wss ? self->wssRetryTimer_ : self->wsRetryTimer_;
        timer.arm(delay, [self, wss] {
            if (!self->running_) return;
            wss ? self->doAcceptWss() : self->doAcceptWs();
        });
    });
}

void WebListenSock::onAcceptWs(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
        handleAcceptError(ec, false);
        return;
    }
    acceptRecovered(false);
    // A peer that has already gone makes this fail; the ws path only warns and still hands the
    // socket on.
    boost::system::error_code epEc;
    auto peer = socket.remote_endpoint(epEc);
    if (!epEc) {
        LOG_INFO("WS 수락 - {}:{}", peer.address().to_string(), peer.port());
    } else {
        LOG_WARN("WS 수락 - endpoint 확인 실패: {}", epEc.message());
    }
    dispatchAcceptedSocket(std::move(socket), MsgAction::WsSocketAccepted);
    doAcceptWs();
}

void WebListenSock::onAcceptWss(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
        handleAcceptError(ec, true);
        return;
    }
    acceptRecovered(true);
    try {
        // This overload throws, so unlike on the ws path a peer that has already gone ends in the
        // catch below and its socket is dropped.
        auto peer = socket.remote_endpoint();
        const std::string address = peer.address().to_string();
        LOG_INFO("WSS 수락 - {}:{}", address, peer.port());

        // Its options are set once, by the player socket it becomes
        // (WebClientSSLSocketFactory::configure).
        if (!socket.is_open()) {
            // In this branch and the next the socket is not handed on; it is closed when the
            // by-value parameter is destroyed.
            LOG_ERROR("WSS 수락 소켓이 닫혀 있음 - {}:{}", address, peer.port());
        } else if (SSL* probe = ::SSL_new(sslContext_.native_handle()); probe == nullptr) {
            LOG_ERROR("SSL 세션 객체 생성 실패");
        } else {
            ::SSL_free(probe);
            dispatchAcceptedSocket(std::move(socket), MsgAction::WssSocketAccepted);
            LOG_INFO("WSS 세션 시작 - {}", address);
        }
    } catch (const boost::system::system_error& e) {
        LOG_ERROR("WSS 세션 생성 실패: {} [{}:{}]", e.what(), e.code().category().name(), e.code().value());
    } catch (const std::exception& e) {
        LOG_ERROR("WSS 세션 생성 예외: {}", e.what());
    }
    // Whatever became of this connection, the endpoint keeps accepting.
    doAcceptWss();
}

// Owns the socket, so each early return below closes the connection. The manager is checked before
// a key is drawn, so that return leaves no key reserved.
void WebListenSock::dispatchAcceptedSocket(tcp::socket socket, MsgAction action) {
    if (manager_.expired()) {
        LOG_WARN("SessionManager unavailable...");
        return;
    }
    // The draw reserves the key until its session is registered, so two
    // accepts at once never share one; -1 means every key is taken.
    const int key = allocateKey_ ? allocateKey_() : -1;
    // Also covers an empty allocateKey_, which yields -1 above; valid keys start at 1.
    if (key < 1) {
        LOG_WARN("세션 키를 할당할 수 없어 연결을 거부합니다");
        return;
    }

    // The order matters: with key 7, session 7 is created first, then its player handler receives
    // the socket, and only then is it told to start, since starting opens the connection on that
    // socket.
    routeToManager(Message(MsgTarget::SessionManager, MsgAction::CreateChild, key, -1));

    // The wss payload adds a bare pointer to sslContext_, so this listener must outlive every use
    // of that pointer.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    MessagePayload payload;
    if (action == MsgAction::WssSocketAccepted)
        payload = SSLSocketPayload{shared, &sslContext_};
    else
        payload = shared;
    routeToManager(Message(MsgTarget::WebClientSocketHandler, action, key, 0, std::move(payload)));
    routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, key, -1));
}
