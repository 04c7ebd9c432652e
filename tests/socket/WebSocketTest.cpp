#include "socket/WebSocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/ReceiveLimitPolicy.h"
#include "fakes/IoContextThreads.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/RecordingSocketHandler.h"
#include "fakes/TestCert.h"
#include "fakes/WsTestClient.h"
#include "socket/ReadGate.h"

using testsupport::LogCapture;

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testsupport::RecordingSocketHandler;
using testsupport::WsTestClient;
using Kind = RecordingSocketHandler::Kind;

namespace {

// Stand-in for the player socket kinds: the opening handshake (TLS first
// when the stream is TLS), then the read loop.
class TestWebSocket : public WebSocket {
public:
    TestWebSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& s,
                  std::chrono::milliseconds closeTimeout)
        : WebSocket(ioc, std::move(handler), std::move(s), closeTimeout) {}
    TestWebSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& s,
                  asio::ssl::context& ctx, std::chrono::milliseconds closeTimeout)
        : WebSocket(ioc, std::move(handler), std::move(s), ctx, closeTimeout) {}

    bool startReading = true;
    std::atomic<bool> opened{false};

    void webSocketAccept() override {
        auto self = std::static_pointer_cast<TestWebSocket>(shared_from_this());
        asio::post(strand_, [self] {
            std::visit(
                [&](auto& stream) {
                    stream.read_message_max(16u << 20);
                    auto upgrade = [self, &stream] {
                        stream.async_accept([self](const boost::system::error_code& ec) { self->accepted(ec); });
                    };
                    if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, TlsStream>) {
                        stream.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                            [self, upgrade](const boost::system::error_code& ec) {
                                                                if (ec) return self->accepted(ec);
                                                                upgrade();
                                                            });
                    } else {
                        upgrade();
                    }
                },
                self->ws_);
        });
    }

private:
    void accepted(const boost::system::error_code& ec) {
        if (ec) {
            sendDisconnectBroad();
            return;
        }
        opened = true;
        if (startReading) asyncRead();
    }
};

class WebSocketTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        certDir_ = new testsupport::TempDir();
        ASSERT_TRUE(testsupport::makeCertPair(certDir_->path()));
    }
    static void TearDownTestSuite() {
        delete certDir_;
        certDir_ = nullptr;
    }

    void SetUp() override {
        manager_ = std::make_shared<testsupport::MessageRecordingManager>(ioc_);
        handler_ = std::make_shared<RecordingSocketHandler>(ioc_, manager_);
        handler_->sessionKey = 77;
        handler_->broadNo = 12345;
        serverTls_.use_certificate_chain_file((certDir_->path() / "localhost.crt").string());
        serverTls_.use_private_key_file((certDir_->path() / "localhost.key").string(), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
    }
    void TearDown() override {
        socket_.reset();
        handler_.reset();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

    bool tls() const { return GetParam(); }
    std::unique_ptr<WsTestClient> makeClient() {
        return std::make_unique<WsTestClient>(tls(), certDir_->path() / "localhost.crt");
    }

    // Accepts the client's connection and completes the opening handshake.
    std::shared_ptr<TestWebSocket> open(WsTestClient& client, std::chrono::milliseconds closeTimeout = 3000ms,
                                        bool startReading = true) {
        auto connected = std::async(std::launch::async,
                                    [&] { return client.connect(acceptor_.local_endpoint().port()); });
        tcp::socket accepted(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(accepted, ec);
        EXPECT_FALSE(ec) << ec.message();
        if (serverSendBuffer_ > 0) accepted.set_option(asio::socket_base::send_buffer_size(serverSendBuffer_), ec);
        // The socket keeps the players' limit it is made with.
        std::optional<SendLimitPolicy::Override> limit;
        if (queueByteLimit_ > 0) limit.emplace(SendLimitPolicy::players(), queueByteLimit_, std::nullopt);
        std::shared_ptr<TestWebSocket> socket =
            tls() ? std::make_shared<TestWebSocket>(ioc_, handler_, std::move(accepted), serverTls_, closeTimeout)
                  : std::make_shared<TestWebSocket>(ioc_, handler_, std::move(accepted), closeTimeout);
        socket->startReading = startReading;
        if (stallBound_.count() != 0) socket->setMessageStallBound(stallBound_);
        socket->webSocketAccept();
        EXPECT_FALSE(connected.get()) << "client upgrade failed";
        EXPECT_TRUE(testsupport::waitFor([&] { return socket->opened.load(); }, 10s));
        return socket;
    }

    // Queues the messages from the handler's strand, as the player handler
    // does, and waits until the socket has taken them into its queue: on a
    // busy machine the socket's strand can fall behind a test that pushes in
    // a loop, and the jobs carrying the messages there would be counted as
    // the queue's memory.
    void sendFromHandler(const std::shared_ptr<TestWebSocket>& socket, std::vector<OutMessage> messages) {
        auto batch = std::make_shared<std::vector<OutMessage>>(std::move(messages));
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(handler_->strand(), [socket, batch, done] {
            for (auto& m : *batch) socket->sendMessage(std::move(m));
            done->set_value();
        });
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    }

    // Pushes 64 KiB binary frames from the handler's strand at a steady pace
    // (at most about 6 MiB/s) until `total` bytes went out or stop() holds; calls
    // sample() after each step. Returns the number of frames pushed.
    static constexpr size_t kFrame = 64 * 1024;
    size_t pushFrames(const std::shared_ptr<TestWebSocket>& socket, size_t total, const std::function<bool()>& stop,
                      const std::function<void()>& sample) {
        size_t frames = 0;
        for (size_t sent = 0; sent < total && !stop(); sent += kFrame) {
            std::vector<OutMessage> out;
            out.emplace_back(false, std::vector<uint8_t>(kFrame, 0x5a));
            sendFromHandler(socket, std::move(out));
            ++frames;
            std::this_thread::sleep_for(10ms);  // the pace
            sample();
        }
        return frames;
    }

    std::vector<Message> routed() { return manager_->messages(); }
    // What the socket has set off so far has reached the manager.
    void settleRoutes() {
        if (socket_) {
            ASSERT_TRUE(testsupport::drainStrand(socket_->strand()));
        }
        ASSERT_TRUE(testsupport::drainActors(*handler_, *manager_));
    }
    void expectOneDisconnectNotice() {
        ASSERT_TRUE(manager_->waitForCount(2, 10s));
        ASSERT_NO_FATAL_FAILURE(settleRoutes());
        const auto messages = routed();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].target, MsgTarget::CenterSocketHandler);
        EXPECT_EQ(messages[0].action, MsgAction::SendQuitChannel);
        EXPECT_EQ(messages[0].broadNo, 12345);
        EXPECT_EQ(messages[0].quality, -1);
        EXPECT_EQ(messages[1].target, MsgTarget::SessionManager);
        EXPECT_EQ(messages[1].action, MsgAction::RemoveBroad);
        EXPECT_EQ(messages[1].broadNo, 77);
        EXPECT_EQ(messages[1].quality, -1);
    }

    static testsupport::TempDir* certDir_;
    testsupport::LogCapture log_;
    testsupport::IoContextThreads io_{4};
    asio::io_context& ioc_ = io_.ioc();
    asio::ssl::context serverTls_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{ioc_};
    std::shared_ptr<testsupport::MessageRecordingManager> manager_;
    std::shared_ptr<RecordingSocketHandler> handler_;
    std::shared_ptr<TestWebSocket> socket_;
    int serverSendBuffer_ = 0;     // SO_SNDBUF of the accepted socket (0: system default)
    std::chrono::milliseconds stallBound_{0};  // of incoming messages (0: the socket's default)
    size_t queueByteLimit_ = 0;    // bound on queued bytes (0: the socket's default)
};

testsupport::TempDir* WebSocketTest::certDir_ = nullptr;

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// A reply can be handed over while the opening handshake is still under
// way (the player saw the upgrade answer before the agent's side finished):
// it waits and goes out once the stream is open, instead of ending the session.
TEST_P(WebSocketTest, MessagesSentBeforeTheHandshakeEndsGoOutAfterIt) {
    auto client = makeClient();
    auto connected = std::async(std::launch::async, [&] { return client->connect(acceptor_.local_endpoint().port()); });
    tcp::socket accepted(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(accepted, ec);
    ASSERT_FALSE(ec) << ec.message();
    socket_ = tls() ? std::make_shared<TestWebSocket>(ioc_, handler_, std::move(accepted), serverTls_, 3000ms)
                    : std::make_shared<TestWebSocket>(ioc_, handler_, std::move(accepted), 3000ms);
    std::vector<OutMessage> early;
    early.emplace_back(true, std::string(R"({"SVC":18})"));
    early.emplace_back(false, bytes({0xff, 1}));
    sendFromHandler(socket_, std::move(early));
    socket_->webSocketAccept();
    ASSERT_FALSE(connected.get()) << "client upgrade failed";

    auto first = client->read();
    ASSERT_FALSE(first.ec) << first.ec.message();
    EXPECT_TRUE(first.text);
    EXPECT_EQ(first.data, R"({"SVC":18})");
    auto second = client->read();
    ASSERT_FALSE(second.ec) << second.ec.message();
    EXPECT_FALSE(second.text);
    EXPECT_EQ(second.data, std::string("\xff\x01", 2));
    EXPECT_TRUE(handler_->eventsOf(Kind::Error).empty());
    EXPECT_TRUE(routed().empty()) << "no disconnect notice";
}

TEST_P(WebSocketTest, TextAndBinaryMessagesTravelBothWays) {
    auto client = makeClient();
    socket_ = open(*client);

    ASSERT_FALSE(client->send(R"({"SVC":1,"DATA":{}})", true));
    ASSERT_FALSE(client->send(std::string("\x00\x01\xff", 3), false));
    ASSERT_TRUE(handler_->waitForCount(Kind::Text, 2, 10s));
    const auto texts = handler_->eventsOf(Kind::Text);
    EXPECT_EQ(texts[0].bytes, R"({"SVC":1,"DATA":{}})");
    EXPECT_EQ(texts[1].bytes, std::string("\x00\x01\xff", 3));
    EXPECT_TRUE(texts[0].onOwnStrand && texts[1].onOwnStrand);

    // The frame type follows isText alone, whatever holds the bytes.
    std::vector<OutMessage> out;
    out.emplace_back(true, std::string(R"({"SVC":2})"));
    out.emplace_back(false, bytes({0xff, 0xff, 1, 2}));
    out.emplace_back(false, std::string("as-binary"));
    out.emplace_back(true, bytes({'a', 'b'}));
    sendFromHandler(socket_, std::move(out));

    const std::vector<std::pair<bool, std::string>> expected = {
        {true, R"({"SVC":2})"}, {false, std::string("\xff\xff\x01\x02", 4)}, {false, "as-binary"}, {true, "ab"}};
    for (const auto& [text, data] : expected) {
        const auto got = client->read();
        ASSERT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.text, text);
        EXPECT_EQ(got.data, data);
    }
    EXPECT_TRUE(routed().empty());
}

