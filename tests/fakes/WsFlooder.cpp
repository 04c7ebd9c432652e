#include "fakes/WsFlooder.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fakes/CloseOnExec.h"
#include "fakes/WsTestClient.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace testsupport {

namespace {

// One client frame: FIN and the opcode, the length, a zero mask key, the
// bytes as they are.
void appendFrame(std::string& out, const std::string& message, bool text) {
    out += WsTestClient::frameHead(message.size(), text);
    out += message;
}

}  // namespace

WsFlooder::WsFlooder(uint16_t port, std::string message, Options options)
    : socket_(ioc_), thread_([this, port, message = std::move(message), options] { run(port, message, options); }) {}

WsFlooder::~WsFlooder() { stop(); }

void WsFlooder::stop() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
}

void WsFlooder::run(uint16_t port, const std::string& message, const Options& options) {
    boost::system::error_code ec;
    openCloseOnExec(socket_, tcp::v4(), ec);
    if (!ec && options.receiveBuffer > 0)
        socket_.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ec && !stopping_) fd_ = socket_.native_handle();
    }
    if (!ec) socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) {
        // The upgrade through the stream; from then on raw frames.
        websocket::stream<tcp::socket&> ws(socket_);
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(boost::beast::http::field::sec_websocket_protocol, "agent");
        }));
        ws.handshake("127.0.0.1", "/", ec);
    }
    upgraded_ = !ec;
    std::string frames;
    for (int i = 0; i < options.messagesPerWrite; ++i) appendFrame(frames, message, options.text);
    const auto deadline = std::chrono::steady_clock::now() + options.bound;
    while (!ec && !stopping_ && std::chrono::steady_clock::now() < deadline) {
        asio::write(socket_, asio::buffer(frames), ec);
        if (!ec) written_ += options.messagesPerWrite;
    }
    done_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = -1;
    // A reset: what the server has not read yet is dropped with the
    // connection instead of being read after the flood.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
}

}  // namespace testsupport
