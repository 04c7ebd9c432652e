#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/AliveChkPacket.h"
#include "socket/BaseSocket.h"
#include "socket/LinkSocketFactory.h"

// The connection to the alive-check server; no keep-alive.
class AliveChkSocket : public BaseSocket {
public:
    using BaseSocket::BaseSocket;
    using BaseSocket::write;

    // Queues one packet: the header (result 0) and len body bytes.
    void write(int svc, const void* body, std::size_t len) override;
    std::string socketTag() const override { return "AliveChkSocket"; }
};

// Opens its sockets for IPv4 TCP with the server links' options.
class AliveChkSocketFactory : public LinkSocketFactory<AliveChkSocketFactory, AliveChkSocket> {
protected:
    AliveChkSocketFactory() : LinkSocketFactory("AliveChk 소켓 오픈 실패: {}") {}
};
