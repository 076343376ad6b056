/*
 * Turns the Authorization header into a verdict, in one form for each of two channels:
 * mcp_bearer_auth gives a refusal text or none, rpc_authenticate a record with the token's name
 * and scope. Both go through the header, the install token, the database lookup and the address
 * list in that order. Only mcp_bearer_auth turns away a token with a workspace scope, as its
 * result has no place to carry one.
 */
#include "mcp_host/auth.h"

#include <arpa/inet.h>

#include "base/hash.h"
#include "mcp_host/protocol.h"
#include "mcp_host/tokens.h"

namespace brinvel::mcp_host {

std::optional<std::string> bearer_token(const http_server::Request& request) {
  auto value = request.header("Authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  if (value->starts_with(kPrefix)) return value->substr(kPrefix.size());
  return *value;
}

namespace {

bool ipv4_range_holds_loopback(const std::string& entry) {
  auto slash = entry.find('/');
  std::string addr = entry.substr(0, slash);
  int bits = 32;
  if (slash != std::string::npos) {
    auto tail = entry.substr(slash + 1);
    // At most two digits get through, so stoi can neither throw nor overflow; "/33" to "/99" fail
    // the range check after it.
    if (tail.empty() || tail.size() > 2 || tail.find_first_not_of("0123456789") != std::string::npos) return false;
    bits = std::stoi(tail);
    if (bits > 32) return false;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  std::uint32_t net = ntohl(a.s_addr);
  std::uint32_t loop = 0x7f000001u;
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (net & mask) == (loop & mask);
}

bool ipv6_names_loopback(const std::string& entry) {
  auto slash = entry.find('/');
  std::string addr = entry.substr(0, slash);
  // IPv6 ranges are not computed: only a bare address or "/128" can match, so "::/0" does not.
  if (slash != std::string::npos && entry.substr(slash + 1) != "128") return false;
  in6_addr a{};
  if (::inet_pton(AF_INET6, addr.c_str(), &a) != 1) return false;
  in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  return std::equal(std::begin(a.s6_addr), std::end(a.s6_addr), std::begin(loop.s6_addr));
}

Json ordered_body(const FailureText& message) {
  Json b = Json::object();
  b["error"] = message;
  b["kind"] = "auth";
  b["ok"] = false;
  return b;
}

}  // namespace

bool allowlist_admits_loopback(const std::vector<std::string>& allowlist) {
  // One matching entry is enough; an empty list admits nothing.
  for (const auto& entry : allowlist) {
    if (entry == "localhost" || ipv4_range_holds_loopback(entry) || ipv6_names_loopback(entry)) return true;
  }
  return false;
}

std::string mcp_auth_error_body(const FailureText& message) { return wire_text(ordered_body(message)); }

std::optional<FailureText> mcp_bearer_auth(const http_server::Request& request, const std::string& install_token,
                                           const db::Database* database) {
  auto token = bearer_token(request);
  if (!token) return FailureText(kMissingBearer);
  // An empty install token is never compared, because a header of just "Bearer " yields an empty
  // token that would equal it.
  if (!install_token.empty() && hash::constant_time_equal(*token, install_token)) return std::nullopt;
  if (!database) return FailureText(kInvalidToken);
  auto found = mcp_token_authenticate(*database, *token);
  if (!found.ok()) return "token 校验失败: " + found.error().text();
  if (!*found) return FailureText(kInvalidToken);
  const auto& record = **found;
  if (record.scope_workspace_ids) return FailureText(kScopedOnStreamable);
  if (record.ip_allowlist && !allowlist_admits_loopback(*record.ip_allowlist)) return FailureText(kAllowlistRefused);
  return std::nullopt;
}

Caller RpcAuth::caller(const std::string& source) const {
  // Source "cli" with a token named "ci" becomes "cli · token:ci".
  return Caller{token_name ? source + " · token:" + *token_name : source, scope};
}

RpcAuth rpc_authenticate(const http_server::Request& request, const std::string& install_token,
                         const db::Database* database) {
  // The outcome starts as Refused, so the early returns need only set the message. A failed lookup
  // gets its own outcome, so that the caller can tell it from a bad token.
  RpcAuth a;
  auto token = bearer_token(request);
  if (!token) {
    a.message = kInvalidToken;
    return a;
  }
  if (!install_token.empty() && hash::constant_time_equal(*token, install_token)) {
    a.outcome = RpcAuth::Outcome::Admitted;
    return a;
  }
  if (!database) {
    a.message = kInvalidToken;
    return a;
  }
  auto found = mcp_token_authenticate(*database, *token);
  if (!found.ok()) {
    a.outcome = RpcAuth::Outcome::LookupFailed;
    a.message = found.error().text();
    return a;
  }
  if (!*found) {
    a.message = kInvalidToken;
    return a;
  }
  const auto& record = **found;
  if (record.ip_allowlist && !allowlist_admits_loopback(*record.ip_allowlist)) {
    a.message = kAllowlistRefused;
    return a;
  }
  a.outcome = RpcAuth::Outcome::Admitted;
  a.token_name = record.name;
  // A list that is present but empty becomes an empty set, which is not the same as none: none
  // means no restriction.
  if (record.scope_workspace_ids)
    a.scope = std::set<std::string>(record.scope_workspace_ids->begin(), record.scope_workspace_ids->end());
  return a;
}

}  // namespace brinvel::mcp_host
