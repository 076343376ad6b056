#pragma once
// Small readers of loosely typed JSON and the Anthropic event framing, shared
// by the two proxies that answer Claude Code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brinvel::proxies {

// Compact JSON; invalid UTF-8 inside strings is replaced rather than thrown on,
// since the texts come from outside.
std::string compact_json(const Json& value);

// The member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& obj, const char* key);
std::optional<std::string> string_member(const Json& obj, const char* key);
// An integer member that fits a signed 64-bit value; floats and strings are absent.
std::optional<std::int64_t> int_member(const Json& obj, const char* key);

std::string trim_ws(std::string_view s);

// A string as is; an array's string "text" members joined by "\n" (how both
// proxies read a Messages request's "system").
std::string joined_texts(const Json* value);

// "event: NAME\ndata: JSON\n\n".
std::string anthropic_sse_event(const char* name, const Json& data);

}  // namespace brinvel::proxies
