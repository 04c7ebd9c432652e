// The one reader of typed JSON members: each kind of field against the
// values that once slipped through some reader (2^32 + n wrapped onto n).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/JsonFields.h"

using nlohmann::json;

namespace {

const json k2To32PlusPort = (uint64_t{1} << 32) + 8080;
const json kMinus2To32Minus1 = -(int64_t{1} << 32) - 1;

// What a read gives: its value, or the refusal's text.
struct Outcome {
    std::optional<int64_t> value;
    std::string refusal;
};

template <typename Read>
Outcome outcomeOf(Read read) {
    try {
        return {static_cast<int64_t>(read()), {}};
    } catch (const JsonFieldError& e) {
        return {std::nullopt, e.what()};
    }
}

struct Case {
    const char* name;
    json value;
    std::optional<int64_t> expected;  // nothing: refused with `refusal`
    std::string refusal;
};

void expectCases(const std::vector<Case>& cases, int64_t (*read)(const json& obj)) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = outcomeOf([&] { return read(json{{"f", c.value}}); });
        EXPECT_EQ(got.value, c.expected);
        EXPECT_EQ(got.refusal, c.refusal);
    }
}

// Everything 32 bits carry, signed or unsigned, at the bounds and one past
// them: only what needs more bits is refused. The unsigned half wraps as
// two's complement (4294967295 reads as -1).
TEST(JsonFields, Int32FieldsTakeWhat32BitsCarryAndCutFractions) {
    const std::string range = "key 'f': number out of range -2147483648..4294967295: ";
    expectCases(
        {
            {"-2^31", -2147483648LL, -2147483648LL, ""},
            {"-2^31 - 1", -2147483649LL, std::nullopt, range + "-2147483649"},
            {"2^31 - 1", 2147483647, 2147483647, ""},
            {"2^31 wraps", 2147483648LL, -2147483648LL, ""},
            {"2^32 - 1 wraps", 4294967295LL, -1, ""},
            {"2^32 - 1 as an unsigned number", uint64_t{4294967295}, -1, ""},
            {"2^32", uint64_t{1} << 32, std::nullopt, range + "4294967296"},
            {"2^32 + n", k2To32PlusPort, std::nullopt, range + "4294975376"},
            {"-2^32 - 1", kMinus2To32Minus1, std::nullopt, range + "-4294967297"},
            {"1e10", 1e10, std::nullopt, range + "10000000000.0"},
            {"a fraction", 7.9, 7, ""},
            {"a negative fraction", -7.9, -7, ""},
            {"2^32 - 1 and a fraction", 4294967295.5, -1, ""},
            {"2^32 and a fraction", 4294967296.5, std::nullopt, range + "4294967296.5"},
            {"-2^31 and a fraction", -2147483648.5, -2147483648LL, ""},
            {"-2^31 - 1 and a fraction", -2147483649.5, std::nullopt, range + "-2147483649.5"},
            {"a string", "8080", std::nullopt, "key 'f': type must be number, but is string"},
            {"a boolean", true, std::nullopt, "key 'f': type must be number, but is boolean"},
            {"null", nullptr, std::nullopt, "key 'f': type must be number, but is null"},
        },
        [](const json& o) -> int64_t { return jsonfields::getInt(o, "f"); });
    // Optional members and bare values read the same way.
    EXPECT_EQ(jsonfields::getInt(json{{"n", 4294967295LL}}, "n", 5), -1);
    EXPECT_THROW(jsonfields::getInt(json{{"n", uint64_t{1} << 32}}, "n", 5), JsonFieldError);
    EXPECT_EQ(jsonfields::int32Value(json(2147483648LL)), INT32_MIN);
    EXPECT_EQ(jsonfields::int32Value(json(-2147483649LL)), std::nullopt);
}

// Fields kept without use: present is all they must be. A value that does
// not fit is stored as 0, empty or false and named for the log line.
TEST(JsonFields, KeptFieldsRefuseNoValue) {
    struct KeptCase {
        const char* name;
        json value;
        int32_t expected;
        std::string ignored;  // empty: taken as it is
    };
    const std::string range = "key 'k': number out of range -2147483648..4294967295: ";
    const std::vector<KeptCase> cases = {
        {"2^32 - 1", 4294967295LL, -1, ""},
        {"2^32", uint64_t{1} << 32, 0, range + "4294967296"},
        {"-2^31 - 1", -2147483649LL, 0, range + "-2147483649"},
        {"1e12", 1e12, 0, range + "1000000000000.0"},
        {"a string", "7", 0, "key 'k': type must be number, but is string"},
        {"a boolean", true, 0, "key 'k': type must be number, but is boolean"},
        {"70000 (no port limit)", 70000, 70000, ""},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ignored;
        EXPECT_EQ(jsonfields::getKeptInt(json{{"k", c.value}}, "k", ignored), c.expected);
        EXPECT_EQ(ignored, c.ignored.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ignored});
    }

    std::vector<std::string> ignored;
    EXPECT_EQ(jsonfields::getKeptString(json{{"s", 5}}, "s", ignored), "");
    EXPECT_EQ(jsonfields::getKeptString(json{{"s", "x"}}, "s", ignored), "x");
    EXPECT_FALSE(jsonfields::getKeptBool(json{{"b", 1}}, "b", ignored));
    EXPECT_TRUE(jsonfields::getKeptBool(json{{"b", true}}, "b", ignored));
    EXPECT_EQ(jsonfields::getKeptString(json::object(), "p", "none", ignored), "none");
    EXPECT_EQ(jsonfields::getKeptString(json{{"p", nullptr}}, "p", "none", ignored), "");
    EXPECT_EQ(ignored, (std::vector<std::string>{"key 's': type must be string, but is number",
                                                 "key 'b': type must be boolean, but is number",
                                                 "key 'p': type must be string, but is null"}));
    // Missing stays a refusal, and so does a document that is no object.
    EXPECT_THROW(jsonfields::getKeptInt(json::object(), "k", ignored), JsonFieldError);
    EXPECT_THROW(jsonfields::getKeptString(json::array(), "s", ignored), JsonFieldError);
    EXPECT_EQ(ignored.size(), 3u);
}

