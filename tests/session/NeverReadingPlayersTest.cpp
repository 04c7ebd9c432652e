// Players that send requests as fast as they can and never read the
// replies, beside one that reads: each is cut at its own bound, all of them
// together stay within the common bound, and the reading player is answered
// throughout. Real player handlers and sockets; the heap is measured live.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/SendLimitPolicy.h"
#include "fakes/WsFlooder.h"
#include "fakes/WsTestClient.h"
#include "session/BroadInfo.h"
#include "LogCapture.h"
#include "session/RecordingActors.h"
#include "session/WebClientSocketHandler.h"
#include "socket/ReadGate.h"
#include "socket/WebSocket.h"

using testsupport::LogCapture;

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kNeverReadingUserInfo = R"({"SVC":30,"DATA":{"UID":"u"}})";

constexpr bool kSanitized = testsupport::kAddressSanitizer;

// The agent's own bound per player; scaled down under the sanitizers, where
// the agent handles requests many times slower, so that the test ends soon.
constexpr size_t kPerPlayer = kSanitized ? (512u << 10) : SendLimitPolicy::kPlayerLimit;
// Likewise the requests read ahead of the handler, which it works through
// even after the cut.
constexpr size_t kReadAhead = kSanitized ? (256u << 10) : ReadGate::kDefaultLimit;
// A flooder stops sending once our replies fill its receive buffer while our
// window is closed: its kernel then drops our window updates as beyond its
// own window, so only about one receive window of its requests reaches us.
// Ours takes a bound's worth (as net.core.rmem_max allows), whose replies
// come to several bounds: each flooder is cut at a bound, not left with a
// message half sent.
constexpr int kAgentReceiveBuffer = static_cast<int>(kPerPlayer);

class NeverReadingPlayers : public ::testing::TestWithParam<size_t> {
protected:
    void TearDown() override {
        ReadGate::setDefaultLimit(ReadGate::kDefaultLimit);
        steadyClient.reset();
        handlers.clear();
    }

    // A player handler with its connection accepted on 127.0.0.1; returns
    // the port the player connects to.
    uint16_t addPlayer(int key) {
        auto info = std::make_shared<BroadInfo>();
        info->broadNoUuid = key;
        info->broadNo = 1000 + key;
        auto handler = std::make_shared<WebClientSocketHandler>(io.ioc, manager);
        handler->setInfo(info);
        handlers.push_back(handler);
        auto acceptor = std::make_shared<tcp::acceptor>(io.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor->async_accept(asio::make_strand(io.ioc), [handler, acceptor, key](boost::system::error_code ec,
                                                                                      tcp::socket s) {
            if (ec) return;
            s.set_option(asio::socket_base::send_buffer_size(16 * 1024), ec);
            s.set_option(asio::socket_base::receive_buffer_size(kAgentReceiveBuffer), ec);
            handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WsSocketAccepted, key, 0,
                                  std::make_shared<tcp::socket>(std::move(s))));
            handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, key, -1));
        });
        return acceptor->local_endpoint().port();
    }

    bool steadyServed() {
        if (steadyClient->send(kNeverReadingUserInfo, true, 10s)) return false;
        auto r = steadyClient->read(10s);
        return !r.ec && json::parse(r.data, nullptr, false)["SVC"] == 45;
    }

    LogCapture logs;
    IoRunner io{4};
    std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>(io.ioc);
    std::vector<std::shared_ptr<WebClientSocketHandler>> handlers;
    std::unique_ptr<testsupport::WsTestClient> steadyClient;
};

// Parameter: the common bound, in per-player bounds (0: the agent's own).
TEST_P(NeverReadingPlayers, EachIsCutWhileMemoryStaysWithinTheBounds) {
    const size_t total = GetParam() ? GetParam() * kPerPlayer : SendLimitPolicy::kPlayersTotal;
    const SendLimitPolicy::Override limits(SendLimitPolicy::players(), kPerPlayer, total);
    ReadGate::setDefaultLimit(kReadAhead);
    constexpr int kPlayers = 10;

    steadyClient = std::make_unique<testsupport::WsTestClient>(false);
    ASSERT_FALSE(steadyClient->connect(addPlayer(1), "agent"));
    ASSERT_TRUE(steadyServed());
    std::vector<uint16_t> ports;
    for (int i = 0; i < kPlayers; ++i) ports.push_back(addPlayer(100 + i));

    const size_t baseline = testsupport::liveHeapBytes();
    // Each writes the request over and over and never reads; a small
    // receive buffer makes the replies back up in the agent soon.
    testsupport::WsFlooder::Options flood;
    flood.messagesPerWrite = 1024;
    flood.receiveBuffer = 16 * 1024;
    std::vector<std::unique_ptr<testsupport::WsFlooder>> flooders;
    for (uint16_t port : ports) flooders.push_back(std::make_unique<testsupport::WsFlooder>(port, kNeverReadingUserInfo, flood));
    auto allCut = [&] {
        return std::all_of(flooders.begin(), flooders.end(), [](const auto& f) { return f->done(); });
    };

    size_t peak = baseline;
    int unanswered = 0;
    auto lastProbe = std::chrono::steady_clock::now();
    const auto deadline = lastProbe + 120s;
    while (!allCut() && std::chrono::steady_clock::now() < deadline) {
        peak = std::max(peak, testsupport::liveHeapBytes());
        if (std::chrono::steady_clock::now() - lastProbe > 500ms) {
            if (!steadyServed()) ++unanswered;
            lastProbe = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(10ms);  // the sampling pace
    }
    EXPECT_TRUE(allCut()) << "not every flooder was cut";
    flooders.clear();

    EXPECT_EQ(unanswered, 0);
    EXPECT_TRUE(steadyServed());
    const size_t cutTotal = logs.count("전체 전송 큐 한계 초과. 현재: ");
    const size_t cutOwn = logs.count("전송 큐 한계 초과. 현재: ") - cutTotal;
    EXPECT_EQ(cutOwn + cutTotal, static_cast<size_t>(kPlayers));
    if (GetParam() == 0) {
        EXPECT_EQ(cutOwn, static_cast<size_t>(kPlayers)) << "ten bounds fit the common one";
        EXPECT_TRUE(logs.contains("> 한계: " + std::to_string(kPerPlayer) + ". 연결을 종료합니다."));
    } else {
        EXPECT_GE(cutTotal, 1u);
    }
    // The queues, plus what the read side and the allocator hold meanwhile.
    const size_t queues = std::min(total, kPlayers * kPerPlayer);
    EXPECT_LT(peak - baseline, queues + queues / 4 + (4u << 20))
        << "heap grew by " << ((peak - baseline) >> 10) << " KiB";
    std::printf("bounds %zu KiB each, %zu KiB in all: heap grew by at most %zu KiB; cut %zu by their own bound, %zu "
                "by the common one\n",
                kPerPlayer >> 10, total >> 10, (peak - baseline) >> 10, cutOwn, cutTotal);
}

INSTANTIATE_TEST_SUITE_P(CommonBound, NeverReadingPlayers, ::testing::Values(size_t{0}, size_t{3}),
                         [](const auto& info) {
                             return info.param ? std::to_string(info.param) + "PlayersWorth" : std::string("Default");
                         });

}  // namespace