TEST_P(WebSocketTest, IncomingMessageOverOneMebibyteEndsHandingOnButNotWritingOrTheNoticeOfLeaving) {
    auto client = makeClient();
    socket_ = open(*client);

    ASSERT_FALSE(client->send(std::string(WebSocket::kMaxIncomingMessage, 'a'), true));
    ASSERT_TRUE(handler_->waitForCount(Kind::Text, 1, 5s));
    EXPECT_EQ(handler_->eventsOf(Kind::Text)[0].bytes.size(), WebSocket::kMaxIncomingMessage);

    const size_t heapBefore = testsupport::liveHeapBytes();
    ASSERT_FALSE(client->send(std::string(2 * WebSocket::kMaxIncomingMessage + 1, 'b'), false));
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.contains("버퍼 크기 초과: 2097153"); }, 5s));
    // The oversized message's buffer goes at once.
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::liveHeapBytes() < heapBefore + (256u << 10); }, 2s))
        << "heap grew by " << (testsupport::liveHeapBytes() - heapBefore) << " bytes";
    ASSERT_FALSE(client->send("after", true));

    std::vector<OutMessage> out;
    out.emplace_back(true, std::string("still-writing"));
    sendFromHandler(socket_, std::move(out));
    const auto got = client->read();
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.data, "still-writing");
    EXPECT_TRUE(routed().empty());

    // The player's leaving is still seen: its close is answered and the
    // session is told to go.
    EXPECT_FALSE(client->close());
    expectOneDisconnectNotice();
    // The close came after "after" on the connection, and the notice's
    // routes are settled: "after" was read before it, and not handed on.
    EXPECT_EQ(handler_->count(Kind::Text), 1u);
}

// A message over the bound is dropped as it streams in, not held until it is
// whole: a player holding back the end of a 15 MiB message costs the socket
// no more than the bound. The connection stays: writing goes on, the
// message's end is logged with its size, and the player's leaving is seen.
TEST_P(WebSocketTest, MessageOverOneMebibyteIsDroppedAsItStreamsIn) {
    auto client = makeClient();
    socket_ = open(*client);
    constexpr size_t kPart = 64u << 10, kParts = 15 * 16;  // 15 MiB

    const size_t heapBefore = testsupport::liveHeapBytes();
    size_t grew = 0;
    const auto sample = [&] {
        grew = std::max(grew, testsupport::liveHeapBytes() - std::min(heapBefore, testsupport::liveHeapBytes()));
    };
    const std::string part(kPart, 'c');
    for (size_t i = 0; i + 1 < kParts; ++i) {
        ASSERT_FALSE(client->sendPart(part, true, false, 10s)) << i;
        sample();
    }
    // What the kernel still held reaches the socket meanwhile.
    testsupport::waitFor([&] { return sample(), false; }, 1s);
    EXPECT_LT(grew, 3u << 20) << "the socket held the message";

    std::vector<OutMessage> out;
    out.emplace_back(true, std::string("still-writing"));
    sendFromHandler(socket_, std::move(out));
    const auto got = client->read();
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.data, "still-writing");

    ASSERT_FALSE(client->sendPart(part, true, true));
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.contains("버퍼 크기 초과: 15728640"); }, 5s));
    // Nothing of it stays.
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::liveHeapBytes() < heapBefore + (256u << 10); }, 2s))
        << "heap grew by " << (testsupport::liveHeapBytes() - heapBefore) << " bytes";
    ASSERT_FALSE(client->send("after", true));
    EXPECT_FALSE(client->close());
    expectOneDisconnectNotice();
    EXPECT_EQ(handler_->count(Kind::Text), 0u);
    EXPECT_EQ(ReceiveLimitPolicy::players().held(), 0u);
}

