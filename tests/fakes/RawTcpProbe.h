#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace testsupport {

// A bare TLS client on 127.0.0.1:port limited to one protocol version (for
// example TLS1_1_VERSION), for probing what a server accepts. The client
// itself allows every suite, so a refusal is the server's. Bounded.
class RawTlsClient {
public:
    explicit RawTlsClient(int version);
    boost::system::error_code handshake(uint16_t port,
                                        std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    boost::asio::ip::tcp::socket& socket() { return stream_.next_layer(); }
    boost::asio::io_context& ioContext() { return ioc_; }

private:
    boost::asio::io_context ioc_;
    boost::asio::ssl::context ctx_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

// Waits (bounded) until the peer ends the connection, reading past any bytes
// that come first; true when it did. The socket's executor must be an
// io_context that nothing else runs.
bool peerClosedWithin(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds bound);

}  // namespace testsupport
