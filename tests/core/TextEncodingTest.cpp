#include "core/TextEncoding.h"

#include <gtest/gtest.h>

#include "core/Utils.h"

namespace {

std::string hexOf(const std::string& bytes) {
    return toHexUpper(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Expected bytes from the KS X 1001 (EUC-KR) table and, for the one
// character outside it, the CP949 extension.
TEST(Cp949, ConvertsKoreanAndAsciiText) {
    const struct {
        std::string utf8;
        const char* cp949;
    } cases[] = {
        {"가", "B0A1"},
        {"가각", "B0A1B0A2"},
        {"한국어", "C7D1B1B9BEEE"},
        {"a가1", "61B0A131"},
        {"똠", "8C63"},
        {"pass word!", "7061737320776F726421"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        const auto r = utf8ToCp949(c.utf8);
        EXPECT_EQ(r.status, Cp949Status::Ok);
        EXPECT_EQ(hexOf(r.bytes), c.cp949);
        EXPECT_EQ(r.consumed, c.utf8.size());
    }
}

TEST(Cp949, PasswordLengths) {
    const auto empty = utf8ToCp949("");
    EXPECT_EQ(empty.status, Cp949Status::Ok);
    EXPECT_TRUE(empty.bytes.empty());

    // The join request takes the first 12 bytes of the password.
    const std::string twenty = "abcdefghij0123456789";
    const auto cut = utf8ToCp949(std::string_view(twenty).substr(0, 12), 12);
    EXPECT_EQ(cut.status, Cp949Status::Ok);
    EXPECT_EQ(cut.bytes, "abcdefghij01");

    // Twelve UTF-8 bytes are four Hangul syllables, eight CP949 bytes.
    const std::string korean = "가나다라마";
    const auto four = utf8ToCp949(std::string_view(korean).substr(0, 12), 12);
    EXPECT_EQ(four.status, Cp949Status::Ok);
    EXPECT_EQ(hexOf(four.bytes), "B0A1B3AAB4D9B6F3");
}

TEST(Cp949, BadOrUnmappableInputStopsWithWhatWasConverted) {
    const struct {
        std::string utf8;
        size_t maxBytes;
        const char* kept;
        size_t consumed;
    } cases[] = {
        {"ab\xFF" "cd", 64, "6162", 2},                // invalid byte
        {"\xC0\xAF", 64, "", 0},                       // overlong form
        {"\x80" "a", 64, "", 0},                       // lone continuation byte
        {"가\xEA\xB0", 64, "B0A1", 3},                 // truncated last character
        {"a\xF0\x9F\x98\x80" "b", 64, "61", 1},        // emoji: no CP949 code
        {"가나", 3, "B0A1", 3},                        // a character that does not fit
        {"abc", 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hexOf(c.utf8));
        const auto r = utf8ToCp949(c.utf8, c.maxBytes);
        EXPECT_EQ(r.status, Cp949Status::Stopped);
        EXPECT_EQ(hexOf(r.bytes), c.kept);
        EXPECT_EQ(r.consumed, c.consumed);
    }
}

}  // namespace
