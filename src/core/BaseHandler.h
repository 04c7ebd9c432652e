#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "core/BaseAsyncActor.h"
#include "core/BaseManager.h"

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

    // Socket callbacks and set-up hooks; the defaults do nothing. A received
    // chunk is the first `length` bytes of data (the read buffer is handed
    // over whole, and goes back to the socket for its next read).
    virtual void handleReceiveData(std::vector<uint8_t>&& data, size_t length);
    virtual void handleReceiveData(const std::string& text);
    virtual void handleAfterConnect(const boost::system::error_code& ec);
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
    // From now on messages for `target` are posted straight to `actor` while
    // it lives, instead of up through the managers (a frame to the player:
    // one strand hop instead of three), as long as the manager lives: a
    // handler whose manager is gone sends nothing that way. Set before the
    // handler starts.
    void setDirectRoute(MsgTarget target, std::weak_ptr<BaseAsyncActor> actor);

    // What a socket reads, fails with or makes of a connect, named by the
    // socket's id: passed to handleReceiveData / handleErrorCode /
    // handleAfterConnect unless it comes from a socket that is not the
    // current one (a connect's result then goes to handleStaleConnect). On
    // the handler's strand.
    void deliverData(uint64_t socketId, std::vector<uint8_t>&& data, size_t length);
    void deliverError(uint64_t socketId, const boost::system::error_code& ec);
    void deliverConnect(uint64_t socketId, const boost::system::error_code& ec);
    // Whether events of this socket reach the handler.
    bool isCurrentSocket(uint64_t socketId) const;

protected:
    // The result of a connect given up for a newer socket: dropped; the
    // default says nothing.
    virtual void handleStaleConnect(const boost::system::error_code& ec);

    // The socket whose events count from now on; events of every other one
    // (a replaced socket still reporting its end, its last chunks, a connect
    // given up) are dropped. Null: none counts. A handler that never calls
    // it takes the events of every socket it owns (a listener's many).
    // A template so that this layer needs no socket's definition.
    template <typename Socket>
    void setCurrentSocket(const std::shared_ptr<Socket>& socket) {
        setCurrentSocketId(socket ? socket->id() : 0);
    }
    void setCurrentSocket(std::nullptr_t) { setCurrentSocketId(0); }
    void setCurrentSocketId(uint64_t socketId);

    std::weak_ptr<BaseManager> manager_;

private:
    std::optional<MsgTarget> directTarget_;
    std::weak_ptr<BaseAsyncActor> directActor_;
    bool tracksSocket_ = false;
    uint64_t currentSocketId_ = 0;
};
