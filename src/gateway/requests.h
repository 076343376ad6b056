#pragma once
// How the gateway reads what a phone sends, apart from serving it: the route a
// request names, its query members and presented token, and the members of its
// JSON body. Plain functions of the request alone, so that they can be tried
// with any bytes without a running server.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "base/result.h"
#include "gateway/route_list.h"

namespace brinvel::gateway {

// A route's id, one for each route of the list.
enum class RouteId {
#define BRINVEL_ROUTE_ID(method, path, token, id, handler) id,
  BRINVEL_GATEWAY_ROUTES(BRINVEL_ROUTE_ID)
#undef BRINVEL_ROUTE_ID
};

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

// A body refused: the status and the plain text the phone is answered.
struct BodyRefusal {
  int status = 400;
  std::string text;
};

// A JSON body that does not fit the route's members (422), saying why.
BodyRefusal unfit_body(const std::string& why);

// The JSON body of a request: 415 without a JSON content type, 400 when it
// does not parse.
Result<Json, BodyRefusal> json_body(const http_server::Request& r);

// The members of a route's JSON body: its required texts in order (an array
// body gives them by position) and the one optional member some routes take.
struct PhoneMembers {
  std::vector<std::string> texts;
  std::optional<bool> append_newline;  // the prompt routes
  std::optional<std::string> option;   // "id", "workspace" or "language"
};
// What the body of `route` says; 422 naming the member that does not fit.
// A route without members gives none.
Result<PhoneMembers, BodyRefusal> phone_members(RouteId route, const Json& body);

}  // namespace brinvel::gateway