// Players that each hold back the end of a message never keep another's
// message waiting: the room a message really holds is charged as it grows,
// and at the bound over all players the one that has held the most for the
// longest is ended (one log line, the managers told) to make room, never the
// newcomer. The others keep their place and finish.
TEST_P(WebSocketTest, PlayersHoldingBackTheirMessagesNeverKeepAnotherWaiting) {
    ReceiveLimitPolicy& room = ReceiveLimitPolicy::players();
    constexpr size_t kMessage = 64'000, kSent = 60'000, kLimit = 200'000;  // room for three
    struct Restore {
        ReceiveLimitPolicy& room;
        size_t limit;
        ~Restore() { room.setLimit(limit); }
    } restore{room, room.limit()};
    room.setLimit(kLimit);
    size_t most = 0;
    const std::string cutLine = "수신 메모리 한도 초과: 미완성 메시지 64000 bytes를 ";
    const auto settled = [&](size_t held, size_t cuts) {
        return testsupport::waitFor(
            [&] { return (most = std::max(most, room.held())) == held && log_.count(cutLine) == cuts; }, 10s);
    };

    std::vector<std::unique_ptr<WsTestClient>> holders;
    std::vector<std::shared_ptr<TestWebSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(makeClient());
        sockets.push_back(open(*holders.back()));
        ASSERT_FALSE(holders.back()->sendRaw(WsTestClient::frameHead(kMessage, true) +
                                             std::string(kSent, static_cast<char>('A' + i))));
        // Each holds its message's size; the fourth makes room by ending the first.
        ASSERT_TRUE(settled(std::min<size_t>(i + 1, 3) * kMessage, i == 3 ? 1 : 0)) << i << ": " << room.held();
    }
    auto other = makeClient();
    sockets.push_back(open(*other));
    ASSERT_FALSE(other->send(std::string(6000, 'q'), true));
    ASSERT_TRUE(handler_->waitForCount(Kind::Text, 1, 10s)) << "the ordinary message waited";
    EXPECT_EQ(handler_->eventsOf(Kind::Text)[0].bytes, std::string(6000, 'q'));

    // The two oldest were ended, each with one line.
    for (size_t i : {0, 1}) {
        EXPECT_TRUE(holders[i]->read(10s).ec) << i;
    }
    EXPECT_EQ(log_.count(cutLine), 2u) << log_.text();
    EXPECT_EQ(log_.count("메시지 수신 정지"), 0u);
    // The others finish.
    for (size_t i : {2, 3}) {
        ASSERT_FALSE(holders[i]->sendRaw(std::string(kMessage - kSent, 'z')));
    }
    ASSERT_TRUE(handler_->waitForCount(Kind::Text, 3, 10s));
    for (const auto& text : handler_->eventsOf(Kind::Text)) EXPECT_NE(text.bytes[0], 'A');
    EXPECT_LE(most, kLimit);
    EXPECT_TRUE(testsupport::waitFor([&] { return room.held() == 0; }, 5s)) << room.held();
    ASSERT_TRUE(manager_->waitForCount(4, 10s));
    ASSERT_NO_FATAL_FAILURE(settleRoutes());
    EXPECT_EQ(routed().size(), 4u) << "one notice of leaving per ended player";
}

