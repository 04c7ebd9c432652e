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

TEST(JsonFields, Int32FieldsRefuseWhatDoesNotFitAndCutFractions) {
    const std::string range = "key 'f': number out of range -2147483648..2147483647: ";
    expectCases(
        {
            {"2^32 + n", k2To32PlusPort, std::nullopt, range + "4294975376"},
            {"-2^32 - 1", kMinus2To32Minus1, std::nullopt, range + "-4294967297"},
            {"1e10", 1e10, std::nullopt, range + "10000000000.0"},
            {"a string", "8080", std::nullopt, "key 'f': type must be number, but is string"},
            {"a boolean", true, std::nullopt, "key 'f': type must be number, but is boolean"},
            {"null", nullptr, std::nullopt, "key 'f': type must be number, but is null"},
            {"a fraction", 7.9, 7, ""},
            {"a negative fraction", -7.9, -7, ""},
            {"the top", 2147483647, 2147483647, ""},
            {"the bottom", -2147483648LL, -2147483648LL, ""},
            {"one past the top", 2147483648LL, std::nullopt, range + "2147483648"},
            {"one past the top as a fraction", 2147483648.5, std::nullopt, range + "2147483648.5"},
        },
        [](const json& o) -> int64_t { return jsonfields::getInt(o, "f"); });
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
// not given (the caller's default); an integer outside the range is refused.
TEST(JsonFields, EntryIntegersTellNotGivenFromOutOfRange) {
    const auto read = [](const json& v) { return jsonfields::findInteger(json{{"f", v}}, "f", INT32_MIN, UINT32_MAX); };
    EXPECT_THROW(read(k2To32PlusPort), JsonFieldError);
    EXPECT_THROW(read(kMinus2To32Minus1), JsonFieldError);
    EXPECT_EQ(read(1e10), std::nullopt);  // a float is no integer
    EXPECT_EQ(read("5"), std::nullopt);
    EXPECT_EQ(read(7.5), std::nullopt);
    EXPECT_EQ(read(true), std::nullopt);
    EXPECT_EQ(read(4294967295LL), 4294967295LL);
    EXPECT_EQ(read(-98), -98);
    EXPECT_EQ(jsonfields::findInteger(json::object(), "f", 0, 1), std::nullopt);
    EXPECT_EQ(jsonfields::findInteger(json::array({1}), "f", 0, 1), std::nullopt);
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
