#include "server/UPnPSocket.h"

#include "server/ProtoPacket.h"
#include "socket/TcpOptions.h"

void UPnPSocket::write(int svc, const void* body, std::size_t len) {
    write(GatherBuffer(makeSharedBytes(ProtoPacketUtils::makeProtoPacket(static_cast<uint32_t>(svc), body, len))));
}

UPnPSocketFactory& UPnPSocketFactory::instance() {
    static UPnPSocketFactory factory;
    return factory;
}

std::shared_ptr<BaseSocket> UPnPSocketFactory::createSocket(boost::asio::io_context& ioc,
                                                            std::weak_ptr<BaseHandler> handler) {
    return std::make_shared<UPnPSocket>(ioc, std::move(handler));
}

void UPnPSocketFactory::configure(BaseSocket& socket) {
    openLinkSocket(tcpSocketOf(socket), "UPnP 소켓 오픈 실패: {}");
}
