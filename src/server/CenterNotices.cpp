// The center's notices, most of them passed on to the player.
#include "server/CenterSocketHandler.h"

void CenterSocketHandler::handleSetChInfo(const uint8_t*, size_t) {}

void CenterSocketHandler::handleGetUserCount(const uint8_t*, size_t) {}

void CenterSocketHandler::handleCloseCh(const uint8_t*, size_t) {}

void CenterSocketHandler::handleItemUsing(const uint8_t*, size_t) {}

void CenterSocketHandler::handleBroadInfoAd(const uint8_t*, size_t) {}

void CenterSocketHandler::handleNetControlNotify(const uint8_t*, size_t) {}

void CenterSocketHandler::handleBContState(const uint8_t*, size_t) {}

void CenterSocketHandler::handleGetUserCountEx(const uint8_t*, size_t) {}

void CenterSocketHandler::handleGetBjAdCon(const uint8_t*, size_t) {}

void CenterSocketHandler::handleGetItemSell(const uint8_t*, size_t) {}

void CenterSocketHandler::handleWaitBjSess(const uint8_t*, size_t) {}

void CenterSocketHandler::handleServerTime(const uint8_t*, size_t) {}

void CenterSocketHandler::handleAdInBroad(const uint8_t*, size_t) {}
