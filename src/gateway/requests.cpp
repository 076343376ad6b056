#include "gateway/requests.h"

#include "base/casefold.h"
#include "base/text.h"

namespace brinvel::gateway {

namespace {

// Matches a route path against the rest of a request path; gives the ":id"
// segment (empty when the route has none).
std::optional<std::string> match_path(std::string_view pattern, std::string_view path) {
  auto p = text::split(pattern, '/');
  auto q = text::split(path, '/');
  if (p.size() != q.size()) return std::nullopt;
  std::string id;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ":id") {
      if (q[i].empty()) return std::nullopt;
      id = std::string(q[i]);
    } else if (p[i] != q[i]) {
      return std::nullopt;
    }
  }
  return id;
}

// A required text member (or the array element at `pos`).
std::optional<std::string> text_member(const Json& body, const char* name, size_t pos, std::string& why) {
  const Json* v = nullptr;
  if (body.is_object()) {
    auto it = body.find(name);
    if (it != body.end()) v = &*it;
  } else if (body.is_array()) {
    if (pos < body.size()) v = &body[pos];
  } else {
    why = "invalid type: " + json_detail::describe(body) + ", expected a struct";
    return std::nullopt;
  }
  if (!v) {
    why = std::string("missing field `") + name + "`";
    return std::nullopt;
  }
  if (!v->is_string()) {
    why = std::string(name) + ": invalid type: " + json_detail::describe(*v) + ", expected a string";
    return std::nullopt;
  }
  return v->get<std::string>();
}

// An optional member of the body's object: none when absent or null; `why`
// is set for a value of another kind.
template <class T>
bool optional_member(const Json& body, const char* name, std::optional<T>& out, std::string& why) {
  if (!body.is_object()) return true;
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return true;
  auto v = decode<T>(*it);
  if (!v.ok()) {
    why = std::string(name) + ": " + v.error().text();
    return false;
  }
  out = std::move(v).value();
  return true;
}

// What each route's body holds: its required texts and its optional member.
enum class Optional { None, Flag, Text, TerminalFlag };
struct BodyShape {
  RouteId route;
  std::initializer_list<const char*> texts;
  Optional optional;
  const char* optional_name;
};

const BodyShape kShapes[] = {
    {RouteId::PairConfirm, {"pin", "device_name"}, Optional::None, nullptr},
    {RouteId::PairQrConfirm, {"ticket", "device_name"}, Optional::None, nullptr},
    // A terminal's prompt also takes its flag as the second element of an array body.
    {RouteId::PtyPrompt, {"text"}, Optional::TerminalFlag, "append_newline"},
    {RouteId::PtyKey, {"key"}, Optional::None, nullptr},
    {RouteId::SessionPrompt, {"text"}, Optional::Flag, "append_newline"},
    {RouteId::ApiProfileSwitch, {"tool"}, Optional::Text, "id"},
    {RouteId::FsMkdir, {"parent", "name"}, Optional::Text, "workspace"},
    {RouteId::Upload, {"filename", "mime", "content_base64"}, Optional::None, nullptr},
    {RouteId::Transcribe, {"audio_base64", "mime"}, Optional::Text, "language"},
};

constexpr Route kRoutes[] = {
#define BRINVEL_ROUTE(method, path, token, id, handler) {method, path, token, RouteId::id},
    BRINVEL_GATEWAY_ROUTES(BRINVEL_ROUTE)
#undef BRINVEL_ROUTE
};

}  // namespace

BodyRefusal unfit_body(const std::string& why) {
  return {422, "Failed to deserialize the JSON body into the target type: " + why};
}

FoundRoutes find_routes(std::string_view rest) {
  FoundRoutes f;
  for (const auto& r : kRoutes)
    if (auto id = match_path(r.path, rest)) {
      f.routes.push_back(&r);
      f.id = *id;
    }
  return f;
}

const Route* choose_route(const FoundRoutes& found, std::string_view method, std::string& allow) {
  const Route* route = nullptr;
  for (const auto* candidate : found.routes) {
    if (candidate->method == method && (!route || std::string_view(route->path).find(":id") != std::string_view::npos))
      route = candidate;
    // Each method once, though a literal path and a pattern may both take it.
    bool listed = false;
    for (const auto* before : found.routes) {
      if (before == candidate) break;
      listed = listed || std::string_view(before->method) == candidate->method;
    }
    if (listed) continue;
    allow += (allow.empty() ? "" : ",") + std::string(candidate->method);
    if (std::string_view(candidate->method) == "GET") allow += ",HEAD";
  }
  return route;
}

