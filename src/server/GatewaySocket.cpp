/*
 * Sets up the general server link socket for the gateway by giving it the framing rules, the
 * keep-alive service and the log texts.
 */
#include "server/GatewaySocket.h"

#include <utility>

#include "server/GatewayPacket.h"

namespace {

const ServerLinkSocket::Protocol& gatewayProtocol() {
    // Static, so all gateway sockets share one table that outlives them.
    static const ServerLinkSocket::Protocol protocol{
        GWPacketUtils::gatewayPacketRules(), GW_SVC_KEEPALIVE,
        "GW 패킷 크기 초과로 전송하지 않음: svc={}, dataLen={}", "GW 패킷 본문 없음: svc={}, dataLen={}"};
    return protocol;
}

}  // namespace

GatewaySocket::GatewaySocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                             std::chrono::milliseconds keepAliveInterval)
    : ServerLinkSocket(ioc, std::move(handler), gatewayProtocol(), keepAliveInterval) {}
