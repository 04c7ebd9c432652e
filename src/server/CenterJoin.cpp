// The join sequence after the connect: CONNECT, GETCONIP, net control,
// NETSPEED, AUTH and JOINCH.
#include "server/CenterSocketHandler.h"

void CenterSocketHandler::handleConnect(const uint8_t*, size_t) {}

void CenterSocketHandler::handleGetConIp(const uint8_t*, size_t) {}

void CenterSocketHandler::handleJoinchCommon(const uint8_t*, size_t) {}

void CenterSocketHandler::sendUpdateUploadSpeed() {}

void CenterSocketHandler::sendCcpSvcAuth() {}
