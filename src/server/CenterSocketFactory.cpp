#include "server/CenterSocketFactory.h"

#include <boost/asio/ip/tcp.hpp>

#include "core/Logger.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
    tcp::socket& s = tcpSocketOf(socket);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) {
        LOG_ERROR("center 소켓 오픈 실패: {}", ec.message());
        return;
    }
    s.set_option(asio::socket_base::linger(true, 5), ec);
    if (ec) LOG_WARN("Linger 설정 실패: {}", ec.message());
    s.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) LOG_WARN("Keep-alive 설정 실패: {}", ec.message());
    s.set_option(tcp::no_delay(true), ec);
    if (ec) LOG_WARN("NoDelay 설정 실패: {}", ec.message());
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) LOG_WARN("ReuseAddress 설정 실패: {}", ec.message());
}
