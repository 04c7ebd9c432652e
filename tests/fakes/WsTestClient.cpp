/*
 * Runs each operation as an asynchronous Beast call on the client's own I/O thread while the
 * calling test thread blocks on a future. The calls go through run(), which posts the start of the
 * operation and waits for its error code up to the bound, and through withStream(), which picks
 * the plain or the TLS stream. connect() comes before any sending or reading, and both streams
 * share one read buffer and one stored upgrade response.
 */
#include "fakes/WsTestClient.h"

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fakes/CloseOnExec.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace testsupport {

// Exactly one of plain_ and tls_ is set here and stays set for the client's life; withStream()
// relies on that. An unreadable caCert throws before the thread exists, so there is nothing to
// join.
WsTestClient::WsTestClient(bool tls, std::filesystem::path caCert)
    : work_(asio::make_work_guard(ioc_)), ssl_(asio::ssl::context::tls_client) {
    if (tls) {
        if (!caCert.empty()) {
            ssl_.load_verify_file(caCert.string());
            ssl_.set_verify_mode(asio::ssl::verify_peer);
        } else {
            // Without a caCert any server certificate is accepted, a self-signed one included.
            ssl_.set_verify_mode(asio::ssl::verify_none);
        }
        tls_ = std::make_unique<Tls>(ioc_, ssl_);
    } else {
        plain_ = std::make_unique<Plain>(ioc_);
    }
    // Started last, when the stream exists. The work guard keeps ioc_.run() from returning while
    // no operation is pending.
    thread_ = std::thread([this] { ioc_.run(); });
}

// The order matters: closing the socket makes pending operations complete, and releasing the guard
// then lets run() return by itself, which is what turns stopped() true.
WsTestClient::~WsTestClient() {
    dropConnection();
    work_.reset();
    // Pending operations end with the closed socket; stop() bounds the rest.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ioc_.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ioc_.stop();
    thread_.join();
}

// fn is compiled for both stream types, so its body has to be valid for each. It runs before
// withStream() returns, which is why callers may capture by reference in it, but not in the
// completion handlers.
template <typename Fn>
void WsTestClient::withStream(Fn&& fn) {
    if (plain_) fn(*plain_);
    else fn(*tls_);
}

// start receives a completion callback and must see that it is called exactly once: a promise
// takes a single value.
template <typename Start>
error_code WsTestClient::run(Start start, std::chrono::milliseconds bound) {
    // Shared with the handler, because an operation that outlives its bound still completes later
    // and needs a promise to write to.
    auto promise = std::make_shared<std::promise<error_code>>();
    auto result = promise->get_future();
    asio::post(ioc_, [start = std::move(start), promise]() mutable {
        start([promise](error_code ec) { promise->set_value(ec); });
    });
    // The operation is not cancelled here; it stays pending on the stream.
    if (result.wait_for(bound) != std::future_status::ready) return asio::error::timed_out;
    return result.get();
}

error_code WsTestClient::connect(uint16_t port, const std::string& subprotocol, std::chrono::milliseconds bound) {
    const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    // origin_ is copied on the calling thread, so a later setOrigin() cannot touch a connect
    // already under way.
    return run(
        [this, target, subprotocol, origin = origin_](auto done) {
            withStream([&](auto& ws) {
                ws.set_option(websocket::stream_base::decorator([subprotocol, origin](websocket::request_type& req) {
                    if (!subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol);
                    if (!origin.empty()) req.set(beast::http::field::origin, origin);
                }));
                auto& socket = beast::get_lowest_layer(ws).socket();
                // Opened by hand so that openCloseOnExec() creates the descriptor; async_connect
                // then uses the open socket instead of opening one itself.
                if (!socket.is_open()) {
                    error_code ec;
                    openCloseOnExec(socket, target.protocol(), ec);
                    if (ec) return done(ec);
                }
                // TCP connect, TLS handshake and upgrade are chained, each started from the
                // previous one's handler. The first error ends the chain through done.
                beast::get_lowest_layer(ws).async_connect(target, [this, &ws, done](error_code ec) mutable {
                    if (ec) return done(ec);
                    auto upgrade = [this, &ws, done]() mutable {
                        ws.async_handshake(response_, "localhost", "/", [done](error_code e) mutable { done(e); });
                    };
                    // Has to be decided at compile time: the plain stream's next layer has no
                    // async_handshake.
                    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Tls>) {
                        ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                        [upgrade, done](error_code e) mutable {
                                                            if (e) return done(e);
                                                            upgrade();
                                                        });
                    } else {
                        upgrade();
                    }
                });
            });
        },
        bound);
}

