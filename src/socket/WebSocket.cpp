#include "socket/WebSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/BaseHandler.h"
#include "core/Logger.h"
#include "core/Message.h"
#include "core/RecyclingAllocator.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Moves an accepted connection onto the given executor, keeping the
// descriptor and its options.
tcp::socket moveOntoStrand(const BaseSocket::Strand& strand, tcp::socket&& accepted) {
    tcp::socket result(strand);
    if (!accepted.is_open()) return result;
    error_code ec;
    const tcp::endpoint local = accepted.local_endpoint(ec);
    const tcp protocol = ec ? tcp::v4() : local.protocol();
    ec.clear();
    const auto fd = accepted.release(ec);
    if (ec) return result;
    result.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return result;
}

// Time from the close bound to the caller giving up its wait: the
// completion needs a free worker to run on.
constexpr std::chrono::milliseconds kCloseWaitMargin{500};

// Heap taken by a block of n requested bytes: the allocator's header and
// rounding included (glibc: 8-byte header, 16-byte steps, 32 at least).
std::size_t heapBlock(std::size_t n) {
    if (n == 0) return 0;
    return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

// Each player's bound and the bound over all players; the charging player
// is the one cut.
SendLimitPolicy& players() { return SendLimitPolicy::players(); }

}  // namespace

WebSocket::WebSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& accepted,
                     std::chrono::milliseconds closeTimeout)
    : BaseSocket(ioc, std::move(handler)),
      ws_(std::in_place_index<0>, moveOntoStrand(strand_, std::move(accepted))),
      closeTimeout_(closeTimeout),
      queueByteLimit_(players().readerLimit()) {}

WebSocket::WebSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& accepted,
                     asio::ssl::context& ctx, std::chrono::milliseconds closeTimeout)
    : BaseSocket(ioc, std::move(handler)),
      ws_(std::in_place_index<1>, moveOntoStrand(strand_, std::move(accepted)), ctx),
      closeTimeout_(closeTimeout),
      queueByteLimit_(players().readerLimit()) {}

WebSocket::~WebSocket() {
    // First: the bound may be choosing this reader meanwhile.
    ReceiveLimitPolicy::players().withdraw(account_);
    close();
    held_.reset();
    // Nothing runs on strand_ any more: what the queue still holds leaves
    // the common count here.
    uncountTotal(writeQueue_.cost());
    writeQueue_.clear();
}

std::string WebSocket::socketTag() const { return "WebSocket"; }

std::size_t WebSocket::queuedCost(const OutMessage& message) {
    std::size_t heap = 0;
    if (const auto* text = std::get_if<std::string>(&message.payload)) {
        // Short texts live inside the string object.
        if (text->capacity() > std::string().capacity()) heap = heapBlock(text->capacity() + 1);
    } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&message.payload)) {
        heap = heapBlock(bytes->capacity());
    } else if (const auto* gather = std::get_if<GatherBuffer>(&message.payload)) {
        // The shared bytes stay alive as long as this message holds them.
        heap = gather->sliceSize();
    }
    // The message's own place: the queue's slot and the job that carried it.
    return heap + sizeof(OutMessage) + 64;
}

void WebSocket::uncountTotal(std::size_t cost) { players().discharge(nullptr, cost); }

WriteQueue::Entry WebSocket::toEntry(OutMessage&& message) {
    WriteQueue::Entry entry;
    entry.cost = queuedCost(message);
    entry.flags = message.isText ? static_cast<uint32_t>(kTextFrame) : 0u;
    if (auto* text = std::get_if<std::string>(&message.payload)) {
        entry.flags |= kTextPayload;
        entry.bytes = GatherBuffer::copyOf(text->data(), text->size());
    } else if (auto* bytes = std::get_if<std::vector<uint8_t>>(&message.payload)) {
        if (!bytes->empty()) entry.bytes = GatherBuffer(makeSharedBytes(std::move(*bytes)));
    } else if (auto* gather = std::get_if<GatherBuffer>(&message.payload)) {
        entry.bytes = std::move(*gather);
    } else {
        entry.flags |= kUnsendable;
    }
    return entry;
}

tcp::socket& WebSocket::getSocket() {
    return std::visit([](auto& stream) -> tcp::socket& { return boost::beast::get_lowest_layer(stream); }, ws_);
}

