#include "server/CenterSocketFactory.h"

#include "socket/TcpOptions.h"

namespace asio = boost::asio;

CenterSocketFactory& CenterSocketFactory::instance() {
    static CenterSocketFactory factory;
    return factory;
}

std::shared_ptr<BaseSocket> CenterSocketFactory::createSocket(asio::io_context& ioc,
                                                             std::weak_ptr<BaseHandler> handler) {
    return createCenterSocket(ioc, std::move(handler));
}

std::shared_ptr<CenterSocket> CenterSocketFactory::createCenterSocket(asio::io_context& ioc,
                                                                     std::weak_ptr<BaseHandler> handler,
                                                                     std::chrono::milliseconds keepAliveInterval) {
    return std::make_shared<CenterSocket>(ioc, std::move(handler), keepAliveInterval);
}

void CenterSocketFactory::configure(BaseSocket& socket) {
    openLinkSocket(tcpSocketOf(socket), "center 소켓 오픈 실패: {}");
}
