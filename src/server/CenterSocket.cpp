/*
 * Supplies the shared server link socket with the center's packet rules, keep-alive service and
 * log texts; connecting, reading and writing are inherited.
 */
#include "server/CenterSocket.h"

#include <utility>

#include "server/CCPPacket.h"

namespace {

const ServerLinkSocket::Protocol& centerProtocol() {
    // Built on first use, then shared by all center sockets.
    static const ServerLinkSocket::Protocol protocol{
        CCPPacketUtils::centerPacketRules(), CCP_SVC_KEEPALIVE,
        "CCP 패킷 크기 초과로 전송하지 않음: svc={}, dataLen={}", "CCP 패킷 본문 없음: svc={}, dataLen={}"};
    return protocol;
}

}  // namespace

CenterSocket::CenterSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                           std::chrono::milliseconds keepAliveInterval)
    : ServerLinkSocket(ioc, std::move(handler), centerProtocol(), keepAliveInterval) {}
