/*
 * Gives tests a blocking TCP client built from asynchronous Asio operations. Each network call
 * starts one operation whose handler sets a local done flag, then runBounded drives the private
 * context on the calling thread until the flag is set or time is up. The handlers refer to locals
 * of the calling method, so an operation must be finished or cancelled before that method returns.
 */
#include "fakes/ChildPeerClient.h"

#include <array>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fakes/CloseOnExec.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace testsupport {

namespace {
// Runs until done or the bound; leaves nothing pending on the socket.
void runBounded(asio::io_context& ioc, tcp::socket& socket, const bool& done, std::chrono::milliseconds bound) {
    // A context that ran out of work stays stopped, and run_one_for would return at once without
    // this restart.
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < deadline)
        ioc.run_one_for(std::chrono::milliseconds(20));
    if (!done) {
        boost::system::error_code ignored;
        // Cancelling only queues the handler with operation_aborted; the short run after it lets
        // the handler execute while the caller's locals still exist.
        socket.cancel(ignored);
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(200));
    }
}
}  // namespace

bool ChildPeerClient::connect(uint16_t port, std::chrono::milliseconds bound, const std::string& host) {
    bool done = false;
    boost::system::error_code result = asio::error::timed_out;
    const tcp::endpoint target(asio::ip::make_address(host), port);
    // Opened here because async_connect would otherwise open the socket itself, without the
    // close-on-exec flag.
    if (!socket_.is_open()) openCloseOnExec(socket_, target.protocol());
    socket_.async_connect(target, [&](boost::system::error_code ec) {
        result = ec;
        done = true;
    });
    runBounded(ioc_, socket_, done, bound);
    return done && !result;
}

bool ChildPeerClient::send(const std::vector<uint8_t>& bytes, std::chrono::milliseconds bound) {
    bool done = false;
    boost::system::error_code result = asio::error::timed_out;
    asio::async_write(socket_, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    runBounded(ioc_, socket_, done, bound);
    return done && !result;
}

ChildPeerClient::Outcome ChildPeerClient::waitClosed(std::chrono::milliseconds bound) {
    Outcome out;
    bool done = false;
    std::array<uint8_t, 4096> buf{};
    std::function<void()> readMore = [&] {
        socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
            out.received.insert(out.received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (ec) {
                // Our own cancel at the bound arrives as operation_aborted and leaves closed
                // false; end of file or a reset sets it to true.
                out.closed = ec != asio::error::operation_aborted;
                done = true;
                return;
            }
            readMore();
        });
    };
    readMore();
    runBounded(ioc_, socket_, done, bound);
    return out;
}

std::optional<std::vector<uint8_t>> ChildPeerClient::readExactly(std::size_t n, std::chrono::milliseconds bound) {
    std::vector<uint8_t> bytes(n);
    bool done = false;
    boost::system::error_code result = asio::error::timed_out;
    asio::async_read(socket_, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    runBounded(ioc_, socket_, done, bound);
    // If the connection ends early, async_read reports an error and the bytes read so far are
    // dropped.
    if (!done || result) return std::nullopt;
    return bytes;
}

void ChildPeerClient::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace testsupport
