#pragma once

#include <memory>

#include "core/BaseHandler.h"

class BroadInfo;

// The peer listener of a player session (target 1208).
// Placeholder: it keeps its BroadInfo and answers Start and Stop; binding the
// peer port (10000-10100), accepting child peers and their hand-over come
// with the child-relay work.
class ListenSocket : public BaseHandler {
public:
    ListenSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~ListenSocket() override;

    void onMessage(const Message& msg) override;
    void start() override;
    // Called directly by the broadcast manager when the session ends: frees
    // the peer port.
    void stop() override;
    void setInfo(std::shared_ptr<BroadInfo> info) override;
    using BaseHandler::setInfo;

private:
    std::shared_ptr<BroadInfo> info_;
};
