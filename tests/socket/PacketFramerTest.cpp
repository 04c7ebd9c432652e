#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "core/WireBytes.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/StreamPacketUtils.h"
#include "socket/PacketFramer.h"

using testsupport::makeP2PPacket;
using testsupport::makeRawP2PPacket;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes body(std::size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Seen {
    uint32_t service;
    Bytes body;
};

// Feeds the reads in order and collects what the framer hands over.
struct FeedRun {
    std::vector<Seen> packets;
    std::vector<FrameFault> faults;
    std::size_t bufferedAfter = 0;
};

FeedRun feedAll(PacketFramer& framer, const std::vector<Bytes>& reads) {
    FeedRun run;
    for (const auto& r : reads) {
        const auto result = framer.feed(r, r.size(), [&](FramedPacket&& p) {
            EXPECT_EQ(p.body->size(), p.length);
            run.packets.push_back({p.service, Bytes(p.body->begin(), p.body->end())});
        });
        run.faults.push_back(result.fault);
    }
    run.bufferedAfter = framer.buffered();
    return run;
}

// Splits bytes at the given cut points.
std::vector<Bytes> split(const Bytes& all, std::vector<std::size_t> cuts) {
    std::vector<Bytes> out;
    std::size_t from = 0;
    cuts.push_back(all.size());
    for (auto c : cuts) {
        out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(c));
        from = c;
    }
    return out;
}

}  // namespace

TEST(PacketFramer, StreamFramingTable) {
    const Bytes a = makeP2PPacket(52014, body(12, 1));
    const Bytes b = makeP2PPacket(51016, body(300, 2));
    const Bytes c = makeP2PPacket(0, {});
    const Bytes badCheck = makeRawP2PPacket(0x0202, 51016, 4, 0xDEADBEEF, body(4));

    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<uint32_t> services;  // handed over, in order
        FrameFault fault;                // of the last read
        std::size_t bufferedAfter;
    };
    const std::vector<Case> cases = {
        {"whole packet", {a}, {52014}, FrameFault::None, 0},
        {"header split across reads", split(a, {7}), {52014}, FrameFault::None, 0},
        {"header split in three", split(a, {1, 15}), {52014}, FrameFault::None, 0},
        {"15 bytes wait", {Bytes(a.begin(), a.begin() + 15)}, {}, FrameFault::None, 15},
        {"body split", split(b, {16, 100, 250}), {51016}, FrameFault::None, 0},
        {"body waits", {Bytes(b.begin(), b.begin() + 100)}, {}, FrameFault::None, 100},
        {"three packets in one read", {cat({a, b, c})}, {52014, 51016, 0}, FrameFault::None, 0},
        {"two and the start of a third", {cat({a, c, Bytes(b.begin(), b.begin() + 20)})}, {52014, 0},
         FrameFault::None, 20},
        {"keep-alive is a whole packet", {c}, {0}, FrameFault::None, 0},
        {"bad check word loses the packets behind it", {cat({badCheck, a, c})}, {}, FrameFault::BadCheck, 0},
        {"bad check after good packets keeps those", {cat({a, badCheck, c})}, {52014}, FrameFault::BadCheck, 0},
        {"after a discard the next read starts afresh", {cat({badCheck, a}), c}, {0}, FrameFault::None, 0},
        {"bad version", {makeRawP2PPacket(0x0203, 0, 0, 0x0202, {})}, {}, FrameFault::BadVersion, 0},
        {"reserved word is not examined", {makeRawP2PPacket(0x0202, 7108, 4, 7108 ^ 4 ^ 0x0202, body(4), 0xFFFFFFFF)},
         {7108}, FrameFault::None, 0},
        {"length above the limit", {makeRawP2PPacket(0x0202, 1, 0xA00001, 1 ^ 0xA00001 ^ 0x0202, {})}, {},
         FrameFault::BadLength, 0},
        {"length with the top bit set", {makeRawP2PPacket(0x0202, 1, 0x80000000, 1 ^ 0x80000000 ^ 0x0202, {})}, {},
         FrameFault::BadLength, 0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPacket<PACKET_HEADER> framer;
        const FeedRun run = feedAll(framer, c.reads);
        std::vector<uint32_t> services;
        for (const auto& p : run.packets) services.push_back(p.service);
        EXPECT_EQ(services, c.services);
        EXPECT_EQ(run.faults.back(), c.fault);
        EXPECT_EQ(run.bufferedAfter, c.bufferedAfter);
    }
    // Bodies arrive intact whatever the split.
    StreamPacket<PACKET_HEADER> framer;
    const Bytes all = cat({a, b, c, a});
    for (std::size_t step : {1u, 3u, 16u, 17u, 333u}) {
        std::vector<Bytes> reads;
        for (std::size_t i = 0; i < all.size(); i += step)
            reads.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                               all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + step)));
        const FeedRun run = feedAll(framer, reads);
        ASSERT_EQ(run.packets.size(), 4u) << "step " << step;
        EXPECT_EQ(run.packets[0].body, body(12, 1));
        EXPECT_EQ(run.packets[1].body, body(300, 2));
        EXPECT_TRUE(run.packets[2].body.empty());
        EXPECT_EQ(run.packets[3].body, body(12, 1));
    }
}

