/*
 * Trims and joins request text, reads a request's body as one JSON object, and builds the error
 * object and event text that answer the client.
 */
#include "proxies/anthropic_common.h"

#include <limits>

#include "database/json_strict.h"
#include "proxies/sse.h"

namespace brinvel::proxies {

std::string trim_ws(std::string_view s) { return std::string(trimmed_ws(s)); }

std::string_view trimmed_ws(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  // For " a b\n" b is 1 and e is 3, so the view covers the 3 characters "a b". It points into the
  // caller's buffer and must not outlive it.
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string joined_texts(const Json* value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_array()) return {};
  std::string out;
  // A flag rather than a test of `out`, so that an empty first text still gets its separator: ""
  // and "x" give "\nx".
  bool first = true;
  for (const auto& el : *value) {
    auto t = string_member(el, "text");
    if (!t) continue;
    if (!first) out += "\n";
    first = false;
    out += *t;
  }
  return out;
}

Result<Json> request_object(std::string_view body) {
  auto parsed = db::parse_json_unique_keys(body);
  if (!parsed.ok()) return err("请求体不是合法 JSON: " + parsed.error().text());
  if (!parsed->is_object()) return err(std::string("请求体顶层不是 JSON 对象"));
  return parsed;
}

Json anthropic_error(const FailureText& text) {
  return Json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", text}}}};
}

std::string anthropic_sse_event(const char* name, const Json& data) {
  std::string out;
  sse::write_event(out, name, compact_json(data));
  return out;
}

}  // namespace brinvel::proxies
