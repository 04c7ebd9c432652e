/*
 * Drives one integration-server link against fakes on loopback and checks what it sends, stores
 * and reports. ConnectIntegration makes the handler look up a server address over HTTPS; the fake
 * lookup server answers with the port of a fake integration server, where the handler then joins
 * and receives what the test pushes. Results are read from three places: messages caught by a
 * recording manager, the state shared through P2PInfo and BroadInfo, and the captured log. The
 * handler works on its own strand, so a test waits for a visible effect or drains the actors
 * before it judges that something did not happen. The last tests run the handler inside a real
 * P2PManager group and check the lookup-reply parser by itself.
 */
#include "p2p/IntegrationSocketHandler.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "core/DetachedJobs.h"
#include "core/WireBytes.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeIntegrationServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/StreamPacketBuilder.h"
#include "fakes/TestCert.h"
#include "p2p/P2PManager.h"
#include "p2p/ParentSocketHandler.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamStatusChecker.h"
#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

using namespace std::chrono_literals;
using testsupport::FakeIntegrationServer;
using testsupport::issFrame;
using testsupport::IssFrameSpec;
using testsupport::issJoinResult;
using testsupport::IssJoinSpec;
using testsupport::issPacket;
using testsupport::le32;
using testsupport::waitFor;

namespace {

// Also spelled out in literals below, such as the stream id 123-app-hd-live and the log prefix
// [BN:123/QL:1], so a new value must be changed there too.
constexpr int32_t kIntegrationBroadNo = 123;
constexpr int32_t kIntegrationQuality = 1;

// With neverAnswer set the server holds the request open. One test later releases it through
// answerHeld, another lets the lookup run into its time-out.
fakes::HttpReply httpReply(int status, std::string body, bool neverAnswer = false) {
    fakes::HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.neverAnswer = neverAnswer;
    return r;
}

// The port goes out as a string because the parser refuses a JSON number there. The connection is
// made to streamer_ip, so the host name need not resolve.
std::string assignReply(uint16_t port, const std::string& result = "1") {
    return nlohmann::json{{"result", result},
                          {"streamer_host", "iss.example"},
                          {"streamer_ip", "127.0.0.1"},
                          {"streamer_port", std::to_string(port)},
                          {"stream_status", "live"}}
        .dump();
}

// A stream-status record: handled behind everything sent before it, so
// its arrival in the queue marks that they were handled.
std::string statusPacket(uint32_t key = 1) {
    const auto record = testsupport::makeStatusRecord(key, 0);
    return issPacket(40009, std::string(record.begin(), record.end()));
}

// Time and pts both follow from the frame number, so frame 3 gets time 3 and pts 999,999. The
// default of 24 raw bytes is part of the message size that the player test checks.
std::string framePacket(int64_t frameNo, char type, size_t raw = 24) {
    IssFrameSpec spec;
    spec.frameNo = frameNo;
    spec.type = type;
    spec.time = frameNo;
    spec.pts = frameNo * 333'333;
    spec.rawSize = static_cast<int32_t>(raw);
    return issPacket(40007, issFrame(spec));
}

// One handler of one watched quality, driven as its P2P manager drives it:
// a recording manager above it and a real queue and header in its P2PInfo.
struct Rig {
    // Puts the handler's own quality on screen, which is the normal case; a test wanting another
    // one calls qualitySwitch.start again. The keep-alive default of 60 s keeps beats out of tests
    // that do not ask for them. With start false the handler has no socket until a later message
    // makes one.
    Rig(boost::asio::io_context& ioc, const std::string& caFile,
        std::chrono::milliseconds keepAlive = std::chrono::milliseconds(60'000), bool start = true)
        : manager(std::make_shared<testsupport::MessageRecordingManager>(ioc)) {
        broad->broadNo = kIntegrationBroadNo;
        broad->qualitySwitch.start(kIntegrationQuality);
        // Seconds: the join request carries it as 5 * 1000 = 5000 in its last field.
        broad->ssBuf = 5;
        info->broadInfo = broad;
        info->streamQueue = std::make_shared<StreamQueue>(kIntegrationBroadNo, kIntegrationQuality);
        info->streamHeader = std::make_shared<StreamHeader>();
        IntegrationSocketHandler::Options options;
        options.keepAliveInterval = keepAlive;
        options.lookupCaFile = caFile;
        handler = std::make_shared<IntegrationSocketHandler>(ioc, manager, options);
        // Set before the first post, so no message is handled while the handler is without its
        // info.
        handler->setInfo(info);
        if (start) post(MsgAction::Start);
    }
    void post(MsgAction action) { handler->post(Message(MsgTarget::IntegrationSocketHandler, action)); }

    // Returns copies in the order of recording. Without an action each message to the target
    // counts, which lets a test state that a target got nothing at all.
    std::vector<Message> to(MsgTarget target, std::optional<MsgAction> action = std::nullopt) const {
        std::vector<Message> out;
        for (const auto& m : manager->messages())
            if (m.target == target && (!action || m.action == *action)) out.push_back(m);
        return out;
    }
    // Everything posted so far has been handled, and what it routed is
    // recorded (the manager records on its own strand, after).
    bool drain() const { return testsupport::drainActors(*handler, *manager); }
    // Runs fn on the handler's strand, behind everything posted so far.
    template <typename Fn>
    auto onStrand(Fn fn) -> decltype(fn()) {
        // The promise is shared with the posted job, because the job may still run after the wait
        // below has given up. Fn has to return a value, as set_value is handed its result. Calling
        // this from the handler's own strand would block the job it waits for.
        auto done = std::make_shared<std::promise<decltype(fn())>>();
        auto result = done->get_future();
        boost::asio::post(handler->strand(), [fn, done] { done->set_value(fn()); });
        EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
        return result.get();
    }
    std::string streamId() {
        // Read on the strand, since the handler may change the id there at the same time.
        return onStrand([h = handler] { return h->streamId(); });
    }

    std::vector<FramePayload> frames() const {
        std::vector<FramePayload> out;
        for (const auto& m : to(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb))
            out.push_back(std::get<FramePayload>(m.payload));
        return out;
    }
    std::vector<int64_t> frameNos() const {
        std::vector<int64_t> out;
        for (const auto& f : frames()) out.push_back(f.frameNo);
        return out;
    }

    std::shared_ptr<testsupport::MessageRecordingManager> manager;
    std::shared_ptr<BroadInfo> broad = std::make_shared<BroadInfo>();
    std::shared_ptr<P2PInfo> info = std::make_shared<P2PInfo>(kIntegrationQuality);
    // Declared last and so released first, while the rig still holds the info and the manager.
    std::shared_ptr<IntegrationSocketHandler> handler;
};

// Shares one test CA across the suite, because making it runs openssl, and gives each test its own
// servers, log and I/O threads. SetUp points the lookup address in the global configuration at the
// fake HTTPS server, and TearDown puts the old one back.
class IntegrationSocketHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certDir_ = new testsupport::TempDir();
        ca_ = new std::optional<testsupport::TestCa>(testsupport::makeTestCa(certDir_->path()));
    }
    static void TearDownTestSuite() {
        // The CA was made inside the temporary directory, so it goes before the directory does.
        delete ca_;
        delete certDir_;
    }

