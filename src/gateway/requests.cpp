#include "gateway/requests.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/excerpt.h"
#include "base/text.h"
#include "database/json_strict.h"
#include "sessions/records.h"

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

// One member a route reads (route_list.h): its place, name and declared
// type, with the type's description and decoding.
enum class Where { query, body };
struct Field {
  RouteId route;
  Where where;
  const char* name;
  bool required;
  bool flag;  // a boolean (the prompt routes' append_newline)
  Json (*desc)();
  Status<> (*check)(const Json&);
};

// A value of the member's declared type; a U+0000 is refused in every text
// but content, where the system would cut the text and act on another one.
template <class T>
Status<> check_as(const Json& v) {
  TRY(decode<T>(v));
  if (v.is_string() && json_detail::holds_nul(v.get_ref<const std::string&>()) &&
      TypeDesc<T>::json().value("kind", "") != "content")
    return err(json_detail::nul_in_text());
  return ok_unit();
}

template <class T>
Field field_of(RouteId route, Where where, const char* name) {
  return {route, where, name, !is_optional<T>::value, std::is_same_v<T, std::optional<bool>>, &TypeDesc<T>::json,
          &check_as<T>};
}

const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
#define BRINVEL_FIELD(route, where, name, ...) field_of<__VA_ARGS__>(RouteId::route, Where::where, name),
      BRINVEL_GATEWAY_FIELDS(BRINVEL_FIELD)
#undef BRINVEL_FIELD
  };
  return all;
}

std::vector<const Field*> fields_of(RouteId route, Where where) {
  std::vector<const Field*> out;
  for (const auto& f : fields())
    if (f.route == route && f.where == where) out.push_back(&f);
  return out;
}

// The member's value of the body: under its name, or at `pos` of an array body.
const Json* body_member(const Json& body, const char* name, size_t pos) {
  if (body.is_object()) {
    auto it = body.find(name);
    return it == body.end() ? nullptr : &*it;
  }
  return pos < body.size() ? &body[pos] : nullptr;
}

constexpr Route kRoutes[] = {
#define BRINVEL_ROUTE(method, path, token, id, handler) {method, path, token, RouteId::id},
    BRINVEL_GATEWAY_ROUTES(BRINVEL_ROUTE)
#undef BRINVEL_ROUTE
};

}  // namespace

BodyRefusal unfit_body(const FailureText& why) {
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

std::optional<std::string> nul_in_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  for (auto piece : text::split(target.substr(q + 1), '&')) {
    auto eq = piece.find('=');
    const std::string key = text::percent_decode(piece.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : text::percent_decode(piece.substr(eq + 1));
    if (json_detail::holds_nul(key) || json_detail::holds_nul(value))
      return "Failed to deserialize query string: " + text::excerpt(text::lossy_utf8(key)) + ": " +
             json_detail::kNulInText;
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

namespace {

// Whether a header that holds a comma-separated list names `token` (its
// name compared ignoring ASCII case), over every field of that name: a
// client may send "Connection: keep-alive, Upgrade", or the list in two
// fields.
bool header_lists(const http_server::Request& r, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : r.headers) {
    if (text::fold_ascii(k) != name) continue;
    for (auto item : text::split(v, ','))
      if (text::fold_ascii(text::trim(item)) == token) return true;
  }
  return false;
}

// How many fields of a name the request has (compared ignoring ASCII case).
std::size_t fields_named(const http_server::Request& r, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& f) { return text::fold_ascii(f.first) == name; }));
}

}  // namespace

