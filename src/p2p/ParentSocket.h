#pragma once

#include <memory>

#include "p2p/StreamSourceSocket.h"
#include "socket/SocketFactoryFor.h"

// The connection of the parent link to its parent peer: P2P stream packets,
// a keep-alive packet every 30 s while the beat runs.
class ParentSocket : public StreamSourceSocket {
public:
    static constexpr std::chrono::seconds kKeepAliveInterval{30};

    ParentSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);
};

class ParentSocketFactory : public SocketFactoryFor<ParentSocketFactory, ParentSocket, StreamSourceSocketFactory> {
protected:
    ParentSocketFactory() = default;
    void logOpenFailure(const boost::system::error_code& ec) const override;
};
