#pragma once

#include <memory>

#include "core/BaseHandler.h"

class P2PInfo;

// The stream status checker of one watched quality (target 1307).
// Placeholder: it keeps its P2PInfo and accepts its actions; its periodic checks come with the stream-intake work.
class StreamStatusChecker : public BaseHandler {
public:
    StreamStatusChecker(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~StreamStatusChecker() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<P2PInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<P2PInfo> info_;
};