    void SetUp() override {
        // The optional is empty when the CA could not be made. A fatal failure here skips the test
        // body, but TearDown still runs, so it must cope with a rig that was never built.
        ASSERT_TRUE(*ca_) << "openssl could not make the test CA";
        // Built here and not as a plain member, because it needs the certificate paths, which are
        // known only once the CA has been checked.
        https_.emplace(fakes::TlsFiles{(*ca_)->serverCert.string(), (*ca_)->serverKey.string()});
        https_->setDefaultReply(httpReply(200, assignReply(iss_.port())));
        DefaultConfig::values.integrationAddressDomain = https_->hostPort();
    }
    void TearDown() override {
        // A lookup's thread may still hold the link: it ends before the
        // I/O context does.
        EXPECT_TRUE(DetachedJobs::instance().waitIdle(10s));
        rig_.reset();
        DefaultConfig::values.integrationAddressDomain = savedDomain_;
    }

    std::string caFile() const { return (*ca_)->caCert.string(); }
    // Replaces an earlier rig. The returned reference is good only until the next emplace or
    // rig_.reset(), so loops fetch a new one on each round.
    Rig& makeRig(std::chrono::milliseconds keepAlive = 60'000ms) {
        rig_.emplace(io_.ioc(), caFile(), keepAlive);
        return *rig_;
    }
    // ConnectIntegration up to the join request on a new connection.
    void connect(Rig& rig) {
        // Counted before the post, so that a reconnect waits for a further join: with one join
        // already received, only the second ends the wait.
        const size_t joins = iss_.sent(40011).size();
        rig.post(MsgAction::ConnectIntegration);
        // A fatal assertion in a helper returns from the helper alone; the calling test goes on to
        // its next line.
        ASSERT_TRUE(waitFor([&] { return iss_.sent(40011).size() > joins; }, 10s)) << log_.text();
    }
    void joined(Rig& rig, const IssJoinSpec& spec = {}) {
        // Set before connecting, so that the answer is ready when the join request comes in.
        iss_.answerJoinWith(issJoinResult(spec));
        connect(rig);
        // The handler writes -98 once it has handled the join result and sent its stream control,
        // so frames pushed from here on follow a finished join.
        ASSERT_TRUE(waitFor([&] { return rig.info->parentSess.load() == -98; }, 5s)) << log_.text();
    }
    // Counts matches in the whole log since the last clear. A test that loops over cases must
    // clear the log between them, or an old line would end the wait at once.
    bool waitForLog(const std::string& text, size_t n = 1, std::chrono::milliseconds bound = 10s) {
        return waitFor([&] { return log_.count(text) >= n; }, bound);
    }

    static testsupport::TempDir* certDir_;
    static std::optional<testsupport::TestCa>* ca_;

    testsupport::LogCapture log_;
    // Member initialisers run before SetUp, so this holds the value from before the test overwrote
    // it.
    const std::string savedDomain_ = DefaultConfig::values.integrationAddressDomain;
    FakeIntegrationServer iss_;
    std::optional<fakes::FakeHttpServer> https_;
    testsupport::IoContextThreads io_;
    // The last member, so even without TearDown it would be destroyed before the I/O threads and
    // the servers it uses.
    std::optional<Rig> rig_;
};

testsupport::TempDir* IntegrationSocketHandlerTest::certDir_ = nullptr;
std::optional<testsupport::TestCa>* IntegrationSocketHandlerTest::ca_ = nullptr;

TEST_F(IntegrationSocketHandlerTest, ConnectIntegrationStopsTheParentLooksUpAndJoins) {
    // Made without Start: the socket is made by ConnectIntegration itself.
    rig_.emplace(io_.ioc(), caFile(), 60'000ms, false);
    Rig& rig = *rig_;
    connect(rig);
    ASSERT_TRUE(rig.drain());

    // The parent's Stop has to be the very first message: the old source is ended before the new
    // one is looked up.
    const auto msgs = rig.manager->messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].target, MsgTarget::ParentSocketHandler);
    EXPECT_EQ(msgs[0].action, MsgAction::Stop);
    EXPECT_EQ(msgs[0].broadNo, kIntegrationBroadNo);
    EXPECT_EQ(msgs[0].quality, kIntegrationQuality);

    const auto requests = https_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/broad_stream_assign.html?broad_no=123-app-hd-live&return_type=tarvine");

