#pragma once

#include <memory>

#include "p2p/StreamSourceSocket.h"

// The connection of the feature link to a feature server: P2P stream
// packets, a keep-alive packet every 60 s while the beat runs.
class FeatureSocket : public StreamSourceSocket {
public:
    static constexpr std::chrono::seconds kKeepAliveInterval{60};

    FeatureSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);
};

class FeatureSocketFactory : public StreamSourceSocketFactory {
public:
    static FeatureSocketFactory& instance();

    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override;

protected:
    void logOpenFailure(const boost::system::error_code& ec) const override;

private:
    FeatureSocketFactory() = default;
};
