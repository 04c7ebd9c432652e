#include "socket/WebSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/BaseHandler.h"
#include "core/Logger.h"
#include "core/Message.h"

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

// Bytes a queued message holds.
std::size_t payloadSize(const WebSocketPayload& payload) {
    if (const auto* text = std::get_if<std::string>(&payload)) return text->size();
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&payload)) return bytes->size();
    if (const auto* gather = std::get_if<GatherBuffer>(&payload)) return gather->size();
    return 0;
}

}  // namespace

WebSocket::WebSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& accepted,
                     std::chrono::milliseconds closeTimeout)
    : BaseSocket(ioc, std::move(handler)),
      ws_(std::in_place_index<0>, moveOntoStrand(strand_, std::move(accepted))),
      closeTimeout_(closeTimeout) {}

WebSocket::WebSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& accepted,
                     asio::ssl::context& ctx, std::chrono::milliseconds closeTimeout)
    : BaseSocket(ioc, std::move(handler)),
      ws_(std::in_place_index<1>, moveOntoStrand(strand_, std::move(accepted)), ctx),
      closeTimeout_(closeTimeout) {}

WebSocket::~WebSocket() { close(); }

std::string WebSocket::socketTag() const { return "WebSocket"; }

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
        streamOpen_.store(open);
    } else {
        open = streamOpen_.load();
    }
    if (open) return true;
    LOG_ERROR("WebSocket이 닫혀있습니다");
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
        if (!outQueue_.empty()) asyncWrite();
    }
    std::visit(
        [&](auto& stream) {
            stream.async_read(wsReadBuffer_,
                              asio::bind_executor(strand_, [self](const error_code& ec, std::size_t size) {
                                  self->onRead(ec, size);
                              }));
        },
        ws_);
}

void WebSocket::onRead(const error_code& ec, std::size_t size) {
    if (ec) {
        LOG_INFO("WebSocket 연결 종료");
        streamOpen_.store(streamIsOpen());
        sendDisconnectBroad();
        return;
    }
    if (size > kMaxIncomingMessage) {
        LOG_ERROR("버퍼 크기 초과: {}", size);
        return;
    }
    try {
        std::string text = boost::beast::buffers_to_string(wsReadBuffer_.data());
        wsReadBuffer_.consume(wsReadBuffer_.size());
        if (auto handler = handlerPort_.lock()) {
            asio::post(handler->strand(),
                       [handler, text = std::move(text)]() { handler->handleReceiveData(text); });
        }
        if (checkWebSocketValid()) asyncRead();
    } catch (const std::exception& e) {
        LOG_ERROR("데이터 처리 중 오류: {}", e.what());
    }
}

void WebSocket::sendMessage(OutMessage&& message) {
    // The stream's state is only known on the socket's strand: checked from
    // the caller's strand it can still read "closed" for a connection whose
    // opening handshake has just finished, which would end a live session.
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    asio::post(strand_, [self, message = std::move(message)]() mutable {
        // Before the opening handshake has finished the message waits in
        // the queue; the stream cannot be asked yet.
        if (self->opened_ && !self->checkWebSocketValid()) return;
        self->enqueueMessage(std::move(message));
    });
}

void WebSocket::enqueueMessage(OutMessage&& message) {
    // Sends posted before the cut arrive afterwards; nothing more goes out.
    if (queueOverflowed_) return;
    const bool wasEmpty = outQueue_.empty();
    const std::size_t size = payloadSize(message.payload);
    const std::size_t limit = queueByteLimit_.load();
    // Only a backlog counts against the bound: a lone message is judged by
    // the message size limits when it is written.
    if (!wasEmpty && queuedBytes_ + size > limit) {
        cutForQueueOverflow(queuedBytes_ + size, limit);
        return;
    }
    queuedBytes_ += size;
    outQueue_.push_back(std::move(message));
    if (wasEmpty && opened_) asyncWrite();
}

void WebSocket::cutForQueueOverflow(std::size_t queued, std::size_t limit) {
    queueOverflowed_ = true;
    LOG_ERROR("전송 큐 한계 초과. 현재: {} > 한계: {}. 연결을 종료합니다.", queued, limit);
    // The front message may be under a write in flight, which views its
    // bytes: it stays until the socket goes.
    if (!outQueue_.empty()) {
        outQueue_.erase(outQueue_.begin() + 1, outQueue_.end());
        queuedBytes_ = payloadSize(outQueue_.front().payload);
    }
    // No closing handshake: its frame would wait behind the write that the
    // player does not take. The pending read and write end with an error.
    streamOpen_.store(false);
    error_code ignored;
    getSocket().close(ignored);
    sendDisconnectBroad();
}

