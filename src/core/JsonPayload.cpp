/*
 * Resolves a payload to a borrowed JSON pointer or a fault text; it takes no ownership, so payload
 * and missingText must outlive it.
 */
#include "core/JsonPayload.h"

#include <memory>
#include <variant>

JsonPayload::JsonPayload(const MessagePayload& payload, const char* missingText, JsonNull nulls) {
    const auto* doc = std::get_if<std::shared_ptr<nlohmann::json>>(&payload);
    if (doc == nullptr || !*doc) {
        fault_ = missingText;
        return;
    }
    if (nulls == JsonNull::Refused && (*doc)->is_null()) {
        fault_ = "JsonPayload 비어있음";
        return;
    }
    doc_ = doc->get();
}