error_code WsTestClient::send(const std::string& data, bool text, std::chrono::milliseconds bound) {
    // The handler holds this copy, so the buffer outlives a caller that timed out.
    auto bytes = std::make_shared<std::string>(data);
    return run(
        [this, bytes, text](auto done) {
            withStream([&](auto& ws) {
                ws.text(text);
                ws.async_write(asio::buffer(*bytes), [bytes, done](error_code ec, std::size_t) mutable { done(ec); });
            });
        },
        bound);
}

error_code WsTestClient::sendPart(const std::string& data, bool text, bool last, std::chrono::milliseconds bound) {
    auto bytes = std::make_shared<std::string>(data);
    return run(
        [this, bytes, text, last](auto done) {
            withStream([&](auto& ws) {
                ws.text(text);
                // Sending "ab" with last false and then "c" with last true makes one message
                // "abc". The text flag counts for a message's first frame; later ones are
                // continuations.
                ws.async_write_some(last, asio::buffer(*bytes),
                                    [bytes, done](error_code ec, std::size_t) mutable { done(ec); });
            });
        },
        bound);
}

error_code WsTestClient::sendRaw(const std::string& data, std::chrono::milliseconds bound) {
    auto bytes = std::make_shared<std::string>(data);
    return run(
        [this, bytes](auto done) {
            withStream([&](auto& ws) {
                // Writing to the layer under the WebSocket stream skips its framing and masking,
                // so the bytes must already form valid frames if the server is to accept them.
                asio::async_write(ws.next_layer(), asio::buffer(*bytes),
                                  [bytes, done](error_code ec, std::size_t) mutable { done(ec); });
            });
        },
        bound);
}

// The length picks the form: 125 fits the second byte (0xFD), 300 gives 0xFE 0x01 0x2C, and 65536
// gives 0xFF and eight bytes, high byte first. With the mask key the head is 6, 8 or 14 bytes
// long.
std::string WsTestClient::frameHead(uint64_t length, bool text) {
    std::string head;
    head += static_cast<char>(0x80 | (text ? 0x1 : 0x2));
    if (length < 126) {
        head += static_cast<char>(0x80 | length);
    } else if (length < 65536) {
        head += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
    } else {
        head += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
    }
    return head + std::string(4, '\0');  // the mask key
}

WsTestClient::Received WsTestClient::read(std::chrono::milliseconds bound) {
    auto out = std::make_shared<Received>();
    out->ec = run(
        [this, out](auto done) {
            withStream([&](auto& ws) {
                // async_read appends to the buffer; without this, "b" read after "a" would come
                // out as "ab".
                buffer_.consume(buffer_.size());
                ws.async_read(buffer_, [this, &ws, out, done](error_code ec, std::size_t) mutable {
                    // After an error, text and data keep their defaults and only ec tells what
                    // happened.
                    if (!ec) {
                        out->text = ws.got_text();
                        out->data = beast::buffers_to_string(buffer_.data());
                    }
                    done(ec);
                });
            });
        },
        bound);
    return *out;
}

error_code WsTestClient::close(std::chrono::milliseconds bound) {
    return run(
        [this](auto done) {
            withStream([&](auto& ws) {
                ws.async_close(websocket::close_code::normal, [done](error_code ec) mutable { done(ec); });
            });
        },
        bound);
}

// Posted to the I/O thread, where the stream's handlers run. Socket errors are ignored, so it also
// works on a connection that is already closed, as when the destructor follows a test's own drop.
void WsTestClient::dropConnection(bool reset) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(ioc_, [this, done, reset] {
        withStream([reset](auto& ws) {
            error_code ignored;
            auto& socket = beast::get_lowest_layer(ws).socket();
            // Linger with a zero time-out makes close() send a reset and discard unsent data.
            if (reset)
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
            else
                socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        });
        done->set_value();
    });
    finished.wait_for(std::chrono::seconds(2));
}

// Also 0 when the I/O thread does not answer within two seconds.
uint16_t WsTestClient::closeCode() {
    auto code = std::make_shared<std::promise<uint16_t>>();
    auto result = code->get_future();
    asio::post(ioc_, [this, code] { withStream([&](auto& ws) { code->set_value(ws.reason().code); }); });
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return 0;
    return result.get();
}

// Acts directly on the calling thread, unlike the calls above, so make it while no operation is
// running.
void WsTestClient::setReadMessageMax(std::size_t bytes) {
    withStream([&](auto& ws) { ws.read_message_max(bytes); });
}

}  // namespace testsupport
