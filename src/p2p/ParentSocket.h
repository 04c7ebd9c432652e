#pragma once

#include <memory>

#include "p2p/StreamSourceSocket.h"

// The connection of the parent link to its parent peer: P2P stream packets,
// a keep-alive packet every 30 s while the beat runs.
class ParentSocket : public StreamSourceSocket {
public:
    static constexpr std::chrono::seconds kKeepAliveInterval{30};

    ParentSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);
};

class ParentSocketFactory : public StreamSourceSocketFactory {
public:
    static ParentSocketFactory& instance();

    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override;

protected:
    void logOpenFailure(const boost::system::error_code& ec) const override;

private:
    ParentSocketFactory() = default;
};
