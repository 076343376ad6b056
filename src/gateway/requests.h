#pragma once
// How the gateway reads what a phone sends, apart from serving it: the route a
// request names, its query members and presented token, and the members of its
// JSON body. Plain functions of the request alone, so that they can be tried
// with any bytes without a running server.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/content_arg.h"
#include "base/json.h"
#include "base/path_arg.h"
#include "base/result.h"
#include "base/text_arg.h"
#include "base/type_desc.h"
#include "gateway/route_list.h"

namespace brinvel::gateway {

// A route's id, one for each route of the list.
enum class RouteId {
#define BRINVEL_ROUTE_ID(method, path, token, id, handler) id,
  BRINVEL_GATEWAY_ROUTES(BRINVEL_ROUTE_ID)
#undef BRINVEL_ROUTE_ID
};

// A folder on the machine of the request's workspace: this one's or a
// connected host's. Absolute (or `~`, `~/…`: the workspace's home), no
// U+0000: a relative path would be taken against the program's own working
// folder (or the remote shell's), and a NUL would cut it. What is at that
// place is the workspace's to say: a local one checks it as a folder
// (base/path_arg.h) where the request is served.
struct WorkspaceFolder {
  std::string value;
  operator const std::string&() const { return value; }
};
Status<> check_workspace_folder(std::string_view text);
Status<> check_file_name(std::string_view text);

// The name a phone gives an uploaded file: not empty, no U+0000. It names
// no place: the upload stores the file under a cleaned form of it (a blank
// one as "file").
struct FileName {
  std::string value;
  operator const std::string&() const { return value; }
};

}  // namespace brinvel::gateway

namespace brinvel {
template <>
struct TypeDesc<gateway::WorkspaceFolder> {
  static Json json() { return Json{{"kind", "path"}, {"of", "folder"}, {"home", true}, {"machine", "workspace"}}; }
};
template <>
struct TypeDesc<gateway::FileName> {
  static Json json() { return kind_desc("file_name"); }
};
namespace json_detail {
template <>
struct Decoder<gateway::WorkspaceFolder> {
  // The folder's own check says of a NUL that it is in a path.
  static Result<gateway::WorkspaceFolder> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    TRY(gateway::check_workspace_folder(v.get_ref<const std::string&>()));
    return gateway::WorkspaceFolder{v.get<std::string>()};
  }
};
template <>
struct Decoder<gateway::FileName> {
  static Result<gateway::FileName> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    TRY(gateway::check_file_name(v.get_ref<const std::string&>()));
    return gateway::FileName{v.get<std::string>()};
  }
};
}  // namespace json_detail
}  // namespace brinvel

namespace brinvel::gateway {

// What matching a request needs of a route; its handler is found by its id
// (gateway/route_list.h).
struct Route {
  const char* method;
  const char* path;
  bool token;  // needs a paired device's or the static token
  RouteId id;
};

// Every route of the path below the API prefix, and its ":id" segment.
struct FoundRoutes {
  std::vector<const Route*> routes;
  std::string id;
};
FoundRoutes find_routes(std::string_view rest);

// The route of `method` among those found (a literal path such as
// "/sessions/search" wins over a pattern that also matches it), none when the
// path takes other methods only; `allow` gets the methods it takes, each once.
const Route* choose_route(const FoundRoutes& found, std::string_view method, std::string& allow);

// A terminal id of a path: a decimal u32.
std::optional<std::uint32_t> parse_pty_id(std::string_view s);

// The named member of a request target's query, percent-decoded ('+' a
// space); the first one wins.
std::optional<std::string> query_member(std::string_view target, std::string_view name);
// What the request gave, as a failure might quote it: the path's segment,
// each query value and the body (its JSON, else its text).
Json given_values(const http_server::Request& r, std::string_view segment);

// Why a request's query is refused before any route reads it: a member
// whose name or value holds a NUL (every query member is a text, none of
// them content), named; none when every member is fit.
std::optional<std::string> nul_in_query(std::string_view target);

// The token of an "Authorization: Bearer" header (printable ASCII only).
std::optional<std::string> bearer_of(const http_server::Request& r);
// The token a request presents: the bearer header wins over the query's
// "token=" piece (read only where `query_allowed`), taken as written.
std::optional<std::string> presented_token(const http_server::Request& r, bool query_allowed);

// Every route but the upload keeps the server core's usual body limit.
inline constexpr std::uint64_t kUsualBodyLimit = 2 * 1024 * 1024;
// The routes anyone may call before pairing (the ping, the pairing itself)
// take a body of a few members: a larger one is refused before it is read,
// so a client without a token cannot hold a thread with a big body.
inline constexpr std::uint64_t kOpenRouteBodyLimit = 16 * 1024;
// A Content-Length past `limit` (the usual limit unless given), or not a plain number.
bool over_usual_limit(const http_server::Request& head, std::uint64_t limit = kUsualBodyLimit);

// A body refused: the status and the plain text the phone is answered,
// which may carry a failure's words.
struct BodyRefusal {
  int status = 400;
  FailureText text;
};

// Why a request on the terminal stream is no WebSocket opening this server
// takes, judged before any of the stream's state is made: none when it is
// one. A GET whose Connection lists "upgrade" and whose Upgrade lists
// "websocket" (tokens of a list, any case: "noupgrade" is not one), whose
// Sec-WebSocket-Version is 13 and whose Sec-WebSocket-Key is the base64 of
// exactly 16 bytes, each of those two in one field only. Every other request is answered 400 (405 for another
// method), one of another version with the version this server speaks.
struct UpgradeRefusal {
  BodyRefusal answer;
  http_server::Headers headers;  // joined to the answer's
};
std::optional<UpgradeRefusal> refuse_websocket_upgrade(const http_server::Request& r);

// A JSON body that does not fit the route's members (422), saying why.
BodyRefusal unfit_body(const FailureText& why);

// The JSON body of a request: 415 without a JSON content type, 400 when it
// does not parse.
Result<Json, BodyRefusal> json_body(const http_server::Request& r);

// The members of a route's JSON body (route_list.h): its required texts in
// order (an array body gives its members by position) and the one optional
// member some routes take, each refused (422, naming it) unless of its
// declared type.
struct PhoneMembers {
  std::vector<std::string> texts;
  std::optional<bool> append_newline;  // the prompt routes
  std::optional<std::string> option;   // "id", "workspace" or "language"
};
// What the body of `route` says; 422 naming the member that does not fit.
// A route without members gives none.
Result<PhoneMembers, BodyRefusal> phone_members(RouteId route, const Json& body);

// The members of a route's query (route_list.h), each of its declared type;
// a missing optional one is absent. 400 naming the member that does not fit.
using QueryMembers = std::map<std::string, std::string, std::less<>>;
Result<QueryMembers, BodyRefusal> query_members(RouteId route, std::string_view target);

// Every route with the members it reads, each with its declared type
// (base/type_desc.h): [{"method","path","fields":[{"name","in","type",
// "required"}]}]. A route whose body is a record lists the record's fields.
Json route_fields();

}  // namespace brinvel::gateway
