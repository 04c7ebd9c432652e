#pragma once

#include <memory>

#include "core/BaseHandler.h"

class BroadInfo;
class MiniUPnPWrapper;

// The UPnP handler of a player session (target 1209).
// Placeholder: it keeps its BroadInfo and its UPnP client and accepts its
// actions; the port mapping and the peer-hit test come with the server-link
// work.
class UPnPSocketHandler : public BaseHandler {
public:
    UPnPSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~UPnPSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<BroadInfo> info_;
    std::shared_ptr<MiniUPnPWrapper> upnp_;
};