bool WebSocket::streamIsOpen() const {
    if (ws_.valueless_by_exception()) return false;
    return std::visit([](const auto& stream) { return stream.is_open(); }, ws_);
}

bool WebSocket::checkWebSocketValid() {
    bool open;
    if (strand_.running_in_this_thread()) {
        open = streamIsOpen();
        // While the close drains the queue the stream is still open, but it
        // takes no new messages.
        streamOpen_.store(open && !closing_);
    } else {
        open = streamOpen_.load();
    }
    if (open) return true;
    // The player has gone and its session not yet: the normal course.
    LOG_INFO("WebSocket이 닫혀있습니다");
    sendDisconnectBroad();
    return false;
}

void WebSocket::asyncRead() {
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    if (!strand_.running_in_this_thread()) {
        asio::post(strand_, [self]() { self->asyncRead(); });
        return;
    }
    if (!checkWebSocketValid()) return;
    if (!opened_) {
        // The first read follows the opening handshake: what was sent to the
        // player meanwhile goes out now.
        opened_ = true;
        if (writeQueue_.waiting() != 0) asyncWrite();
    }
    readPaused_ = false;
    // A loop waiting for room goes on when it comes.
    if (waitingFor_ != 0) return;
    readNext();
}

void WebSocket::readNext() {
    asio::mutable_buffer into;
    if (oversized_) {
        into = asio::buffer(firstRead_);
    } else if (grown_.empty() && received_ < firstRead_.size()) {
        into = asio::buffer(firstRead_.data() + received_, firstRead_.size() - received_);
    } else if (!grown_.empty() && received_ < grown_.size()) {
        into = asio::buffer(grown_.data() + received_, grown_.size() - received_);
    } else {
        grow();
        return;
    }
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    std::visit(
        [&](auto& stream) {
            stream.async_read_some(into, asio::bind_executor(strand_, [self](const error_code& ec, std::size_t size) {
                                       self->onRead(ec, size);
                                   }));
        },
        ws_);
}

bool WebSocket::messageDone() const {
    return std::visit([](const auto& stream) { return stream.is_message_done(); }, ws_);
}

std::size_t WebSocket::announcedSize() const {
    // The stream's hint is what is left of the frame being read when that
    // frame is the message's last, and otherwise depends on the size it is
    // given: asked twice, equal answers are the rest of the message.
    return std::visit(
        [this](const auto& stream) -> std::size_t {
            if (stream.is_message_done()) return 0;
            const std::size_t rest = stream.read_size_hint(1);
            if (stream.read_size_hint(std::numeric_limits<std::size_t>::max()) != rest) return 0;
            return messageBytes_ + rest;
        },
        ws_);
}

void WebSocket::grow() {
    const std::size_t have = grown_.empty() ? firstRead_.size() : grown_.size();
    // Up to the message's own size when its last frame has told it;
    // otherwise straight to one byte over the bound once doubling would
    // reach it: a full bound's worth is never copied for a single byte more.
    std::size_t capacity = 2 * have >= kMaxIncomingMessage ? kMaxIncomingMessage + 1 : 2 * have;
    if (messageSize_ > have) capacity = std::min(capacity, messageSize_);
    // The room the larger buffer holds beyond what the message holds now,
    // or the loop waits for it. Nothing is read meanwhile: TCP holds the
    // player back until the room comes (growWith).
    const std::size_t more = capacity - std::min(capacity, held_.bytes());
    if (more == 0) {
        growTo(capacity);
        return;
    }
    waitingFor_ = capacity;
    std::weak_ptr<BaseSocket> weak = weak_from_this();
    ReceiveLimitPolicy::Hold room = ReceiveLimitPolicy::players().take(
        more, account_, messageBegan_, StrandTimer::now(),
        [weak](ReceiveLimitPolicy::Hold given) {
            auto self = std::static_pointer_cast<WebSocket>(weak.lock());
            if (!self) return;
            asio::post(self->strand_, [self, given = std::move(given)]() mutable { self->growWith(std::move(given)); });
        });
    if (room) growWith(std::move(room));
}

void WebSocket::growWith(ReceiveLimitPolicy::Hold room) {
    if (waitingFor_ == 0) return;
    const std::size_t capacity = std::exchange(waitingFor_, 0);
    // A close under way reads the player's answer itself.
    if (closing_ || receiveCut_ || !checkWebSocketValid()) return;
    // The wait for room was the agent's, not the player's.
    lastProgress_ = StrandTimer::now();
    held_.merge(std::move(room));
    growTo(capacity);
}

