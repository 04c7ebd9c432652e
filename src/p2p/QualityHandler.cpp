/*
 * Lets a handler log and route at any time: the accessors fall back to fixed values while state is
 * missing, and route stamps messages with whatever they return at that moment.
 */
#include "p2p/QualityHandler.h"

#include "core/Utils.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

void QualityHandler::setInfo(std::shared_ptr<P2PInfo> info) { info_ = std::move(info); }

int32_t QualityHandler::broadNo() const { return info_ && info_->broadInfo ? info_->broadInfo->broadNo.load() : 0; }

int32_t QualityHandler::quality() const { return info_ ? info_->quality.load() : -1; }

// Compared afresh on each call, since the player's current quality can change.
bool QualityHandler::servesPlayer() const {
    return info_ && info_->broadInfo && info_->quality.load() == info_->broadInfo->qualitySwitch.current();
}

std::string QualityHandler::qualityName() const { return getQualityName(static_cast<unsigned>(quality())); }

void QualityHandler::route(MsgTarget target, MsgAction action, MessagePayload payload) {
    routeToManager(Message(target, action, broadNo(), quality(), std::move(payload)));
}
