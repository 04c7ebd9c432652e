#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/BaseHandler.h"

class P2PInfo;

// A handler of one quality of one broadcast: holds that quality's state,
// names the broadcast and the quality in its log lines, and routes with
// both to its manager.
class QualityHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;

    void setInfo(std::shared_ptr<P2PInfo> info) override;
    using BaseHandler::setInfo;

protected:
    // 0 and -1 before the state is set.
    int32_t broadNo() const;
    int32_t quality() const;
    std::string qualityName() const;
    // This quality is the one the player is served now.
    bool servesPlayer() const;
    // Routes a message with this handler's broadcast number and quality.
    void route(MsgTarget target, MsgAction action, MessagePayload payload = {});

    std::shared_ptr<P2PInfo> info_;
};
