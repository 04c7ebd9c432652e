#include "p2p/StreamSourceSocket.h"

#include <utility>

#include <boost/asio/error.hpp>

#include "core/TcpOptions.h"
#include "p2p/StreamPacketUtils.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

StreamSourceSocket::StreamSourceSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, const Kind& kind)
    : BaseSocket(ioc, std::move(handler)), kind_(kind), keepAliveInterval_(kind.keepAlive), keepAlive_(strand_) {
    readBufferSize_ = kStreamReadBytes;
}

void StreamSourceSocket::write(int service, const void* body, std::size_t len) {
    // Made once and queued as it is; an empty packet (body too long) is
    // refused by the base write with its warning.
    BaseSocket::write(GatherBuffer(
        makeSharedBytes(StreamPacketUtils::makeStreamPacket(static_cast<uint16_t>(service & 0xFFFF), body, len))));
}

void StreamSourceSocket::setKeepAliveInterval(std::chrono::milliseconds interval) {
    asio::post(strand_, [weak = weak_from_this(), interval] {
        if (auto self = std::static_pointer_cast<StreamSourceSocket>(weak.lock())) self->keepAliveInterval_ = interval;
    });
}

void StreamSourceSocket::onConnected() {
    // connect() opened a new descriptor: the options set by the factory went
    // with the old one.
    applyTcpOptions(tcpSocket_, kLinkTcpOptions);
}

void StreamSourceSocket::keepAliveStart() {
    keepAlive_.start(kind_.tag, keepAliveInterval_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) static_cast<StreamSourceSocket&>(*self).keepAliveSend();
    });
}

void StreamSourceSocket::keepAliveStop() { keepAlive_.stop(); }

void StreamSourceSocket::keepAliveSend() { write(P2P_KEEP_ALIVE_MESSAGE, nullptr, 0); }

void StreamSourceSocketFactory::configure(BaseSocket& socket) {
    tcp::socket& tcpSocket = tcpSocketOf(socket);
    error_code ec;
    tcpSocket.open(tcp::v4(), ec);
    if (ec) {
        logOpenFailure(ec);
        return;
    }
    applyTcpOptions(tcpSocket, kLinkTcpOptions);
}
