#pragma once

#include <nlohmann/json.hpp>

#include "core/Message.h"

// Whether a JSON null counts as an order's document or as none.
enum class JsonNull { Refused, Allowed };

// The JSON document an order carries, checked once for every handler: a
// payload that holds no JSON (another alternative or a null pointer) has
// none, and so has a JSON null unless it is allowed. When there is none,
// fault() is the text for the caller's log line (the caller logs it, under
// its own broadcast and quality).
class JsonPayload {
public:
    JsonPayload(const MessagePayload& payload, const char* missingText, JsonNull nulls = JsonNull::Refused);

    explicit operator bool() const { return doc_ != nullptr; }
    const nlohmann::json& operator*() const { return *doc_; }
    const nlohmann::json* operator->() const { return doc_; }
    const nlohmann::json* get() const { return doc_; }
    const char* fault() const { return fault_; }

private:
    const nlohmann::json* doc_ = nullptr;
    const char* fault_ = "";
};
