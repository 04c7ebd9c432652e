#pragma once

#include "server/GatewaySocket.h"
#include "socket/LinkSocketFactory.h"

// Makes and configures the sockets of the gateway links.
class GatewaySocketFactory : public LinkSocketFactory<GatewaySocketFactory, GatewaySocket> {
protected:
    GatewaySocketFactory() : LinkSocketFactory("gateway 소켓 오픈 실패: {}") {}
};
