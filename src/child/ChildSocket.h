#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/GatherBuffer.h"
#include "core/SendLimitPolicy.h"
#include "socket/BaseSocket.h"
#include "socket/SocketFactoryFor.h"

class ChildSocketHandler;

// The connection of one child peer. Frames outgoing P2P packets, queues them
// in the socket's write queue and writes them in order, one gathered write
// at a time: sent at once as far as the socket takes it, the rest by an
// asynchronous write. Reads the child's bytes and hands them, and every
// failure, to the owning ChildSocketHandler.
//
// A child that takes nothing (the kernel accepts no byte of what waits for
// it) is cut by its sender once that has lasted a bound (cutIfStalled); a
// child that reads, however slowly, is not.
//
// Flow control: the queue's bytes are the queued bytes not yet written.
// Whatever is queued (answers, echoes, status records, frames) counts from
// the child's first byte against three times the send limit, checked at
// each enqueue. The bytes that are this child's alone (answers and echoes
// made for it, the headers in front of shared frames) count against the
// bound over all children as well (SendLimitPolicy::children()); a frame's shared bytes
// are the stream queue's and cost nothing more however many children queue
// them. The one exception is the backlog of the stream's first catch-up:
// packets the session marks as catch-up before the first limit is set do
// not count until they are written, so a child that catches up on old
// frames is never cut for the backlog the catch-up itself creates.
//
// The first limit also arms the queue limit, tested after each completed
// write once the packets queued at that moment have been written; a later
// limit changes the value only. A child past a bound is cut off: the queue
// is dropped, later packets are refused and the handler gets one
// disconnect notice.
//
// Reading is the base's read loop, its chunks going to handleChildData and a
// failure to handleChildDisconnect; its read gate is bounded at
// kMaxUnhandledReadBytes, so TCP slows a child whose handler fell behind.
// A child cut off, or chosen to be cut for the bound over all children, is
// not read any more while its cut reaches the handler.
//
// All state lives on strand_. write(), setSendBufferLimit() and close() may be
// called from any thread: they post their work there, or, called on strand_
// (the stream loop), do it at once.
class ChildSocket : public BaseSocket, public SendLimitPolicy::Reader {
public:
    static constexpr uint64_t kDefaultSendBufferLimit = 5'242'880;
    static constexpr std::size_t kMaxUnhandledReadBytes = 64 * 1024;
    // What the kernel may hold unsent on a child's connection
    // (TCP_NOTSENT_LOWAT). Whatever the child has not taken beyond it waits in
    // our queues, where the limits count it and frames stay shared, instead of
    // up to the kernel's whole send buffer (4 MiB by default on Linux, seconds
    // of stream) out of sight of the limits.
    static constexpr std::size_t kNotSentLowat = 128 * 1024;
    // What a sender hands over at a time in real time: about one write's
    // worth (two buffers per packet).
    static constexpr std::size_t kMaxPacketsPerWrite = WriteQueue::kMaxBuffersPerWrite / 2;

    // Takes over an accepted connection.
    ChildSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                boost::asio::ip::tcp::socket&& connection);
    // Without a connection (what the factory makes).
    ChildSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);
    ~ChildSocket();

    // Frames one packet (the low 16 bits of svc as its service) and queues it.
    void write(int svc, const void* data, std::size_t len) override;
    // Queues a ready packet as it is: its shared bytes (a queued frame) are
    // not copied, and only its head is this child's. catchUp: a frame or
    // status record of the stream's catch-up; before the first send limit
    // such packets do not count against the bounds.
    void write(GatherBuffer packet, bool catchUp = false);
    // Queues ready packets in order (as write(GatherBuffer) each) and
    // writes them together; takes them out of `packets`, which is left empty
    // (and keeps its capacity when called on the socket's strand).
    void write(std::vector<GatherBuffer>& packets, bool catchUp);
    // Queues a packet whose bytes are this child's alone though shared (an
    // echo that sends back the very bytes the child sent): it counts in
    // full against the bound over all children.
    void writeOwn(GatherBuffer packet);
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
        uint64_t exemptBytes = 0;  // of pendingBytes: the first catch-up's, not counted
        uint64_t sendBufferLimit = 0;
        int64_t limitGraceWrites = 0;
        bool closing = false;
        bool limitActive = false;
        std::size_t queuedPackets = 0;
        // Since when the child has taken nothing while bytes wait for it.
        std::chrono::steady_clock::time_point waitingSince{};
    };
    // strand_ only; for diagnostics and tests.
    FlowState flowState() const;

    // strand_ only. Bytes queued and not yet written, the write in flight
    // counted whole until it completes.
    std::size_t queuedBytes() const { return writeQueue_.bytes(); }
    // strand_ only. Runs `then` on strand_ (never inline) once queuedBytes()
    // is at most `bytes`: at once when it is, else when a completed write
    // brings it there. Replaces an earlier wish. Dropped when the socket is
    // cut or closed.
    void whenAtMost(std::size_t bytes, std::function<void()> then);
    // strand_ only. Cuts a child that has taken nothing for longer than
    // `bound` while packets wait for it (the kernel took no byte of them).
    // True when the child is (now or already) cut off.
    bool cutIfStalled(std::chrono::milliseconds bound);

    // The bound over all children chose this child: posts its cut (any
    // thread). over: the sum that passed the bound.
    void cutForTotalBound(uint64_t over, uint64_t limit);
    void cutForTotal(uint64_t over, uint64_t limit) override { cutForTotalBound(over, limit); }
    bool going() const override { return weak_from_this().expired(); }
    std::shared_ptr<SendLimitPolicy::Reader> holdForCut() override;
    // What the handler holds of the child's packet in progress (its framing
    // buffer), charged against the bound over all children like the queue:
    // a child that sends large packets costs memory while they arrive.
    // False once the child is cut (now or before): the caller drops what it
    // holds of the packet, which then counts no more. Handler strand only.
    bool holdIncoming(std::size_t bytes);
    // The child is cut off or chosen to be cut; nothing it sends is taken
    // any more. Any thread.
    bool isCut() const;

