/*
 * Table tests for small conversion helpers: quality names, IPv4 text and integers, URL escaping
 * into a bounded buffer, build version text and hex. They share no state. Besides plain results
 * they pin the edges callers meet: unknown or malformed input, output that does not fit, and
 * targets that must stay untouched after a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "core/Utils.h"

namespace {

TEST(QualityName, Table) {
    // 1 to 4 and 5 to 8 give the same four names. The gap at 9 and the wrapped -1, the largest
    // unsigned value, must fall through to the unknown name.
    const std::pair<unsigned, const char*> cases[] = {
        {1, "HD"},  {5, "HD"},     {2, "ORI"},     {6, "ORI"},     {3, "NORMAL"},  {7, "NORMAL"},
        {4, "LOW"}, {8, "LOW"},    {10, "4000K"},  {11, "8000K"},  {0, "UnKnown"}, {9, "UnKnown"},
        {12, "UnKnown"}, {static_cast<unsigned>(-1), "UnKnown"}};
    for (auto& [q, name] : cases) EXPECT_EQ(getQualityName(q), name) << q;
}

// Copies the octets in address order, so the expected integers are right on machines of either
// byte order.
uint32_t fromBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

TEST(Ipv4, ConversionsKeepMemoryOrder) {
    EXPECT_EQ(convertIpToString(fromBytes(10, 1, 2, 3)), "10.1.2.3");
    // Bits above the low 32 must be ignored when a wider integer is passed.
    EXPECT_EQ(convertIpToString(static_cast<unsigned long>(fromBytes(10, 1, 2, 3)) | (0xABCDull << 32)), "10.1.2.3");
    EXPECT_EQ(NetworkUtils::getStringIP(fromBytes(192, 168, 0, 1)), "192.168.0.1");
    // Despite its name, the function gives the value in memory order, with the first octet at the
    // lowest address.
    EXPECT_EQ(NetworkUtils::convertIpStringToUintHost("10.1.2.3"), fromBytes(10, 1, 2, 3));
    for (const char* bad : {"10.1.2", "localhost", "", "1.2.3.256", " 1.2.3.4"})
        EXPECT_EQ(NetworkUtils::convertIpStringToUintHost(bad), 0u) << bad;
    EXPECT_EQ(NetworkUtils::getStringIP(NetworkUtils::convertIpStringToUintHost("8.8.4.4")), "8.8.4.4");
}

struct EncodeCase {
    std::string src;
    unsigned long size;
    std::string expected;
};

TEST(UrlEncode, KeptSetEscapesAndFitRule) {
    // The size includes the terminating null, and an escape is written whole or not at all: "a&b"
    // needs 1 + 3 + 1 = 5 bytes for "a%26", so size 4 leaves "a".
    const EncodeCase cases[] = {
        {"a b&c=d", 100, "a%20b%26c%3Dd"},
        {"", 100, ""},
        {"abc", 3, "ab"},
        {"a&b", 4, "a"},
        {"a&b", 5, "a%26"},
        {"x", 1, ""},
        {"!\"$'()*,-.:<>_09azAZ", 100, "!\"$'()*,-.:<>_09azAZ"},
        {"#%&+/;=?@[\\]^`{|}~", 100, "%23%25%26%2B%2F%3B%3D%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
        {"\x01\x1f\x7f", 100, "%01%1F%7F"},
        {"\xea\xb0\x80", 100, "%EA%B0%80"},
        // Cut at the first item that does not fit, even if a later one would.
        {"ab%c", 5, "ab"},
    };
    for (const auto& c : cases) {
        std::vector<char> src(c.src.begin(), c.src.end());
        src.push_back('\0');
        // Eight spare bytes hold a marker, so a write just past the stated size shows up at
        // dst[c.size].
        std::vector<char> dst(c.size + 8, 'Z');
        urlEncode(src.data(), dst.data(), c.size);
        EXPECT_EQ(std::string(dst.data()), c.expected) << c.src << " into " << c.size;
        EXPECT_EQ(dst[c.size], 'Z') << "wrote past the buffer";
    }
}

TEST(BuildVersion, Format) {
    EXPECT_EQ(makeBuildVersion("Mar 23 2026", "16:05:32"), "20260323_160532");
    // A one-digit day comes padded with a space, as in __DATE__, and must turn into 03. An unknown
    // month name becomes 00.
    EXPECT_EQ(makeBuildVersion("Dec  3 2026", "01:02:03"), "20261203_010203");
    EXPECT_EQ(makeBuildVersion("Xyz  3 2026", "01:02:03"), "20260003_010203");
    EXPECT_TRUE(std::regex_match(getBuildVersion(), std::regex(R"(\d{8}_\d{6})"))) << getBuildVersion();
}

}  // namespace

namespace {

TEST(Hex, UpperCaseTextAndStrictParsing) {
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(toHexUpper(bytes, sizeof(bytes)), "000FA5FF");
    EXPECT_EQ(toHexUpper(bytes, 0), "");

    uint8_t out[2] = {0x11, 0x22};
    EXPECT_TRUE(parseHexBytes("aBcD", out, 2));
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xCD);
    // The text must be exactly two digits per byte. "0xab" and "ab g" have the right length and
    // fail on a character, possibly after a good first byte, yet the target must keep its old
    // contents.
    for (const char* bad : {"", "abc", "abcde", "0xab", "ab g", "abcd ", "-1ab"}) {
        uint8_t keep[2] = {0x11, 0x22};
        EXPECT_FALSE(parseHexBytes(bad, keep, 2)) << bad;
        EXPECT_EQ(keep[0], 0x11);
        EXPECT_EQ(keep[1], 0x22);
    }
}

}  // namespace
