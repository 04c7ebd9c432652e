#include "AgentParts.h"
#include "child/ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/WireBytes.h"
#include "fakes/AgentProcess.h"
#include "fakes/ChildPeerClient.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/P2PManager.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/BroadManager.h"
#include "session/RecordingActors.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::ChildPeerClient;
using testsupport::waitFor;

namespace {

// The body of a broadcast-stream request: BrNo, nNodeKey, streamKey, then
// `extra` patterned bytes.
std::vector<uint8_t> streamRequest(uint32_t streamKey, std::size_t extra = 0) {
    BROADCAST_STREAM_REQ_VER2 req;
    req.BrNo = 271;
    req.nNodeKey = 0x1234;
    req.streamKey = streamKey;
    auto body = req.toBytes();
    for (std::size_t i = 0; i < extra; ++i) body.push_back(static_cast<uint8_t>(i * 7 + 1));
    return body;
}

// A header announcing `length` body bytes, with nothing behind it.
std::vector<uint8_t> headerOnly(uint16_t service, uint32_t length) {
    return testsupport::makeRawP2PPacket(P2P_PACKET_VERSION, service, length, streamPacketCheck(service, length), {});
}

class ListenSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_shared<testsupport::MessageRecordingManager>(io.ioc());
        info = std::make_shared<BroadInfo>();
        info->broadNo = 271;
    }
    void TearDown() override {
        if (listener) listener->stop();
    }

    // Makes and starts the listener; true once it has published its port.
    bool startListener(ListenSocket::Options options = {}) {
        listener = std::make_shared<ListenSocket>(io.ioc(), manager, options);
        listener->setInfo(info);
        listener->post(Message(MsgTarget::ListenSocket, MsgAction::Start));
        return waitFor([&] { return info->childTcpPort.load() != 0; }, 5s);
    }
    uint16_t port() const { return static_cast<uint16_t>(info->childTcpPort.load()); }

    // A range of one free port outside the peer range: a test that opens
    // many connections meets no other test's listener, nor its scans.
    static ListenSocket::Options privateRange() {
        ListenSocket::Options options;
        options.firstPort = options.lastPort = testsupport::freePort();
        return options;
    }

    // Starts a listener whose only port is already taken; its retries back
    // off up to maxRetryDelay (none: they keep the first delay).
    void startOnTakenPort(uint16_t taken, std::chrono::milliseconds retryDelay,
                          std::optional<std::chrono::milliseconds> maxRetryDelay = std::nullopt) {
        ListenSocket::Options options;
        options.firstPort = options.lastPort = taken;
        options.retryDelay = retryDelay;
        options.maxRetryDelay = maxRetryDelay.value_or(retryDelay);
        listener = std::make_shared<ListenSocket>(io.ioc(), manager, options);
        listener->setInfo(info);
        listener->post(Message(MsgTarget::ListenSocket, MsgAction::Start));
    }

    // Waits until every job queued so far on the listener's strand has run.
    bool drainListener() { return testsupport::drainActors(*listener); }

    testsupport::LogCapture logs;
    testsupport::IoContextThreads io;
    // The listener's timers run on it in the tests that install it.
    testsupport::ManualClock clock;
    std::shared_ptr<testsupport::MessageRecordingManager> manager;
    std::shared_ptr<BroadInfo> info;
    std::shared_ptr<ListenSocket> listener;
};

}  // namespace

