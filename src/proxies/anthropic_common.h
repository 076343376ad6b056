#pragma once
// Small readers of loosely typed JSON and the Anthropic event framing, shared
// by the two proxies that answer Claude Code, and the one reading of a
// request's body every proxy route takes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_access.h"
#include "base/result.h"

namespace brinvel::proxies {



std::string trim_ws(std::string_view s);
// The same without a copy.
std::string_view trimmed_ws(std::string_view s);

// A string as is; an array's string "text" members joined by "\n" (how both
// proxies read a Messages request's "system").
std::string joined_texts(const Json* value);

// The JSON object a request's body holds. Refused with why: text that is no
// JSON, a member given twice (which of the two counts would be the parser's
// choice, not the agent's) and any value other than an object, so nothing
// of such a body reaches an upstream.
Result<Json> request_object(std::string_view body);

// The Messages API's error answer with `text` as its message: what both
// proxies answer a failure and a refused key with.
Json anthropic_error(const FailureText& text);

// "event: NAME\ndata: JSON\n\n".
std::string anthropic_sse_event(const char* name, const Json& data);

}  // namespace brinvel::proxies