    const auto join = iss_.sent(40011);
    ASSERT_EQ(join.size(), 1u);
    // Four little-endian words: service, zero, body size, and the exclusive or of service and
    // size. Here 40011 ^ 2584 gives 38483.
    EXPECT_EQ(join[0].header, le32(40011) + le32(0) + le32(2584) + le32(40011 ^ 2584));
    const std::string id = "123-app-hd-live";
    // The fields add up to the 2584 bytes of the header: 256 for the id, 4, 256 for the platform,
    // 1024, 4, 1024, and four words of 4. Those last four start at offsets 2568, 2572, 2576 and
    // 2580, which the next tests read one by one.
    const std::string expected = id + std::string(256 - id.size(), '\0') + le32(1) + "Mac" + std::string(253, '\0') +
                                 std::string(1024, '\0') + le32(0) + std::string(1024, '\0') + le32(2) + le32(0) +
                                 le32(0) + le32(5000);
    EXPECT_EQ(join[0].body, expected);
    EXPECT_EQ(rig.streamId(), id);
    EXPECT_TRUE(log_.contains("[BN:123/QL:1] 라이브 스트림 참여 요청 시작")) << log_.text();
}

TEST_F(IntegrationSocketHandlerTest, JoinAfterFramesAsksFromTheLastFrameAndMultiUsesItsOwnWords) {
    Rig& rig = makeRig();
    // Only the info's quality changes; the id and the lookup target then say multi-hd in place of
    // app-hd, so both must be built from this value.
    rig.info->quality = 3;
    rig.broad->qualitySwitch.advance(4711, 0);
    connect(rig);
    EXPECT_EQ(https_->requests().back().target,
              "/broad_stream_assign.html?broad_no=123-multi-hd-live&return_type=tarvine");
    const std::string body = iss_.sent(40011).back().body;
    // The id has 17 characters, so the 18th byte is the first of its zero padding.
    EXPECT_EQ(body.substr(0, 18), std::string("123-multi-hd-live") + '\0');
    // A first join has 2, 0, 0 and 5000 in these four words. With 4711 recorded as the last frame
    // they become 4, 4711, 0 and all bits set, so the buffer length is no longer sent.
    EXPECT_EQ(testsupport::readLe32(body, 2568), 4u);
    EXPECT_EQ(testsupport::readLe32(body, 2572), 4711u);
    EXPECT_EQ(testsupport::readLe32(body, 2576), 0u);
    EXPECT_EQ(testsupport::readLe32(body, 2580), 0xFFFFFFFFu);
}

TEST_F(IntegrationSocketHandlerTest, PlayerBufferBeyondTheFieldIsClampedNotWrapped) {
    Rig& rig = makeRig();
    // The player's buffer target in ms does not fit 32 bits.
    rig.broad->ssBuf = 3'000'000;
    connect(rig);
    // 3,000,000 s make 3,000,000,000 ms, more than the largest signed 32-bit value of
    // 2,147,483,647. The field has to stop at that value, since a wrapped one would read as
    // negative.
    EXPECT_EQ(testsupport::readLe32(iss_.sent(40011).back().body, 2580), 0x7FFFFFFFu);
}

TEST_F(IntegrationSocketHandlerTest, JoinResultFillsTheHeaderAndAnswersWithStreamControl) {
    Rig& rig = makeRig();
    connect(rig);
    IssJoinSpec spec;
    spec.videoCodec = 6;
    spec.audioCodec = 3;
    // Only the low 16 bits count as channels: 0x70001 has to come out as 1 in the header fields
    // below.
    spec.audioChannels = 0x70001;
    spec.frameRate = 25.0f;
    // Dispatch is on the low 16 bits of the service word.
    iss_.push(issPacket(40006 + 65536, issJoinResult(spec)));
    ASSERT_TRUE(waitFor([&] { return iss_.sent(40002).size() == 1; }, 10s)) << log_.text();

    const auto control = iss_.sent(40002)[0];
    // The control body is the 15-character id padded with zeros to 1284 bytes.
    EXPECT_EQ(control.body, std::string("123-app-hd-live") + std::string(1284 - 15, '\0'));
    // Marked once the control is on its way.
    EXPECT_TRUE(waitFor([&] { return rig.info->parentSess.load() == -98; }, 5s)) << rig.info->parentSess.load();
    const StreamHeaderFields f = rig.info->streamHeader->getFields();
    EXPECT_EQ(f.uWidth, 1280u);
    EXPECT_EQ(f.uHeight, 720u);
    EXPECT_EQ(f.uBits_per_pixel, 32u);
    EXPECT_EQ(f.uColor_space, 64u);
    EXPECT_FLOAT_EQ(f.fFrame_rate, 25.0f);
    EXPECT_EQ(f.uAudioChannels, 1);
    EXPECT_EQ(f.uAudioBit, 16);
    EXPECT_EQ(f.uAudioSampling, 44100u);
    EXPECT_EQ(f.uAudioBitRate, 128u);
    // The header holds translated codes, not the codec numbers of the join result: video 6 becomes
    // 40 and audio 3 becomes 10.
    EXPECT_EQ(f.nVideoFourCC, 40u);
    EXPECT_EQ(f.nAudioFourCC, 10u);

    // One byte short: refused, no second stream control.
    spec.size = 2646;
    iss_.push(issPacket(40006, issJoinResult(spec)));
    ASSERT_TRUE(waitForLog("ISS Join 패킷 크기 오류: 수신=2646 < 필요=2647"));
    // The log line proves that the short packet was handled, so the unchanged count is not just a
    // matter of looking too early.
    EXPECT_EQ(iss_.sent(40002).size(), 1u);
}

