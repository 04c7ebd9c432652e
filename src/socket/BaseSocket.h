#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/BaseHandler.h"
#include "core/GatherBuffer.h"
#include "core/RecycledHandler.h"
#include "core/StrandTimer.h"
#include "socket/ReadGate.h"
#include "socket/WriteQueue.h"

class BaseSocketFactory;

// Where connect() goes: a numeric address (IPv4 dotted quad, or an IPv6
// literal; never a host name) and a port of which only the low 16 bits count.
struct Endpoint {
    std::string ip;
    int32_t port = 0;
};

// An asynchronous TCP connection owned by exactly one handler. All of the
// socket's own work runs on strand_; everything it reports (received chunks,
// connect results, I/O errors) is posted onto the handler's strand and names
// the socket (id()), so that a handler that has replaced its socket can drop
// what the old one still reports (BaseHandler::setCurrentSocket).
//
// Protocol sockets derive from it, override the typed write() (bring the
// untyped one back into scope with `using BaseSocket::write;`), name
// themselves in socketTag() and may add a keep-alive.
//
// Keep-alive: callers use startKeepAlive(), stopKeepAlive() and
// sendKeepAlive() from any thread; each runs its hook (keepAliveStart,
// keepAliveStop, keepAliveSend) on strand_, so a keep-alive's state and timer
// are only ever touched there. A keep-alive timer belongs on strand_ as well.
//
// Sockets are always owned by a shared pointer made for the concrete class;
// they are never destroyed through a pointer to this base.
class BaseSocket : public std::enable_shared_from_this<BaseSocket> {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    static constexpr std::size_t kReadBufferSize = 8192;
    static constexpr std::chrono::milliseconds kConnectTimeout{1800};

    BaseSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler);
    BaseSocket(const BaseSocket&) = delete;
    BaseSocket& operator=(const BaseSocket&) = delete;

    // Starts the read loop: every chunk goes to the handler's
    // handleReceiveData, a read error to handleErrorCode. A new call takes
    // over from the loop running, which ends after its current read. The
    // loop pauses while the chunks handed on and not yet handled exceed the
    // read gate's bound, and resumes when the handler has caught up.
    virtual void asyncRead();
    // The typed packet writer; the base sends nothing.
    virtual void write(int svc, const void* data, std::size_t len);
    virtual std::string socketTag() const = 0;

    // Results come back as handleAfterConnect (through deliverConnect) on
    // the handler's strand. A
    // connect starts a new connection: what was queued for an earlier one is
    // dropped. An attempt that the connect time-out ends reports timed_out.
    void connect(const Endpoint& endpoint);
    void connectWithDNS(const std::string& host, int port);

    // Copies the bytes and queues them for sending in call order.
    void write(const void* data, std::size_t len);
    // Queues the buffer as it is (shared bytes are not copied), in call order
    // with the other writes: at once on strand_, from elsewhere by a job
    // posted there.
    void write(GatherBuffer buffer);
    void close();
    // Whether the socket has a peer, as last seen on strand_; any thread.
    bool isConnected() const;

    void startKeepAlive();
    void stopKeepAlive();
    void sendKeepAlive();

    const Strand& strand() const { return strand_; }
    // Names this socket among all sockets of the process, for its whole life.
    uint64_t id() const { return id_; }
    // Bytes handed to the handler and not yet handled, and their bound.
    ReadGate& readGate() { return *readGate_; }
    // The read loop waits for the handler to catch up, no read outstanding
    // (strand_ only): lets a test see that reading stopped at the bound.
    bool readPaused() const { return readPaused_; }
    // The most one read takes (kReadBufferSize unless the socket says).
    std::size_t readBufferSize() const { return readBufferSize_; }