// A message that has begun and brings nothing for the stall bound ends its
// connection with one line, whatever it holds (a message over the bound
// holds nothing, and its size is logged as soon as its frame names it); one
// that keeps coming, however slowly, is not cut.
TEST_P(WebSocketTest, AMessageThatStopsEndsItsConnectionAtTheStallBound) {
    stallBound_ = 1s;
    struct Case {
        const char* name;
        uint64_t size;
        size_t sentFirst;
        bool trickle;  // then a byte every 100 ms for 2.5 bounds, then the rest
    };
    const Case cases[] = {
        {"stops halfway", 60'000, 30'000, false},
        {"stops in a message over the bound", 15u << 20, 2u << 20, false},
        {"trickles", 6'000, 1'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const size_t textsBefore = handler_->count(Kind::Text);
        auto client = makeClient();
        auto socket = open(*client);
        ASSERT_FALSE(client->sendRaw(WsTestClient::frameHead(c.size, true) + std::string(c.sentFirst, 's'), 20s));
        if (c.size > WebSocket::kMaxIncomingMessage) {
            EXPECT_TRUE(testsupport::waitFor([&] { return log_.contains("버퍼 크기 초과: 15728640"); }, 5s))
                << "the size is known from the frame's head";
        }
        if (!c.trickle) {
            EXPECT_TRUE(client->read(20s).ec) << "not ended";
            EXPECT_TRUE(testsupport::waitFor([&] { return log_.count("메시지 수신 정지: ") == 1; }, 5s))
                << log_.text();
            EXPECT_TRUE(testsupport::waitFor([] { return ReceiveLimitPolicy::players().held() == 0; }, 5s));
            EXPECT_EQ(log_.count("버퍼 크기 초과"), c.size > WebSocket::kMaxIncomingMessage ? 1u : 0u);
            continue;
        }
        size_t sent = c.sentFirst;
        for (int i = 0; i < 25; ++i, ++sent) {
            ASSERT_FALSE(client->sendRaw("t"));
            std::this_thread::sleep_for(100ms);  // the trickle's pace
        }
        ASSERT_FALSE(client->sendRaw(std::string(c.size - sent, 'e')));
        ASSERT_TRUE(handler_->waitForCount(Kind::Text, textsBefore + 1, 10s));
        EXPECT_EQ(handler_->eventsOf(Kind::Text).back().bytes.size(), c.size);
        EXPECT_EQ(log_.count("메시지 수신 정지"), 0u);
    }
}

// A handler that has fallen behind: the socket stops reading at the gate's
// bound, so TCP holds the player back, and nothing is lost.
TEST_P(WebSocketTest, ReadingWaitsWhileTheHandlerIsBehind) {
    auto client = makeClient();
    socket_ = open(*client);
    constexpr size_t kLimit = 1u << 20, kMessage = 256u << 10;
    constexpr int kMessages = 48;  // 12 MiB
    socket_->readGate().setLimit(kLimit);
    handler_->hold();

    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            if (client->send(std::string(kMessage, static_cast<char>('A' + i % 26)), true, 20s)) return;
            ++sent;
        }
    });
    // The loop pauses once what waits for the handler reaches the bound.
    ASSERT_TRUE(testsupport::waitFor([&] { return socket_->readGate().pending() >= kLimit; }, 20s))
        << socket_->readGate().pending();
    const size_t pending = socket_->readGate().pending();
    EXPECT_LE(pending, kLimit + kMessage + ReadGate::kPerHandOverCost);
    // The hand-over that reached the bound paused the loop in the same job:
    // no read is outstanding, so nothing more can be handed on.
    EXPECT_EQ(testsupport::askOn(socket_->strand(), [&] { return socket_->readPaused(); }), true)
        << "reading went on past the bound";
    EXPECT_EQ(socket_->readGate().pending(), pending) << "reading went on past the bound";
    EXPECT_LT(sent.load(), kMessages) << "the sender was never held back";

    handler_->release();
    sender.join();
    ASSERT_EQ(sent.load(), kMessages);
    ASSERT_TRUE(handler_->waitForCount(Kind::Text, kMessages, 20s));
    const auto texts = handler_->eventsOf(Kind::Text);
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(texts[i].bytes.size(), kMessage);
        EXPECT_EQ(texts[i].bytes[0], static_cast<char>('A' + i % 26)) << i;
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return socket_->readGate().pending() == 0; }, 2s));
    EXPECT_TRUE(routed().empty());
}

TEST_P(WebSocketTest, OutgoingLimitsDropOnlyTheOffendingMessages) {
    queueByteLimit_ = 64u << 20;  // the whole batch waits at once
    auto client = makeClient();
    socket_ = open(*client);

    std::vector<OutMessage> out;
    out.emplace_back(true, std::string(WebSocket::kMaxOutgoingText, 't'));
    out.emplace_back(true, std::string(WebSocket::kMaxOutgoingText + 1, 'T'));
    out.emplace_back(false, std::vector<uint8_t>(WebSocket::kMaxOutgoingBinary, 7));
    out.emplace_back(false, std::vector<uint8_t>());
    out.emplace_back(false, std::vector<uint8_t>(WebSocket::kMaxOutgoingBinary + 1, 8));
    out.emplace_back(true, true);
    out.emplace_back(true, std::string());
    out.emplace_back(true, std::string("last"));
    sendFromHandler(socket_, std::move(out));

    struct Expect {
        bool text;
        size_t size;
    };
    for (const auto& e : std::vector<Expect>{{true, WebSocket::kMaxOutgoingText},
                                             {false, WebSocket::kMaxOutgoingBinary},
                                             {true, 0},
                                             {true, 4}}) {
        // Ten mebibytes through TLS under the sanitizers on a loaded machine.
        const auto got = client->read(30s);
        ASSERT_FALSE(got.ec) << got.ec.message() << " waiting for " << e.size << " bytes";
        EXPECT_EQ(got.text, e.text);
        EXPECT_EQ(got.data.size(), e.size);
    }
    // The oversized text is logged as its first 512 bytes only.
    EXPECT_TRUE(log_.contains("메시지 크기 초과: 1048577 bytes, " + std::string(512, 'T') + "\n")) << log_.text().size();
    EXPECT_FALSE(log_.contains(std::string(513, 'T')));
    EXPECT_TRUE(log_.contains("빈 데이터 전송 시도"));
    EXPECT_TRUE(log_.contains("메시지 크기 초과: 10485761 bytes"));
    EXPECT_EQ(log_.count("Message에 잘못된 payload 자료형이 존재"), 4u);
    EXPECT_TRUE(routed().empty());
}

