#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "socket/BaseSocket.h"
#include "socket/LinkSocketFactory.h"

// The connection to the peer-hit test server; no keep-alive.
class UPnPSocket : public BaseSocket {
public:
    using BaseSocket::BaseSocket;
    using BaseSocket::write;

    // Queues one packet: PROTO_HEADER of svc and len, then len body bytes
    // (body is not read when len is 0).
    void write(int svc, const void* body, std::size_t len) override;
    std::string socketTag() const override { return "UPnPSocket"; }

    // The descriptor is open. Exact only before the socket's first
    // asynchronous operation (right after configure): later the socket's own
    // strand may be closing it.
    bool isOpen() const { return tcpSocket_.is_open(); }
};

// Opens its sockets for IPv4 TCP with the server links' options.
class UPnPSocketFactory : public LinkSocketFactory<UPnPSocketFactory, UPnPSocket> {
protected:
    UPnPSocketFactory() : LinkSocketFactory("UPnP 소켓 오픈 실패: {}") {}
};
