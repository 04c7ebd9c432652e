#include "server/CenterSocket.h"

#include <utility>

#include "core/Logger.h"
#include "server/CCPPacket.h"

namespace asio = boost::asio;

CenterSocket::CenterSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                           std::chrono::milliseconds keepAliveInterval)
    : BaseSocket(ioc, std::move(handler)), keepAliveInterval_(keepAliveInterval), keepAliveTimer_(strand_) {}

void CenterSocket::write(int svc, const void* body, std::size_t len) {
    if (len > CCP_MAX_DATA_LEN) {
        LOG_ERROR("CCP 패킷 크기 초과로 전송하지 않음: svc={}, dataLen={}", svc, len);
        return;
    }
    if (len != 0 && body == nullptr) {
        LOG_ERROR("CCP 패킷 본문 없음: svc={}, dataLen={}", svc, len);
        return;
    }
    // One copy of the body; the header rides in the buffer's head.
    const auto* bytes = static_cast<const uint8_t*>(body);
    SharedBytes shared = len == 0 ? nullptr : makeSharedBytes(std::vector<uint8_t>(bytes, bytes + len));
    BaseSocket::write(
        PacketFramer::makeSharedPacket(CCPPacketUtils::centerPacketRules(), static_cast<uint32_t>(svc), shared));
}

void CenterSocket::keepAliveStart() {
    if (keepAliveRunning_) {
        LOG_ERROR("CenterSocket keepAlive가 이미 실행 중입니다.");
        return;
    }
    keepAliveRunning_ = true;
    const uint64_t beat = ++keepAliveBeat_;
    // expires_after cancels a wait still pending on the timer.
    const auto now = asio::steady_timer::clock_type::now();
    const auto latest = asio::steady_timer::time_point::max();
    keepAliveTimer_.expires_at(keepAliveInterval_ >= latest - now ? latest : now + keepAliveInterval_);
    keepAliveTimer_.async_wait([weak = std::weak_ptr<BaseSocket>(weak_from_this()), beat](const boost::system::error_code& ec) {
        auto base = weak.lock();
        if (!base) return;
        auto& self = static_cast<CenterSocket&>(*base);
        if (ec || !self.keepAliveRunning_ || beat != self.keepAliveBeat_) return;
        self.keepAliveSend();
        self.keepAliveRunning_ = false;
        self.keepAliveStart();
    });
}

void CenterSocket::keepAliveStop() {
    keepAliveRunning_ = false;
    ++keepAliveBeat_;
    keepAliveTimer_.cancel();
}

void CenterSocket::keepAliveSend() { write(CCP_SVC_KEEPALIVE, nullptr, 0); }