void WebSocket::growTo(std::size_t capacity) {
    try {
        // Made afresh: the new buffer gets exactly its capacity.
        std::string bigger;
        bigger.reserve(capacity);
        bigger.append(grown_.empty() ? firstRead_.data() : grown_.data(), received_);
        bigger.resize(capacity);
        grown_.swap(bigger);
    } catch (const std::exception& e) {
        LOG_ERROR("데이터 처리 중 오류: {}", e.what());
        dropMessage();
        return;
    }
    readNext();
}

void WebSocket::dropMessage() {
    // Swapped, not assigned: assigning an empty string keeps the capacity.
    std::string().swap(grown_);
    held_.reset();
    received_ = 0;
}

void WebSocket::noteProgress(std::size_t size, bool done) {
    const auto now = StrandTimer::now();
    if (!inMessage_) messageBegan_ = now;
    if (size != 0 || !inMessage_) lastProgress_ = now;
    messageBytes_ += size;
    if (done) {
        inMessage_ = false;
        messageBytes_ = 0;
        messageSize_ = 0;
        stallTimer_.cancel();
        return;
    }
    if (messageSize_ == 0) messageSize_ = announcedSize();
    if (inMessage_) return;
    inMessage_ = true;
    armStallCheck(stallBound_);
}

void WebSocket::armStallCheck(std::chrono::milliseconds delay) {
    // Held weakly, as every timer's owner: a check due after the socket has
    // gone (or while it is being destroyed elsewhere) does nothing.
    stallTimer_.arm(delay, [weak = weak_from_this()] {
        if (auto self = std::static_pointer_cast<WebSocket>(weak.lock())) self->checkStall();
    });
}

void WebSocket::checkStall() {
    if (!inMessage_ || receiveCut_ || closing_) return;
    const auto now = StrandTimer::now();
    // Waiting for room is the agent's doing, not the player's.
    if (waitingFor_ != 0) lastProgress_ = now;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress_);
    if (idle < stallBound_) {
        armStallCheck(stallBound_ - idle);
        return;
    }
    LOG_ERROR("메시지 수신 정지: {} ms 동안 진행 없음 ({} bytes 수신). 연결을 종료합니다.", idle.count(),
              messageBytes_);
    cutReceiving();
}

std::shared_ptr<void> WebSocket::holdForCut() { return weak_from_this().lock(); }

void WebSocket::cutForRoom(std::size_t held, std::chrono::milliseconds heldFor) {
    auto self = std::static_pointer_cast<WebSocket>(weak_from_this().lock());
    if (!self) return;
    asio::post(strand_, [self, held, heldFor] {
        // Going another way meanwhile, which lets the message go.
        if (self->receiveCut_ || self->closing_ || self->queueOverflowed_) return;
        LOG_ERROR("수신 메모리 한도 초과: 미완성 메시지 {} bytes를 {} ms 동안 잡고 있던 연결을 종료합니다.", held,
                  heldFor.count());
        self->cutReceiving();
    });
}

void WebSocket::cutReceiving() {
    receiveCut_ = true;
    inMessage_ = false;
    stallTimer_.cancel();
    // A read under way writes into the message's buffer until it ends: the
    // teardown ends it with an error, which lets the message go. Without one
    // (waiting for room, or between messages) it goes now.
    if (std::exchange(waitingFor_, 0) != 0 || readPaused_) dropMessage();
    tearDown();
}

void WebSocket::resumeRead() {
    if (!readPaused_) return;
    readPaused_ = false;
    // A close under way reads the player's answer itself.
    if (closing_) return;
    if (checkWebSocketValid()) readNext();
}

void WebSocket::onReadError() {
    LOG_INFO("WebSocket 연결 종료");
    streamOpen_.store(streamIsOpen() && !closing_);
    sendDisconnectBroad();
}

