#include "core/BoundedJson.h"

#include <string>

#include <fmt/format.h>

std::optional<std::size_t> BoundedJson::depthExceededAt(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > maxDepth) return i;
                break;
            case ']':
            case '}':
                // Unbalanced text is the parser's to refuse.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

nlohmann::json BoundedJson::parse(std::string_view text, std::size_t maxDepth) {
    if (const auto at = depthExceededAt(text, maxDepth)) {
        throw nlohmann::json::parse_error::create(
            101, *at + 1, fmt::format("nesting deeper than {} levels", maxDepth), nullptr);
    }
    return nlohmann::json::parse(text.begin(), text.end());
}