TEST_P(WebSocketTest, DroppedClientSendsQuitThenRemoveExactlyOnce) {
    auto client = makeClient();
    socket_ = open(*client);
    client->dropConnection();
    expectOneDisconnectNotice();
    EXPECT_TRUE(log_.contains("WebSocket 연결 종료"));

    // Later sends meet the closed stream: logged, dropped, no second notice.
    std::vector<OutMessage> out;
    out.emplace_back(true, std::string("late"));
    sendFromHandler(socket_, std::move(out));
    EXPECT_TRUE(testsupport::waitFor([&] { return log_.contains("WebSocket이 닫혀있습니다"); }, 2s));
    ASSERT_NO_FATAL_FAILURE(settleRoutes());
    EXPECT_EQ(routed().size(), 2u);
}

TEST_P(WebSocketTest, CloseSendsNormalCodeAndEndsWhenThePlayerAnswers) {
    auto client = makeClient();
    socket_ = open(*client);
    auto reading = std::async(std::launch::async, [&] { return client->read(5s); });

    const auto start = std::chrono::steady_clock::now();
    socket_->close();  // default bound of 3 s; the answer comes long before
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    const auto got = reading.get();
    EXPECT_EQ(got.ec, websocket::error::closed) << got.ec.message();
    EXPECT_EQ(client->closeCode(), static_cast<uint16_t>(websocket::close_code::normal));
    EXPECT_FALSE(log_.contains("연결 종료 중 오류"));
    // The pending read ended with the close: one notice.
    expectOneDisconnectNotice();
}

TEST_P(WebSocketTest, CloseDoesNotWaitPastItsBoundForAPlayerThatNeverAnswers) {
    auto client = makeClient();
    const auto bound = 600ms;
    socket_ = open(*client, bound);

    const auto start = std::chrono::steady_clock::now();
    socket_->close();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, bound - 100ms);
    EXPECT_LT(elapsed, bound + 900ms);
    EXPECT_TRUE(log_.contains("연결 종료 중 오류: "));

    // The close frame carried 1000, and the connection is gone afterwards.
    const auto got = client->read(3s);
    EXPECT_TRUE(got.ec);
    EXPECT_NE(got.ec, asio::error::timed_out);
    EXPECT_EQ(client->closeCode(), static_cast<uint16_t>(websocket::close_code::normal));
    expectOneDisconnectNotice();
}

TEST_P(WebSocketTest, DestroyingAnOpenSocketClosesWithNormalCode) {
    auto client = makeClient();
    auto socket = open(*client, 600ms, /*startReading=*/false);
    auto reading = std::async(std::launch::async, [&] { return client->read(5s); });

    const auto start = std::chrono::steady_clock::now();
    socket.reset();  // the last owner: the destructor closes inline
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    const auto got = reading.get();
    EXPECT_EQ(got.ec, websocket::error::closed) << got.ec.message();
    EXPECT_EQ(client->closeCode(), static_cast<uint16_t>(websocket::close_code::normal));
}

// A frozen player: the queue grows behind a write it never takes, until the
// bound cuts the connection.
TEST_P(WebSocketTest, PlayerThatNeverReadsIsCutOffPastTheQueueBound) {
    constexpr size_t kLimit = 4u << 20;
    queueByteLimit_ = kLimit;
    serverSendBuffer_ = 16 * 1024;  // keep the kernel from absorbing the backlog
    auto client = makeClient();
    socket_ = open(*client);

    const std::string cutLine = "한계: " + std::to_string(kLimit) + ". 연결을 종료합니다.";
    const size_t baseline = testsupport::liveHeapBytes();
    size_t peak = baseline;
    pushFrames(
        socket_, 40u << 20, [&] { return log_.contains(cutLine); },
        [&] { peak = std::max(peak, testsupport::liveHeapBytes()); });

    EXPECT_LT(peak - baseline, kLimit + (4u << 20)) << "heap grew by " << (peak - baseline) << " bytes";
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.contains(cutLine); }, 2s));
    const std::string all = log_.text();
    const size_t at = all.find("전송 큐 한계 초과. 현재: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(all.rfind("[error] ", at), all.rfind('\n', at) + 1) << "not at error level";
    expectOneDisconnectNotice();

    // Whatever the kernel already held arrives, then the connection ends.
    boost::system::error_code end;
    for (int i = 0; i < 2000 && !end; ++i) end = client->read(3s).ec;
    EXPECT_TRUE(end);
    EXPECT_NE(end, asio::error::timed_out);

    // Nothing more goes out; the torn-down stream needs no closing handshake.
    std::vector<OutMessage> late;
    late.emplace_back(false, std::vector<uint8_t>(kFrame, 1));
    sendFromHandler(socket_, std::move(late));
    const auto start = std::chrono::steady_clock::now();
    socket_->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_NO_FATAL_FAILURE(settleRoutes());
    EXPECT_EQ(log_.count("전송 큐 한계 초과"), 1u);
    EXPECT_FALSE(log_.contains("연결 종료 중 오류"));
    EXPECT_EQ(routed().size(), 2u);
}

