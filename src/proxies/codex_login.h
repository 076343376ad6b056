#pragma once
// Borrowing Codex's ChatGPT login from its auth.json: who is logged in (for
// the quota pages), and the bearer token a proxy sends upstream, renewed
// shortly before the id token expires and written back so that Codex itself
// keeps working. Nothing is cached; every call reads the file again.
//
// The write-back goes through codex_config's one writer of auth.json: a
// temporary file renamed over the old one, mode 0600, so a crash never leaves
// Codex a half-written login and no other user can read the tokens.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "codex_config/config.h"

namespace brinvel::proxies {

struct CodexLogin {
  std::string access_token, id_token, refresh_token;
  std::optional<std::string> account_id;
  Json raw;  // the whole file, so a renewal keeps every other key
};

// The identity of the login; nothing when there is no file or no usable id
// token. Fails only when the path cannot be found or the file cannot be read.
Result<std::optional<codex_config::CodexIdTokenClaims>> read_codex_auth_json();
Result<CodexLogin> load_codex_login();
// Renew when there is no access token, or when the id token's "exp" is less
// than 120 s after `now` (seconds since 1970). An id token that does not decode never asks for it.
bool codex_token_needs_refresh(const CodexLogin& login, std::int64_t now);

// Where and how a renewal is asked for. Tests point it at a stand-in.
struct CodexRefreshEndpoint {
  std::string url = "https://auth.openai.com/oauth/token";
  std::string client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
  std::optional<std::string> proxy;  // outbound proxy URL of the calling proxy
  std::chrono::milliseconds timeout{60000};
};

struct CodexBearer {
  std::string token;
  std::optional<std::string> account_id;
};

// The access token to send (renewed and written back when needed) and the
// ChatGPT account id. Concurrent callers renew at most once.
Result<CodexBearer> codex_bearer_token(const CodexRefreshEndpoint& endpoint = {});

// "2026-01-02T03:04:05.5+00:00": UTC with a numeric zero offset and only the
// fraction digits needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace brinvel::proxies
