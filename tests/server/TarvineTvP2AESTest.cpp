/*
 * Checks the P2 hash from its parts upwards: first the RIPEMD-128 digest and its record, then AES
 * counter mode, then the full output of EncryptHashP2. The parts are held against fixed vectors
 * and OpenSSL, while a full output is opened again with testsupport::openP2Hash under the test
 * keys and compared field by field. The P2 tests share the static TarvineTvP2AES::call_cnt, which
 * outlives each hash object, so a test that expects exact call numbers sets it first and needs no
 * other hashing to run meanwhile.
 */
#include "server/TarvineTvP2AES.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "fakes/P2HashOpener.h"
#include "core/Utils.h"

namespace {

// A bad digit records a failure but still returns the buffer, so the caller carries on.
// ASSERT_TRUE cannot be used here, because it returns void from a function that has a result.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    EXPECT_TRUE(parseHexBytes(hex, out.data(), out.size())) << hex;
    return out;
}

std::string digestHex(const std::string& text) {
    unsigned char digest[16];
    GetRmdHash(digest, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    return toHexUpper(digest, 16);
}

using testsupport::opensslCtr;

// The lengths matter as much as the text. RIPEMD-128 pads 64-byte blocks with one marker byte and
// an 8-byte length, so 56 bytes need 56 + 1 + 8 = 65 and spill into a second block, while 80 and
// 1000000 bytes span blocks by themselves.
TEST(Ripemd128, PublishedVectors) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "CDF26213A150DC3ECB610F18F6B38B46"},
        {"a", "86BE7AFA339D0FC7CFC785E72F578D33"},
        {"abc", "C14A12199C66E4BA84636B0F69144C77"},
        {"message digest", "9E327B3D6E523062AFC1132D7DF9D1B8"},
        {"abcdefghijklmnopqrstuvwxyz", "FD2AA607F71DC8F510714922B371834E"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "A1AA0689D0FAFA2DDC22E88B49133A06"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D1E959EB179C911FAEA4624C60C5C702"},
        {[] {
             std::string s;
             for (int i = 0; i < 8; ++i) s += "1234567890";
             return s;
         }(),
         "3F45EF194732C2DBB2C4A2C769795FA3"},
        {std::string(1000000, 'a'), "4A7F5723F954EBA1216C9D8F6320431F"},
    };
    // Prints the length instead of the text, since one case is a million characters long.
    for (const auto& [text, digest] : cases) EXPECT_EQ(digestHex(text), digest) << "length " << text.size();
}

TEST(Ripemd128, HashInputRecordCarriesTheDigestAsUpperCaseHex) {
    const auto record = makeP2HashInput(1, 45, "abc");
    // Both arguments are expected as four bytes with the low byte first, so 45 reads 45, 0, 0, 0;
    // four zero bytes follow before the digest text at offset 12.
    const uint8_t head[12] = {1, 0, 0, 0, 45, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(record.data(), head, 12), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 12), 32), "C14A12199C66E4BA84636B0F69144C77");
    // 12 + 32 = 44, so this zero byte directly follows the hex text and terminates it as a C
    // string.
    EXPECT_EQ(record[44], 0);
    // Text that looks like hex is hashed as its 12 characters, not decoded to 6 bytes first.
    const auto center = makeP2HashInput(2, 8, "001122AABBCC");
    EXPECT_EQ(center[0], 2);
    EXPECT_EQ(center[4], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(center.data() + 12), 32), digestHex("001122AABBCC"));
}

// NIST SP 800-38A F.5.1 CTR-AES128.Encrypt.
const char* kNistKey = "2B7E151628AED2A6ABF7158809CF4F3C";
const char* kNistCounter = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
const char* kNistPlain =
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";
const char* kNistCipher =
    "874D6191B620E3261BEF6864990DB6CE9806F66B7970FDFF8617187BB9FFFDFF"
    "5AE4DF3EDBD5D35E5B4F09020DB03EAB1E031DDA2FBE03D1792170A0F3009CEE";