TEST_P(WebSocketTest, PlayerThatReadsIsNeverCutUnderTheSamePush) {
    queueByteLimit_ = 4u << 20;
    serverSendBuffer_ = 16 * 1024;
    auto client = makeClient();
    socket_ = open(*client);

    constexpr size_t kTotal = 12u << 20;
    std::atomic<size_t> received{0};
    boost::system::error_code failure;
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        while (received < kTotal / kFrame) {
            const auto got = client->read(30s);
            if (got.ec) {
                failure = got.ec;
                failed = true;
                return;
            }
            if (got.data.size() == kFrame) ++received;
        }
    });
    // The pace of a player that keeps up: never more than half the bound
    // ahead of what it has read. The queue holds at most what is ahead.
    size_t pushedSoFar = 0;
    const size_t pushed = pushFrames(
        socket_, kTotal, [&] { return failed.load(); },
        [&] {
            ++pushedSoFar;
            testsupport::waitFor([&] { return pushedSoFar <= received + (2u << 20) / kFrame || failed; }, 30s);
        });
    reader.join();

    EXPECT_FALSE(failure) << failure.message();
    EXPECT_EQ(pushed, kTotal / kFrame);
    EXPECT_EQ(received.load(), pushed);
    EXPECT_FALSE(log_.contains("전송 큐 한계 초과"));
    EXPECT_TRUE(routed().empty());
}

// Small replies to a player that never reads: the bound counts what each
// queued message really costs, not only its text, so the heap stays near
// the bound.
TEST_P(WebSocketTest, SmallMessagesCountWhatTheyReallyCost) {
    constexpr size_t kLimit = 1u << 20;
    queueByteLimit_ = kLimit;
    serverSendBuffer_ = 16 * 1024;
    auto client = makeClient();
    socket_ = open(*client);

    const std::string reply = R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})";
    const size_t baseline = testsupport::liveHeapBytes();
    size_t peak = baseline, pushed = 0;
    while (!log_.contains("전송 큐 한계 초과") && pushed < 200000) {
        std::vector<OutMessage> batch;
        for (int i = 0; i < 500; ++i) batch.emplace_back(true, std::string(reply));
        sendFromHandler(socket_, std::move(batch));
        pushed += 500;
        peak = std::max(peak, testsupport::liveHeapBytes());
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.contains("전송 큐 한계 초과"); }, 2s));
    EXPECT_LT(peak - baseline, kLimit + (512u << 10)) << "heap grew by " << (peak - baseline) << " bytes";
    // Counting the text alone would have let four times as many wait.
    EXPECT_LT(pushed, kLimit / reply.size() / 2);
    expectOneDisconnectNotice();
}

// The bound over all players: a player within its own bound is cut when
// all queues together would pass the common one; the common count returns
// to zero when the sockets go.
TEST_P(WebSocketTest, AllQueuesTogetherAreBounded) {
    constexpr size_t kTotal = 2u << 20;
    std::optional<SendLimitPolicy::Override> total(std::in_place, SendLimitPolicy::players(), std::nullopt, kTotal);
    serverSendBuffer_ = 16 * 1024;
    auto client = makeClient();
    socket_ = open(*client);
    const size_t before = SendLimitPolicy::players().total();

    pushFrames(
        socket_, 16u << 20, [&] { return log_.contains("전체 전송 큐 한계 초과"); }, [] {});
    total.reset();
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.contains("전체 전송 큐 한계 초과. 현재: "); }, 2s));
    EXPECT_TRUE(log_.contains("> 한계: " + std::to_string(kTotal) + ". 연결을 종료합니다."));
    EXPECT_FALSE(log_.contains("\n전송 큐 한계 초과")) << "cut by its own bound instead";
    EXPECT_LE(SendLimitPolicy::players().total(), before + kTotal);
    expectOneDisconnectNotice();

    client.reset();
    socket_.reset();
    EXPECT_TRUE(testsupport::waitFor([&] { return SendLimitPolicy::players().total() == before; }, 2s))
        << SendLimitPolicy::players().total();
}

