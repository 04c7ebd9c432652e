#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "core/BaseAsyncActor.h"
#include "core/BaseManager.h"

class BaseSocket;
class SessionInfo;
class BroadInfo;
class P2PInfo;

// A handler does one job for its manager and reaches other actors only
// through that manager (routeToManager).
class BaseHandler : public BaseAsyncActor {
public:
    BaseHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    ~BaseHandler() override;

    void onMessage(const Message& msg) override = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

    // Socket callbacks and set-up hooks; the defaults do nothing.
    virtual void handleReceiveData(std::vector<uint8_t>&& data, size_t length);
    virtual void handleReceiveData(const std::string& text);
    virtual void handleAfterConnect(const boost::system::error_code& ec);
    // The same result with the socket that made it. A handler that replaces
    // its socket while a connect is pending tells the results apart here;
    // the default hands the result to handleAfterConnect(ec).
    virtual void handleAfterConnect(const BaseSocket& from, const boost::system::error_code& ec);
    virtual void handleErrorCode(const boost::system::error_code& ec);
    virtual void connectServer(const MessagePayload& payload);
    virtual void setupConnection(const nlohmann::json& info);
    virtual void setInfo(std::shared_ptr<SessionInfo> info);
    virtual void setInfo(std::shared_ptr<BroadInfo> info);
    virtual void setInfo(std::shared_ptr<P2PInfo> info);
    virtual int32_t getBroadNoUuid() const;
    virtual int32_t getBroadNo() const;

    // Hands the message to this handler's manager; dropped silently when the
    // manager is gone (or was never set).
    void routeToManager(Message msg);

protected:
    std::weak_ptr<BaseManager> manager_;
};