TEST(JsonFields, PortFieldsTakeOnly0To65535) {
    const std::string range = "key 'f': number out of range 0..65535: ";
    expectCases(
        {
            {"2^32 + n", k2To32PlusPort, std::nullopt, range + "4294975376"},
            {"-2^32 - 1", kMinus2To32Minus1, std::nullopt, range + "-4294967297"},
            {"1e10", 1e10, std::nullopt, range + "10000000000.0"},
            {"a string", "8080", std::nullopt, "key 'f': type must be number, but is string"},
            {"a fraction", 8080.5, 8080, ""},
            {"65536 + n", 65536 + 8080, std::nullopt, range + "73616"},
            {"-1", -1, std::nullopt, range + "-1"},
            {"0 (none)", 0, 0, ""},
            {"65535", 65535, 65535, ""},
        },
        [](const json& o) -> int64_t { return jsonfields::getPort(o, "f"); });
}

TEST(JsonFields, MissingMembersAndOtherDocumentsAreRefusedByName) {
    const json empty = json::object();
    EXPECT_EQ(outcomeOf([&] { return jsonfields::getInt(empty, "gate_port"); }).refusal, "key 'gate_port' not found");
    EXPECT_EQ(outcomeOf([&] { return jsonfields::getPort(json::array(), "gate_port"); }).refusal,
              "type must be object, but is array");
    EXPECT_THROW(jsonfields::getString(empty, "cookie"), JsonFieldError);
    EXPECT_THROW(jsonfields::getBool(json{{"b", 1}}, "b"), JsonFieldError);
    EXPECT_TRUE(jsonfields::getBool(json{{"b", true}}, "b"));
    // Optional members: the fallback only when absent.
    EXPECT_EQ(jsonfields::getInt(empty, "n", 5), 5);
    EXPECT_EQ(jsonfields::getPort(empty, "p", 0), 0);
    EXPECT_EQ(jsonfields::getString(empty, "s", "x"), "x");
    EXPECT_THROW(jsonfields::getInt(json{{"n", k2To32PlusPort}}, "n", 5), JsonFieldError);
    EXPECT_THROW(jsonfields::getPort(json{{"p", 70000}}, "p", 0), JsonFieldError);
    EXPECT_THROW(jsonfields::getString(json{{"s", 1}}, "s", "x"), JsonFieldError);
    // A text's refusal never shows the text (it may be a cookie).
    const std::string refusal = outcomeOf([&] { return jsonfields::getInt(json{{"n", "SECRET"}}, "n"); }).refusal;
    EXPECT_EQ(refusal.find("SECRET"), std::string::npos);
}

TEST(JsonFields, NumberFieldsKeepTheFraction) {
    EXPECT_EQ(jsonfields::getNumber(json{{"f", 2.75}}, "f"), 2.75);
    EXPECT_EQ(jsonfields::getNumber(json{{"f", k2To32PlusPort}}, "f"), 4294975376.0);
    EXPECT_THROW(jsonfields::getNumber(json{{"f", "2"}}, "f"), JsonFieldError);
    EXPECT_THROW(jsonfields::getNumber(json{{"f", false}}, "f"), JsonFieldError);
}

// Members of a server's list entries: what is absent or no integer counts as
// not given (the caller's default); an integer beyond 32 bits is refused.
TEST(JsonFields, EntryIntegersTellNotGivenFromOutOfRange) {
    const auto read = [](const json& v) { return jsonfields::findInt32(json{{"f", v}}, "f"); };
    EXPECT_THROW(read(k2To32PlusPort), JsonFieldError);
    EXPECT_THROW(read(kMinus2To32Minus1), JsonFieldError);
    EXPECT_THROW(read(uint64_t{1} << 32), JsonFieldError);
    EXPECT_THROW(read(-2147483649LL), JsonFieldError);
    EXPECT_EQ(read(1e10), std::nullopt);  // a float is no integer
    EXPECT_EQ(read("5"), std::nullopt);
    EXPECT_EQ(read(7.5), std::nullopt);
    EXPECT_EQ(read(true), std::nullopt);
    EXPECT_EQ(read(4294967295LL), -1);
    EXPECT_EQ(read(2147483648LL), INT32_MIN);
    EXPECT_EQ(read(-98), -98);
    EXPECT_EQ(jsonfields::findInt32(json::object(), "f"), std::nullopt);
    EXPECT_EQ(jsonfields::findInt32(json::array({1}), "f"), std::nullopt);
}

TEST(JsonFields, Int32ValuesOfTheirOwn) {
    EXPECT_EQ(jsonfields::int32Value(json(5.7)), 5);
    EXPECT_EQ(jsonfields::int32Value(json(k2To32PlusPort)), std::nullopt);
    EXPECT_EQ(jsonfields::int32Value(json(kMinus2To32Minus1)), std::nullopt);
    EXPECT_EQ(jsonfields::int32Value(json(1e10)), std::nullopt);
    EXPECT_EQ(jsonfields::int32Value(json("5")), std::nullopt);
    EXPECT_EQ(jsonfields::int32Value(json(true)), std::nullopt);
}

}  // namespace
