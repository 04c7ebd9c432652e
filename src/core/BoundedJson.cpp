/*
 * Applies the nesting bound in two ways. parse scans the raw text with depthExceededAt first and
 * builds a value only if that passes, so accepted text is walked twice. topLevelScalar builds no
 * tree: nlohmann sends its events to TopLevelScalar, which counts depth itself, stores the wanted
 * scalar and ends the parse by returning false from a handler.
 */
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
                // Only the one character after a backslash is skipped. In "a\"[" the escaped quote
                // therefore leaves the string open, and the bracket is not counted.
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
                // Counted before the comparison: with maxDepth 2, "[[[" returns offset 2, and with
                // maxDepth 0 the first bracket is already too deep.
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

namespace {

// Reads events up to the nesting bound and keeps the one scalar asked for.
class TopLevelScalar final : public nlohmann::json_sax<nlohmann::json> {
public:
    TopLevelScalar(std::string_view key, std::size_t maxDepth) : key_(key), maxDepth_(maxDepth) {}

    nlohmann::json value;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t& v) override { return scalar(v); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Depth 1 is directly inside the outermost object. For key "id", {"a":{"id":1},"id":2}
        // gives 2, because the inner one is met at depth 2.
        wanted_ = depth_ == 1 && k == key_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(nlohmann::json v) {
        // A repeated key overwrites the value, so the last scalar wins.
        if (wanted_ && depth_ == 1) value = std::move(v);
        wanted_ = false;
        return true;
    }
    bool open() {
        wanted_ = false;
        return ++depth_ <= maxDepth_;
    }
    bool close() {
        if (depth_ > 0) --depth_;
        return true;
    }

    std::string_view key_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    bool wanted_ = false;
};

}  // namespace

nlohmann::json BoundedJson::topLevelScalar(std::string_view text, std::string_view key, std::size_t maxDepth) {
    TopLevelScalar reader(key, maxDepth);
    // The final false turns strict mode off, so text after the top-level value is not an error.
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, false);
    return std::move(reader.value);
}

nlohmann::json BoundedJson::parse(std::string_view text, std::size_t maxDepth) {
    if (const auto at = depthExceededAt(text, maxDepth)) {
        // The offset counts from 0 and nlohmann's byte position from 1: 65 opening brackets
        // against a bound of 64 give offset 64, reported as byte 65.
        throw nlohmann::json::parse_error::create(
            101, *at + 1, fmt::format("nesting deeper than {} levels", maxDepth), nullptr);
    }
    return nlohmann::json::parse(text.begin(), text.end());
}