protected:
    // Only the concrete class's shared owner destroys a socket; virtual all
    // the same, as the sockets are not final.
    virtual ~BaseSocket();

    // Runs on strand_ right after a connect succeeded, before the handler
    // hears of it: the place to set options on the connected descriptor
    // (connect opens a new one). The base does nothing.
    virtual void onConnected() {}

    // Switches SO_LINGER off on an open socket. Every close path calls it
    // first: a lingering close blocks the closing thread while unsent data
    // drains; without it close returns at once and the kernel still sends
    // the queued data and then FIN in the background (an orderly end for the
    // peer, not a reset).
    static void releaseLinger(boost::asio::ip::tcp::socket& socket);

    // Keep-alive hooks; always called on strand_. The base does nothing.
    virtual void keepAliveStart() {}
    virtual void keepAliveStop() {}
    virtual void keepAliveSend() {}

    // Starts a write of what writeQueue_ holds unless one is in flight
    // (strand_ only): the batch goes out in one gathered write, and the next
    // one follows its completion. On a closed socket the queue is dropped.
    void startWriting();
    // Write outcomes (strand_ only), for the write in flight of the current
    // connection only: a completion whose batch a clear() let go (a new
    // connection, a close) reports nothing. onWritten gets the entries
    // written and says whether writing goes on (by default it does);
    // onWriteFailed by default logs, empties the queue (what was queued was
    // meant for the connection that failed) and tells the handler.
    virtual bool onWritten(WriteQueue::Entries&& written);
    virtual void onWriteFailed(const boost::system::error_code& ec);
    // The socket was closed when a write was to start: drops what is queued.
    virtual void onWriteRefused();
    // The kernel took some of the write in flight (strand_ only): the peer
    // is taking what it is sent. The base does nothing.
    virtual void onWriteProgress() {}
    // Takes the connected state from the descriptor (strand_ only; also
    // after adopting an accepted connection).
    void refreshConnected();

    // Read loops hand what they read to the handler through here (strand_
    // only): posts work(handler) onto the handler's strand, counted by the
    // read gate until it has run. True: read on. False: the loop must pause;
    // resumeRead() is posted onto strand_ once the handler has caught up.
    template <typename Work>
    bool handToHandler(const std::shared_ptr<BaseHandler>& handler, std::size_t bytes, Work&& work);
    // Restarts the read loop paused by handToHandler (strand_ only).
    virtual void resumeRead();
    // The read loop's two outlets (strand_ only). handOverRead passes one
    // chunk on, its first n bytes read (by default to handleReceiveData
    // through handToHandler), and returns handToHandler's answer;
    // onReadFailed reports a failed read (by default logged and passed to
    // handleErrorCode).
    virtual bool handOverRead(const std::shared_ptr<BaseHandler>& handler, std::vector<uint8_t>&& chunk,
                              std::size_t n);
    // What a read's hand-over holds until handled, as its gate counts it: the
    // whole buffer, however few bytes the read got, so that a peer sending
    // tiny segments cannot pile up read buffers many times its bytes.
    static std::size_t heldByRead(const std::vector<uint8_t>& chunk, std::size_t n) {
        return std::max(n, chunk.capacity());
    }
    virtual void onReadFailed(const std::shared_ptr<BaseHandler>& handler, const boost::system::error_code& ec);

    // The socket's own strand, and the executor of tcpSocket_ (made on it):
    // a connect's completions run there without being bound to it. A
    // connection adopted from an acceptor keeps the executor it was accepted
    // on, so the read and write loops still bind theirs.
    Strand strand_;
    boost::asio::ip::tcp::socket tcpSocket_;
    std::weak_ptr<BaseHandler> handlerPort_;
    // Everything written on this socket waits here; strand_ only.
    WriteQueue writeQueue_;
    // Each batch is first sent at once as far as the socket takes it without
    // waiting, and only the rest by an asynchronous write: a peer that reads
    // takes it now and no completion has to be scheduled.
    bool writeAtOnce_ = false;
    // Guards the current connect attempt; a new attempt or the attempt's
    // end lets it go.
    StrandTimer connectTimer_{strand_};
    // Shared with the deliveries in flight, which return their bytes to it.
    std::shared_ptr<ReadGate> readGate_ = std::make_shared<ReadGate>();
    // Set while the read loop waits for the handler to catch up; strand_ only.
    bool readPaused_ = false;
    // The most one read takes; set by the constructor of a derived socket.
    std::size_t readBufferSize_ = kReadBufferSize;

private:
    friend class BaseSocketFactory;

    // Ends the connect attempt of connection (a completion of an older one
    // leaves the current attempt's timer armed) and returns the live handler.
    std::shared_ptr<BaseHandler> finishConnect(uint64_t connection);
    // The handler's view of the connect result of connection: the current
    // attempt that its time-out ended timed out, it was not cancelled.
    boost::system::error_code connectResult(const boost::system::error_code& ec, uint64_t connection) const;
    void armConnectTimer(bool dns, std::shared_ptr<boost::asio::ip::tcp::resolver> resolver);
    void shutdownOpenSocket();
    // A connect starts a new connection: an empty queue and a new number.
    void beginConnection();
    // One read of the loop numbered `loop` (strand_ only).
    void readSome(uint64_t loop);
    // Ends the write of batch; true when the next one is to start.
    bool completeWrite(const WriteQueue::Batch& batch, const boost::system::error_code& ec);
    // Sends what it can of batch without waiting; true when all of it went.
    bool sendAtOnce(WriteQueue::Batch& batch, boost::system::error_code& ec);
    // Sends the rest of batch on the connection numbered `connection`, one
    // part after another, then completes it.
    void sendRest(const std::shared_ptr<WriteQueue::Batch>& batch, uint64_t connection);
    template <typename Hook>
    void runOnStrand(Hook hook);

    // The connect time-out ended the current attempt (strand_ only).
    bool connectTimedOut_ = false;
    const uint64_t id_;
    // Counts the connects, each a new connection of this socket; strand_
    // only.
    uint64_t connection_ = 0;
    // Number of the current read loop; strand_ only.
    uint64_t readLoop_ = 0;
    std::atomic<bool> connected_{false};
};

template <typename Work>
bool BaseSocket::handToHandler(const std::shared_ptr<BaseHandler>& handler, std::size_t bytes, Work&& work) {
    const bool readOn = readGate_->handOver(bytes);
    // Deferred: the read completion ends right after this, so the handler's
    // job runs next on this worker instead of waking another one.
    boost::asio::defer(handler->strand(), recycled([handler, bytes, gate = readGate_, weak = weak_from_this(),
                                                   work = std::forward<Work>(work)]() mutable {
        gate->deliver(
            bytes, [&] { work(*handler); },
            [&weak] {
                if (auto socket = weak.lock())
                    boost::asio::post(socket->strand_, [socket] { socket->resumeRead(); });
            });
    }));
    return readOn;
}
