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
        socket_ = std::static_pointer_cast<IntegrationSocket>(base);
        socket_->connect(Endpoint{"127.0.0.1", server_.port()});
        ASSERT_TRUE(handler_->waitForCount(RecordingSocketHandler::Kind::Connect, 1, 5s));
        ASSERT_FALSE(handler_->eventsOf(RecordingSocketHandler::Kind::Connect)[0].ec);
    }
    void TearDown() override { socket_->close(); }

    size_t keepAlives() const { return server_.sent(40003).size(); }

    testsupport::LogCapture log_;
    FakeIntegrationServer server_;
    testsupport::IoContextThreads io_;
    std::shared_ptr<RecordingSocketHandler> handler_ =
        std::make_shared<RecordingSocketHandler>(io_.ioc(), std::weak_ptr<BaseManager>());
    std::shared_ptr<IntegrationSocket> socket_;
};

TEST_F(IntegrationSocketTest, WriteFramesIntegrationPacketsAndDropsOversizedOnes) {
    EXPECT_EQ(socket_->socketTag(), "IntegrationSocket");
    const std::vector<uint8_t> big(0xA00001, 1);
    socket_->write(40002, big.data(), big.size());
    const std::string body = "abc";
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
    const auto started = std::chrono::steady_clock::now();
    socket_->startKeepAlive();
    socket_->startKeepAlive();  // ignored: one beat only
    ASSERT_TRUE(waitFor([&] { return keepAlives() >= 3; }, 10s));
    // Each beat is armed a full period after the one before.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * period);
    EXPECT_EQ(log_.count("IntegrationSocket keepAlive가 이미 실행 중입니다."), 1u);

    const auto beats = server_.sent(40003);
    EXPECT_EQ(beats[0].body, std::string(255, 'k') + '\0');
    EXPECT_EQ(beats[0].word(8), 256u);
}

TEST_F(IntegrationSocketTest, StoppedBeatSendsNothingAndRestartWaitsAFullPeriod) {
    constexpr auto period = 150ms;
    socket_->setKeepAliveInterval(period);
    socket_->startKeepAlive();
    ASSERT_TRUE(waitFor([&] { return keepAlives() >= 1; }, 10s));
    socket_->stopKeepAlive();
    std::this_thread::sleep_for(period / 2);  // a beat already written may still land
    const size_t afterStop = keepAlives();
    std::this_thread::sleep_for(3 * period);  // no beat may arrive in this window
    EXPECT_EQ(keepAlives(), afterStop);

    const auto restarted = std::chrono::steady_clock::now();
    socket_->startKeepAlive();
    ASSERT_TRUE(waitFor([&] { return keepAlives() > afterStop; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, period);
    EXPECT_EQ(server_.sent(40003).back().body, std::string(256, '\0'));
}

}  // namespace