std::optional<std::array<asio::const_buffer, 2>> WebSocket::makeBuffer(const WebSocketPayload& payload) {
    using Parts = std::array<asio::const_buffer, 2>;
    if (const auto* text = std::get_if<std::string>(&payload)) {
        if (text->size() > kMaxOutgoingText) {
            LOG_ERROR("메시지 크기 초과: {} bytes, {}", text->size(), *text);
            return std::nullopt;
        }
        return Parts{asio::buffer(*text), asio::const_buffer()};
    }
    auto binary = [](std::size_t size) {
        if (size == 0) {
            LOG_ERROR("빈 데이터 전송 시도");
            return false;
        }
        if (size > kMaxOutgoingBinary) {
            LOG_ERROR("메시지 크기 초과: {} bytes", size);
            return false;
        }
        return true;
    };
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&payload)) {
        if (!binary(bytes->size())) return std::nullopt;
        return Parts{asio::buffer(*bytes), asio::const_buffer()};
    }
    if (const auto* gather = std::get_if<GatherBuffer>(&payload)) {
        if (!binary(gather->size())) return std::nullopt;
        return gather->buffers();
    }
    return std::nullopt;
}

void WebSocket::asyncWrite() {
    if (!checkWebSocketValid()) return;
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    // Unsendable messages are dropped here in a loop, so a run of them
    // cannot grow the stack.
    while (!outQueue_.empty()) {
        OutMessage& front = outQueue_.front();
        const auto buffer = makeBuffer(front.payload);
        if (!buffer) {
            LOG_ERROR("Message에 잘못된 payload 자료형이 존재");
            queuedBytes_ -= payloadSize(front.payload);
            outQueue_.pop_front();
            continue;
        }
        const bool isText = front.isText;
        std::visit(
            [&](auto& stream) {
                stream.text(isText);
                stream.async_write(*buffer, asio::bind_executor(strand_, [self](const error_code& ec, std::size_t) {
                                       if (ec) {
                                           LOG_INFO("WebSocket 연결 종료됨");
                                           self->streamOpen_.store(self->streamIsOpen());
                                           self->sendDisconnectBroad();
                                           return;
                                       }
                                       if (!self->outQueue_.empty()) {
                                           self->queuedBytes_ -= payloadSize(self->outQueue_.front().payload);
                                           self->outQueue_.pop_front();
                                       }
                                       if (!self->outQueue_.empty()) self->asyncWrite();
                                   }));
            },
            ws_);
        return;
    }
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
    auto weak = weak_from_this();
    auto self = std::static_pointer_cast<WebSocket>(weak.lock());
    if (!self || strand_.get_inner_executor().context().stopped()) {
        // Nothing else can run on strand_ now (the socket is being destroyed,
        // or no worker runs the I/O context).
        closeInline();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(strand_, [self, done]() { self->closeOnStrand(done); });
    if (strand_.running_in_this_thread()) return;
    finished.wait_for(closeTimeout_ + kCloseWaitMargin);
}

void WebSocket::closeOnStrand(const std::shared_ptr<std::promise<void>>& done) {
    // A connection already torn down (queue overflow) has no handshake left.
    if (!streamIsOpen() || !getSocket().is_open()) {
        done->set_value();
        return;
    }
    streamOpen_.store(false);
    auto self = std::static_pointer_cast<WebSocket>(shared_from_this());
    // The bound: a player that never answers the close frame gets its
    // connection torn down, which ends the handshake.
    auto bound = std::make_shared<asio::steady_timer>(strand_, closeTimeout_);
    bound->async_wait([self](const error_code& ec) {
        if (ec) return;
        error_code ignored;
        self->getSocket().close(ignored);
    });
    // A pending read is not cancelled first: it receives the player's close
    // frame, ends with an error (log and disconnect notice), and the
    // handshake completes as the protocol wants.
    std::visit(
        [&](auto& stream) {
            stream.async_close(websocket::close_code::normal,
                               asio::bind_executor(strand_, [self, bound, done](const error_code& ec) {
                                   bound->cancel();
                                   if (ec) LOG_ERROR("연결 종료 중 오류: {}", ec.message());
                                   error_code ignored;
                                   self->getSocket().close(ignored);
                                   done->set_value();
                               }));
        },
        ws_);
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
