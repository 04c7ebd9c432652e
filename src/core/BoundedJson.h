#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON that comes from outside the process (players, servers, lookups) is
// parsed here. Text nested deeper than the bound is refused before a value
// is built: nlohmann's parser keeps its own stack, but copying, comparing
// and dumping a value recurse once per level, so a value from outside may
// never be deeper than a small stack takes.
class BoundedJson {
public:
    static constexpr std::size_t kMaxDepth = 64;

    // The value of text. Throws nlohmann::json::parse_error for a syntax
    // error, and for arrays and objects nested deeper than maxDepth (the
    // error's byte is where the bound was passed).
    static nlohmann::json parse(std::string_view text, std::size_t maxDepth = kMaxDepth);

    // The byte offset at which the nesting of arrays and objects first goes
    // past maxDepth (text inside strings does not count); nothing when it
    // never does. Reads no further than that byte.
    static std::optional<std::size_t> depthExceededAt(std::string_view text, std::size_t maxDepth);

    // The member `key` of a top-level object when its value is a number, a
    // boolean or a string, read from text however deep it goes on: parsing
    // stops at the bound or at a syntax error, and what came before counts.
    // Null when the member is not found by then or holds an array or object.
    static nlohmann::json topLevelScalar(std::string_view text, std::string_view key,
                                         std::size_t maxDepth = kMaxDepth);
};
