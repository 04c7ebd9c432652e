/*
 * Pins the conversion of a JSON value to a 32-bit code, the exact text of replies and error
 * replies, and dumping of strings that are not UTF-8. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session/HlsAgentProtocol.h"

using nlohmann::json;

TEST(HlsAgentProtocol, SvcConversionTable) {
    struct Case {
        json value;
        // Empty when the value must be refused rather than converted.
        std::optional<int32_t> code;
    };
    // Fractions are cut toward zero before the range counts: 2147483647.9 passes as 2147483647,
    // while 4294967296 is refused.
    const std::vector<Case> cases = {
        {4, 4},
        {-7, -7},
        {4.9, 4},
        {-4.9, -4},
        {true, 1},
        {false, 0},
        {2147483647, 2147483647},
        {-2147483648LL, INT32_MIN},
        // The unsigned half of 32 bits wraps; one past either end is refused.
        {2147483648LL, INT32_MIN},
        {4294967295LL, -1},
        {4294967296LL, std::nullopt},
        {-2147483649LL, std::nullopt},
        {json(18446744073709551615ULL), std::nullopt},
        {1e300, std::nullopt},
        {2147483647.9, 2147483647},
        {"4", std::nullopt},
        {nullptr, std::nullopt},
        {json::array({4}), std::nullopt},
        {json::object({{"a", 4}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hls::svcCodeOf(c.value), c.code) << c.value.dump();
}

TEST(HlsAgentProtocol, RepliesAndErrorTexts) {
    EXPECT_STREQ(g_szHlsCoreErrStr[1], "System Error.");
    EXPECT_STREQ(g_szHlsCoreErrStr[2], "이미 시청중인 방송입니다.");
    EXPECT_EQ(std::string(base64Chars).size(), 64u);

    // Compared as text, so key order counts too; json's default sorted order would put DATA first.
    EXPECT_EQ(hls::makeReply(45, 0, {{"CHECK", 1}}), R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})");
    // -39998 carries the text at index 2, -3 the one at index 1.
    EXPECT_EQ(hls::makeErrorReply(5, -39998),
              R"({"SVC":5,"RESULT":-39998,"DATA":{"ERRCODE":-39998,"ERRMSG":"이미 시청중인 방송입니다."}})");
    EXPECT_EQ(hls::makeErrorReply(4, -3), R"({"SVC":4,"RESULT":-3,"DATA":{"ERRCODE":-3,"ERRMSG":"System Error."}})");
}

TEST(HlsAgentProtocol, DumpNeverThrowsOnBadUtf8) {
    // Split literal: an adjoining b would be read as another hex digit of \xfe.
    json j = {{"UID", std::string("a\xff\xfe"
                                  "b")}};
    std::string out;
    EXPECT_NO_THROW(out = hls::dumpCompact(j));
    EXPECT_NE(out.find("\"UID\""), std::string::npos);
    EXPECT_NO_THROW(hls::makeReply(1, 0, j));
}