// The context carries the counter from one call to the next, so 64 bytes at once, four calls of 16
// and two of 32 must give the same ciphertext. The start value ends in FF, so the first increment
// already carries into the next byte.
TEST(AesCounterMode, NistVectorInOneCallOrBlockByBlock) {
    const auto key = fromHex(kNistKey);
    const auto counter = fromHex(kNistCounter);
    for (int step : {64, 16, 32}) {
        SCOPED_TRACE(step);
        auto plain = fromHex(kNistPlain);
        std::vector<uint8_t> out(64);
        _AesCtx_ ctx;
        ASSERT_EQ(AesSetKey(&ctx, key.data(), counter.data()), 0);
        for (int off = 0; off < 64; off += step)
            ASSERT_EQ(AesEncryptCRT(&ctx, out.data() + off, plain.data() + off, step), step);
        EXPECT_EQ(toHexUpper(out.data(), out.size()), kNistCipher);
        // Counter mode is its own inverse.
        std::vector<uint8_t> back(64);
        // Setting the key again puts the counter back to its start. Without this the call would go
        // on with the keystream of the fifth block and not recover the plaintext.
        ASSERT_EQ(AesSetKey(&ctx, key.data(), counter.data()), 0);
        ASSERT_EQ(AesEncryptCRT(&ctx, back.data(), out.data(), 64), 64);
        EXPECT_EQ(toHexUpper(back.data(), 64), kNistPlain);
    }
}