void WebSocket::onRead(const error_code& ec, std::size_t size) {
    if (ec) {
        inMessage_ = false;
        stallTimer_.cancel();
        dropMessage();
        onReadError();
        return;
    }
    try {
        const bool done = messageDone();
        const std::size_t whole = messageBytes_ + size;
        noteProgress(size, done);
        // The message's size once known: whole when it has ended, announced
        // by its last frame before.
        const std::size_t known = done ? whole : messageSize_;
        if (!oversized_ && (received_ + size > kMaxIncomingMessage || known > kMaxIncomingMessage)) {
            // Nothing more is handed on, but reading goes on so that the
            // player's close or reset still ends its session; what was read
            // of the message goes at once, and the rest is dropped as it
            // comes.
            oversized_ = true;
            overMessage_ = true;
            dropMessage();
        }
        if (oversized_) {
            if (overMessage_ && known != 0) {
                overMessage_ = false;
                LOG_ERROR("버퍼 크기 초과: {}", known);
            }
            readNext();
            return;
        }
        received_ += size;
        if (!done) {
            readNext();
            return;
        }
        std::string text;
        if (grown_.empty()) {
            text.assign(firstRead_.data(), received_);
        } else {
            grown_.resize(received_);
            text = std::move(grown_);
        }
        // The message's room goes with it, as much as it takes, until the
        // handler has taken it; whole, it is no longer its reader's to lose.
        ReceiveLimitPolicy::Hold room = std::move(held_);
        room.detach();
        room.shrinkTo(text.capacity());
        std::string().swap(grown_);
        received_ = 0;
        bool readOn = true;
        if (auto handler = handlerPort_.lock()) {
            const std::size_t bytes = text.size();
            readOn = handToHandler(handler, bytes, [text = std::move(text), room = std::move(room)](BaseHandler& h) {
                h.handleReceiveData(text);
            });
        }
        if (!checkWebSocketValid()) return;
        if (readOn)
            readNext();
        else
            readPaused_ = true;
    } catch (const std::exception& e) {
        LOG_ERROR("데이터 처리 중 오류: {}", e.what());
    }
}

void WebSocket::sendMessage(OutMessage&& message) { handOver(std::move(message), false); }

void WebSocket::sendFrame(OutMessage&& message) { handOver(std::move(message), true); }

void WebSocket::handOver(OutMessage&& message, bool last) {
    // The stream's state is only known on the socket's strand: checked from
    // the caller's strand it can still read "closed" for a connection whose
    // opening handshake has just finished, which would end a live session.
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    auto job = [self, entry = toEntry(std::move(message))]() mutable {
        // A close under way takes nothing new.
        if (self->closing_) return;
        // Before the opening handshake has finished the message waits in
        // the queue; the stream cannot be asked yet.
        if (self->opened_ && !self->checkWebSocketValid()) return;
        self->enqueueMessage(std::move(entry));
    };
    // Deferred only when nothing follows in the caller's job: a deferred
    // job waits for that job to end, and a job that then blocked (a close
    // waiting for this strand) would hold it up.
    writeQueue_.submit(std::move(job), last);
}

void WebSocket::enqueueMessage(WriteQueue::Entry&& entry) {
    // Sends posted before the cut arrive afterwards; nothing more goes out.
    if (queueOverflowed_) return;
    const bool wasEmpty = writeQueue_.empty();
    const std::size_t cost = entry.cost;
    // Only a backlog counts against the bounds: a lone message is judged by
    // the message size limits when it is written.
    if (wasEmpty) {
        players().add(nullptr, cost);
    } else if (!players().admit(nullptr, writeQueue_.cost() + cost, queueByteLimit_, cost)) {
        cutForQueueOverflow();
        return;
    }
    writeQueue_.push(std::move(entry));
    if (wasEmpty && opened_) asyncWrite();
}

void WebSocket::cutForQueueOverflow() {
    queueOverflowed_ = true;
    tearDown();
}

void WebSocket::tearDown() {
    // A write in flight views its message's bytes: it stays until the
    // socket goes.
    uncountTotal(writeQueue_.dropWaitingIf([](const WriteQueue::Entry&) { return true; }));
    // No closing handshake: its frame would wait behind the write that the
    // player does not take. The pending read and write end with an error.
    streamOpen_.store(false);
    error_code ignored;
    getSocket().close(ignored);
    sendDisconnectBroad();
}

