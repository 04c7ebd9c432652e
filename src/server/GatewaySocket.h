#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "socket/BaseSocket.h"

// The TCP connection of one gateway link. write(svc, body, len) sends one
// gateway packet; while the keep-alive runs, an empty GW_SVC_KEEPALIVE goes
// out every interval.
class GatewaySocket : public BaseSocket {
public:
    static constexpr std::chrono::milliseconds kKeepAliveInterval{std::chrono::seconds(30)};

    GatewaySocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                  std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval);

    using BaseSocket::write;
    // One packet: the 16-byte header and a copy of the body (body may be null
    // when len is 0). A body above the protocol's limit is refused with a log
    // line: the gateway would drop it anyway.
    void write(int svc, const void* body, std::size_t len) override;
    std::string socketTag() const override { return "GatewaySocket"; }

protected:
    void keepAliveStart() override;
    void keepAliveStop() override;
    void keepAliveSend() override;

private:
    // strand_ only, like every keep-alive hook.
    bool keepAliveRunning_ = false;
    std::chrono::milliseconds keepAliveInterval_;
    boost::asio::steady_timer keepAliveTimer_;
    // Numbers the armed wait, so a completion already queued when the beat
    // was stopped and restarted cannot send an extra beat.
    uint64_t keepAliveBeat_ = 0;
};