std::optional<UpgradeRefusal> refuse_websocket_upgrade(const http_server::Request& r) {
  if (r.method != "GET") return UpgradeRefusal{{405, "Request method must be `GET`"}, {}};
  if (!header_lists(r, "connection", "upgrade"))
    return UpgradeRefusal{{400, "Connection header did not include 'upgrade'"}, {}};
  if (!header_lists(r, "upgrade", "websocket"))
    return UpgradeRefusal{{400, "`Upgrade` header did not include 'websocket'"}, {}};
  // The key and the version are one field each: with two, this check and
  // the WebSocket layer could each read another.
  if (fields_named(r, "sec-websocket-version") > 1)
    return UpgradeRefusal{{400, "`Sec-WebSocket-Version` header given more than once"},
                          {{"sec-websocket-version", "13"}}};
  if (fields_named(r, "sec-websocket-key") > 1)
    return UpgradeRefusal{{400, "`Sec-WebSocket-Key` header given more than once"}, {}};
  // Another version (or none) is told the one this server speaks.
  if (text::trim(r.header("sec-websocket-version").value_or("")) != "13")
    return UpgradeRefusal{{400, "`Sec-WebSocket-Version` header did not include '13'"},
                          {{"sec-websocket-version", "13"}}};
  const auto key = r.header("sec-websocket-key");
  if (!key) return UpgradeRefusal{{400, "`Sec-WebSocket-Key` header missing"}, {}};
  // The nonce of the handshake: 16 random bytes in base64, nothing else.
  auto nonce = encoding::base64_decode(text::trim(*key));
  if (!nonce.ok() || nonce->size() != 16)
    return UpgradeRefusal{{400, "`Sec-WebSocket-Key` header is not the base64 of 16 bytes"}, {}};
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
  // A member given twice is refused: which of the two a route read would be
  // the parser's choice, not the phone's.
  auto parsed = db::parse_json_unique_keys(r.body);
  if (!parsed.ok()) return err(BodyRefusal{400, "Failed to parse the request body as JSON: " + parsed.error().text()});
  return std::move(parsed.value());
}

Result<PhoneMembers, BodyRefusal> phone_members(RouteId route, const Json& body) {
  PhoneMembers out;
  const auto declared = fields_of(route, Where::body);
  if (declared.empty()) return out;
  if (!body.is_object() && !body.is_array()) {
    const std::string why = "invalid type: " + json_detail::describe(body) + ", expected a struct";
    return err(unfit_body(why));
  }
  size_t pos = 0;
  for (const auto* f : declared) {
    const Json* v = body_member(body, f->name, pos++);
    if (!v || (v->is_null() && !f->required)) {
      if (f->required) return err(unfit_body(std::string("missing field `") + f->name + "`"));
      continue;
    }
    if (auto checked = f->check(*v); !checked.ok())
      return err(unfit_body(std::string(f->name) + ": " + checked.error().text()));
    if (f->required) out.texts.push_back(v->get<std::string>());
    else if (f->flag) out.append_newline = v->get<bool>();
    else out.option = v->get<std::string>();
  }
  return out;
}

Result<QueryMembers, BodyRefusal> query_members(RouteId route, std::string_view target) {
  QueryMembers out;
  for (const auto* f : fields_of(route, Where::query)) {
    auto v = query_member(target, f->name);
    if (!v) {
      if (f->required)
        return err(BodyRefusal{400, std::string("Failed to deserialize query string: missing field `") + f->name + "`"});
      continue;
    }
    if (auto checked = f->check(Json(*v)); !checked.ok())
      return err(BodyRefusal{400, "Failed to deserialize query string: " + std::string(f->name) + ": " +
                                      checked.error().text()});
    out.emplace(f->name, std::move(*v));
  }
  return out;
}

Json route_fields() {
  Json out = Json::array();
  for (const auto& r : kRoutes) {
    Json list = Json::array();
    for (const auto& f : fields())
      if (f.route == r.id)
        list.push_back(Json{{"name", f.name},
                            {"in", f.where == Where::query ? "query" : "body"},
                            {"type", f.desc()},
                            {"required", f.required}});
    // A body read as a record: its fields are the route's.
    if (r.id == RouteId::SessionCreate) {
      Json records = Json::object();
      add_record_schema<sessions::CreateSessionInput>(records);
      for (const auto& f : records[record_type_name<sessions::CreateSessionInput>()])
        list.push_back(Json{{"name", f["name"]}, {"in", "body"}, {"type", f["type"]}, {"required", f["required"]}});
    }
    out.push_back(Json{{"method", r.method}, {"path", r.path}, {"fields", std::move(list)}});
  }
  return out;
}

Status<> check_workspace_folder(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return err(std::string("路径中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作"));
  if (text == "~" || text.starts_with("~/") || text.starts_with("/")) return ok_unit();
  if (text.empty()) return err(std::string("路径为空"));
  return err("路径必须是绝对路径（或以 ~/ 开头），相对路径不会被解析: 「" + text::excerpt(text::lossy_utf8(text)) + "」");
}

Status<> check_file_name(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return err(std::string("文件名中含有 NUL 字符 (U+0000)，已拒绝"));
  if (text.empty()) return err(std::string("文件名不能为空"));
  return ok_unit();
}

}  // namespace brinvel::gateway