TEST(PacketFramer, BodyLimitIsInclusive) {
    testsupport::LogCapture logs;
    StreamPacket<PACKET_HEADER> framer;
    // 0xA00000 bytes, delivered in socket-sized reads.
    const Bytes big = makeP2PPacket(51016, Bytes(0xA00000, 0x5A));
    std::size_t handed = 0;
    std::size_t size = 0;
    for (std::size_t i = 0; i < big.size(); i += 8192) {
        const std::size_t n = std::min<std::size_t>(8192, big.size() - i);
        framer.feed(big.data() + i, n, [&](FramedPacket&& p) {
            ++handed;
            size = p.body->size();
            // One buffer of exactly the body, filled once.
            EXPECT_EQ(p.body->capacity(), p.body->size());
        });
        EXPECT_LE(framer.buffered(), 16u + 0xA00000u);
    }
    EXPECT_EQ(handed, 1u);
    EXPECT_EQ(size, 0xA00000u);

    // One more byte: refused as soon as the header is in, without a log.
    const Bytes over = makeRawP2PPacket(0x0202, 51016, 0xA00001, 51016 ^ 0xA00001 ^ 0x0202, body(100));
    const auto result = framer.feed(over, over.size(), [&](FramedPacket&&) { ++handed; });
    EXPECT_EQ(result.fault, FrameFault::BadLength);
    EXPECT_EQ(framer.buffered(), 0u);
    EXPECT_EQ(handed, 1u);
    EXPECT_EQ(logs.text().find("패킷"), std::string::npos);

    // A wrong version is the one fault that is logged.
    const Bytes badVersion = makeRawP2PPacket(0x0101, 0, 0, 0, {});
    framer.feed(badVersion, badVersion.size(), [](FramedPacket&&) {});
    EXPECT_NE(logs.text().find("패킷 버전 에러 : 257"), std::string::npos);
}

TEST(PacketFramer, HoldsNothingConsumedAfterManyPackets) {
    StreamPacket<PACKET_HEADER> framer;
    // 5,000 packets of varied sizes in 8 KiB reads: what stays buffered is
    // never more than the packet in progress.
    Bytes stream;
    std::vector<std::size_t> boundaries;
    for (int i = 0; i < 5000; ++i) {
        const auto p = makeP2PPacket(static_cast<uint16_t>(i), body(static_cast<std::size_t>((i * 37) % 700), 3));
        stream.insert(stream.end(), p.begin(), p.end());
        boundaries.push_back(stream.size());
    }
    std::size_t handed = 0;
    std::size_t maxBuffered = 0;
    for (std::size_t i = 0; i < stream.size(); i += 8192) {
        const std::size_t n = std::min<std::size_t>(8192, stream.size() - i);
        framer.feed(stream.data() + i, n, [&](FramedPacket&& p) {
            EXPECT_EQ(p.service, static_cast<uint32_t>(handed % 65536));
            ++handed;
        });
        maxBuffered = std::max(maxBuffered, framer.buffered());
        // The buffered bytes are exactly the unfinished packet's.
        const auto next = std::upper_bound(boundaries.begin(), boundaries.end(), i + n);
        const std::size_t packetStart = next == boundaries.begin() ? 0 : *std::prev(next);
        EXPECT_EQ(framer.buffered(), i + n - packetStart);
    }
    EXPECT_EQ(handed, 5000u);
    EXPECT_EQ(framer.buffered(), 0u);
    EXPECT_LE(maxBuffered, 16u + 700u);
}

// A stream whose packets are let go after use runs on the pool's buffers:
// after the first packet of a size nothing new is taken, a body still held
// is never written over, and an unfinished body cut by a bad header or a
// reset goes back as well.
TEST(PacketFramer, BodiesAreAssembledInReusedBuffers) {
    BufferPool pool;
    PacketFramer framer(StreamPacketUtils::streamPacketRules(), pool);
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        const auto p = makeP2PPacket(51016, body(30000 + static_cast<std::size_t>(i % 5) * 100, static_cast<uint8_t>(i)));
        stream.insert(stream.end(), p.begin(), p.end());
    }
    SharedBytes kept;  // held the whole time, as a queued frame is
    std::size_t handed = 0;
    for (std::size_t i = 0; i < stream.size(); i += 8192) {
        framer.feed(stream.data() + i, std::min<std::size_t>(8192, stream.size() - i), [&](FramedPacket&& p) {
            if (handed == 3) kept = p.body;
            EXPECT_EQ(*p.body, body(p.length, static_cast<uint8_t>(handed)));
            ++handed;
        });
    }
    ASSERT_EQ(handed, 200u);
    EXPECT_EQ(*kept, body(30300, 3));
    const auto s = pool.stats();
    EXPECT_EQ(s.taken, 200u);
    EXPECT_GE(s.reused, 197u);  // the first body, the one kept, and one in flight at most

    // Half a body, then a reset: its buffer goes back.
    const auto idle = pool.stats().idleBuffers;
    const Bytes half = makeP2PPacket(51016, body(30000));
    framer.feed(half.data(), half.size() / 2, [](FramedPacket&&) { FAIL(); });
    EXPECT_EQ(pool.stats().idleBuffers, idle - 1);
    framer.reset();
    EXPECT_EQ(pool.stats().idleBuffers, idle);
}

