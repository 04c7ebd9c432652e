#pragma once

#include <memory>

#include "core/BaseHandler.h"

class P2PInfo;

// The child-relay handler of one watched quality (target 1303).
// Placeholder: it keeps its P2PInfo and accepts its actions; serving child peers comes with the child-relay work.
class ChildSocketHandler : public BaseHandler {
public:
    ChildSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~ChildSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<P2PInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<P2PInfo> info_;
};