// A player that is being closed gets the text already queued for it (a last
// reply, the reason it is sent away) before the close frame; the frames
// waiting behind the one in flight are dropped.
TEST_P(WebSocketTest, CloseSendsQueuedTextBeforeTheCloseFrame) {
    serverSendBuffer_ = 16 * 1024;
    auto client = makeClient();
    socket_ = open(*client, 3000ms, /*startReading=*/true);

    constexpr int kFrames = 40;
    std::vector<OutMessage> out;
    for (int i = 0; i < kFrames; ++i) out.emplace_back(false, std::vector<uint8_t>(kFrame, 0x5a));
    out.emplace_back(true, std::string("goodbye"));
    const size_t before = SendLimitPolicy::players().total();
    sendFromHandler(socket_, std::move(out));
    // The write chain is under way: a frame has gone out, the others wait.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return SendLimitPolicy::players().total() < before + kFrames * kFrame; }, 10s))
        << SendLimitPolicy::players().total() - before;

    auto closing = std::async(std::launch::async, [&] { socket_->close(); });
    // The close has dropped the frames behind the one in flight.
    ASSERT_TRUE(testsupport::waitFor([&] { return SendLimitPolicy::players().total() < before + 2 * kFrame; }, 10s))
        << SendLimitPolicy::players().total() - before;
    int frames = 0;
    WsTestClient::Received got;
    for (int i = 0; i <= kFrames + 1; ++i) {
        got = client->read(5s);
        if (got.ec || got.text) break;
        ++frames;
    }
    ASSERT_FALSE(got.ec) << got.ec.message() << " after " << frames << " frames";
    EXPECT_EQ(got.data, "goodbye");
    EXPECT_LT(frames, kFrames) << "queued frames were not dropped";
    const auto end = client->read(5s);
    EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
    EXPECT_EQ(client->closeCode(), static_cast<uint16_t>(websocket::close_code::normal));
    EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(log_.contains("연결 종료 중 오류"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

// Without a stream behind it: the notice race and the close of a stream that
// never opened.
class WebSocketNoPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = std::make_shared<testsupport::MessageRecordingManager>(ioc_);
        handler_ = std::make_shared<RecordingSocketHandler>(ioc_, manager_);
    }
    void TearDown() override { handler_.reset(); }
    std::shared_ptr<TestWebSocket> unopened() {
        return std::make_shared<TestWebSocket>(ioc_, handler_, tcp::socket(ioc_), 600ms);
    }

    testsupport::LogCapture log_;
    testsupport::IoContextThreads io_{2};
    asio::io_context& ioc_ = io_.ioc();
    std::shared_ptr<testsupport::MessageRecordingManager> manager_;
    std::shared_ptr<RecordingSocketHandler> handler_;
};

TEST_F(WebSocketNoPeerTest, ConcurrentDisconnectNoticesFromRacingThreadsGoOutOnce) {
    constexpr int kRounds = 20, kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        auto socket = unopened();
        std::atomic<int> ready{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < kThreads; ++i)
            racers.emplace_back([&] {
                ++ready;
                while (ready < kThreads) {
                }
                socket->sendDisconnectBroad();
            });
        for (auto& t : racers) t.join();
    }
    ASSERT_TRUE(manager_->waitForCount(2 * kRounds, 10s));
    // Every racer has returned: its notice, if it sent one, is queued.
    ASSERT_TRUE(testsupport::drainActors(*manager_));
    const auto messages = manager_->messages();
    ASSERT_EQ(messages.size(), 2u * kRounds);
    for (size_t i = 0; i < messages.size(); i += 2) {
        EXPECT_EQ(messages[i].action, MsgAction::SendQuitChannel);
        EXPECT_EQ(messages[i + 1].action, MsgAction::RemoveBroad);
    }
}

TEST_F(WebSocketNoPeerTest, NoticeWithoutHandlerSendsNothingAndCloseOfUnopenedStreamDoesNothing) {
    auto orphan = std::make_shared<RecordingSocketHandler>(ioc_, manager_);
    auto socket = std::make_shared<TestWebSocket>(ioc_, orphan, tcp::socket(ioc_), 600ms);
    orphan.reset();
    socket->sendDisconnectBroad();

    const auto start = std::chrono::steady_clock::now();
    socket->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    std::weak_ptr<TestWebSocket> gone = socket;
    socket.reset();
    // Whatever the socket's end does has run once it is gone.
    ASSERT_TRUE(testsupport::waitFor([&] { return gone.expired(); }, 5s));
    ASSERT_TRUE(testsupport::drainActors(*manager_));
    EXPECT_TRUE(manager_->messages().empty());
    EXPECT_EQ(log_.text(), "");
}

}  // namespace
