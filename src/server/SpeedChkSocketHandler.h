#pragma once

#include <memory>

#include "core/BaseHandler.h"

class SessionInfo;

// The speed-check handler (target 1103).
// Minimal for now: it keeps the SessionInfo and answers its actions; the
// speed check itself comes with the server-link work.
class SpeedChkSocketHandler : public BaseHandler {
public:
    SpeedChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~SpeedChkSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;
    void setInfo(std::shared_ptr<SessionInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<SessionInfo> sessionInfo_;
};
