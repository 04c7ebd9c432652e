#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "socket/BaseSocket.h"
#include "socket/KeepAliveBeat.h"
#include "socket/LinkSocketFactory.h"

// The connection to an integration streaming server: integration-protocol
// packets and a keep-alive beat (service 40003 carrying the stream id) once
// per period while it runs.
//
// The beat's state and timer live on the socket's strand only (BaseSocket
// runs the keep-alive hooks there, whatever thread calls startKeepAlive or
// stopKeepAlive).
class IntegrationSocket : public BaseSocket {
public:
    static constexpr std::chrono::milliseconds kDefaultKeepAliveInterval{60'000};

    IntegrationSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);

    using BaseSocket::write;
    // One integration packet (service cut to 16 bits). A body the protocol
    // cannot carry gives an empty packet, which the base write refuses.
    void write(int service, const void* body, std::size_t len) override;
    std::string socketTag() const override { return "IntegrationSocket"; }

    // The text the keep-alive carries (the stream id); read by every beat.
    // Set on the strand, in order with a startKeepAlive that follows.
    void setKeepAliveText(std::string text);
    // The period of the beat; takes effect at its next start.
    void setKeepAliveInterval(std::chrono::milliseconds interval);

protected:
    void keepAliveStart() override;
    void keepAliveStop() override;
    void keepAliveSend() override;

private:
    std::atomic<int64_t> keepAliveIntervalMs_{kDefaultKeepAliveInterval.count()};
    // All below: strand_ only.
    std::string keepAliveText_;
    KeepAliveBeat keepAlive_;
};

// Opens its sockets for IPv4 TCP with the stream links' options. connect()
// opens a fresh descriptor, so these options stay on the one opened here;
// the connection itself closes without lingering.
class IntegrationSocketFactory : public LinkSocketFactory<IntegrationSocketFactory, IntegrationSocket> {
protected:
    IntegrationSocketFactory() : LinkSocketFactory("Integration 소켓 오픈 실패: {}") {}
};
