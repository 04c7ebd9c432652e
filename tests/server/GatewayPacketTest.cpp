#include "server/GatewayPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "fakes/ByteText.h"
#include "fakes/FakeGatewayServer.h"

using testsupport::FakeGatewayServer;
using testsupport::LogCapture;

namespace {

struct Seen {
    uint32_t svc;
    int32_t result;
    std::string body;
};

// Feeds the reads in order into one connection's receive buffer.
std::vector<Seen> feedAll(GWPacket& packet, const std::vector<std::string>& reads) {
    std::vector<Seen> seen;
    for (const auto& r : reads) {
        std::vector<uint8_t> bytes(r.begin(), r.end());
        packet.feed(bytes, bytes.size(), [&](FramedPacket&& p) {
            const PKT_HDR h = PKT_HDR::read(p.header.data());
            EXPECT_EQ(h.svc, p.service);
            EXPECT_EQ(h.dataLen, p.length);
            seen.push_back({h.svc, h.result, std::string(p.bodyData(), p.bodyData() + p.length)});
        });
    }
    return seen;
}

}  // namespace

TEST(GatewayFraming, PacketsInOneReadSplitReadsAndEmptyBodies) {
    // The check word covers the result word: a reply with a non-zero result
    // passes only when the check includes it.
    const std::string a = FakeGatewayServer::encode(994, std::string(111, 'u'), -7);
    const std::string b = FakeGatewayServer::encode(1001);
    const std::string c = FakeGatewayServer::encode(1045, "ticket");

    GWPacket one;
    const auto all = feedAll(one, {a + b + c});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].svc, 994u);
    EXPECT_EQ(all[0].result, -7);
    EXPECT_EQ(all[0].body.size(), 111u);
    EXPECT_EQ(all[1].svc, 1001u);
    EXPECT_TRUE(all[1].body.empty());
    EXPECT_EQ(all[2].body, "ticket");

    // Cut anywhere, in the header or the body: dispatched once, when the
    // last byte arrives.
    const std::string stream = a + c;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        GWPacket split;
        const auto first = feedAll(split, {stream.substr(0, cut)});
        const auto rest = feedAll(split, {stream.substr(cut)});
        const size_t expectedFirst = cut >= a.size() ? 1u : 0u;
        ASSERT_EQ(first.size(), expectedFirst) << "cut " << cut;
        ASSERT_EQ(first.size() + rest.size(), 2u) << "cut " << cut;
    }
}

TEST(GatewayFraming, BadCheckWordDropsTheBufferAndKeepsFraming) {
    LogCapture log;
    GWPacket packet;
    const std::string bad = FakeGatewayServer::encode(995, std::string(12, 'x'), 0, 0x1);
    const std::string good = FakeGatewayServer::encode(995, std::string(12, 'y'));

    // Bad header then a good packet in the same read: neither goes through.
    EXPECT_TRUE(feedAll(packet, {bad + good}).empty());
    EXPECT_EQ(log.count("GW 체크섬 오류"), 1u);
    // A good packet in a later read does.
    EXPECT_EQ(feedAll(packet, {good}).size(), 1u);

    // Refused as soon as its 16 header bytes are there.
    log.clear();
    EXPECT_TRUE(feedAll(packet, {bad.substr(0, 16)}).empty());
    EXPECT_EQ(log.count("GW 체크섬 오류"), 1u);
    EXPECT_EQ(packet.buffered(), 0u);
}

TEST(GatewayFraming, BodyLengthLimit) {
    LogCapture log;
    using bytetext::le32;
    auto header = [](uint32_t len) { return le32(995) + le32(0) + le32(len) + le32(995 ^ len); };

    GWPacket atLimit;
    EXPECT_TRUE(feedAll(atLimit, {header(0xA00000)}).empty());
    EXPECT_EQ(atLimit.buffered(), 16u);  // waits for its body
    EXPECT_FALSE(log.contains("GW 데이터 길이 오류"));

    GWPacket over;
    EXPECT_TRUE(feedAll(over, {header(0xA00001) + std::string(100, 'z')}).empty());
    EXPECT_TRUE(log.contains("GW 데이터 길이 오류: 10485761"));
    EXPECT_EQ(over.buffered(), 0u);
}

TEST(GatewayFraming, WrittenHeaders) {
    const auto empty = PacketFramer::makePacket(GWPacketUtils::gatewayPacketRules(), GW_SVC_KEEPALIVE, nullptr, 0);
    const std::vector<uint8_t> beat = {0xE9, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE9, 0x03, 0, 0};
    EXPECT_EQ(empty, beat);

    const std::string body(136, 'b');
    const auto auth = PacketFramer::makePacket(GWPacketUtils::gatewayPacketRules(), GW_SVC_AUTH, body.data(),
                                               body.size());
    const PKT_HDR h = PKT_HDR::read(auth.data());
    EXPECT_EQ(h.svc, 991u);
    EXPECT_EQ(h.result, 0);
    EXPECT_EQ(h.dataLen, 136u);
    EXPECT_EQ(h.checkSum, 991u ^ 136u);
    EXPECT_EQ(std::string(auth.begin() + 16, auth.end()), body);
}
