#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/GatherBuffer.h"
#include "core/ReceiveLimitPolicy.h"
#include "core/SendLimitPolicy.h"
#include "core/StrandTimer.h"
#include "socket/BaseSocket.h"

// The bytes of one outgoing player message. A bool can never be sent. Media
// frames come as a GatherBuffer: their bytes are shared with the stream
// queue and written without being copied.
using WebSocketPayload = std::variant<bool, std::string, std::vector<uint8_t>, GatherBuffer>;

// One message for the player; the frame type follows isText alone. Moved
// from the handler into the socket's queue, never copied.
struct OutMessage {
    bool isText = false;
    WebSocketPayload payload;

    OutMessage(bool text, WebSocketPayload bytes) : isText(text), payload(std::move(bytes)) {}
    OutMessage(OutMessage&&) noexcept = default;
    OutMessage& operator=(OutMessage&&) noexcept = default;
    OutMessage(const OutMessage&) = delete;
    OutMessage& operator=(const OutMessage&) = delete;
};

// The player's WebSocket (server role) over plain TCP or TLS. Reads each
// message as it streams in and hands it, whole, to the handler as text (a
// message over kMaxIncomingMessage is dropped as it arrives, never held);
// writes the messages in the socket's write queue one per write (the stream
// writes one message at a time); tells the managers once when the
// connection is gone.
//
// A message that has begun and brings no byte for kMessageStallBound ends
// its connection, and so does one chosen to make room at the bound over all
// players (ReceiveLimitPolicy): either way with a log line, the connection
// torn down and the managers told as for a player that left.
//
// Every stream operation and completion runs on strand_: the accepted TCP
// socket is moved onto strand_ when the stream is built, so the stream
// library's own timers and pings run there too.
class WebSocket : public BaseSocket, public ReceiveLimitPolicy::Reader {
public:
    using PlainStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    using TlsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    static constexpr std::size_t kMaxIncomingMessage = 1048576;   // 1 MiB
    static constexpr std::size_t kMaxOutgoingText = 1048576;      // 1 MiB
    static constexpr std::size_t kMaxOutgoingBinary = 10485760;   // 10 MiB
    // The first bytes of every incoming message are read into a buffer of
    // the socket's own; the buffer a message grows into beyond them takes
    // room from ReceiveLimitPolicy::players(), for all players together, as
    // it grows.
    static constexpr std::size_t kFirstReadBytes = 4096;
    // How long a message that has begun may bring no byte. The player runs
    // on this machine: the bytes of a message that it has begun to send
    // follow each other at memory speed over loopback, and only its own
    // process not running (a machine swapping or starved for seconds) makes
    // a gap. Generous beyond such a pause, so that no real player is cut;
    // the bound over all players, not this one, keeps the memory of players
    // that hold back.
    static constexpr std::chrono::milliseconds kMessageStallBound{30000};
    // What one player's unsent messages may cost in memory (the message
    // being written included; each counts its heap blocks and its place in
    // the queue, not only its payload), and all players' together, are
    // SendLimitPolicy::players(): a player that stops reading is cut off
    // past either (live frames that old are useless to it, and the memory is
    // ours). Each socket keeps the players' limit it was made with.
    // Longest excerpt of an oversized outgoing text that goes into the log.
    static constexpr std::size_t kLoggedTextExcerpt = 512;
    // How long close() waits for the player's close frame before it tears
    // the connection down.
    static constexpr std::chrono::milliseconds kCloseTimeout{3000};

    void asyncRead() override;
    std::string socketTag() const override;
    virtual ~WebSocket();
    // Closing handshake with code 1000, bounded by the close timeout. The
    // caller waits until it has ended (at most about the bound), except on
    // strand_ itself.
    virtual void close();
    // The same close without waiting: onClosed runs once it has ended (on
    // strand_, or inline when strand_ cannot run). Text messages already
    // queued go out before the close frame; queued frames are dropped.
    void closeAsync(std::function<void()> onClosed);
    // The opening handshake of the concrete kind.
    virtual void webSocketAccept() = 0;

    // Queues the message for the player; called from the handler's strand.
    void sendMessage(OutMessage&& message);
    // The same, as the last thing the caller's job does (a media frame):
    // the socket's job then runs next on this worker thread when the socket
    // is free, instead of waking another. The caller must not block after
    // it in the same job.
    void sendFrame(OutMessage&& message);
    // The TCP socket at the lowest layer of the held stream.
    boost::asio::ip::tcp::socket& getSocket();
    // Whether the held stream is open; tells the managers when it is not.
    bool checkWebSocketValid();
    // Tells the managers, once, that the connection is gone.
    void sendDisconnectBroad();
    // Writes the next queued message unless a write is in flight (strand_
    // only); unsendable messages are dropped on the way.
    void asyncWrite();
    // What a queued message costs against the bounds.
    static std::size_t queuedCost(const OutMessage& message);
    // Before reading starts (tests): the stall bound of incoming messages.
    void setMessageStallBound(std::chrono::milliseconds bound) { stallBound_ = bound; }

    std::shared_ptr<void> holdForCut() override;
    void cutForRoom(std::size_t held, std::chrono::milliseconds heldFor) override;

protected:
    // Plain stream over the accepted connection.
    WebSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
              boost::asio::ip::tcp::socket&& accepted, std::chrono::milliseconds closeTimeout = kCloseTimeout);
    // TLS stream over the accepted connection, its session made from ctx.
    WebSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
              boost::asio::ip::tcp::socket&& accepted, boost::asio::ssl::context& ctx,
              std::chrono::milliseconds closeTimeout = kCloseTimeout);

    std::variant<PlainStream, TlsStream> ws_;
    std::atomic<bool> disconnectSent_{false};

    void resumeRead() override;

    // The guard of the opening handshake's current step (strand_ only): a
    // step arms it, the next step's arm or the step's end lets it go.
    StrandTimer handshakeGuard_{strand_};

