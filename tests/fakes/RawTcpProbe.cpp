/*
 * Probes a server at the socket level: one part attempts a TLS handshake at a single protocol
 * version, the other watches for the peer closing. Both start asynchronous work and then run the
 * io_context themselves for a bounded time, so the calls block the test's thread and the handlers
 * run on it.
 */
#include "fakes/RawTcpProbe.h"

#include <functional>

#include <openssl/ssl.h>

#include "fakes/CloseOnExec.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace testsupport {

namespace {
// Called while stream_ is being constructed, because an SSL object takes over its context's
// settings when it is created; changes made later would not reach it.
asio::ssl::context& limitTo(asio::ssl::context& ctx, int version) {
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    // Security level 0 is needed since OpenSSL's higher levels rule out old protocol versions and
    // weak suites on the client's side.
    SSL_CTX_set_cipher_list(ctx.native_handle(), "ALL:@SECLEVEL=0");
    ctx.set_verify_mode(asio::ssl::verify_none);
    return ctx;
}
}  // namespace

RawTlsClient::RawTlsClient(int version)
    : ctx_(asio::ssl::context::tls_client), stream_(ioc_, limitTo(ctx_, version)) {}

boost::system::error_code RawTlsClient::handshake(uint16_t port, std::chrono::milliseconds bound) {
    // Stays in place when neither handler finishes within the bound, so a silent server is
    // reported as timed_out.
    boost::system::error_code result = asio::error::timed_out;
    if (!stream_.next_layer().is_open()) openCloseOnExec(stream_.next_layer());
    stream_.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       [&](boost::system::error_code ec) {
                                           if (ec) {
                                               result = ec;
                                               return;
                                           }
                                           stream_.async_handshake(asio::ssl::stream_base::client,
                                                                   [&](boost::system::error_code e) { result = e; });
                                       });
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this.
    ioc_.restart();
    ioc_.run_for(bound);
    return result;
}

bool peerClosedWithin(tcp::socket& socket, std::chrono::milliseconds bound) {
    auto& ioc = static_cast<asio::io_context&>(socket.get_executor().context());
    bool done = false;
    char buf[256];
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
            // An error of any kind counts as the end, a reset as well as an orderly close. No
            // further read is started then, so run_for runs out of work and returns before the
            // bound.
            if (ec) {
                done = true;
                return;
            }
            readMore();
        });
    };
    readMore();
    ioc.restart();
    ioc.run_for(bound);
    // Read before the cancel below, which ends the read with an error too.
    const bool closed = done;
    if (!closed) {
        // Leave no operation pending on the caller's socket.
        boost::system::error_code ignored;
        socket.cancel(ignored);
        // The cancelled read still has to deliver its handler, which refers to buf, done and
        // readMore; running it here lets that happen while these locals exist.
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(100));
    }
    return closed;
}

}  // namespace testsupport
