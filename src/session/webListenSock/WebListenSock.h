#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/BaseHandler.h"
#include "core/LinkBackoff.h"
#include "core/StrandTimer.h"

class SessionInfo;

// The door for the web player (target 1102): listens for ws and wss on the
// configured ports, draws a session key for each accepted connection and
// hands the bare socket to the new session's player handler. The TLS and
// WebSocket handshakes happen later, in the player sockets.
class WebListenSock : public BaseHandler {
public:
    // Draws a session key and holds it until its session is registered;
    // -1 when none is free. Called on the listener's threads.
    using KeyAllocator = std::function<int()>;

    // Builds the TLS context and both listening sockets; throws when either
    // cannot be set up. retryDelays pace an accept loop that is out of
    // descriptors (tests shorten them).
    WebListenSock(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, KeyAllocator allocateKey,
                  LinkBackoff::Delays retryDelays = kAcceptRetryDelays);
    ~WebListenSock() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<SessionInfo> info) override;
    using BaseHandler::setInfo;

    void doAcceptWs();
    void doAcceptWss();
    void dispatchAcceptedSocket(boost::asio::ip::tcp::socket socket, MsgAction action);

    // The players run on this machine: the acceptors listen on loopback only.
    static constexpr const char* kListenAddress = "127.0.0.1";
    static constexpr int kBacklog = 128;

private:
    void onAcceptWs(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void onAcceptWss(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    // name: "ws" or "wss", as the port's key and the log lines say it.
    std::unique_ptr<boost::asio::ip::tcp::acceptor> openAcceptor(uint16_t port, const char* name);
    // One accept loop's answer to a failed accept; false when the loop ends.
    // An exhausted process retries after the backoff's delay, any other
    // error at once.
    void handleAcceptError(const boost::system::error_code& ec, bool wss);
    // Notes a working accept: a burst of exhaustion failures has ended.
    void acceptRecovered(bool wss);
    void retryAcceptLater(bool wss, std::chrono::milliseconds delay);

    KeyAllocator allocateKey_;
    boost::asio::ssl::context sslContext_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> wsAcceptor_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> wssAcceptor_;
    std::shared_ptr<SessionInfo> info_;
    std::atomic<bool> running_{false};
    // Each touched only by its own loop's completions.
    LinkBackoff wsBackoff_;
    LinkBackoff wssBackoff_;
    // On strand_: armed there, cancelled by stop.
    StrandTimer wsRetryTimer_{strand_};
    StrandTimer wssRetryTimer_{strand_};
};
