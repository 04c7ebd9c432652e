#pragma once

#include <memory>

#include "core/BaseHandler.h"

class BroadInfo;

// The center handler of a player session (target 1207).
// Placeholder: it keeps its BroadInfo and accepts its actions; the center link, the channel join and its replies to the player come with the server-link work.
class CenterSocketHandler : public BaseHandler {
public:
    CenterSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~CenterSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<BroadInfo> info_;
};
