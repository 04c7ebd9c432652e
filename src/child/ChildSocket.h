#pragma once

#include <vector>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/GatherBuffer.h"
#include "socket/BaseSocket.h"
#include "socket/BaseSocketFactory.h"

class ChildSocketHandler;

// The connection of one child peer. Frames outgoing P2P packets, queues them
// and writes them in order, one write in flight; reads the child's bytes and
// hands them, and every failure, to the owning ChildSocketHandler.
//
// Flow control: pendingBytes_ counts the queued bytes not yet written. Once
// the limits are on, a child whose backlog passes three times the send limit
// at an enqueue, or the send limit after a completed write, is cut off: the
// queue is dropped, later packets are refused and the handler gets one
// disconnect notice. The limits come on only after the packets queued when
// the first limit was set have been written, so the backlog of a catch-up
// never cuts a child off; until then the absolute limit holds the bytes
// queued after that backlog, so a child that takes nothing at all is cut
// off as well.
//
// Reading is the base's read loop, its chunks going to handleChildData and a
// failure to handleChildDisconnect; its read gate is bounded at
// kMaxUnhandledReadBytes, so TCP slows a child whose handler fell behind.
//
// All state lives on strand_. write(), setSendBufferLimit() and close() may be
// called from any thread: they post their work there.
class ChildSocket : public BaseSocket {
public:
    static constexpr uint64_t kDefaultSendBufferLimit = 5'242'880;
    static constexpr std::size_t kMaxUnhandledReadBytes = 64 * 1024;

    // Takes over an accepted connection.
    ChildSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                boost::asio::ip::tcp::socket&& connection);
    // Without a connection (what the factory makes).
    ChildSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);
    ~ChildSocket();

    // Frames one packet (the low 16 bits of svc as its service) and queues it.
    void write(int svc, const void* data, std::size_t len) override;
    // Queues a ready packet as it is: its shared bytes (a queued frame) are
    // not copied.
    void write(GatherBuffer packet);
    void setSendBufferLimit(std::size_t bytes);
    // BaseSocket::close without waiting for unsent bytes: linger is switched
    // off first, so the descriptor closes at once and the kernel still sends
    // what it holds.
    void close();
    std::string socketTag() const override;

    // Read bytes handed to the handler and not yet handled, as the read gate
    // counts them (any thread).
    std::size_t unhandledReadBytes() const { return readGate_->pending(); }

    struct FlowState {
        uint64_t pendingBytes = 0;
        uint64_t sendBufferLimit = 0;
        int64_t limitGraceWrites = 0;
        bool closing = false;
        bool limitActive = false;
        std::size_t queuedPackets = 0;
    };
    // strand_ only; for diagnostics and tests.
    FlowState flowState() const;

private:
    std::shared_ptr<ChildSocket> sharedSelf();
    std::shared_ptr<ChildSocketHandler> childHandler() const;
    void enqueue(GatherBuffer packet);
    void asyncWrite();
    // The queued bytes held against three times the limit.
    uint64_t bytesAgainstAbsoluteLimit() const;
    void onWritten(const boost::system::error_code& ec, uint64_t epoch, std::size_t size);
    bool handOverRead(const std::shared_ptr<BaseHandler>& handler, std::vector<uint8_t>&& bytes) override;
    void onReadFailed(const std::shared_ptr<BaseHandler>& handler, const boost::system::error_code& ec) override;
    // One failed read or write: by kind, info, error or nothing.
    void logFailure(const boost::system::error_code& ec, bool writing) const;
    // Cuts the child off for a breached limit.
    void cutOff();
    void dropQueue();
    void notifyDisconnect();

    uint64_t pendingBytes_ = 0;
    uint64_t sendBufferLimit_ = kDefaultSendBufferLimit;
    int64_t limitGraceWrites_ = -1;
    bool closing_ = false;
    bool limitActive_ = false;

    // Bytes of the packets queued when the limit was set and not yet
    // written: the catch-up backlog the grace is for.
    uint64_t graceBacklog_ = 0;
    bool writing_ = false;
};

// Sets the TCP options of an accepted child connection. Stateless; the child
// handler uses instance().
class ChildSocketFactory : public BaseSocketFactory {
public:
    static ChildSocketFactory& instance();

    // An unconnected ChildSocket; children arrive accepted, so the handler
    // builds their sockets itself and only calls configure.
    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc,
                                             std::weak_ptr<BaseHandler> handler) override;
    // SO_LINGER 10 s, SO_KEEPALIVE, TCP_NODELAY; each failure is a warning and
    // the next option is still tried.
    void configure(BaseSocket& socket) override;
};