TEST_F(IntegrationSocketHandlerTest, FramesReachTheQueueAndThePlayerStoredOnce) {
    Rig& rig = makeRig();
    IssJoinSpec spec;
    spec.videoCodec = 8;  // code 30: the player's copy of a video frame is typed 101
    joined(rig, spec);

    const std::string frames = framePacket(1, 'I') + framePacket(2, 'P') + framePacket(3, 'A');
    iss_.push(frames.substr(0, 50));  // the first frame arrives in two pieces
    iss_.push(frames.substr(50));
    ASSERT_TRUE(waitFor([&] { return rig.frames().size() == 3; }, 10s)) << log_.text();

    EXPECT_EQ(rig.frameNos(), (std::vector<int64_t>{1, 2, 3}));
    const auto sent = rig.frames();
    const char types[] = {'I', 'P', 'A'};
    for (int i = 0; i < 3; ++i) {
        const auto stored = rig.info->streamQueue->getFrameByNo(i + 1);
        ASSERT_TRUE(stored);
        EXPECT_EQ(sent[i].frameType, static_cast<uint8_t>(types[i]));
        EXPECT_EQ(sent[i].extInfo, stored->extInfo());
        // The player's message references the stored frame; no copy.
        EXPECT_EQ(sent[i].data.shared().get(), stored->data.get());
        const auto bytes = sent[i].data.flatten();
        // 101 bytes in all: eight bytes of 0xFF, 69 bytes in front of the raw data, and 24 raw
        // bytes.
        ASSERT_EQ(bytes.size(), 8u + 69 + 24);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), std::vector<uint8_t>(8, 0xFF));
        // The two bytes after the prefix hold the type the player sees: 1 for audio, 101 for video
        // of this codec. From offset 10 on, the message must equal the stored frame from its
        // offset 2, so only the type word may differ from what is stored.
        EXPECT_EQ(wire::readU16(bytes.data() + 8), types[i] == 'A' ? 1 : 101);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 10, bytes.end()),
                  std::vector<uint8_t>(stored->data->begin() + 2, stored->data->end()));
    }
    // The audio frame moves the last frame number as well, while the key frame number stays at 1.
    EXPECT_EQ(rig.broad->qualitySwitch.lastFrameNo(), 3);
    EXPECT_EQ(rig.broad->qualitySwitch.lastIFrameNo(), 1);
    EXPECT_TRUE(rig.info->streamReceived.load());

    // A duplicate is refused by the queue and not passed on.
    iss_.push(framePacket(3, 'P') + framePacket(4, 'P'));
    ASSERT_TRUE(waitFor([&] { return rig.frames().size() == 4; }, 10s));
    EXPECT_EQ(rig.frameNos().back(), 4);

    // Another quality on screen: queued for the children only.
    rig.broad->qualitySwitch.start(2);
    // No message to the player is expected, so there is nothing to wait for there; the status
    // record behind the frame tells when frame 5 has been handled.
    iss_.push(framePacket(5, 'P') + statusPacket());
    ASSERT_TRUE(waitFor([&] { return rig.info->streamQueue->statusCount() == 1; }, 10s));
    EXPECT_TRUE(rig.info->streamQueue->getFrameByNo(5));
    EXPECT_EQ(rig.frames().size(), 4u);
    EXPECT_EQ(rig.broad->qualitySwitch.lastFrameNo(), 4);
}

