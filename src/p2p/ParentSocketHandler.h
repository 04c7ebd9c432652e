#pragma once

#include <memory>

#include "core/BaseHandler.h"

class P2PInfo;

// The parent link of one watched quality (target 1302).
// Placeholder: it keeps its P2PInfo and accepts its actions; the parent link, its health checks and its frames to the player come with the stream-intake work.
class ParentSocketHandler : public BaseHandler {
public:
    ParentSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~ParentSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<P2PInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<P2PInfo> info_;
};
