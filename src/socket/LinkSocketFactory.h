#pragma once

#include "core/TcpOptions.h"
#include "socket/SocketFactoryFor.h"

// A factory of server or stream link sockets: configure() opens the socket
// for TCP over IPv4 with the link options (openLinkSocket); an open failure
// is logged with the kind's text (one "{}" for the system message).
template <typename Derived, typename Socket>
class LinkSocketFactory : public SocketFactoryFor<Derived, Socket> {
public:
    void configure(BaseSocket& socket) override { openLinkSocket(this->tcpSocketOf(socket), openFailText_); }

protected:
    explicit LinkSocketFactory(const char* openFailText) : openFailText_(openFailText) {}

private:
    const char* openFailText_;
};