bool WebSocket::sendable(const WriteQueue::Entry& entry) {
    if ((entry.flags & kUnsendable) != 0) return false;
    const std::size_t size = entry.bytes.size();
    if ((entry.flags & kTextPayload) != 0) {
        if (size <= kMaxOutgoingText) return true;
        // An excerpt: the whole text could be a mebibyte or more.
        const std::string_view text(reinterpret_cast<const char*>(entry.bytes.sliceData()), entry.bytes.sliceSize());
        LOG_ERROR("메시지 크기 초과: {} bytes, {}", size, text.substr(0, kLoggedTextExcerpt));
        return false;
    }
    if (size == 0) {
        LOG_ERROR("빈 데이터 전송 시도");
        return false;
    }
    if (size > kMaxOutgoingBinary) {
        LOG_ERROR("메시지 크기 초과: {} bytes", size);
        return false;
    }
    return true;
}

// A continuation of the job that started the write: when the kernel takes
// the message at once, its completion runs next on the same worker instead
// of waking another one for it. Sound because a write is only ever started
// by a job of this socket's strand (posted or deferred there, never
// dispatched into from another job), which ends soon and never waits for
// the strand: close() does not block on it.
struct WebSocket::MessageWritten {
    using executor_type = Strand;
    // The write's operations (Beast's and the socket's) take recycled memory.
    using allocator_type = RecyclingAllocator<void>;
    Strand strand;
    std::shared_ptr<WebSocket> self;
    std::shared_ptr<WriteQueue::Batch> batch;

    executor_type get_executor() const noexcept { return strand; }
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()(const error_code& ec, std::size_t) { self->onMessageWritten(*batch, ec); }
    friend bool asio_handler_is_continuation(MessageWritten*) { return true; }
};

void WebSocket::asyncWrite() {
    if (!checkWebSocketValid()) {
        // Nothing is pending that could end a close waiting for the queue.
        if (closing_) finishClose();
        return;
    }
    // One message at a time: the next follows this one's completion.
    if (writeQueue_.writing()) return;
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    // Unsendable messages are dropped here in a loop, so a run of them
    // cannot grow the stack.
    while (writeQueue_.waiting() != 0) {
        const WriteQueue::Entry& front = writeQueue_.frontWaiting();
        if (!sendable(front)) {
            LOG_ERROR("Message에 잘못된 payload 자료형이 존재");
            uncountTotal(front.cost);
            writeQueue_.popWaiting();
            continue;
        }
        const bool isText = (front.flags & kTextFrame) != 0;
        const auto batch = writeQueue_.startWrite(false);
        std::visit(
            [&](auto& stream) {
                stream.text(isText);
                stream.async_write(batch->buffers, MessageWritten{strand_, self, batch});
            },
            ws_);
        return;
    }
    // Everything left was unsendable; a close waiting for the queue goes on.
    if (closing_) startClosingHandshake();
}

void WebSocket::onMessageWritten(const WriteQueue::Batch& batch, const error_code& ec) {
    if (!writeQueue_.isCurrent(batch)) return;
    if (ec) {
        LOG_INFO("WebSocket 연결 종료됨");
        streamOpen_.store(false);
        // Nothing more reaches this player: what waits for it goes.
        uncountTotal(writeQueue_.cost());
        writeQueue_.clear();
        sendDisconnectBroad();
        if (closing_) finishClose();
        return;
    }
    for (const auto& entry : writeQueue_.finishWrite()) uncountTotal(entry.cost);
    if (writeQueue_.waiting() != 0)
        asyncWrite();
    else if (closing_)
        startClosingHandshake();
}

void WebSocket::sendDisconnectBroad() {
    auto handler = handlerPort_.lock();
    if (!handler) return;
    // One exchange decides the single sender, so the session can never be
    // removed twice (a late second removal could hit a newer session that
    // drew the same key).
    if (disconnectSent_.exchange(true)) return;
    const int32_t sessionKey = handler->getBroadNoUuid();
    const int32_t broadNo = handler->getBroadNo();
    handler->routeToManager(Message(MsgTarget::CenterSocketHandler, MsgAction::SendQuitChannel, broadNo, -1));
    handler->routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, sessionKey, -1));
}

