/*
 * Reads the ChatGPT login from Codex's auth.json and hands out a bearer token with its account id,
 * renewing the token first when it nears expiry. codex_bearer_token drives this: it loads the file
 * and judges the expiry, and if a renewal is due it takes a lock, loads and judges again, posts
 * the refresh token and writes the result back. The file is the state that calls share; no token
 * is cached in memory. If a renewal fails, an existing access token is still used.
 */
#include "proxies/codex_login.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

#include "base/encoding.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "codex_config/files.h"
#include "proxies/claude_proxy.h"

namespace brinvel::proxies {

namespace {

// Concurrent requests that find an expiring token renew it once: the others
// wait here and then re-read the rewritten file.
std::mutex& refresh_lock() {
  static std::mutex m;
  return m;
}

// An empty string stands for a missing key, a value that is not a string and a `tokens` member
// that is not an object, so callers test for emptiness alone.
std::string token_of(const Json& raw, const char* key) {
  if (!raw.is_object()) return "";
  auto t = raw.find("tokens");
  if (t == raw.end() || !t->is_object()) return "";
  auto v = t->find(key);
  return v != t->end() && v->is_string() ? v->get<std::string>() : "";
}

std::string string_of(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto v = j.find(key);
  return v != j.end() && v->is_string() ? v->get<std::string>() : "";
}

// A response body can hold arbitrary bytes, so it is made valid UTF-8 before it is cut and placed
// in an error message.
std::string first_chars(const std::string& raw, std::size_t limit) {
  const std::string t = text::is_valid_utf8(raw) ? raw : text::lossy_utf8(raw);
  return std::string(text::head_chars(t, limit));
}

// The renewed access token, or the renewal's error text.
Result<std::string> renew(const CodexRefreshEndpoint& endpoint, const CodexLogin& login, Json& updated) {
  http::Request req;
  req.method = "POST";
  req.url = endpoint.url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Json{{"client_id", endpoint.client_id},
                  {"grant_type", "refresh_token"},
                  {"refresh_token", login.refresh_token},
                  {"scope", "openid profile email"}}
                 .dump();
  req.proxy = endpoint.proxy;
  req.timeout = endpoint.timeout;
  auto r = http::send(req);
  if (!r.ok()) return err(AppError("刷新请求失败: " + r.error().message));
  if (r->status < 200 || r->status > 299) return err(fmt::format("刷新返回 {}: {}", r->status, first_chars(r->body, 200)));
  auto read = parse_json(r->body);
  if (!read.ok()) return err("刷新响应非 JSON: " + read.error().text());
  Json answer = std::move(read).value();
  std::string access = string_of(answer, "access_token");
  if (access.empty()) return err("刷新响应缺 access_token");
  // Starting from the stored JSON keeps members this code does not know. `updated` is filled only
  // once an access token has arrived.
  updated = login.raw;
  if (updated.is_object() && updated.contains("tokens") && updated["tokens"].is_object()) {
    auto& tokens = updated["tokens"];
    tokens["access_token"] = access;
    // The answer may omit the id token or the refresh token; the stored one then stays instead of
    // being overwritten with an empty string.
    if (auto id = string_of(answer, "id_token"); !id.empty()) tokens["id_token"] = id;
    if (auto rt = string_of(answer, "refresh_token"); !rt.empty()) tokens["refresh_token"] = rt;
  }
  if (updated.is_object()) updated["last_refresh"] = rfc3339_utc(std::chrono::system_clock::now());
  return access;
}

}  // namespace

// Prints UTC with as many fraction digits as needed: 1500000000 ns after the epoch gives
// 1970-01-01T00:00:01.5+00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Integer division truncates toward zero, so a time before the epoch can leave a negative
  // fraction. Half a second before it gives 0 and -500000000, corrected to -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    // The padding keeps leading zeros: 5000000 ns becomes "005000000" and, once trimmed, ".005"
    // rather than ".5".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "+00:00";
}

