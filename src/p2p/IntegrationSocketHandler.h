#pragma once

#include <memory>

#include "core/BaseHandler.h"

class P2PInfo;

// The integration-server source of one watched quality (target 1304).
// Placeholder: it keeps its P2PInfo and accepts its actions; the integration stream comes with the stream-intake work.
class IntegrationSocketHandler : public BaseHandler {
public:
    IntegrationSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~IntegrationSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<P2PInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<P2PInfo> info_;
};