TEST_F(ListenSocketTest, PublishesAPortOfTheRangeThatAScanFindsOnEveryInterface) {
    ASSERT_TRUE(startListener());
    EXPECT_GE(port(), NetworkUtils::UPNP_PORT_RANGE_START);
    EXPECT_LE(port(), NetworkUtils::UPNP_PORT_RANGE_END);

    // A client that knows only the range finds the port (other sessions may
    // hold others of it).
    std::set<uint16_t> open;
    for (int p = NetworkUtils::UPNP_PORT_RANGE_START; p <= NetworkUtils::UPNP_PORT_RANGE_END; ++p) {
        ChildPeerClient probe;
        if (probe.connect(static_cast<uint16_t>(p), 1s)) open.insert(static_cast<uint16_t>(p));
    }
    EXPECT_EQ(open.count(port()), 1u);
    // Bound to every interface, not to loopback's one address.
    ChildPeerClient other;
    EXPECT_TRUE(other.connect(port(), 2s, "127.0.0.2"));

    // A second Start keeps the port; no other action is taken.
    const int first = info->childTcpPort.load();
    listener->post(Message(MsgTarget::ListenSocket, MsgAction::Start));
    listener->post(Message(MsgTarget::ListenSocket, MsgAction::Stop));
    listener->post(Message(MsgTarget::ListenSocket, static_cast<MsgAction>(60)));
    listener->post(Message(MsgTarget::CenterSocketHandler, MsgAction::Stop));  // not ours: ignored silently
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(info->childTcpPort.load(), first);
    EXPECT_EQ(logs.count("처리되지않은 onMessage : action=Stop"), 1u);
    EXPECT_EQ(logs.count("처리되지않은 onMessage : action=Unknown"), 1u);
    EXPECT_EQ(logs.count("ListenSocket 시작 실패"), 0u);
    ChildPeerClient still;
    EXPECT_TRUE(still.connect(port()));
}

