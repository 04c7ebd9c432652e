#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "socket/BaseSocket.h"
#include "socket/LinkSocketFactory.h"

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

// Opens its sockets for IPv4 TCP with the server links' options.
class SpeedChkSocketFactory : public LinkSocketFactory<SpeedChkSocketFactory, SpeedChkSocket> {
protected:
    SpeedChkSocketFactory() : LinkSocketFactory("SpeedChk 소켓 오픈 실패: {}") {}
};
