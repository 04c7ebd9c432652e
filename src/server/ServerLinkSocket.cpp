/*
 * Frames each write as one packet under the link protocol's rules and passes it to BaseSocket.
 * Keep-alive packets take the same path with an empty body, so they need no framing of their own.
 */
#include "server/ServerLinkSocket.h"

#include <utility>
#include <vector>

#include "core/Logger.h"

namespace asio = boost::asio;

// The protocol is kept by reference, so it must outlive the socket.
ServerLinkSocket::ServerLinkSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                   const Protocol& protocol, std::chrono::milliseconds keepAliveInterval)
    : BaseSocket(ioc, std::move(handler)),
      protocol_(protocol),
      keepAliveInterval_(keepAliveInterval),
      keepAlive_(strand_) {}

void ServerLinkSocket::write(int svc, const void* body, std::size_t len) {
    if (len > protocol_.rules.maxBodyLength) {
        LOG_ERROR(protocol_.tooLargeText, svc, len);
        return;
    }
    if (len != 0 && body == nullptr) {
        LOG_ERROR(protocol_.noBodyText, svc, len);
        return;
    }
    // One copy of the body; the header rides in the buffer's head.
    const auto* bytes = static_cast<const uint8_t*>(body);
    SharedBytes shared = len == 0 ? nullptr : makeSharedBytes(std::vector<uint8_t>(bytes, bytes + len));
    BaseSocket::write(PacketFramer::makeSharedPacket(protocol_.rules, static_cast<uint32_t>(svc), shared));
}

void ServerLinkSocket::keepAliveStart() {
    // The beat holds the socket weakly, so a running keep-alive does not keep a dropped socket
    // alive; a beat that finds it gone does nothing.
    keepAlive_.start(socketTag(), keepAliveInterval_, [weak = std::weak_ptr<BaseSocket>(weak_from_this())] {
        if (auto self = weak.lock()) static_cast<ServerLinkSocket&>(*self).keepAliveSend();
    });
}

void ServerLinkSocket::keepAliveStop() { keepAlive_.stop(); }

void ServerLinkSocket::keepAliveSend() { write(static_cast<int>(protocol_.keepAliveService), nullptr, 0); }