// A missing file gives an empty optional, while a failed read is an error.
Result<std::optional<codex_config::CodexIdTokenClaims>> read_codex_auth_json() {
  TRY_ASSIGN(auto path, codex_config::codex_auth_json_path());
  auto text = codex_config::read_if_exists(path);
  if (!text.ok()) return err("读取 auth.json 失败: " + text.error().text());
  if (!*text) return std::optional<codex_config::CodexIdTokenClaims>{};
  return codex_config::parse_codex_id_token(**text);
}

// Here a missing or blank file is an error. Absent tokens are not: they load as empty strings,
// which the caller must check.
Result<CodexLogin> load_codex_login() {
  TRY_ASSIGN(auto path, codex_config::codex_auth_json_path());
  auto text = codex_config::read_if_exists(path);
  if (!text.ok()) return err("读取 auth.json 失败: " + text.error().text());
  std::string content = text->value_or("");
  if (text::trim(content).empty()) return err("Codex 未登录（~/.codex/auth.json 为空），无法复用登录");
  CodexLogin login;
  auto read = parse_json(content);
  if (!read.ok()) return err("解析 auth.json 失败: " + read.error().text());
  login.raw = std::move(read).value();
  login.access_token = token_of(login.raw, "access_token");
  login.id_token = token_of(login.raw, "id_token");
  login.refresh_token = token_of(login.raw, "refresh_token");
  if (auto id = codex_config::parse_codex_id_token(content)) login.account_id = id->account_id;
  return login;
}

// Expiry comes from the `exp` claim in the id token's second dot-separated part. A missing access
// token needs renewal at once; an id token whose claim cannot be read counts as not expiring.
bool codex_token_needs_refresh(const CodexLogin& login, std::int64_t now) {
  if (login.access_token.empty()) return true;
  auto parts = text::split(login.id_token, '.');
  if (parts.size() < 2) return false;
  auto payload = encoding::base64url_decode(parts[1]);
  if (!payload) return false;
  Json claims = Json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return false;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer()) return false;
  // Renews ahead of expiry: with exp 1000, a token is kept at 880 (120 left) and renewed at 881
  // (119 left).
  return exp->get<std::int64_t>() - now < 120;
}

Result<CodexBearer> codex_bearer_token(const CodexRefreshEndpoint& endpoint) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  TRY_ASSIGN(auto login, load_codex_login());
  if (!codex_token_needs_refresh(login, now())) return CodexBearer{login.access_token, login.account_id};
  // Nothing can be renewed without a refresh token, so the access token is used as it is, and only
  // its absence is an error.
  if (login.refresh_token.empty()) {
    if (login.access_token.empty()) return err("auth.json 缺 access_token（当前不是 ChatGPT OAuth 登录？）");
    return CodexBearer{login.access_token, login.account_id};
  }
  std::lock_guard lock(refresh_lock());
  TRY_ASSIGN(auto again, load_codex_login());
  if (!codex_token_needs_refresh(again, now())) return CodexBearer{again.access_token, again.account_id};
  Json updated;
  // Uses `again` rather than `login`, whose refresh token may have been replaced while this thread
  // waited for the lock.
  auto renewed = renew(endpoint, again, updated);
  if (!renewed.ok()) {
    log::warn(kClaudeProxyLog, "[claude-proxy] OAuth 刷新失败，沿用旧 token: " + renewed.error().text());
    if (!again.access_token.empty()) return CodexBearer{again.access_token, again.account_id};
    return err(renewed.error());
  }
  // The replace handler substitutes invalid UTF-8, where the default would throw.
  std::string text = updated.dump(2, ' ', false, Json::error_handler_t::replace);
  // A failed write is only logged, as the renewed token is already in hand for this caller.
  if (auto w = codex_config::write_codex_auth_json(text); !w.ok())
    log::warn(kClaudeProxyLog, "[claude-proxy] 刷新后写回 auth.json 失败: " + w.error().text());
  log::info(kClaudeProxyLog, "[claude-proxy] OAuth token 已刷新");
  std::optional<std::string> account;
  // Parsed from the updated text, so the account id matches a newly issued id token.
  if (auto id = codex_config::parse_codex_id_token(text)) account = id->account_id;
  return CodexBearer{*renewed, account};
}

}  // namespace brinvel::proxies
