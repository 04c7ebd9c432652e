#include "server/ServerLinkSocket.h"

#include <utility>
#include <vector>

#include "core/Logger.h"

namespace asio = boost::asio;

ServerLinkSocket::ServerLinkSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                   const Protocol& protocol, std::chrono::milliseconds keepAliveInterval)
    : BaseSocket(ioc, std::move(handler)),
      protocol_(protocol),
      keepAliveInterval_(keepAliveInterval),
      keepAliveTimer_(strand_) {}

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
    if (keepAliveRunning_) {
        LOG_ERROR("{} keepAlive가 이미 실행 중입니다.", socketTag());
        return;
    }
    keepAliveRunning_ = true;
    const uint64_t beat = ++keepAliveBeat_;
    // expires_at cancels a wait still pending on the timer.
    const auto now = asio::steady_timer::clock_type::now();
    const auto latest = asio::steady_timer::time_point::max();
    keepAliveTimer_.expires_at(keepAliveInterval_ >= latest - now ? latest : now + keepAliveInterval_);
    keepAliveTimer_.async_wait(
        [weak = std::weak_ptr<BaseSocket>(weak_from_this()), beat](const boost::system::error_code& ec) {
            auto base = weak.lock();
            if (!base) return;
            auto& self = static_cast<ServerLinkSocket&>(*base);
            if (ec || !self.keepAliveRunning_ || beat != self.keepAliveBeat_) return;
            self.keepAliveSend();
            self.keepAliveRunning_ = false;
            self.keepAliveStart();
        });
}

void ServerLinkSocket::keepAliveStop() {
    keepAliveRunning_ = false;
    ++keepAliveBeat_;
    keepAliveTimer_.cancel();
}

void ServerLinkSocket::keepAliveSend() { write(static_cast<int>(protocol_.keepAliveService), nullptr, 0); }
