/*
 * Checks that BoundedJson::parse counts open arrays and objects together and throws once the text
 * nests past a bound, 64 levels unless the caller passes another, and that other texts succeed or
 * fail as JSON normally does. The last test reads one top-level scalar from texts that may be too
 * deep or broken, where the value still comes back if it stands before the failure.
 */
#include "core/BoundedJson.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// `levels` arrays nested inside each other around `inner`.
std::string nested(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

TEST(BoundedJson, NestingIsCountedOutsideStringsAndRefusedPastTheBound) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // A JSON string of 500 brackets, an escaped quote and three braces. Inside 63 arrays it is
    // still accepted; a count that took the escaped quote for the end of the string would reach 63
    // + 3 = 66 and refuse it.
    const std::string quoted = "\"" + std::string(500, '[') + "\\\"{{{\"";
    // The mixed cases add up across kinds: 32 arrays, one object and 31 arrays make 64, and one
    // more array makes 65.
    const Case cases[] = {
        {"at the bound", nested(64), true},
        {"one past", nested(65), false},
        {"objects and arrays alike", std::string(32, '[') + R"({"a":)" + nested(31) + "}" + std::string(32, ']'),
         true},
        {"objects one past", std::string(32, '[') + R"({"a":)" + nested(32) + "}" + std::string(32, ']'), false},
        {"brackets inside strings", nested(63, quoted), true},
        {"an escaped quote does not end a string", "[\"\\\"" + std::string(100, '{') + "\"]", true},
        {"siblings do not add up", "[" + nested(63) + "," + nested(63) + "]", true},
        {"a hundred thousand", nested(100'000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(BoundedJson::parse(c.text));
        } else {
            EXPECT_THROW(BoundedJson::parse(c.text), json::parse_error);
        }
    }
}

TEST(BoundedJson, TheRefusalNamesWhereAndWhyAndSyntaxErrorsStayTheParsers) {
    try {
        // The text before the first bracket is 18 bytes long and its brace is level one, so the
        // eighth bracket is byte 18 + 8.
        BoundedJson::parse(R"({"SVC":102,"DATA":)" + nested(100'000) + "}", 8);
        FAIL() << "not refused";
    } catch (const json::parse_error& e) {
        // Byte 26 (counted from 1) opens the ninth level: the eighth bracket.
        EXPECT_EQ(e.byte, 26u);
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 8 levels"), std::string::npos) << e.what();
    }
    EXPECT_THROW(BoundedJson::parse("{not json"), json::parse_error);
    EXPECT_THROW(BoundedJson::parse("]]]]"), json::parse_error);
    EXPECT_EQ(BoundedJson::parse(R"({"SVC":30,"DATA":{"UID":"[["}})"),
              json::parse(R"({"SVC":30,"DATA":{"UID":"[["}})"));
}

// What a refused text still tells: its top-level member, read up to the cut.
TEST(BoundedJson, ATopLevelScalarIsReadUpToTheBound) {
    struct Case {
        std::string text;
        json expected;
    };
    const std::vector<Case> cases = {
        {R"({"SVC":102,"DATA":)" + nested(100'000) + "}", 102},
        {R"({"SVC":5.5,"DATA":1})", 5.5},
        {R"({"SVC":"x"})", "x"},
        {R"({"DATA":)" + nested(100) + R"(,"SVC":7})", nullptr},  // after the cut
        {R"({"DATA":{"SVC":3},"SVC":4})", 4},                      // only the top level counts
        {R"({"SVC":[1]})", nullptr},
        {R"({"SVC":9,)", 9},  // a syntax error after it
        {"[1,2]", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // The first text is over 200,000 characters long, so the trace shows only its start.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(BoundedJson::topLevelScalar(c.text, "SVC"), c.expected);
    }
}
