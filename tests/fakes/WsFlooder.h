#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// A player that writes one message over and over as fast as the connection
// takes it and never reads: a plain ws client (subprotocol "agent") on
// 127.0.0.1 whose frames are built once (masked with a zero key, which
// leaves the bytes as they are) and written many to a write, so the client
// costs next to nothing and only the server's pace counts. Writes from its
// own thread until stop(), a write error (the server cut it) or the bound.
class WsFlooder {
public:
    struct Options {
        bool text = true;
        int messagesPerWrite = 1;
        int receiveBuffer = 0;  // SO_RCVBUF (0: the system's)
        std::chrono::seconds bound = std::chrono::seconds(150);
    };

    WsFlooder(uint16_t port, std::string message, Options options);
    ~WsFlooder();
    WsFlooder(const WsFlooder&) = delete;
    WsFlooder& operator=(const WsFlooder&) = delete;

    // Ends the writing (a write under way fails), resets the connection and
    // waits for the thread.
    void stop();
    // Whether writing has ended, and why not earlier.
    bool done() const { return done_; }
    bool upgraded() const { return upgraded_; }
    long messagesWritten() const { return written_; }

private:
    void run(uint16_t port, const std::string& message, const Options& options);

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    std::mutex mutex_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> upgraded_{false};
    std::atomic<long> written_{0};
    std::thread thread_;
};

}  // namespace testsupport