void WebSocket::close() {
    if (ws_.valueless_by_exception()) {
        LOG_ERROR("WebSocket::close - ws_ is valueless_by_exception");
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    closeAsync([done] { done->set_value(); });
    if (strand_.running_in_this_thread()) return;
    finished.wait_for(closeTimeout_ + kCloseWaitMargin);
}

void WebSocket::closeAsync(std::function<void()> onClosed) {
    if (ws_.valueless_by_exception()) {
        onClosed();
        return;
    }
    auto self = std::static_pointer_cast<WebSocket>(weak_from_this().lock());
    if (!self || strand_.get_inner_executor().context().stopped()) {
        // Nothing else can run on strand_ now (the socket is being destroyed,
        // or no worker runs the I/O context).
        closeInline();
        onClosed();
        return;
    }
    asio::post(strand_, [self, onClosed = std::move(onClosed)]() mutable { self->closeOnStrand(std::move(onClosed)); });
}

void WebSocket::closeOnStrand(std::function<void()> onClosed) {
    if (closing_) {
        // A second close waits for the first.
        if (closeOver_)
            onClosed();
        else
            closeWaiters_.push_back(std::move(onClosed));
        return;
    }
    // A connection already torn down (queue overflow) has no handshake left.
    if (!streamIsOpen() || !getSocket().is_open()) {
        onClosed();
        return;
    }
    closing_ = true;
    streamOpen_.store(false);
    closeWaiters_.push_back(std::move(onClosed));
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    // The bound covers the queued text and the handshake: a player that
    // takes neither gets its connection torn down, which ends both.
    closeBound_.arm(closeTimeout_, [weak = std::weak_ptr<WebSocket>(self)] {
        if (auto socket = weak.lock()) {
            error_code ignored;
            socket->getSocket().close(ignored);
        }
    });
    // Frames still waiting are of no use to a player that is leaving; the
    // text messages (a last reply, a reason) go out before the close frame.
    // A message in flight stays: its write views it.
    uncountTotal(writeQueue_.dropWaitingIf(
        [](const WriteQueue::Entry& entry) { return (entry.flags & kTextFrame) == 0; }));
    if (writeQueue_.writing()) return;  // the write chain starts the handshake once the text is out
    if (writeQueue_.waiting() != 0 && opened_) {
        asyncWrite();
        return;
    }
    startClosingHandshake();
}

void WebSocket::startClosingHandshake() {
    if (closeOver_ || handshakeStarted_) return;
    handshakeStarted_ = true;
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    // A pending read is not cancelled first: it receives the player's close
    // frame, ends with an error (log and disconnect notice), and the
    // handshake completes as the protocol wants.
    std::visit(
        [&](auto& stream) {
            stream.async_close(websocket::close_code::normal,
                               asio::bind_executor(strand_, [self](const error_code& ec) {
                                   // Cut by the close bound (a player that
                                   // never answers its close frame): no fault.
                                   if (ec == asio::error::operation_aborted)
                                       LOG_INFO("연결 종료 중 오류: {}", ec.message());
                                   else if (ec)
                                       LOG_ERROR("연결 종료 중 오류: {}", ec.message());
                                   error_code ignored;
                                   self->getSocket().close(ignored);
                                   self->finishClose();
                               }));
        },
        ws_);
}

void WebSocket::finishClose() {
    if (closeOver_) return;
    closeOver_ = true;
    closeBound_.cancel();
    auto waiters = std::move(closeWaiters_);
    closeWaiters_.clear();
    for (auto& waiter : waiters) waiter();
}

void WebSocket::closeInline() {
    if (!streamIsOpen() || !getSocket().is_open()) return;
    streamOpen_.store(false);
    tcp::socket& socket = getSocket();
    error_code ec;
    socket.cancel(ec);

    // A watchdog shuts the descriptor down at the bound, which ends the
    // blocking handshake; it never touches the descriptor once the
    // handshake is over.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool over = false;
    };
    auto gate = std::make_shared<Gate>();
    const int fd = socket.native_handle();
    std::thread watchdog([gate, fd, bound = closeTimeout_]() {
        std::unique_lock<std::mutex> lock(gate->mutex);
        if (!gate->cv.wait_for(lock, bound, [&] { return gate->over; })) ::shutdown(fd, SHUT_RDWR);
    });
    ec.clear();
    std::visit([&](auto& stream) { stream.close(websocket::close_code::normal, ec); }, ws_);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->over = true;
    }
    gate->cv.notify_one();
    watchdog.join();
    if (ec) LOG_ERROR("연결 종료 중 오류: {}", ec.message());
    error_code ignored;
    socket.close(ignored);
}
