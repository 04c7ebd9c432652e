#pragma once

#include <memory>

#include "core/BaseHandler.h"

class BroadInfo;

// The alive-check handler of a player session (target 1206).
// Placeholder: it keeps its BroadInfo and accepts its actions; the alive-check link and its report to the player come with the server-link work.
class AliveChkSocketHandler : public BaseHandler {
public:
    AliveChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~AliveChkSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<BroadInfo> info_;
};
