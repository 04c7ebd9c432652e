#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "socket/BaseSocket.h"
#include "socket/BaseSocketFactory.h"

// The connection to the speed-check server; no keep-alive.
class SpeedChkSocket : public BaseSocket {
public:
    using BaseSocket::BaseSocket;
    using BaseSocket::write;

    // Queues one packet: PROTO_HEADER of svc and len, then len body bytes
    // (body is not read when len is 0).
    void write(int svc, const void* body, std::size_t len) override;
    std::string socketTag() const override { return "SpeedChkSocket"; }
};

class SpeedChkSocketFactory : public BaseSocketFactory {
public:
    static SpeedChkSocketFactory& instance();

    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override;
    // Opens it for IPv4 TCP with the server links' options.
    void configure(BaseSocket& socket) override;

private:
    SpeedChkSocketFactory() = default;
};
