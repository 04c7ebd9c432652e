/*
 * Drives an IntegrationSocket against an in-process fake server and checks the bytes that arrive:
 * packet framing, the size limit and the keep-alive beat. The fixture connects before each test
 * body, so tests start on a live connection. Beat tests replace real time with a manual clock and
 * follow one order: install the clock, start the beat, drain the strand, then advance. To show
 * that nothing was sent, they push a marker packet through and count what came before it.
 */
#include "p2p/IntegrationSocket.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/FakeIntegrationServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/RecordingSocketHandler.h"

using namespace std::chrono_literals;
using testsupport::FakeIntegrationServer;
using testsupport::le32;
using testsupport::RecordingSocketHandler;
using testsupport::waitFor;

namespace {

class IntegrationSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto base = IntegrationSocketFactory::instance().orderSocket(io_.ioc(), handler_);
        // The cast is unchecked, so it relies on this factory handing out an IntegrationSocket.
        socket_ = std::static_pointer_cast<IntegrationSocket>(base);
        socket_->connect(Endpoint{"127.0.0.1", server_.port()});
        ASSERT_TRUE(handler_->waitForCount(RecordingSocketHandler::Kind::Connect, 1, 5s));
        ASSERT_FALSE(handler_->eventsOf(RecordingSocketHandler::Kind::Connect)[0].ec);
    }
    void TearDown() override { socket_->close(); }

    size_t keepAlives() const { return server_.sent(40003).size(); }
    // Writes a marker packet and waits for it: what the socket wrote before
    // has arrived by then.
    void marker() {
        // Counted before the write, so a marker from earlier in the same test cannot satisfy the
        // wait. A failed ASSERT leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        const size_t before = server_.sent(40011).size();
        socket_->write(40011, "m", 1);
        ASSERT_TRUE(waitFor([&] { return server_.sent(40011).size() > before; }, 5s));
    }
    void settle() { ASSERT_TRUE(testsupport::drainStrand(socket_->strand())); }

    testsupport::LogCapture log_;
    FakeIntegrationServer server_;
    testsupport::IoContextThreads io_;
    // The beat's clock, for the tests that install it.
    testsupport::ManualClock clock_;
    // The initializer uses io_, so io_ has to be declared above it.
    std::shared_ptr<RecordingSocketHandler> handler_ =
        std::make_shared<RecordingSocketHandler>(io_.ioc(), std::weak_ptr<BaseManager>());
    std::shared_ptr<IntegrationSocket> socket_;
};

TEST_F(IntegrationSocketTest, WriteFramesIntegrationPacketsAndDropsOversizedOnes) {
    EXPECT_EQ(socket_->socketTag(), "IntegrationSocket");
    // 0xA00001 is 10485761 bytes, one more than 10 MiB.
    const std::vector<uint8_t> big(0xA00001, 1);
    socket_->write(40002, big.data(), big.size());
    const std::string body = "abc";
    // Only the low 16 bits of the type reach the wire: 105547 goes out as 40011. The last header
    // word is type XOR length, here 40011 ^ 3 = 40008.
    socket_->write(40011 + 65536, body.data(), body.size());
    ASSERT_TRUE(server_.waitForPackets(1, 5s));
    const auto packets = server_.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header, le32(40011) + le32(0) + le32(3) + le32(40011 ^ 3));
    EXPECT_EQ(packets[0].body, body);
    EXPECT_TRUE(log_.contains("ISS 패킷 생성 실패: 크기 초과 (10485761 bytes)"));
    EXPECT_TRUE(log_.contains("BaseSocket write 건너뜀"));
}

TEST_F(IntegrationSocketTest, KeepAliveBeatsAtThePeriodWithTheTextCut) {
    constexpr auto period = 150ms;
    socket_->setKeepAliveInterval(period);
    socket_->setKeepAliveText(std::string(300, 'k'));
    clock_.install();
    socket_->startKeepAlive();
    socket_->startKeepAlive();  // ignored: one beat only
    settle();
    // Each beat is armed a full period after the one before.
    ASSERT_TRUE(clock_.advance(period - 1ms));
    ASSERT_NO_FATAL_FAILURE(marker());
    EXPECT_EQ(keepAlives(), 0u);
    // Total time is now 149 + 1 + 300 = 450 ms, so beats fall at 150, 300 and 450.
    ASSERT_TRUE(clock_.advance(1ms + 2 * period));
    ASSERT_NO_FATAL_FAILURE(marker());
    EXPECT_EQ(keepAlives(), 3u);
    EXPECT_EQ(log_.count("IntegrationSocket keepAlive가 이미 실행 중입니다."), 1u);

    const auto beats = server_.sent(40003);
    // The 300-character text is cut to 255 plus a terminating NUL, giving the length 256 read at
    // header offset 8.
    EXPECT_EQ(beats[0].body, std::string(255, 'k') + '\0');
    EXPECT_EQ(beats[0].word(8), 256u);
}

TEST_F(IntegrationSocketTest, StoppedBeatSendsNothingAndRestartWaitsAFullPeriod) {
    constexpr auto period = 150ms;
    socket_->setKeepAliveInterval(period);
    clock_.install();
    socket_->startKeepAlive();
    settle();
    ASSERT_TRUE(clock_.advance(period));
    ASSERT_TRUE(waitFor([&] { return keepAlives() >= 1; }, 10s));
    socket_->stopKeepAlive();
    // Lets the stop take effect on the strand before three more periods pass.
    settle();
    ASSERT_TRUE(clock_.advance(3 * period));
    ASSERT_NO_FATAL_FAILURE(marker());
    EXPECT_EQ(keepAlives(), 1u);

    socket_->startKeepAlive();
    settle();
    ASSERT_TRUE(clock_.advance(period - 1ms));
    ASSERT_NO_FATAL_FAILURE(marker());
    EXPECT_EQ(keepAlives(), 1u) << "a restart waits a full period";
    ASSERT_TRUE(clock_.advance(1ms));
    ASSERT_TRUE(waitFor([&] { return keepAlives() == 2; }, 10s));
    // With no text set, the body is still 256 bytes, all zero.
    EXPECT_EQ(server_.sent(40003).back().body, std::string(256, '\0'));
}

}  // namespace