// The counter is one 16-byte big-endian number. In the AA case the carry passes two FF bytes,
// turns 00 into 01 and leaves the rest alone; in the all-FF case it runs off the top and wraps to
// zero.
TEST(AesCounterMode, CounterCarriesAcrossBytesAndMatchesOpenSsl) {
    const auto key = fromHex(kNistKey);
    const struct {
        const char* start;
        const char* afterOne;
    } cases[] = {
        {"0000000000000000000000000000FFFF", "00000000000000000000000000010000"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAA00FFFF", "AAAAAAAAAAAAAAAAAAAAAAAAAA010000"},
        {"00FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "01000000000000000000000000000000"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const auto counter = fromHex(c.start);
        _AesCtx_ ctx;
        ASSERT_EQ(AesSetKey(&ctx, key.data(), counter.data()), 0);
        std::vector<uint8_t> in(48, 0x5A), out(48);
        ASSERT_EQ(AesEncryptCRT(&ctx, out.data(), in.data(), 16), 16);
        EXPECT_EQ(toHexUpper(ctx.counter.data(), 16), c.afterOne);
        // These two blocks use the counter after the carry, so a wrong increment also shows as a
        // mismatch with OpenSSL's single 48-byte run.
        ASSERT_EQ(AesEncryptCRT(&ctx, out.data() + 16, in.data() + 16, 32), 32);
        EXPECT_EQ(out, opensslCtr(key.data(), counter.data(), in.data(), 48));
    }
}

// A length of 20 is processed as 32, and bytes 20 to 31 of the caller's input are overwritten with
// zeros. Both buffers therefore need room for the rounded length, and the input cannot be const.
TEST(AesCounterMode, ShortLengthZeroesTheTailAndRoundsUp) {
    const auto key = fromHex(kNistKey);
    const auto counter = fromHex(kNistCounter);
    std::vector<uint8_t> in(32, 0xEE), out(32, 0);
    std::fill(in.begin(), in.begin() + 20, 0x11);
    _AesCtx_ ctx;
    ASSERT_EQ(AesSetKey(&ctx, key.data(), counter.data()), 0);
    EXPECT_EQ(AesEncryptCRT(&ctx, out.data(), in.data(), 20), 32);
    EXPECT_TRUE(std::all_of(in.begin() + 20, in.end(), [](uint8_t b) { return b == 0; }));
    // OpenSSL gets the input after its tail was zeroed, which is what was really encrypted.
    EXPECT_EQ(out, opensslCtr(key.data(), counter.data(), in.data(), 32));

    // A context without a key is refused, as is a negative length even when it is a multiple of
    // 16. Zero is valid and returns 0.
    _AesCtx_ unset;
    EXPECT_EQ(AesEncryptCRT(&unset, out.data(), in.data(), 16), -1);
    EXPECT_EQ(AesEncryptCRT(&ctx, out.data(), in.data(), -16), -1);
    EXPECT_EQ(AesEncryptCRT(&ctx, out.data(), in.data(), 0), 0);
}

using Opened = testsupport::OpenedP2Hash;
DefaultConfig::P2Hash testKeys() { return testsupport::p2TestKeys(); }
Opened open(const DefaultConfig::P2Hash& keys, const uint8_t* output, int len, uint32_t n) {
    return testsupport::openP2Hash(keys, output, len, n);
}

// The accepted sizes agree with n + 76 rounded up to 16: 4 gives 80, 5 gives 81 and so 96, 1970
// gives 2046 and so 2048. The size must be refused before any input is read, because 100000 is far
// more than the buffer holds.
TEST(P2Hash, LengthsAndRejectedSizes) {
    const struct {
        uint32_t n;
        int expected;
    } cases[] = {{0, -2}, {1971, -2}, {100000, -2}, {1, 80}, {4, 80}, {5, 96}, {45, 128}, {1970, 2048}};
    std::vector<uint8_t> input(2000, 0x41);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // The 16 extra bytes lie beyond the largest output and catch an overrun. After a refusal
        // nothing counts as written, so the whole buffer must still be 0xCC.
        std::vector<uint8_t> output(2048 + 16, 0xCC);
        TarvineTvP2AES hash(testKeys());
        EXPECT_EQ(hash.EncryptHashP2(input.data(), c.n, output.data()), c.expected);
        const size_t written = c.expected > 0 ? static_cast<size_t>(c.expected) : 0;
        if (c.expected > 0) {
            EXPECT_EQ(c.expected, TarvineTvP2AES::outputLength(c.n));
        }
        EXPECT_TRUE(std::all_of(output.begin() + static_cast<long>(written), output.end(),
                                [](uint8_t b) { return b == 0xCC; }));
    }
}

TEST(P2Hash, ChunkSizeThatIsNotWholeBlocksFailsInStageOne) {
    std::vector<uint8_t> input(45, 1), output(2048, 0);
    // Zero, a negative multiple of 16, and a positive size that is no multiple. The constructor
    // takes them all, and the error appears only in the result of EncryptHashP2.
    for (int chunk : {0, -16, 24}) {
        TarvineTvP2AES hash(testKeys(), chunk);
        EXPECT_EQ(hash.EncryptHashP2(input.data(), 45, output.data()), -4) << chunk;
    }
}

TEST(P2Hash, DecryptsBackToTheRecordWithTheTestKey) {
    const auto keys = testKeys();
    for (uint32_t n : {5u, 45u, 1970u}) {
        // The opener is never told the chunk size, so both values must produce the same format.
        for (int chunk : {1024, 16}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " chunk=" << chunk);
            std::vector<uint8_t> input(n);
            for (uint32_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(i + 1);
            std::vector<uint8_t> output(2048, 0);
            TarvineTvP2AES hash(keys, chunk);
            // The record holds a time in seconds. Taking the clock on both sides keeps the check
            // valid when the second changes during the call.
            const auto before = static_cast<uint32_t>(std::time(nullptr));
            const int len = hash.EncryptHashP2(input.data(), n, output.data());
            const auto after = static_cast<uint32_t>(std::time(nullptr));
            ASSERT_EQ(len, TarvineTvP2AES::outputLength(n));

            const Opened o = open(keys, output.data(), len, n);
            EXPECT_TRUE(o.digestMatches);
            EXPECT_TRUE(o.zeroTail);
            EXPECT_EQ(std::memcmp(o.stage.data(), "TEST-MARKER-16B!", 16), 0);
            EXPECT_EQ(o.stage[16], 0xEF);
            EXPECT_EQ(o.stage[17], 0xBE);
            EXPECT_EQ(std::memcmp(o.plain.data() + 16, "TESTFIXEDTXT", 12), 0);
            // The raw input starts at 28, after 16 leading bytes and the 12 bytes of fixed text.
            EXPECT_TRUE(std::equal(input.begin(), input.end(), o.plain.begin() + 28));
            EXPECT_EQ(o.n, n);
            // The counter holds the last number given out, so this equality needs a single caller.
            EXPECT_EQ(o.c, TarvineTvP2AES::call_cnt.load());
            EXPECT_GE(o.t, before);
            EXPECT_LE(o.t, after);
            // Bytes 01 02 03 04 05: 5 | marker, |0x01, ^0x0200, |0x030000,
            // ^0x04000000, |0x05.
            if (n == 5) {
                // With the marker adding 0x10000000, the value goes 0x10000005, 0x10000205,
                // 0x10030205, 0x14030205. The OR steps with 0x01 and 0x05 change nothing, as those
                // bits are already set.
                EXPECT_EQ(o.m, 0x14030205u);
            }
        }
    }
}

TEST(P2Hash, CallNumberAdvancesAndCallsDiffer) {
    const auto keys = testKeys();
    std::vector<uint8_t> input(45, 7), first(2048), second(2048);
    TarvineTvP2AES hash(keys);
    // The counter is raised before use, so 41 makes the next record carry 42.
    TarvineTvP2AES::call_cnt = 41;
    ASSERT_EQ(hash.EncryptHashP2(input.data(), 45, first.data()), 128);
    ASSERT_EQ(hash.EncryptHashP2(input.data(), 45, second.data()), 128);  // the same object again
    EXPECT_EQ(open(keys, first.data(), 128, 45).c, 42u);
    EXPECT_EQ(open(keys, second.data(), 128, 45).c, 43u);
    EXPECT_NE(first, second);

    // A counter at 0 takes a fresh random start; the next one follows it.
    TarvineTvP2AES::call_cnt = 0;
    ASSERT_EQ(hash.EncryptHashP2(input.data(), 45, first.data()), 128);
    // The random start is unknown here, so it is read from the record and then compared with the
    // stored counter.
    const uint32_t seeded = open(keys, first.data(), 128, 45).c;
    EXPECT_EQ(TarvineTvP2AES::call_cnt.load(), seeded);
    ASSERT_EQ(hash.EncryptHashP2(input.data(), 45, second.data()), 128);
    EXPECT_EQ(open(keys, second.data(), 128, 45).c, seeded + 1);
}

TEST(P2Hash, ConcurrentCallersGetDistinctCallNumbersAndLogNothing) {
    const auto keys = testKeys();
    testsupport::LogCapture log;
    TarvineTvP2AES::call_cnt = 1000;
    constexpr int kThreads = 4, kCalls = 50;
    std::mutex mutex;
    std::set<uint32_t> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            std::vector<uint8_t> input(45, 3), output(2048);
            for (int i = 0; i < kCalls; ++i) {
                TarvineTvP2AES hash(keys);
                ASSERT_EQ(hash.EncryptHashP2(input.data(), 45, output.data()), 128);
                const uint32_t c = open(keys, output.data(), 128, 45).c;
                // Only the insert is locked, so the hashing itself can overlap between threads.
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(c);
            }
        });
    for (auto& t : threads) t.join();
    // A set drops duplicates, so 4 * 50 = 200 entries mean no number was given twice. With 1001 as
    // the lowest and 1200 as the highest, there are no gaps either.
    ASSERT_EQ(seen.size(), size_t{kThreads * kCalls});
    EXPECT_EQ(*seen.begin(), 1001u);
    EXPECT_EQ(*seen.rbegin(), 1000u + kThreads * kCalls);
    EXPECT_EQ(log.text(), "");
}

}  // namespace
