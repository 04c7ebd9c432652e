#include "server/AliveChkSocket.h"

#include "socket/TcpOptions.h"

void AliveChkSocket::write(int svc, const void* body, std::size_t len) {
    write(GatherBuffer(
        makeSharedBytes(PacketFramer::makePacket(aliveCheckPacketRules(), static_cast<uint32_t>(svc), body, len))));
}

AliveChkSocketFactory& AliveChkSocketFactory::instance() {
    static AliveChkSocketFactory factory;
    return factory;
}

std::shared_ptr<BaseSocket> AliveChkSocketFactory::createSocket(boost::asio::io_context& ioc,
                                                                std::weak_ptr<BaseHandler> handler) {
    return std::make_shared<AliveChkSocket>(ioc, std::move(handler));
}

void AliveChkSocketFactory::configure(BaseSocket& socket) {
    openLinkSocket(tcpSocketOf(socket), "AliveChk 소켓 오픈 실패: {}");
}
