#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

namespace testsupport {

// A WebSocket client (plain or TLS) for tests, on its own I/O thread. Every
// call waits at most its bound; a timed-out call leaves the client unusable
// for further calls of the same kind.
class WsTestClient {
public:
    struct Received {
        boost::system::error_code ec;  // websocket::error::closed after a close frame
        bool text = false;
        std::string data;
    };

    // With caCert, the server's certificate is verified against it.
    explicit WsTestClient(bool tls, std::filesystem::path caCert = {});
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // TCP connect to 127.0.0.1:port, TLS handshake (if any) and the upgrade,
    // asking for the subprotocol when one is given.
    boost::system::error_code connect(uint16_t port, const std::string& subprotocol = {},
                                      std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    boost::system::error_code send(const std::string& data, bool text,
                                   std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    // One frame of a message; the message ends with the frame sent with
    // last. A message left without its last frame holds the reader.
    boost::system::error_code sendPart(const std::string& data, bool text, bool last,
                                       std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    // Raw bytes below the WebSocket layer (TLS-wrapped on wss), for a
    // message written by hand. frameHead gives the head of one unfragmented
    // frame of `length` payload bytes, masked with a zero key: the payload
    // then goes as it is.
    boost::system::error_code sendRaw(const std::string& bytes,
                                      std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    static std::string frameHead(uint64_t length, bool text);
    // One whole message. An incoming close frame is answered by the stream
    // and ends the read with websocket::error::closed.
    Received read(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    // Close handshake started by the client.
    boost::system::error_code close(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    // Drops the TCP connection without a close frame; with reset, the
    // server sees a connection reset instead of an orderly end.
    void dropConnection(bool reset = false);

    // Close code of the close frame received from the server (0: none).
    uint16_t closeCode();
    const boost::beast::http::response<boost::beast::http::string_body>& handshakeResponse() const {
        return response_;
    }
    void setReadMessageMax(std::size_t bytes);
    // Sends this Origin header with the next connect's upgrade request, as a
    // browser page of that origin would; empty: no Origin header.
    void setOrigin(std::string origin) { origin_ = std::move(origin); }

private:
    using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using Tls = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    template <typename Start>
    boost::system::error_code run(Start start, std::chrono::milliseconds bound);
    template <typename Fn>
    void withStream(Fn&& fn);

    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::ssl::context ssl_;
    std::unique_ptr<Plain> plain_;
    std::unique_ptr<Tls> tls_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    std::string origin_;
    std::thread thread_;
};

}  // namespace testsupport
