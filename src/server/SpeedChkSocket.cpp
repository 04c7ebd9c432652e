#include "server/SpeedChkSocket.h"

#include "server/ProtoPacket.h"
#include "socket/TcpOptions.h"

void SpeedChkSocket::write(int svc, const void* body, std::size_t len) {
    // The packet is made once and queued as it is, without another copy.
    write(GatherBuffer(makeSharedBytes(ProtoPacketUtils::makeProtoPacket(static_cast<uint32_t>(svc), body, len))));
}

SpeedChkSocketFactory& SpeedChkSocketFactory::instance() {
    static SpeedChkSocketFactory factory;
    return factory;
}

std::shared_ptr<BaseSocket> SpeedChkSocketFactory::createSocket(boost::asio::io_context& ioc,
                                                                std::weak_ptr<BaseHandler> handler) {
    return std::make_shared<SpeedChkSocket>(ioc, std::move(handler));
}

void SpeedChkSocketFactory::configure(BaseSocket& socket) {
    openLinkSocket(tcpSocketOf(socket), "SpeedChk 소켓 오픈 실패: {}");
}
