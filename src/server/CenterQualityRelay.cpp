// Quality relay: which qualities this agent fetches and relays, and the
// center's ADDCHILD_EX and STOPP2P_EX.
#include "server/CenterSocketHandler.h"

void CenterSocketHandler::relayQuality(int, bool) {}

void CenterSocketHandler::sendStopP2P(int, int) {}

void CenterSocketHandler::handleAddChildEx(const uint8_t*, size_t) {}

void CenterSocketHandler::handleStopP2PEx(const uint8_t*, size_t) {}
