#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "socket/BaseSocket.h"

// The TCP connection of one center link. write(svc, body, len) frames the
// body as one center packet; the keep-alive sends an empty
// CCP_SVC_KEEPALIVE every interval while it runs.
class CenterSocket : public BaseSocket {
public:
    static constexpr std::chrono::milliseconds kKeepAliveInterval{std::chrono::seconds(60)};

    CenterSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                 std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval);

    using BaseSocket::write;
    // One packet; body may be null when len is 0. A body above the protocol's
    // limit is refused with a log line and nothing is written.
    void write(int svc, const void* body, std::size_t len) override;
    std::string socketTag() const override { return "CenterSocket"; }

    // The descriptor is open: from the factory's configure (or a connect)
    // until close. Read from the link's strand it is a hint only: the
    // socket's own strand may be closing it at that moment.
    bool isOpen() const { return tcpSocket_.is_open(); }

protected:
    void keepAliveStart() override;
    void keepAliveStop() override;
    void keepAliveSend() override;

private:
    bool keepAliveRunning_ = false;
    std::chrono::milliseconds keepAliveInterval_;
    // On strand_, like every keep-alive hook.
    boost::asio::steady_timer keepAliveTimer_;
    // Numbers the scheduled beat, so that a completion already queued when
    // the beat was stopped and restarted cannot send an extra one.
    uint64_t keepAliveBeat_ = 0;
};