private:
    // sendMessage and sendFrame; last: deferred behind the caller's job.
    void handOver(OutMessage&& message, bool last);
    bool streamIsOpen() const;
    // What a message is in the write queue (WriteQueue::Entry::flags).
    // Flags: sent as a text frame; checked as a text (the payload was one);
    // never sent (no bytes to send).
    enum EntryFlag : uint32_t { kTextFrame = 1, kTextPayload = 2, kUnsendable = 4 };
    // The message as a queue entry: its bytes (a text's copied once, a
    // binary's taken over or shared), its kind and its cost.
    static WriteQueue::Entry toEntry(OutMessage&& message);
    // Whether a queued message may be sent; logs why not.
    static bool sendable(const WriteQueue::Entry& entry);
    // The one place where outgoing messages enter the write queue.
    void enqueueMessage(WriteQueue::Entry&& entry);
    // A message's write has ended: the next one follows, or the close.
    void onMessageWritten(const WriteQueue::Batch& batch, const boost::system::error_code& ec);
    // The completion of a message's write (on strand_).
    struct MessageWritten;
    // The next read of the loop (strand_ only): into the message's buffer,
    // grown first when it is full.
    void readNext();
    void onRead(const boost::system::error_code& ec, std::size_t size);
    // Whether the last read ended a message.
    bool messageDone() const;
    // The size of the message being read once its last frame has begun
    // (the frame's header names what is left of it); 0 while unknown.
    std::size_t announcedSize() const;
    // The message's buffer, full, grows (doubling, up to the message's size
    // when known, else to one byte over the bound, so that a message past
    // it is seen); each growth takes its room first, or the loop waits for
    // it (growWith).
    void grow();
    void growWith(ReceiveLimitPolicy::Hold room);
    void growTo(std::size_t capacity);
    // Lets the message read so far go, with its room.
    void dropMessage();
    // A read brought `size` bytes of a message, its last one or not: the
    // message's progress and its stall bound.
    void noteProgress(std::size_t size, bool done);
    // Arms the stall check (strand_ only). Not from the constructor or the
    // destructor: without a shared owner the check would never run.
    void armStallCheck(std::chrono::milliseconds delay);
    void checkStall();
    // Ends the connection for its incoming message (stalled, or chosen to
    // make room).
    void cutReceiving();
    // Drops what waits in the queue and tears the connection down; the
    // managers are told as for a player that left.
    void tearDown();
    void onReadError();
    // Gives back to the count over all players what left the queue.
    static void uncountTotal(std::size_t cost);
    // Cuts the connection for its queue: nothing more goes out.
    void cutForQueueOverflow();
    // Starts the close on strand_: queued text first, then the handshake.
    void closeOnStrand(std::function<void()> onClosed);
    void startClosingHandshake();
    // Ends the close (once) and runs everyone waiting for it.
    void finishClose();
    // Blocking handshake on the calling thread, for when strand_ cannot run
    // it (destruction, stopped I/O context).
    void closeInline();

    // Copy of the stream's open state, for callers off strand_.
    std::atomic<bool> streamOpen_{true};
    std::chrono::milliseconds closeTimeout_;
    const std::size_t queueByteLimit_;
    // Set when the connection was cut for its queue; strand_ only.
    bool queueOverflowed_ = false;
    // Set by the first read, which follows the opening handshake; until then
    // sends wait in the queue. Strand only.
    bool opened_ = false;
    // The message being read (strand_ only): its first bytes in firstRead_,
    // all of it in grown_ once it outgrew them, with the room held_ took for
    // it; received_ of its bytes have come.
    std::array<char, kFirstReadBytes> firstRead_{};
    std::string grown_;
    ReceiveLimitPolicy::Hold held_;
    std::size_t received_ = 0;
    // The capacity grown_ waits to get room for; 0 when not waiting.
    std::size_t waitingFor_ = 0;
    // The message in progress (strand_ only): begun (a read of it that did
    // not end it), its bytes so far, its size once known, when it began and
    // when its last bytes came; the timer of its stall bound.
    bool inMessage_ = false;
    std::size_t messageBytes_ = 0;
    std::size_t messageSize_ = 0;
    std::chrono::steady_clock::time_point messageBegan_{};
    std::chrono::steady_clock::time_point lastProgress_{};
    std::chrono::milliseconds stallBound_ = kMessageStallBound;
    StrandTimer stallTimer_{strand_};
    // Ended for its incoming message; strand_ only.
    bool receiveCut_ = false;
    // This reader's share of the bound over all players.
    const std::shared_ptr<ReceiveLimitPolicy::Account> account_ = ReceiveLimitPolicy::players().enroll(*this);
    // After a message over the bound every read goes into firstRead_ and is
    // dropped (the player's leaving is still seen); overMessage_ until the
    // size of the message that went over is known and logged. strand_ only.
    bool oversized_ = false;
    bool overMessage_ = false;
    // The close: started, ended, its bound and who waits for it; strand_ only.
    bool closing_ = false;
    bool handshakeStarted_ = false;
    bool closeOver_ = false;
    StrandTimer closeBound_{strand_};
    std::vector<std::function<void()>> closeWaiters_;
};
