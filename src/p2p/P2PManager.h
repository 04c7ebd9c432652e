#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "core/BaseHandler.h"
#include "core/BaseManager.h"

class P2PInfo;

// Manager of one watched quality of one session (target 1301): owns the
// quality's feature, parent, child, integration and checker actors and routes
// between them and the session's broadcast manager.
class P2PManager : public BaseManager {
public:
    using HandlerMaker = std::function<std::shared_ptr<BaseHandler>(boost::asio::io_context&, std::weak_ptr<BaseManager>)>;

    // What start() builds, by target (1302-1307): the agent's real parts
    // come from the program (AgentParts), tests put recording stand-ins
    // here. A target without a maker is left out of the group.
    struct Parts {
        std::unordered_map<MsgTarget, HandlerMaker> handlers;
    };

    P2PManager(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner, std::shared_ptr<P2PInfo> info,
               Parts parts);
    // Releases the group without touching shared_from_this.
    ~P2PManager() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;

    const std::shared_ptr<P2PInfo>& info() const { return info_; }
    const std::unordered_map<MsgTarget, std::shared_ptr<BaseHandler>>& handlers() const { return handlers_; }

protected:
    std::shared_ptr<P2PInfo> info_;
    std::weak_ptr<BaseManager> owner_;
    std::unordered_map<MsgTarget, std::shared_ptr<BaseHandler>> handlers_;

private:
    Parts parts_;

    void addHandler(MsgTarget target, const std::weak_ptr<BaseManager>& self, bool startIt);
    int32_t broadNo() const;
    int32_t quality() const;
};
