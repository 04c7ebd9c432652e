#pragma once

#include <memory>

#include "core/BaseHandler.h"

class BroadInfo;

// The gateway handler of a player session (target 1205).
// Placeholder: it keeps its BroadInfo and accepts its actions; the gateway link, its login and its replies to the player come with the server-link work.
class GatewaySocketHandler : public BaseHandler {
public:
    GatewaySocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~GatewaySocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<BroadInfo> info_;
};
