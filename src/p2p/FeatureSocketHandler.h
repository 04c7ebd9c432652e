#pragma once

#include <memory>

#include "core/BaseHandler.h"

class P2PInfo;

// The feature-server source of one watched quality (target 1306).
// Placeholder: it keeps its P2PInfo and accepts its actions; the feature link and its emergency and low-buffer modes come with the stream-intake work.
class FeatureSocketHandler : public BaseHandler {
public:
    FeatureSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~FeatureSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<P2PInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<P2PInfo> info_;
};
