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
};
