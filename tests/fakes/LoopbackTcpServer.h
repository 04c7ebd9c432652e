#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// A raw TCP server on 127.0.0.1 (a free port, or the one asked for) with its
// own I/O thread. It accepts every connection, records the bytes each one
// sends and whether it closed, and lets the test write to or close any
// connection. An optional reply script answers each received chunk; it runs
// on the server's I/O thread, outside its lock, so it may use the server's
// own calls.
class LoopbackTcpServer {
public:
    // Given a received chunk, returns the bytes to send back (may be empty).
    using ReplyScript = std::function<std::string(size_t connection, const std::string& chunk)>;

    // Throws boost::system::system_error when the port cannot be bound.
    explicit LoopbackTcpServer(uint16_t port = 0);
    ~LoopbackTcpServer();
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    uint16_t port() const { return port_; }
    void setReplyScript(ReplyScript script);
    // Every connection accepted from now on is closed at once (a server
    // that takes connections and drops them).
    void setCloseOnAccept(bool close);

    size_t connectionCount() const;
    std::string received(size_t connection) const;
    bool peerClosed(size_t connection) const;
    // Sends after what is queued on the connection; a delay is a pause
    // before these bytes, counted from when the bytes before them went out.
    // onWrite, if given, runs on the I/O thread as these bytes start to go
    // out (after those before them and the delay).
    void send(size_t connection, std::string bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
              std::function<void()> onWrite = {});
    // Drops what is queued on the connection but not yet going out (the send
    // being written, or waiting out its delay, stays). Posted like send, so
    // it comes after every send called before it.
    void dropQueued(size_t connection);
    // Closes a connection, and with it its queued sends; with reset, the
    // peer sees a reset instead of an orderly end of stream.
    void close(size_t connection, bool reset = false);
    // Closes the listening socket: later connects are refused. Connections
    // already accepted stay.
    void stopListening();

    bool waitForConnections(size_t n, std::chrono::milliseconds bound) const;
    bool waitForReceived(size_t connection, size_t bytes, std::chrono::milliseconds bound) const;
    bool waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const;

private:
    struct Connection;
    void accept();
    void read(const std::shared_ptr<Connection>& conn);
    // I/O thread only: writes the outbox out, one send after another.
    static void pump(const std::shared_ptr<Connection>& conn);
    std::shared_ptr<Connection> at(size_t connection) const;

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    ReplyScript script_;
    bool closeOnAccept_ = false;
    std::thread thread_;
};

}  // namespace testsupport