private:
    std::shared_ptr<ChildSocket> sharedSelf();
    std::shared_ptr<ChildSocketHandler> childHandler() const;

    // Marks on a queued packet (WriteQueue::Entry::flags): one of the first
    // catch-up's, not counted. Its note is what it was charged against the
    // bound over all children.
    static constexpr uint32_t kExempt = 1;

    // own: the packet's bytes were made for this child alone. On strand_
    // the packet is queued at once, from elsewhere by a job posted there.
    void post(GatherBuffer packet, bool catchUp, bool own);
    // Queues one packet under the bounds; false when it was dropped (the
    // child is cut off or closed).
    bool enqueue(GatherBuffer packet, bool catchUp, bool own);
    // A batch is written: its packets leave the accounts and the limits are
    // checked. True when more is queued and the child was not cut.
    bool onWritten(WriteQueue::Entries&& written) override;
    void onWriteFailed(const boost::system::error_code& ec) override;
    void onWriteRefused() override;
    void onWriteProgress() override;
    void applySendBufferLimit(std::size_t bytes);
    // Hands a pending whenAtMost() wish to strand_ once the queue is down to
    // its mark.
    void signalRoom();
    bool handOverRead(const std::shared_ptr<BaseHandler>& handler, std::vector<uint8_t>&& bytes,
                      std::size_t n) override;
    void onReadFailed(const std::shared_ptr<BaseHandler>& handler, const boost::system::error_code& ec) override;
    // One failed read or write: by kind, info, error or nothing.
    void logFailure(const boost::system::error_code& ec, bool writing) const;
    // Cuts the child off for a breached limit.
    void cutOff();
    void dropQueue();
    void notifyDisconnect();

    uint64_t sendBufferLimit_ = kDefaultSendBufferLimit;
    int64_t limitGraceWrites_ = -1;
    bool closing_ = false;
    bool limitActive_ = false;

    // The first limit has been set: nothing is exempt any more and later
    // limits leave the grace alone.
    bool limitSet_ = false;
    // Bytes of the queued packets of the first catch-up (exempt).
    uint64_t exemptBytes_ = 0;
    // close() was called: later packets are dropped.
    bool closed_ = false;
    // The sender's wish to hear when the queue is down to roomAt_ bytes;
    // strand_ only.
    std::function<void()> onRoom_;
    std::size_t roomAt_ = 0;
    // Since when the packets queued have waited without the kernel taking a
    // byte: the last progress, or the moment the queue stopped being empty.
    // strand_ only.
    std::chrono::steady_clock::time_point waitingSince_;
    // What holdIncoming charged; handler strand only.
    uint64_t incomingHeld_ = 0;
    // Set with closing_, read from the handler's strand.
    std::atomic<bool> cut_{false};
};

// Sets the TCP options of an accepted child connection. Stateless; the child
// handler uses instance(). Children arrive accepted, so the handler builds
// their sockets itself and only calls configure (createSocket makes an
// unconnected ChildSocket).
class ChildSocketFactory : public SocketFactoryFor<ChildSocketFactory, ChildSocket> {
public:
    // SO_LINGER 10 s, SO_KEEPALIVE, TCP_NODELAY, TCP_NOTSENT_LOWAT
    // (kNotSentLowat; an open socket only); each failure is a warning and the
    // next option is still tried.
    void configure(BaseSocket& socket) override;

protected:
    ChildSocketFactory() = default;
};
