/*
 * Frames outgoing integration packets and runs the keep-alive beat over the base socket. Each beat
 * calls keepAliveSend, which builds a body from the current text and sends it through the framing
 * write.
 */
#include "p2p/IntegrationSocket.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/TcpOptions.h"
#include "p2p/IssStreamRecords.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamSourceSocket.h"

IntegrationSocket::IntegrationSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler)
    : BaseSocket(ioc, std::move(handler)), keepAlive_(strand_) {
    readBufferSize_ = StreamSourceSocket::kStreamReadBytes;
}

// The cast keeps the low 16 bits: 40003 passes unchanged, but 105539 would also go out as 40003.
void IntegrationSocket::write(int service, const void* body, std::size_t len) {
    // Made once and queued as it is; an empty packet (body too long) is
    // refused by the base write with its warning.
    write(GatherBuffer(
        makeSharedBytes(StreamPacketUtils::makeISSStreamPacket(static_cast<uint16_t>(service), body, len))));
}

void IntegrationSocket::setKeepAliveText(std::string text) {
    // keepAliveText_ has no lock, so the assignment runs on the strand; a socket gone by then
    // drops it.
    boost::asio::post(strand_, [weak = weak_from_this(), text = std::move(text)]() mutable {
        if (auto self = std::static_pointer_cast<IntegrationSocket>(weak.lock())) self->keepAliveText_ = std::move(text);
    });
}

void IntegrationSocket::setKeepAliveInterval(std::chrono::milliseconds interval) {
    keepAliveIntervalMs_.store(interval.count());
}

void IntegrationSocket::keepAliveStart() {
    // The callback holds the socket weakly: keepAlive_ is its member, so a strong reference kept
    // there would form a cycle.
    keepAlive_.start(socketTag(), std::chrono::milliseconds(keepAliveIntervalMs_.load()),
                     [weak = std::weak_ptr<BaseSocket>(weak_from_this())] {
                         if (auto self = weak.lock()) static_cast<IntegrationSocket&>(*self).keepAliveSend();
                     });
}

void IntegrationSocket::keepAliveStop() { keepAlive_.stop(); }

void IntegrationSocket::keepAliveSend() {
    const auto body = makeIssKeepAliveBody(keepAliveText_);
    write(ISS_SVC_KEEP_ALIVE, body.data(), body.size());
}

