#pragma once

#include "server/CenterSocket.h"
#include "socket/LinkSocketFactory.h"

// Makes and configures the sockets of the center links.
class CenterSocketFactory : public LinkSocketFactory<CenterSocketFactory, CenterSocket> {
protected:
    CenterSocketFactory() : LinkSocketFactory("center 소켓 오픈 실패: {}") {}
};