TEST_F(ListenSocketTest, HandsOverABroadcastRequestWithItsConnectionAndPacketIntact) {
    ASSERT_TRUE(startListener());
    struct Case {
        uint32_t streamKey;
        std::size_t extra;
        int quality;
        bool goodHeader;
    };
    const Case cases[] = {
        {16, 0, 10, true},   // 4000K
        {2, 28, 1, true},    // a 40-byte body goes whole
        {8, 4084, 4, true},  // so does one of 4 KiB, the bound
        {3, 0, 2, true},     // no quality of its own: ORI
        {64, 0, 2, false},   // version and check word are not the listener's business
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        const auto body = streamRequest(c.streamKey, c.extra);
        const auto bytes = c.goodHeader
                               ? testsupport::makeP2PPacket(V2S_REQ_BROADCAST_STREAM_VER2, body)
                               : testsupport::makeRawP2PPacket(0x0101, V2S_REQ_BROADCAST_STREAM_VER2,
                                                               static_cast<uint32_t>(body.size()), 0xBAD, body, 9);
        ChildPeerClient child;
        ASSERT_TRUE(child.connect(port()));
        ASSERT_TRUE(child.send(bytes));
        ASSERT_TRUE(manager->waitForCount(i + 1, 5s));
        const Message m = manager->messages().at(i);
        EXPECT_EQ(m.target, MsgTarget::ChildSocketHandler);
        EXPECT_EQ(m.action, MsgAction::CreateChild);
        EXPECT_EQ(m.broadNo, 271);
        EXPECT_EQ(m.quality, c.quality);
        auto* payload = std::get_if<std::shared_ptr<ChildSessionPayload>>(&m.payload);
        ASSERT_TRUE(payload && *payload);
        // The header's bytes as the child sent them.
        EXPECT_TRUE(std::equal((*payload)->header.begin(), (*payload)->header.end(), bytes.begin()));
        const PACKET_HEADER got = readPacketHeader((*payload)->header.data());
        EXPECT_EQ(got.usService, V2S_REQ_BROADCAST_STREAM_VER2);
        EXPECT_EQ(got.uLength, body.size());
        EXPECT_EQ((*payload)->body, body);
        // The handed-over socket is this child's live connection, and the
        // listener wrote nothing to it.
        ASSERT_TRUE((*payload)->socket && (*payload)->socket->is_open());
        const std::vector<uint8_t> answer = testsupport::makeP2PPacket(P2P_REP_BROADCAST_STREAM_VER2, {1, 2, 3});
        boost::system::error_code ec;
        asio::write(*(*payload)->socket, asio::buffer(answer), ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(child.readExactly(answer.size()), answer);
    }
    EXPECT_EQ(logs.count("ChildSocketHandler 소켓 전달"), std::size(cases));
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(listener->pendingCount(), 0u);
}

TEST_F(ListenSocketTest, RefusedFirstPacketsAreClosedWithNothingSent) {
    ListenSocket::Options options;
    options.firstPacketTimeout = 60s;  // every close below is the judgement's, not the deadline's
    ASSERT_TRUE(startListener(options));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    const std::string refused = "첫 패킷이 브로드캐스트 요청이 아니거나 body 길이가 부족하여 전달하지 않음";
    const std::string tooLong = "첫 패킷 body 길이 ";
    const Case cases[] = {
        {"11-byte request", testsupport::makeP2PPacket(V2S_REQ_BROADCAST_STREAM_VER2, std::vector<uint8_t>(11, 1)),
         refused.c_str()},
        {"another service", testsupport::makeP2PPacket(V2S_REQ_CACHE_HEADER_VER2, streamRequest(1)), refused.c_str()},
        {"keep-alive", testsupport::makeP2PPacket(P2P_KEEP_ALIVE_MESSAGE, {}), refused.c_str()},
        {"empty request", headerOnly(V2S_REQ_BROADCAST_STREAM_VER2, 0), refused.c_str()},
        // Nothing of these bodies is sent: the header alone decides, before
        // anything is read or allocated.
        {"a byte past 4 KiB", headerOnly(V2S_REQ_BROADCAST_STREAM_VER2, 4097), tooLong.c_str()},
        {"10 MB, what a P2P packet may carry", headerOnly(V2S_REQ_BROADCAST_STREAM_VER2, P2P_MAX_BODY_LENGTH),
         tooLong.c_str()},
        {"4 GiB length", headerOnly(V2S_REQ_BROADCAST_STREAM_VER2, 0xFFFFFFFFu), tooLong.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        ChildPeerClient child;
        ASSERT_TRUE(child.connect(port()));
        ASSERT_TRUE(child.send(c.bytes));
        const auto outcome = child.waitClosed(10s);
        EXPECT_TRUE(outcome.closed);
        EXPECT_TRUE(outcome.received.empty());
        EXPECT_TRUE(waitFor([&] { return logs.count(c.log) == 1; }, 5s)) << logs.text();
    }
    EXPECT_TRUE(logs.contains("첫 패킷 body 길이 4294967295가 최대 4096를 넘어 연결을 닫음"));
    EXPECT_TRUE(manager->messages().empty());
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(listener->pendingCount(), 0u);
}

TEST_F(ListenSocketTest, AConnectionWithoutItsFirstPacketIsClosedAfterTheBound) {
    ListenSocket::Options options;
    options.firstPacketTimeout = 300ms;
    ASSERT_TRUE(startListener(options));
    ChildPeerClient silent;
    ASSERT_TRUE(silent.connect(port()));
    // Half a request: the bound covers the whole packet, body included.
    ChildPeerClient stalled;
    ASSERT_TRUE(stalled.connect(port()));
    auto half = testsupport::makeP2PPacket(V2S_REQ_BROADCAST_STREAM_VER2, streamRequest(1));
    half.resize(20);
    ASSERT_TRUE(stalled.send(half));

    for (auto* child : {&silent, &stalled}) {
        const auto outcome = child->waitClosed(10s);
        EXPECT_TRUE(outcome.closed);
        EXPECT_TRUE(outcome.received.empty());
    }
    EXPECT_TRUE(waitFor([&] { return logs.count("첫 패킷이 300ms 안에 오지 않아 연결을 닫음") == 2; }, 5s))
        << logs.text();
    EXPECT_TRUE(manager->messages().empty());
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(listener->pendingCount(), 0u);
}

TEST_F(ListenSocketTest, ANewcomerTakesThePlaceOfTheConnectionThatWaitedLongest) {
    ListenSocket::Options options = privateRange();
    options.firstPacketTimeout = 60s;
    options.maxPendingSockets = 2;
    ASSERT_TRUE(startListener(options));
    ChildPeerClient a, b, c, d;
    ASSERT_TRUE(a.connect(port()));
    ASSERT_TRUE(waitFor([&] { return drainListener() && listener->pendingCount() == 1; }, 5s));
    ASSERT_TRUE(b.connect(port()));
    ASSERT_TRUE(waitFor([&] { return drainListener() && listener->pendingCount() == 2; }, 5s));

    // Each newcomer closes the oldest; one line for the whole stretch.
    ASSERT_TRUE(c.connect(port()));
    EXPECT_TRUE(a.waitClosed(10s).closed);
    ASSERT_TRUE(d.connect(port()));
    EXPECT_TRUE(b.waitClosed(10s).closed);
    EXPECT_FALSE(c.waitClosed(200ms).closed);
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(listener->pendingCount(), 2u);
    EXPECT_EQ(logs.count("첫 패킷을 기다리는 연결이 2개여서 가장 오래 기다린 연결부터 닫음"), 1u) << logs.text();
    EXPECT_EQ(logs.count("첫 헤더 읽기 실패"), 0u) << logs.text();

    // The newcomers are served as usual.
    ASSERT_TRUE(c.send(testsupport::makeP2PPacket(V2S_REQ_BROADCAST_STREAM_VER2, streamRequest(8))));
    ASSERT_TRUE(manager->waitForCount(1, 5s));
    EXPECT_EQ(manager->messages().at(0).quality, 4);

    // With half the places free again the stretch is over: the next one at
    // the cap logs anew.
    ChildPeerClient e, f;
    ASSERT_TRUE(e.connect(port()));
    ASSERT_TRUE(waitFor([&] { return drainListener() && listener->pendingCount() == 2; }, 5s));
    ASSERT_TRUE(f.connect(port()));
    EXPECT_TRUE(d.waitClosed(10s).closed);
    EXPECT_EQ(logs.count("가장 오래 기다린 연결부터 닫음"), 2u) << logs.text();
}

// A stranger holds every waiting place with silent connections and opens a
// new one whenever one of them is closed. A child that sends its request at
// once is still served, each within a second.
TEST_F(ListenSocketTest, SilentConnectionsRenewedByAStrangerLockNoChildOut) {
    ListenSocket::Options options = privateRange();
    options.firstPacketTimeout = 60s;
    ASSERT_TRUE(startListener(options));
    const uint16_t p = port();
    constexpr std::size_t kHeld = 64;

    std::atomic<bool> done{false};
    std::atomic<std::size_t> opened{0};
    std::thread stranger([&] {
        std::vector<int> held;
        auto closedByAgent = [](int fd) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        };
        while (!done) {
            // Replace every connection the listener closed, keep 64 open.
            std::erase_if(held, [&](int fd) { return closedByAgent(fd) && ::close(fd) == 0; });
            while (held.size() < kHeld && !done) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(p);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                    held.push_back(fd);
                    ++opened;
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        for (int fd : held) ::close(fd);
    });
    ASSERT_TRUE(waitFor([&] { return opened >= kHeld && drainListener() && listener->pendingCount() == kHeld; }, 10s));

    constexpr std::size_t kChildren = 8;
    for (std::size_t i = 0; i < kChildren; ++i) {
        SCOPED_TRACE(i);
        // Each child meets every place held: the stranger has replaced the
        // connection the one before it cost him.
        ASSERT_TRUE(waitFor([&] { return opened >= kHeld + i && drainListener() && listener->pendingCount() == kHeld; },
                            10s));
        ChildPeerClient child;
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.connect(p));
        ASSERT_TRUE(child.send(testsupport::makeP2PPacket(V2S_REQ_BROADCAST_STREAM_VER2, streamRequest(1))));
        ASSERT_TRUE(manager->waitForCount(i + 1, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    }
    // The connections closed to make room end without a line of their own.
    EXPECT_EQ(logs.count("첫 헤더 읽기 실패"), 0u);
    // The last child's place renewed too: the stranger renewed one per child.
    EXPECT_TRUE(waitFor([&] { return opened >= kHeld + kChildren; }, 10s));
    done = true;
    stranger.join();
    // The places never came free: one stretch, one line.
    EXPECT_EQ(logs.count("가장 오래 기다린 연결부터 닫음"), 1u) << logs.text();
}

TEST_F(ListenSocketTest, StopClosesThePortAndTheWaitingConnections) {
    ListenSocket::Options options;
    options.firstPacketTimeout = 60s;
    ASSERT_TRUE(startListener(options));
    const uint16_t p = port();
    ChildPeerClient waiting;
    ASSERT_TRUE(waiting.connect(p));
    ASSERT_TRUE(waitFor([&] { return drainListener() && listener->pendingCount() == 1; }, 5s));

    // From another thread than the listener's strand, twice.
    std::thread([&] {
        listener->stop();
        listener->stop();
    }).join();
    EXPECT_TRUE(waiting.waitClosed(10s).closed);
    EXPECT_TRUE(waitFor([&] { return logs.count("첫 헤더 읽기 실패: ") == 1; }, 5s));
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(listener->pendingCount(), 0u);
    ChildPeerClient late;
    EXPECT_FALSE(late.connect(p, 2s));
    // The cancelled accept ends quietly; the port stays published.
    EXPECT_EQ(logs.count("수락 실패"), 0u);
    EXPECT_EQ(info->childTcpPort.load(), p);

    // The listener goes once the last outside reference does.
    std::weak_ptr<ListenSocket> gone = listener;
    listener.reset();
    EXPECT_TRUE(waitFor([&] { return gone.expired(); }, 5s));
}

TEST_F(ListenSocketTest, StopBeforeStartDoesNothing) {
    listener = std::make_shared<ListenSocket>(io.ioc(), manager);
    listener->setInfo(info);
    listener->stop();
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(info->childTcpPort.load(), 0);
    EXPECT_TRUE(logs.text().empty()) << logs.text();
}

namespace {

// A port held by a listening socket of the test, on every interface.
class HeldPort {
public:
    HeldPort() : acceptor_(ioc_, tcp::endpoint(tcp::v4(), 0)) {}
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void release() { acceptor_.close(); }

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
};

}  // namespace

TEST_F(ListenSocketTest, WithEveryPortTakenItRetriesBackingOffWithOneLineAndStopCancels) {
    HeldPort held;
    clock.install();
    startOnTakenPort(held.port(), 20ms, 160ms);
    const std::string failed = "ListenSocket 시작 실패: 사용 가능한 포트가 없습니다.";
    ASSERT_TRUE(waitFor([&] { return logs.count(failed) == 1; }, 5s));

    // 20, 40, 80, then every 160 ms: a dozen attempts in 1.5 s, where a
    // fixed 20 ms pause would make seventy-five.
    ASSERT_TRUE(drainListener());
    ASSERT_TRUE(clock.advance(1500ms));
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(listener->startAttempts(), 12u);
    EXPECT_EQ(logs.count(failed), 1u) << logs.text();
    EXPECT_EQ(info->childTcpPort.load(), 0);

    listener->stop();
    ASSERT_TRUE(drainListener());
    const auto stopped = listener->startAttempts();
    ASSERT_TRUE(clock.advance(1h));
    ASSERT_TRUE(drainListener());
    EXPECT_EQ(listener->startAttempts(), stopped);
}

TEST_F(ListenSocketTest, ThePortFreedDuringTheBackOffIsTakenAndANewStretchLogsAgain) {
    auto held = std::make_unique<HeldPort>();
    const uint16_t only = held->port();
    startOnTakenPort(only, 20ms, 100ms);
    const std::string failed = "ListenSocket 시작 실패: 사용 가능한 포트가 없습니다.";
    ASSERT_TRUE(waitFor([&] { return logs.count(failed) == 1 && listener->startAttempts() >= 4; }, 5s));

    held.reset();
    ASSERT_TRUE(waitFor([&] { return info->childTcpPort.load() == only; }, 5s));
    ChildPeerClient child;
    EXPECT_TRUE(child.connect(only));
    EXPECT_EQ(logs.count(failed), 1u);
}

TEST_F(ListenSocketTest, AWaitingRetryLeavesTheStrandFreeAndANewStartTakesTheFreedPort) {
    HeldPort held;
    startOnTakenPort(held.port(), 60s);
    ASSERT_TRUE(waitFor([&] { return logs.count("ListenSocket 시작 실패") == 1; }, 5s));
    // A sleeping worker would hold the strand for the whole minute.
    ASSERT_TRUE(drainListener());

    const uint16_t freed = held.port();
    held.release();
    listener->post(Message(MsgTarget::ListenSocket, MsgAction::Start));
    ASSERT_TRUE(waitFor([&] { return info->childTcpPort.load() == freed; }, 5s));
    ChildPeerClient child;
    EXPECT_TRUE(child.connect(port()));
}

// Through the session's broadcast manager: the request reaches the P2P
// manager of the quality asked for, and a quality the session does not watch
// loses its connection.
namespace {

class RecordingP2P : public P2PManager {
public:
    using P2PManager::P2PManager;
    void onMessage(const Message& m) override { log.add(m); }
    MessageLog log;
};

}  // namespace

TEST(ListenSocketRouting, AWatchedQualityGetsTheChildAndAnUnwatchedOneClosesIt) {
    testsupport::LogCapture logs;
    IoRunner io;
    auto session = std::make_shared<RecordingManager>(io.ioc);
    std::vector<std::shared_ptr<RecordingP2P>> p2ps;
    BroadManager::Parts parts;
    parts.handlers[MsgTarget::ListenSocket] = AgentParts::broad().handlers.at(MsgTarget::ListenSocket);
    parts.makeP2PManager = [&](asio::io_context& ioc, std::weak_ptr<BaseManager> owner, std::shared_ptr<P2PInfo> i) {
        auto p = std::make_shared<RecordingP2P>(ioc, std::move(owner), std::move(i), P2PManager::Parts{});
        p2ps.push_back(p);
        return p;
    };
    parts.makeQualityState = AgentParts::qualityState;
    auto broad = std::make_shared<BroadManager>(io.ioc, session, std::move(parts));
    broad->broadInfo()->broadNo = 88;
    broad->post(Message(MsgTarget::BroadManager, MsgAction::Start));
    broad->post(Message(MsgTarget::BroadManager, MsgAction::CreateChild, 88, 10));
    // The port opens with the player's join.
    broad->post(Message(MsgTarget::CenterSocketHandler, MsgAction::ConnectCenterServer, 88, 10,
                        std::make_shared<nlohmann::json>(nlohmann::json::object())));
    ASSERT_TRUE(waitFor([&] { return broad->broadInfo()->childTcpPort.load() != 0; }, 5s));
    io.drain(*broad);
    ASSERT_EQ(p2ps.size(), 1u);
    const auto p = static_cast<uint16_t>(broad->broadInfo()->childTcpPort.load());

    ChildPeerClient watched;
    ASSERT_TRUE(watched.connect(p));
    const auto body = streamRequest(16, 4);
    ASSERT_TRUE(watched.send(testsupport::makeP2PPacket(V2S_REQ_BROADCAST_STREAM_VER2, body)));
    ASSERT_TRUE(waitFor([&] { return !p2ps[0]->log.to(MsgTarget::ChildSocketHandler).empty(); }, 5s));
    const Message m = p2ps[0]->log.to(MsgTarget::ChildSocketHandler).front();
    EXPECT_EQ(m.action, MsgAction::CreateChild);
    EXPECT_EQ(m.broadNo, 88);
    EXPECT_EQ(m.quality, 10);
    auto payload = std::get<std::shared_ptr<ChildSessionPayload>>(m.payload);
    EXPECT_EQ(payload->body, body);
    EXPECT_TRUE(payload->socket->is_open());

    ChildPeerClient unwatched;
    ASSERT_TRUE(unwatched.connect(p));
    ASSERT_TRUE(unwatched.send(testsupport::makeP2PPacket(V2S_REQ_BROADCAST_STREAM_VER2, streamRequest(8))));
    const auto outcome = unwatched.waitClosed(10s);
    EXPECT_TRUE(outcome.closed);
    EXPECT_TRUE(outcome.received.empty());
    EXPECT_EQ(logs.count("ChildSocketHandler 소켓 전달"), 2u);

    // Ending the session frees the port.
    broad.reset();
    EXPECT_TRUE(waitFor([&] { ChildPeerClient c; return !c.connect(p, 1s); }, 5s));
}