TEST(PacketFramer, ResetFromTheHandlerDropsTheRestOfTheRead) {
    StreamPacket<PACKET_HEADER> framer;
    const Bytes reads = cat({makeP2PPacket(1, body(4)), makeP2PPacket(2, body(4)), makeP2PPacket(3, body(4))});
    std::vector<uint32_t> services;
    framer.feed(reads, reads.size(), [&](FramedPacket&& p) {
        services.push_back(p.service);
        if (p.service == 1) framer.reset();  // the owner stopped meanwhile
    });
    EXPECT_EQ(services, std::vector<uint32_t>{1});
    EXPECT_EQ(framer.buffered(), 0u);
    const Bytes next = makeP2PPacket(4, {});
    framer.feed(next, next.size(), [&](FramedPacket&& p) { services.push_back(p.service); });
    EXPECT_EQ(services, (std::vector<uint32_t>{1, 4}));
}

namespace {

// A 20-byte header with a 32-bit service, an error word and a reserved word
// in the check (check = svc ^ err ^ len ^ reserved): the layout of the
// center protocol, to show that the rules carry other protocols.
FrameFault checkXor5(const uint8_t* h) {
    const uint32_t x = wire::readU32(h) ^ wire::readU32(h + 4) ^ wire::readU32(h + 8) ^ wire::readU32(h + 12);
    return x == wire::readU32(h + 16) ? FrameFault::None : FrameFault::BadCheck;
}
void writeXor5(uint8_t* h, uint32_t svc, uint32_t len) {
    wire::writeU32(h, svc);
    wire::writeU32(h + 8, len);
    wire::writeU32(h + 16, svc ^ len);
}
int faultLogs = 0;
void countFault(FrameFault, const uint8_t*) { ++faultLogs; }

PacketRules wideRules(BadHeaderAction action) {
    PacketRules r;
    r.headerSize = 20;
    r.serviceOffset = 0;
    r.serviceWidth = 4;
    r.lengthOffset = 8;
    r.maxBodyLength = 0xA00000;
    r.checkHeader = &checkXor5;
    r.writeHeader = &writeXor5;
    r.logFault = &countFault;
    r.onBadHeader = action;
    return r;
}

Bytes wide(uint32_t svc, int32_t err, uint32_t reserved, const Bytes& b, bool goodCheck = true) {
    Bytes h(20);
    const auto len = static_cast<uint32_t>(b.size());
    wire::writeU32(h.data(), svc);
    wire::writeI32(h.data() + 4, err);
    wire::writeU32(h.data() + 8, len);
    wire::writeU32(h.data() + 12, reserved);
    wire::writeU32(h.data() + 16, (svc ^ static_cast<uint32_t>(err) ^ len ^ reserved) + (goodCheck ? 0 : 1));
    return cat({h, b});
}

}  // namespace

TEST(PacketFramer, RulesCarryOtherHeaders) {
    const PacketRules discard = wideRules(BadHeaderAction::Discard);
    PacketFramer framer(discard);
    faultLogs = 0;
    const Bytes reads = cat({wide(65538, 0, 0, body(5)), wide(80, -39998, 7, {}), wide(3, 0, 0, body(2), false),
                             wide(4, 0, 0, {})});
    std::vector<FramedPacket> got;
    const auto result = framer.feed(reads, reads.size(), [&](FramedPacket&& p) { got.push_back(std::move(p)); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].service, 65538u);  // the whole word; receivers take its low 16 bits
    EXPECT_EQ(got[0].length, 5u);
    EXPECT_EQ(wire::readI32(got[1].header.data() + 4), -39998);  // the header travels with the packet
    EXPECT_EQ(result.fault, FrameFault::BadCheck);
    EXPECT_EQ(faultLogs, 1);
    EXPECT_FALSE(framer.failed());

    // The writer side of the same rules.
    const auto packet = PacketFramer::makePacket(discard, 24, nullptr, 0);
    EXPECT_EQ(packet, wide(24, 0, 0, {}));

    // A protocol whose bad header ends the connection: the owner sees the
    // fault and nothing more is framed until reset.
    const PacketRules close = wideRules(BadHeaderAction::Close);
    PacketFramer closing(close);
    const Bytes bad = wide(3, 0, 0, {}, false);
    EXPECT_EQ(closing.feed(bad, bad.size(), [](FramedPacket&&) {}).fault, FrameFault::BadCheck);
    EXPECT_TRUE(closing.failed());
    const Bytes good = wide(4, 0, 0, {});
    int handed = 0;
    closing.feed(good, good.size(), [&](FramedPacket&&) { ++handed; });
    EXPECT_EQ(handed, 0);
    closing.reset();
    closing.feed(good, good.size(), [&](FramedPacket&&) { ++handed; });
    EXPECT_EQ(handed, 1);
}
