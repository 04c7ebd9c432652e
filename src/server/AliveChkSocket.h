#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/AliveChkPacket.h"
#include "socket/BaseSocket.h"
#include "socket/BaseSocketFactory.h"

// The connection to the alive-check server; no keep-alive.
class AliveChkSocket : public BaseSocket {
public:
    using BaseSocket::BaseSocket;
    using BaseSocket::write;

    // Queues one packet: the header (result 0) and len body bytes.
    void write(int svc, const void* body, std::size_t len) override;
    std::string socketTag() const override { return "AliveChkSocket"; }
};

class AliveChkSocketFactory : public BaseSocketFactory {
public:
    static AliveChkSocketFactory& instance();

    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override;
    // Opens it for IPv4 TCP with the server links' options.
    void configure(BaseSocket& socket) override;

private:
    AliveChkSocketFactory() = default;
};
