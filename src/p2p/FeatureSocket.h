#pragma once

#include <memory>

#include "p2p/StreamSourceSocket.h"
#include "socket/SocketFactoryFor.h"

// The connection of the feature link to a feature server: P2P stream
// packets, a keep-alive packet every 60 s while the beat runs.
class FeatureSocket : public StreamSourceSocket {
public:
    static constexpr std::chrono::seconds kKeepAliveInterval{60};

    FeatureSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);
};

class FeatureSocketFactory : public SocketFactoryFor<FeatureSocketFactory, FeatureSocket, StreamSourceSocketFactory> {
protected:
    FeatureSocketFactory() = default;
    void logOpenFailure(const boost::system::error_code& ec) const override;
};