// While quality 2 is on screen, frames of quality 1 are only queued. When frame 14 completes the
// switch, the handler first sends what the player lacks from the queue, as far as the numbers run
// without a gap, and then frame 14.
TEST_F(IntegrationSocketHandlerTest, QualitySwitchCatchesUpOnQueuedFrames) {
    struct Case {
        const char* name;
        std::vector<int64_t> queued;  // sent while another quality is on screen
        // Type of frame 14, the one that completes the switch. A key frame can be shown without
        // those before it, so nothing from the queue is sent then.
        char lastType;
        std::vector<int64_t> sent;
    };
    // In the second case the last frame shown is 9 and 12 is missing: 10 and 11 go out, 13 is left
    // behind, and 14 follows as the frame just received.
    const Case cases[] = {
        {"delta frame", {10, 11, 12, 13}, 'P', {10, 11, 12, 13, 14}},
        {"gap stops the catch-up", {10, 11, 13}, 'P', {10, 11, 14}},
        {"key frame alone", {10, 11, 12, 13}, 'I', {14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig& rig = makeRig();
        rig.broad->qualitySwitch.start(2);
        rig.broad->qualitySwitch.request(kIntegrationQuality);
        // The player has had everything up to 9, so the catch-up must begin at 10.
        rig.broad->qualitySwitch.advance(9, 0);
        joined(rig);
        std::string bytes;
        for (int64_t n : c.queued) bytes += framePacket(n, n == 10 ? 'I' : 'P');
        iss_.push(bytes);
        ASSERT_TRUE(waitFor([&] { return rig.info->streamQueue->frameCount() == c.queued.size(); }, 10s));
        // All frames are queued by now, so an empty list means they were held back and not merely
        // late.
        EXPECT_TRUE(rig.frames().empty());

        // The quality on screen reached its own key frame: the switch is armed.
        ASSERT_EQ(rig.broad->qualitySwitch.decide(2, 1), QualitySwitch::Decision::No);
        iss_.push(framePacket(14, c.lastType));
        ASSERT_TRUE(waitFor([&] { return rig.frames().size() == c.sent.size(); }, 10s)) << log_.text();
        EXPECT_EQ(rig.frameNos(), c.sent);
        EXPECT_EQ(rig.broad->qualitySwitch.current(), kIntegrationQuality);
        EXPECT_TRUE(rig.broad->pushFrameSent.load());
        EXPECT_EQ(rig.broad->qualitySwitch.lastFrameNo(), 14);

        // The switch is announced before any frame: quality, center, checker.
        std::vector<std::pair<MsgTarget, MsgAction>> order;
        for (const auto& m : rig.manager->messages()) {
            // The Stop sent by ConnectIntegration is no part of the switch. The checker's Start
            // does belong to it, because the join result does not start the checker while another
            // quality is on screen.
            if (m.target == MsgTarget::ParentSocketHandler) continue;
            order.emplace_back(m.target, m.action);
            if (order.size() == 4) break;
        }
        const std::vector<std::pair<MsgTarget, MsgAction>> expected = {
            {MsgTarget::WebClientSocketHandler, MsgAction::ChangeQuality},
            {MsgTarget::CenterSocketHandler, MsgAction::CheckQuality},
            {MsgTarget::StreamStatusChecker, MsgAction::Start},
            {MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb},
        };
        EXPECT_EQ(order, expected);
        const auto check = rig.to(MsgTarget::CenterSocketHandler, MsgAction::CheckQuality);
        ASSERT_EQ(check.size(), 1u);
        EXPECT_EQ(std::get<bool>(check[0].payload), false);
        rig_.reset();
    }
}

TEST_F(IntegrationSocketHandlerTest, StatusRecordsAndOtherServices) {
    Rig& rig = makeRig();
    joined(rig);
    const auto record = testsupport::makeStatusRecord(1, 0, 0);
    const std::string full(record.begin(), record.end());
    // Four packets that store nothing, then a whole record. Packets are handled in order, so one
    // stored status means that the four before it are done and their log lines are written.
    iss_.push(issPacket(40009, full.substr(0, 25)) + issPacket(40009, "") + issPacket(40010, "whatever") +
              issPacket(40011, "x") + issPacket(40009, full));
    ASSERT_TRUE(waitFor([&] { return rig.info->streamQueue->statusCount() == 1; }, 10s)) << log_.text();
    EXPECT_TRUE(log_.contains("패킷 데이터가 너무 작습니다"));
    EXPECT_TRUE(log_.contains("잘못된 패킷"));
    // A count of exactly one shows that 40010 passes without a complaint; only 40011, which the
    // client itself sends, is unknown in this direction.
    EXPECT_EQ(log_.count("알 수 없는 서비스 코드: "), 1u);
    EXPECT_TRUE(log_.contains("알 수 없는 서비스 코드: 40011"));
    // Stored as received.
    const auto newest = rig.info->streamQueue->getNewestStatus();
    ASSERT_TRUE(newest);
    EXPECT_EQ(std::string(newest->data->begin(), newest->data->end()), full);
    // No status check is asked for (the checker, started by the join result,
    // judges the records on its own), and the short frame is refused.
    iss_.push(issPacket(40007, std::string(39, 'f')));
    ASSERT_TRUE(waitForLog("패킷 크기 부족: 39 < 40"));
    EXPECT_TRUE(rig.to(MsgTarget::StreamStatusChecker, MsgAction::CheckStreamStatus).empty());
}

TEST_F(IntegrationSocketHandlerTest, PushStopTellsThePlayerAndEndsTheFeatureStream) {
    Rig& rig = makeRig();
    joined(rig);
    rig.broad->qualitySwitch.start(2);  // not ours: nothing at all
    // The status record behind it marks that the push stop was handled, which the checks for
    // nothing sent and nothing logged depend on.
    iss_.push(issPacket(40012, "ignored") + statusPacket());
    ASSERT_TRUE(waitFor([&] { return rig.info->streamQueue->statusCount() == 1; }, 10s));
    EXPECT_TRUE(rig.to(MsgTarget::WebClientSocketHandler).empty());
    EXPECT_FALSE(log_.contains("ISSPushFrameStatus"));

    rig.broad->qualitySwitch.start(kIntegrationQuality);
    iss_.push(issPacket(40012, ""));
    // Waits for the last message of the sequence: the player's text goes out before the feature
    // stream's stop, so it can be read without a wait of its own.
    ASSERT_TRUE(waitFor([&] { return !rig.to(MsgTarget::FeatureSocketHandler).empty(); }, 10s)) << log_.text();
    const auto text = rig.to(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb);
    ASSERT_EQ(text.size(), 1u);
    const auto reply = nlohmann::json::parse(*std::get<std::shared_ptr<std::string>>(text[0].payload));
    EXPECT_EQ(reply, (nlohmann::json{{"SVC", 50}, {"RESULT", 0}, {"DATA", {{"status", 1}, {"quality", 1}}}}));
    const auto feature = rig.to(MsgTarget::FeatureSocketHandler);
    ASSERT_EQ(feature.size(), 1u);
    EXPECT_EQ(feature[0].action, MsgAction::ReqCacheStop);
    EXPECT_EQ(feature[0].broadNo, kIntegrationBroadNo);
    EXPECT_EQ(feature[0].quality, kIntegrationQuality);
    EXPECT_TRUE(rig.broad->pushFrameSent.load());
    EXPECT_TRUE(log_.contains("ISSPushFrameStatus 패킷 전송"));
}

TEST_F(IntegrationSocketHandlerTest, KeepAliveCarriesTheStreamIdAtTheConfiguredPeriod) {
    constexpr auto period = 200ms;
    Rig& rig = makeRig(period);
    const auto started = std::chrono::steady_clock::now();
    connect(rig);
    ASSERT_TRUE(waitFor([&] { return iss_.sent(40003).size() >= 2; }, 10s)) << log_.text();
    // The clock starts before the connect, so the lookup can only add to the time. Two beats
    // within 400 ms would mean that one was sent without waiting out its period.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * period);
    const auto beat = iss_.sent(40003)[0];
    // Same layout as the join header, with a body of 256 bytes; 40003 ^ 256 is 40259.
    EXPECT_EQ(beat.header, le32(40003) + le32(0) + le32(256) + le32(40003 ^ 256));
    EXPECT_EQ(beat.body, std::string("123-app-hd-live") + std::string(256 - 15, '\0'));
}

TEST_F(IntegrationSocketHandlerTest, BadFrameStopsTheLinkAndAReconnectStartsAfresh) {
    Rig& rig = makeRig();
    joined(rig);
    iss_.push(framePacket(1, 'I'));
    ASSERT_TRUE(waitFor([&] { return rig.frames().size() == 1; }, 10s));
    // Connections are numbered from 0 in the order of arrival, so the newest is the count less
    // one.
    const size_t connection = iss_.tcp().connectionCount() - 1;

    IssFrameSpec bad;
    bad.frameNo = -3;
    // Both packets go out in one push, so frame 2 may already be in the receive buffer when the
    // bad one is found; it must be dropped along with the link.
    iss_.push(issPacket(40007, issFrame(bad)) + framePacket(2, 'P'));
    ASSERT_TRUE(waitForLog("이상있는 LIVE_CACHE2 패킷 수신 - LiveCache2State: 4")) << log_.text();
    EXPECT_TRUE(iss_.tcp().waitForPeerClosed(connection, 10s));
    ASSERT_TRUE(waitFor([&] { return !rig.to(MsgTarget::StreamStatusChecker, MsgAction::Stop).empty(); }, 5s));
    EXPECT_FALSE(rig.info->streamReceived.load());
    EXPECT_FALSE(rig.broad->pushFrameSent.load());
    EXPECT_EQ(rig.frames().size(), 1u);  // nothing behind the bad frame

    // The next fallback runs the whole sequence again.
    connect(rig);
    EXPECT_EQ(https_->requestCount(), 2u);
    // If the broken link had index 0, there are now two connections and the new join came in on
    // index 1.
    EXPECT_EQ(iss_.tcp().connectionCount(), connection + 2);
    EXPECT_EQ(iss_.sent(40011).back().connection, connection + 1);
}

TEST_F(IntegrationSocketHandlerTest, StopLeavesOtherQualitiesAloneAndIsNothingWithoutASocket) {
    Rig& rig = rig_.emplace(io_.ioc(), caFile(), 60'000ms, false);
    // Both flags are set by hand to stand for a stream that comes from elsewhere; a Stop that
    // cleared them would show.
    rig.broad->pushFrameSent = true;
    rig.info->streamReceived = true;
    rig.post(MsgAction::Stop);  // no socket yet: nothing at all
    // Used only to wait until the Stop has been handled. It returns 0 because onStrand needs a
    // value to pass on.
    rig.onStrand([] { return 0; });
    EXPECT_TRUE(rig.info->streamReceived.load());

    // A link that was never asked for (the new parent's Stop) leaves the
    // quality's state and its status checker to the parent.
    rig.post(MsgAction::Start);
    rig.post(MsgAction::Stop);
    ASSERT_TRUE(rig.drain());
    EXPECT_TRUE(rig.info->streamReceived.load());
    EXPECT_TRUE(rig.broad->pushFrameSent.load());
    EXPECT_TRUE(rig.manager->messages().empty());
}

// The link is up, but quality 2 is on screen. The Stop clears streamReceived, which belongs to
// this quality, and must not touch pushFrameSent or the status checker, which serve the one being
// shown.
TEST_F(IntegrationSocketHandlerTest, StopOfALinkInUseForAnotherQualityClearsOnlyItsOwnState) {
    Rig& rig = makeRig();
    joined(rig);
    rig.broad->qualitySwitch.start(2);
    // Set again after the join, so that the checks below see what the Stop does and not what the
    // join left behind.
    rig.broad->pushFrameSent = true;
    rig.info->streamReceived = true;
    rig.post(MsgAction::Stop);
    ASSERT_TRUE(rig.drain());
    EXPECT_FALSE(rig.info->streamReceived.load());
    EXPECT_TRUE(rig.broad->pushFrameSent.load());
    EXPECT_TRUE(rig.to(MsgTarget::StreamStatusChecker, MsgAction::Stop).empty());
}

TEST_F(IntegrationSocketHandlerTest, LookupFailuresTable) {
    struct Case {
        const char* name;
        fakes::HttpReply reply;
        bool trustTestCa;
        std::vector<const char*> logs;
        // Text that must not be logged, or null when there is none to check. It shows where a
        // lookup ended: a 404 must not get as far as the JSON, and a result of 0 is a refusal and
        // no parse error.
        const char* absent;
    };
    const Case cases[] = {
        {"status 404", httpReply(404, assignReply(iss_.port())), true, {"HTTP 요청 실패. 상태 코드: 404"}, "JSON"},
        {"result 0", httpReply(200, assignReply(iss_.port(), "0")), true, {}, "JSON 데이터 처리 중 실패"},
        {"no stream_status",
         httpReply(200, R"({"result":"1","streamer_host":"h","streamer_ip":"127.0.0.1","streamer_port":"1"})"),
         true,
         {"JSON 데이터 처리 중 실패 : "},
         nullptr},
        // Peer verification stays on: a server the system does not trust.
        {"untrusted certificate", httpReply(200, assignReply(iss_.port())), false, {"HTTP 요청 중 예외 발생: "}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case waits for the same log line, so one left over from the case before would end
        // the wait early.
        log_.clear();
        https_->setDefaultReply(c.reply);
        rig_.emplace(io_.ioc(), c.trustTestCa ? caFile() : std::string());
        // Taken for each case, as the count covers the whole test; no failed lookup may open a
        // connection to the integration server.
        const size_t connections = iss_.tcp().connectionCount();
        rig_->post(MsgAction::ConnectIntegration);
        ASSERT_TRUE(waitForLog("ISS 주소 획득 실패")) << log_.text();
        for (const char* text : c.logs) EXPECT_TRUE(log_.contains(text)) << log_.text();
        if (c.absent) {
            EXPECT_FALSE(log_.contains(c.absent));
        }
        EXPECT_EQ(iss_.tcp().connectionCount(), connections);
        rig_.reset();
    }
}

TEST_F(IntegrationSocketHandlerTest, StopDuringTheLookupLeavesNoConnectionBehind) {
    // A short keep-alive, so that a link wrongly left alive would soon give itself away with a
    // beat.
    Rig& rig = makeRig(100ms);
    https_->setDefaultReply(httpReply(200, "", true));
    rig.post(MsgAction::ConnectIntegration);
    // Without this wait the Stop could be handled before the lookup had reached the server, which
    // would be a different case.
    ASSERT_TRUE(https_->waitForRequests(1, 10s));
    rig.post(MsgAction::Stop);  // arrives while the lookup runs
    // The late answer is a valid one, so only the Stop can keep the handler from joining.
    https_->answerHeld(httpReply(200, assignReply(iss_.port())));

    // The stop voids the lookup's result: no join, no beat. The lookup's
    // thread has handed its result to the link once it has ended.
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    ASSERT_TRUE(testsupport::drainActors(*rig.handler));
    EXPECT_TRUE(iss_.packets().empty());
    // A connection may or may not have been opened by then; each one that was must have been
    // closed from the handler's side.
    for (size_t i = 0; i < iss_.tcp().connectionCount(); ++i) EXPECT_TRUE(iss_.tcp().waitForPeerClosed(i, 5s));
    EXPECT_TRUE(rig.streamId().empty());
}

TEST_F(IntegrationSocketHandlerTest, LookupThatGetsNoAnswerEndsAtItsTimeOut) {
    Rig& rig = makeRig();
    https_->setDefaultReply(httpReply(200, "", true));
    const auto posted = std::chrono::steady_clock::now();
    rig.post(MsgAction::ConnectIntegration);
    // The wait of 20 s is longer than the 15 s allowed below, so a lookup that is merely too slow
    // fails on its time and not on a missing log line.
    ASSERT_TRUE(waitForLog("ISS 주소 획득 실패", 1, 20s)) << log_.text();
    const auto took = std::chrono::steady_clock::now() - posted;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 15s);
    EXPECT_TRUE(log_.contains("HTTP 요청 중 예외 발생: "));
    EXPECT_TRUE(iss_.packets().empty());
}

// A lost or failed integration link leaves the quality without a source:
// the parent link is asked for another (through which the center is).
TEST_F(IntegrationSocketHandlerTest, ALostOrFailedLinkAsksForAnotherSource) {
    // Close ends a running connection in the normal way, Reset breaks it off, and with Refused
    // none comes about, because the lookup names a port where the fake server does not listen.
    enum class Loss { Close, Reset, Refused };
    for (const Loss loss : {Loss::Close, Loss::Reset, Loss::Refused}) {
        SCOPED_TRACE(static_cast<int>(loss));
        Rig& rig = makeRig();
        if (loss == Loss::Refused) {
            https_->setDefaultReply(httpReply(200, assignReply(testsupport::freePort())));
            rig.post(MsgAction::ConnectIntegration);
        } else {
            joined(rig);
            iss_.push(framePacket(1, 'I'));
            ASSERT_TRUE(waitFor([&] { return rig.frames().size() == 1; }, 10s));
            iss_.tcp().close(iss_.tcp().connectionCount() - 1, loss == Loss::Reset);
        }
        ASSERT_TRUE(waitFor([&] { return !rig.to(MsgTarget::ParentSocketHandler, MsgAction::ReqNewParent).empty(); }, 10s))
            << log_.text();
        const auto request = rig.to(MsgTarget::ParentSocketHandler, MsgAction::ReqNewParent)[0];
        // The request looks the same for all three losses: allocation type 2, detail reason 0.
        EXPECT_EQ(std::get<ReqNewParentPayload>(request.payload).allocType, 2);
        EXPECT_EQ(std::get<ReqNewParentPayload>(request.payload).detailReason, 0);
        // A refused connection never got as far as a join, so there is no received stream to clear
        // and no status checker to stop.
        if (loss != Loss::Refused) {
            EXPECT_FALSE(rig.info->streamReceived.load());
            EXPECT_FALSE(rig.to(MsgTarget::StreamStatusChecker, MsgAction::Stop).empty());
        }
        https_->setDefaultReply(httpReply(200, assignReply(iss_.port())));
        rig_.reset();
        log_.clear();
    }
}

TEST_F(IntegrationSocketHandlerTest, TheJoinResultStartsTheStatusCheckerOfTheCurrentQuality) {
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current);
        Rig& rig = makeRig();
        // Quality 2 is on screen, so the join of quality 1 must leave the checker alone.
        if (!current) rig.broad->qualitySwitch.start(kIntegrationQuality + 1);
        joined(rig);
        // The case that expects no Start needs this: without the drain a count of 0 could only
        // mean that the message had not been recorded yet.
        ASSERT_TRUE(rig.drain());
        EXPECT_EQ(rig.to(MsgTarget::StreamStatusChecker, MsgAction::Start).size(), current ? 1u : 0u);
        rig_.reset();
    }
}

// The server drops the connection and a keep-alive fails on it: the next
// fallback still joins.
TEST_F(IntegrationSocketHandlerTest, AFailedBeatOnALostConnectionDoesNotHoldUpTheNextJoin) {
    // At 50 ms a beat is likely to fall between the reset and the moment the handler notices it.
    Rig& rig = makeRig(50ms);
    joined(rig);
    const size_t connection = iss_.tcp().connectionCount() - 1;
    const size_t joins = iss_.sent(40011).size();
    iss_.tcp().close(connection, true);
    // Beats go on failing until the loss is seen.
    ASSERT_TRUE(waitFor([&] { return !rig.to(MsgTarget::ParentSocketHandler, MsgAction::ReqNewParent).empty(); }, 10s));
    connect(rig);
    // Exactly one more join: the failed beats must neither block the new request nor cause a
    // second one.
    EXPECT_EQ(iss_.sent(40011).size(), joins + 1);
    EXPECT_EQ(iss_.sent(40011).back().connection, connection + 1);
}

// A real group of one quality falls back to the integration server, which
// streams a little and then closes or goes silent: a new parent is asked of
// the center within the stall bound.
TEST_F(IntegrationSocketHandlerTest, AGroupOnTheIntegrationServerAsksForANewSourceWhenItEndsOrStalls) {
    // Waits and limits below are derived from it: a wait of up to 5000 ms for the new parent
    // request, and at most 3000 ms for it to pass.
    constexpr int64_t kStallMs = 2000;
    for (const bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "closes" : "goes silent");
        // Stands above the group, so what the group sends to the center ends up in its list.
        auto owner = std::make_shared<testsupport::MessageRecordingManager>(io_.ioc());
        auto info = std::make_shared<P2PInfo>(kIntegrationQuality);
        info->broadInfo = std::make_shared<BroadInfo>();
        info->broadInfo->broadNo = kIntegrationBroadNo;
        info->broadInfo->qualitySwitch.start(kIntegrationQuality);
        info->broadInfo->ssBuf = 5;
        info->streamQueue = std::make_shared<StreamQueue>(kIntegrationBroadNo, kIntegrationQuality);
        info->streamHeader = std::make_shared<StreamHeader>();
        // Replaces the factories of the three handlers that matter here, so that the real classes
        // run with the test's own CA file and stall time.
        P2PManager::Parts parts;
        parts.handlers[MsgTarget::ParentSocketHandler] = [](boost::asio::io_context& ioc,
                                                            std::weak_ptr<BaseManager> m) -> std::shared_ptr<BaseHandler> {
            return std::make_shared<ParentSocketHandler>(ioc, std::move(m));
        };
        parts.handlers[MsgTarget::IntegrationSocketHandler] =
            [ca = caFile()](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> m) -> std::shared_ptr<BaseHandler> {
            IntegrationSocketHandler::Options options;
            options.lookupCaFile = ca;
            return std::make_shared<IntegrationSocketHandler>(ioc, std::move(m), options);
        };
        parts.handlers[MsgTarget::StreamStatusChecker] = [](boost::asio::io_context& ioc,
                                                            std::weak_ptr<BaseManager> m) -> std::shared_ptr<BaseHandler> {
            StreamStatusChecker::Timing timing;
            timing.stallMs = kStallMs;
            return std::make_shared<StreamStatusChecker>(ioc, std::move(m), timing);
        };
        auto group = std::make_shared<P2PManager>(io_.ioc(), owner, info, std::move(parts));
        group->post(Message(MsgTarget::P2PManager, MsgAction::Start, kIntegrationBroadNo, kIntegrationQuality));
        iss_.answerJoinWith(issJoinResult(IssJoinSpec{}));
        group->post(Message(MsgTarget::IntegrationSocketHandler, MsgAction::ConnectIntegration, kIntegrationBroadNo, kIntegrationQuality));
        ASSERT_TRUE(waitFor([&] { return info->parentSess.load() == -98; }, 10s)) << log_.text();

        std::string stream;
        // Ten frames, 11 to 20, starting with a key frame. The status record after them serves as
        // the end mark.
        for (int64_t n = 11; n <= 20; ++n) stream += framePacket(n, n == 11 ? 'I' : 'P');
        stream += statusPacket(1);
        iss_.push(stream);
        ASSERT_TRUE(waitFor([&] { return info->streamQueue->statusCount() == 1; }, 10s));
        // The status record has been handled, so from here on the group receives nothing more and
        // the stall time can be measured.
        const auto quiet = std::chrono::steady_clock::now();
        // In the silent case the connection stays open, so no socket event reports the loss and
        // the request has to come from the stall check.
        if (closes) iss_.tcp().close(iss_.tcp().connectionCount() - 1);

        const auto newParents = [&] {
            size_t n = 0;
            for (const auto& m : owner->messages())
                n += m.target == MsgTarget::CenterSocketHandler && m.action == MsgAction::NewParent;
            return n;
        };
        ASSERT_TRUE(waitFor([&] { return newParents() >= 1; }, std::chrono::milliseconds(kStallMs + 3000)))
            << log_.text();
        const auto took = std::chrono::steady_clock::now() - quiet;
        RecordProperty(closes ? "after_close_ms" : "after_silence_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, std::chrono::milliseconds(kStallMs + 1000));
        group->post(Message(MsgTarget::IntegrationSocketHandler, MsgAction::Stop, kIntegrationBroadNo, kIntegrationQuality));
        // A weak reference shows whether the group really goes away. If a timer, a handler or a
        // cycle still held it after the Stop, it would not expire.
        std::weak_ptr<P2PManager> gone = group;
        group.reset();
        ASSERT_TRUE(waitFor([&] { return gone.expired(); }, 5s));
        log_.clear();
    }
}

TEST(IntegrationParseTest, ParseISSResponseTable) {
    struct Case {
        std::string body;
        // Empty together with port 0 when the reply is refused.
        std::string ip;
        int32_t port;
        // Separates the two kinds of refusal: a well-formed reply whose result is not 1 is turned
        // down quietly, while a broken one is logged.
        bool logged;
    };
    // The port is passed as JSON and not as a string, so that one case can send the number 8080,
    // which is refused for its type.
    auto reply = [](const std::string& result, const nlohmann::json& port) {
        return nlohmann::json{{"result", result},
                              {"streamer_host", "h"},
                              {"streamer_ip", "10.0.0.7"},
                              {"streamer_port", port},
                              {"stream_status", "1"}}
            .dump();
    };
    // The port is read from its leading digits, so 8080abc gives 8080, and must not exceed 65535.
    // The result is compared as text, so 01 is not 1. The nested arrays, 100,000 deep, must end in
    // the same logged failure as other bad input.
    const Case cases[] = {
        {reply("1", "8080"), "10.0.0.7", 8080, false},
        {reply("1", "8080abc"), "10.0.0.7", 8080, false},
        // Leading digits only: no sign, no space before them.
        {reply("1", " 8080"), "", 0, true},
        {reply("1", "+8080"), "", 0, true},
        {reply("1", "65535"), "10.0.0.7", 65535, false},
        {reply("0", "8080"), "", 0, false},
        {reply("01", "8080"), "", 0, false},
        {reply("1", "abc"), "", 0, true},
        {reply("1", "65536"), "", 0, true},
        {reply("1", "-1"), "", 0, true},
        {reply("1", "99999999999"), "", 0, true},
        {reply("1", 8080), "", 0, true},
        {R"({"result":1,"streamer_host":"h","streamer_ip":"i","streamer_port":"1","stream_status":"s"})", "", 0, true},
        {R"({"result":"1","streamer_host":"h","streamer_ip":"i","streamer_port":"1"})", "", 0, true},
        {"not json", "", 0, true},
        {"[1,2]", "", 0, true},
        {R"({"result":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", "", 0, true},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a line logged by an earlier one cannot count for
        // this one.
        testsupport::LogCapture log;
        const Endpoint e = IntegrationSocketHandler::parseISSResponse(c.body);
        EXPECT_EQ(e.ip, c.ip) << c.body;
        EXPECT_EQ(e.port, c.port) << c.body;
        EXPECT_EQ(log.contains("JSON 데이터 처리 중 실패 : "), c.logged) << c.body;
    }
}

}  // namespace
