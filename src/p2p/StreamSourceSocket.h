#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "socket/BaseSocket.h"
#include "socket/BaseSocketFactory.h"
#include "socket/KeepAliveBeat.h"

// The connection of a stream source (parent link, feature link): a
// BaseSocket with a typed P2P stream packet writer and a keep-alive beat
// that sends one keep-alive packet per period while it runs.
//
// The beat's state and timer live on the socket's strand only (BaseSocket
// runs the keep-alive hooks there, whatever thread calls startKeepAlive or
// stopKeepAlive).
class StreamSourceSocket : public BaseSocket {
public:
    // One read of a stream source takes up to this much: a key frame of a
    // few hundred KiB arrives in a few reads, not dozens.
    static constexpr std::size_t kStreamReadBytes = 64 * 1024;

    // What sets one kind of stream-source socket apart.
    struct Kind {
        const char* tag;                      // socketTag()
        std::chrono::milliseconds keepAlive;  // keep-alive period
    };

    StreamSourceSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, const Kind& kind);

    using BaseSocket::write;
    // One P2P stream packet (service cut to 16 bits). A body the protocol
    // cannot carry gives an empty packet, which the base write refuses.
    void write(int service, const void* body, std::size_t len) override;
    std::string socketTag() const override { return kind_.tag; }

    // Sets the keep-alive period (the kind's value until then); takes effect
    // at the next start of the beat.
    void setKeepAliveInterval(std::chrono::milliseconds interval);

protected:
    ~StreamSourceSocket() = default;

    void onConnected() override;
    void keepAliveStart() override;
    void keepAliveStop() override;
    void keepAliveSend() override;

private:
    const Kind kind_;
    // All below: strand_ only.
    std::chrono::milliseconds keepAliveInterval_;
    KeepAliveBeat keepAlive_;
};

// Factory base of the stream-source sockets: configure() opens the socket
// for TCP over IPv4 and sets the link options (kLinkTcpOptions). An open failure is logged
// by the kind (logOpenFailure) and leaves the socket without options.
class StreamSourceSocketFactory : public BaseSocketFactory {
public:
    void configure(BaseSocket& socket) override;

protected:
    virtual void logOpenFailure(const boost::system::error_code& ec) const = 0;
};