std::optional<std::uint32_t> parse_pty_id(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

namespace {
std::string query_value_text(std::string_view piece, std::size_t eq) {
  std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
  for (char& c : value)
    if (c == '+') c = ' ';
  return text::percent_decode(value);
}
}  // namespace

std::optional<std::string> query_member(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  for (auto piece : text::split(target.substr(q + 1), '&')) {
    auto eq = piece.find('=');
    std::string key = text::percent_decode(piece.substr(0, eq));
    if (key != name) continue;
    return query_value_text(piece, eq);
  }
  return std::nullopt;
}

Json given_values(const http_server::Request& r, std::string_view segment) {
  Json given = Json::array();
  if (!segment.empty()) given.push_back(std::string(segment));
  if (auto q = r.target.find('?'); q != std::string::npos)
    for (auto piece : text::split(std::string_view(r.target).substr(q + 1), '&'))
      given.push_back(query_value_text(piece, piece.find('=')));
  if (!r.body.empty()) {
    auto body = parse_json(r.body);
    given.push_back(body.ok() ? std::move(body).value() : Json(text::lossy_utf8(r.body)));
  }
  return given;
}

std::optional<std::string> bearer_of(const http_server::Request& r) {
  auto h = r.header("authorization");
  if (!h) return std::nullopt;
  for (unsigned char c : *h)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  if (!text::starts_with(*h, "Bearer ")) return std::nullopt;
  return std::string(text::trim(std::string_view(*h).substr(7)));
}

// The query's token is read on the stream route only: a browser's WebSocket
// cannot set headers there, and anywhere else a token in a URL would only end
// up in histories and proxies' logs.
std::optional<std::string> presented_token(const http_server::Request& r, bool query_allowed) {
  if (auto b = bearer_of(r)) return b;
  if (!query_allowed) return std::nullopt;
  auto q = r.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  for (auto piece : text::split(std::string_view(r.target).substr(q + 1), '&'))
    if (text::starts_with(piece, "token=")) return std::string(piece.substr(6));
  return std::nullopt;
}

bool over_usual_limit(const http_server::Request& head, std::uint64_t limit) {
  auto length = head.header("content-length");
  if (!length) return false;
  std::string n(text::trim(*length));
  return n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string::npos ||
         std::stoull(n) > limit;
}

Result<Json, BodyRefusal> json_body(const http_server::Request& r) {
  auto ct = r.header("content-type");
  const std::string mime = ct ? text::fold_ascii(text::trim(ct->substr(0, ct->find(';')))) : std::string();
  if (mime != "application/json" && !(text::starts_with(mime, "application/") && text::ends_with(mime, "+json")))
    return err(BodyRefusal{415, "Expected request with `Content-Type: application/json`"});
  auto parsed = parse_json(r.body);
  if (!parsed.ok()) return err(BodyRefusal{400, "Failed to parse the request body as JSON: " + parsed.error().text()});
  return std::move(parsed.value());
}

Result<PhoneMembers, BodyRefusal> phone_members(RouteId route, const Json& body) {
  PhoneMembers out;
  const BodyShape* shape = nullptr;
  for (const auto& s : kShapes)
    if (s.route == route) shape = &s;
  if (!shape) return out;
  std::string why;
  size_t pos = 0;
  for (const char* n : shape->texts) {
    auto t = text_member(body, n, pos++, why);
    if (!t) return err(unfit_body(why));
    out.texts.push_back(std::move(*t));
  }
  switch (shape->optional) {
    case Optional::None:
      break;
    case Optional::Flag:
      if (!optional_member(body, shape->optional_name, out.append_newline, why)) return err(unfit_body(why));
      break;
    case Optional::Text:
      if (!optional_member(body, shape->optional_name, out.option, why)) return err(unfit_body(why));
      break;
    case Optional::TerminalFlag: {
      const Json* flag = nullptr;
      if (body.is_object() && body.contains(shape->optional_name)) flag = &body[shape->optional_name];
      if (body.is_array() && body.size() > 1) flag = &body[1];
      if (flag && !flag->is_null()) {
        if (!flag->is_boolean())
          return err(unfit_body(std::string(shape->optional_name) + ": invalid type: " + json_detail::describe(*flag) +
                                ", expected a boolean"));
        out.append_newline = flag->get<bool>();
      }
      break;
    }
  }
  return out;
}

}  // namespace brinvel::gateway
