#pragma once
// Who may talk to the MCP host. Every request carries a bearer token: the
// install token of this start (everything allowed, no database access) or an
// access token of the table mcp_tokens, found by its SHA-256 digest. Presented
// tokens are compared in constant time and never logged.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "database/database.h"

namespace brinvel::mcp_host {

// The Authorization value without a leading "Bearer " (exactly so written);
// a value without it is taken whole. None when absent or when the value holds
// anything but visible ASCII, blanks and tabs.
std::optional<std::string> bearer_token(const http_server::Request& request);

// The host is reached over the loopback only, so the caller's address is
// always this machine's: an address allow-list admits the call when it names
// 127.0.0.1 or ::1 (or "localhost", or an IPv4 range that holds 127.0.0.1).
bool allowlist_admits_loopback(const std::vector<std::string>& allowlist);
inline constexpr const char* kAllowlistRefused = "该 token 的 IP 白名单不包含本机回环地址（127.0.0.1 / ::1），拒绝访问";

inline constexpr const char* kMissingBearer = "缺少 Authorization: Bearer <token>";
inline constexpr const char* kInvalidToken = "无效 token";
inline constexpr const char* kScopedOnStreamable =
    "该 token 限定了 workspace 作用域，streamable-http 通道暂不支持按请求区分作用域；请改用 sidecar（stdio）接入，或改用不限作用域的 token";

// The 401 body of /mcp: {"error", "kind": "auth", "ok": false}.
std::string mcp_auth_error_body(const FailureText& message);

// The caller as a tool call sees it.
struct Caller {
  std::string source;
  // None: no workspace restriction.
  std::optional<std::set<std::string>> scope;
};

// The verdict of mcp_bearer_auth for /mcp: none admits, a text refuses (401).
std::optional<FailureText> mcp_bearer_auth(const http_server::Request& request, const std::string& install_token,
                                           const db::Database* database);

// The verdict for /mcp-rpc, given on the request's head alone.
struct RpcAuth {
  enum class Outcome { Admitted, Refused, LookupFailed } outcome = Outcome::Refused;
  // The access token's name and workspace scope; none for the install token.
  std::optional<std::string> token_name;
  std::optional<std::set<std::string>> scope;
  FailureText message = "";  // why refused, or the lookup's error text
  // The caller a tool call sees, `source` being what the body names.
  Caller caller(const std::string& source) const;
};
RpcAuth rpc_authenticate(const http_server::Request& request, const std::string& install_token,
                         const db::Database* database);

}  // namespace brinvel::mcp_host
