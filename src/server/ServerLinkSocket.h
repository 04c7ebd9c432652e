#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "socket/BaseSocket.h"
#include "socket/KeepAliveBeat.h"
#include "socket/PacketFramer.h"

// The TCP connection of a keep-alive server link (gateway, center).
// write(svc, body, len) frames the body as one packet of the link's
// protocol; while the keep-alive runs, an empty packet of the keep-alive
// service goes out every interval.
class ServerLinkSocket : public BaseSocket {
public:
    // What tells one link protocol from another.
    struct Protocol {
        const PacketRules& rules;
        uint32_t keepAliveService;
        // Logged for a refused write; "{}" svc, "{}" body length.
        const char* tooLargeText;
        const char* noBodyText;
    };

    using BaseSocket::write;
    // One packet; body may be null when len is 0. A body above the rules'
    // limit is refused with a log line and nothing is written: the server
    // would drop it anyway.
    void write(int svc, const void* body, std::size_t len) override;

protected:
    ServerLinkSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, const Protocol& protocol,
                     std::chrono::milliseconds keepAliveInterval);

    void keepAliveStart() override;
    void keepAliveStop() override;
    void keepAliveSend() override;

private:
    const Protocol& protocol_;
    std::chrono::milliseconds keepAliveInterval_;
    // strand_ only, like every keep-alive hook.
    KeepAliveBeat keepAlive_;
};
