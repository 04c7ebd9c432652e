#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// A child peer as another viewer's agent is: a bare TCP client of the peer
// port that sends raw P2P bytes and watches what comes back. Every call is
// bounded and runs the client's own I/O context on the calling thread.
class ChildPeerClient {
public:
    struct Outcome {
        bool closed = false;             // the agent ended the connection
        std::vector<uint8_t> received;   // what it sent first
    };

    ChildPeerClient() = default;

    bool connect(uint16_t port, std::chrono::milliseconds bound = std::chrono::seconds(5),
                 const std::string& host = "127.0.0.1");
    bool send(const std::vector<uint8_t>& bytes, std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Reads until the agent closes or the bound passes.
    Outcome waitClosed(std::chrono::milliseconds bound);
    // Exactly n bytes, or nothing when the bound passes or the connection ends first.
    std::optional<std::vector<uint8_t>> readExactly(std::size_t n,
                                                    std::chrono::milliseconds bound = std::chrono::seconds(5));
    void close();

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_{ioc_};
};

}  // namespace testsupport
