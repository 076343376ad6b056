#pragma once
// Small readers of loosely typed JSON and the Anthropic event framing, shared
// by the two proxies that answer Claude Code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_access.h"

namespace brinvel::proxies {



std::string trim_ws(std::string_view s);
// The same without a copy.
std::string_view trimmed_ws(std::string_view s);

// A string as is; an array's string "text" members joined by "\n" (how both
// proxies read a Messages request's "system").
std::string joined_texts(const Json* value);

// The Messages API's error answer with `text` as its message: what both
// proxies answer a failure and a refused key with.
Json anthropic_error(const FailureText& text);

// "event: NAME\ndata: JSON\n\n".
std::string anthropic_sse_event(const char* name, const Json& data);

}  // namespace brinvel::proxies
