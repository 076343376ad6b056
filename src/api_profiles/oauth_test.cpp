/*
 * Judges the OAuth logins of Codex and Claude Code from local credentials, and lists the models a
 * Claude login can use. test_oauth_credentials takes the credential text from the tool's own files
 * or from a profile row and hands it to codex_verdict or claude_verdict, which look only at fields
 * and expiry times. fetch_claude_oauth_models picks credentials in a fixed order, takes out the
 * access token and sends one request. In the test a missing or expired login is a TestResult with
 * ok false, while a profile that cannot be loaded or decrypted is an error.
 */
#include "api_profiles/oauth_test.h"
#include "agents/proxy_env.h"
#include "agents/paths.h"

#include <chrono>

#include "agents/agent.h"
#include "api_profiles/claude_login.h"
#include "api_profiles/network_proxy.h"
#include "api_profiles/store.h"
#include "base/json_access.h"
#include "base/casefold.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "database/secrets.h"
#include "database/settings.h"

namespace brinvel::api_profiles {
namespace {

namespace stdfs = std::filesystem;

// One page of up to 1000 models is asked for, and no later page is fetched.
constexpr const char* kModelsUrl = "https://api.anthropic.com/v1/models?limit=1000";

// Wall clock, not a steady clock, because the result is compared with Unix times stored in
// credentials.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TestResult verdict(bool ok, const std::string& code, FailureText message) {
  TestResult r;
  r.ok = ok;
  r.message_code = code;
  r.message = std::move(message);
  return r;
}

// A failed verdict whose message is a failure's words.
TestResult failed_verdict(const std::string& code, const FailureText& words) { return verdict(false, code, words); }

// A missing key and a value that is not a string both give none, so callers need no type check of
// their own.
std::optional<std::string> text_at(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The claims of Codex's id_token (its middle part, base64url JSON).
std::optional<Json> codex_claims(const std::string& auth) {
  // Every step that fails gives none, so the caller cannot tell a missing id_token from an
  // undecodable one. A token "h.p.s" splits into three parts and only "p" is decoded.
  auto j = parse_json(auth);
  if (!j.ok()) return std::nullopt;
  const Json* tokens = member(*j, "tokens");
  auto id = tokens ? text_at(*tokens, "id_token") : std::nullopt;
  if (!id || id->empty()) return std::nullopt;
  auto parts = text::split(*id, '.');
  if (parts.size() < 2) return std::nullopt;
  auto payload = encoding::base64url_decode(parts[1]);
  if (!payload) return std::nullopt;
  auto claims = parse_json(*payload);
  if (!claims.ok() || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

// An expired id_token is still a pass when a refresh_token is there, because codex renews the
// login itself when a session starts. Without an integer "exp" the login counts as unexpired.
TestResult codex_verdict(const std::string& auth) {
  auto claims = codex_claims(auth);
  if (!claims)
    return verdict(false, "oauth_no_credentials", "auth.json 里没有 tokens.id_token（未登录，或只配了 API Key 而非 OAuth）");
  if (const Json* exp = member(*claims, "exp"); exp && exp->is_number_integer()) {
    auto secs = exp->get<std::int64_t>();
    // "exp" is in seconds, so the milliseconds are divided down first. With exp 1700 and a clock
    // of 1700999 ms the test is 1700 <= 1700, which is expired.
    if (secs <= now_ms() / 1000) {
      // The claims hold only the decoded id_token, so the refresh_token has to be read from the
      // full text again.
      auto j = parse_json(auth);
      const Json* tokens = j.ok() ? member(*j, "tokens") : nullptr;
      auto refresh = tokens ? text_at(*tokens, "refresh_token") : std::nullopt;
      if (refresh && !text::trim(*refresh).empty())
        return verdict(true, "oauth_pending_refresh",
                       "id_token 已于 unix_sec=" + std::to_string(secs) + " 过期，但 refresh_token 仍在：启动会话时 codex 会自动续期");
      return verdict(false, "oauth_expired",
                     "id_token 已于 unix_sec=" + std::to_string(secs) + " 过期，且 refresh_token 缺失");
    }
  }
  // The account shown is the email, else the name, else a fixed text for an unknown account.
  std::string who = text_at(*claims, "email").value_or(text_at(*claims, "name").value_or("未知账号"));
  std::string plan = "-";
  // The URL is a plain key inside the claims; nothing is fetched from it.
  if (const Json* auth_claims = member(*claims, "https://api.openai.com/auth"))
    plan = text_at(*auth_claims, "chatgpt_plan_type").value_or("-");
  return verdict(true, "oauth_local_valid", "本地凭证有效（" + who + " · " + plan + "）");
}

// Expects the parsed credentials object with "claudeAiOauth" at its top. Unlike codex_verdict it
// fails an expired token without looking for a refresh token.
TestResult claude_verdict(const Json& creds) {
  const Json* oauth = member(creds, "claudeAiOauth");
  if (!oauth) return verdict(false, "oauth_no_credentials", "credentials missing 'claudeAiOauth'");
  auto token = text_at(*oauth, "accessToken");
  if (!token || text::trim(*token).empty())
    return verdict(false, "oauth_no_credentials", "credentials missing 'claudeAiOauth.accessToken'");
  // "expiresAt" is in milliseconds, so it is compared with now_ms() undivided. A missing or
  // non-integer value skips the test, and the login passes as valid.
  if (const Json* at = member(*oauth, "expiresAt"); at && at->is_number_integer() && at->get<std::int64_t>() <= now_ms())
    return verdict(false, "oauth_expired", "OAuth token expired at unix_ms=" + std::to_string(at->get<std::int64_t>()));
  std::string scopes;
  // Entries that are not strings are skipped; "a", 5, "b" becomes "a,b". The scopes only decorate
  // the message and do not change the verdict.
  if (const Json* s = member(*oauth, "scopes"); s && s->is_array())
    for (const auto& v : *s)
      if (v.is_string()) scopes += (scopes.empty() ? "" : ",") + v.get<std::string>();
  return verdict(true, "oauth_local_valid",
                 scopes.empty() ? "local credential valid" : "local credential valid; scopes=[" + scopes + "]");
}

// Loads a profile and guarantees to the caller that oauth_payload is set, which is why
// test_oauth_credentials may dereference it unchecked.
Result<ApiProfile> oauth_profile(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto found, get_api_profile_by_id(db, id));
  if (!found) return err("OAuth profile '" + id + "' not found");
  if (found->auth_type != "oauth") return err("profile '" + id + "' is not OAuth");
  if (!found->oauth_payload) return err("OAuth profile '" + id + "' has no payload");
  return std::move(*found);
}

Result<stdfs::path> codex_auth_path() {
  TRY_ASSIGN(auto home, agents::codex_home_dir());
  return home / "auth.json";
}

}  // namespace

// Returns the file's text unchanged rather than the parsed JSON, so an import keeps fields this
// code does not know.
Result<std::string> read_codex_oauth_login() {
  TRY_ASSIGN(auto path, codex_auth_path());
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return err(std::string("当前未登录 Codex 账号（~/.codex/auth.json 不存在）"));
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取 auth.json 失败: " + text.error().text());
  if (text::trim(*text).empty()) return err(std::string("当前未登录 Codex 账号（auth.json 为空）"));
  auto j = parse_json(*text);
  if (!j.ok()) return err("解析 auth.json 失败: " + j.error().text());
  // One non-empty token of the three is enough here. codex_verdict is stricter: a file with only
  // an access_token passes this point and is then reported as oauth_no_credentials for lack of an
  // id_token.
  if (const Json* tokens = member(*j, "tokens"))
    for (const char* k : {"id_token", "access_token", "refresh_token"})
      if (auto v = text_at(*tokens, k); v && !v->empty()) return std::move(*text);
  return err(std::string("当前 auth.json 不是 OAuth 模式（缺少 tokens 字段），无法导入为 OAuth 档案"));
}

// Without a profile id the tool's current login is tested, with one the stored login.
Result<TestResult> test_oauth_credentials(const db::Database& db, const std::string& tool_id,
                                          const std::optional<std::string>& profile_id) {
  if (tool_id == agents::kCodex.id) {
    std::string auth;
    if (!profile_id) {
      auto login = read_codex_oauth_login();
      // Not being logged in is an answer to the question asked, so it becomes a failed verdict
      // inside an ok Result.
      if (!login.ok()) return failed_verdict("oauth_no_credentials", login.error().text());
      auth = std::move(*login);
    } else {
      TRY_ASSIGN(auto p, oauth_profile(db, *profile_id));
      TRY_ASSIGN(auth, db::decrypt_secret(*p.oauth_payload));
    }
    return codex_verdict(auth);
  }
  if (tool_id != agents::kClaude.id)
    return verdict(false, "oauth_not_supported", "OAuth test not implemented for tool '" + tool_id + "'");
  if (!profile_id) {
    auto creds = read_claude_credentials();
    if (!creds.ok()) return failed_verdict("oauth_no_credentials", "read credentials failed: " + creds.error().text());
    return claude_verdict(*creds);
  }
  TRY_ASSIGN(auto p, oauth_profile(db, *profile_id));
  TRY_ASSIGN(std::string envelope, resolve_claude_oauth_envelope(p));
  // The envelope is JSON whose "credentials" field is itself a string of JSON, hence the two
  // parses.
  TRY_ASSIGN(Json e, parse_json(envelope));
  auto creds_text = text_at(e, "credentials");
  if (!creds_text) return err(std::string("envelope missing credentials field"));
  TRY_ASSIGN(Json creds, parse_json(*creds_text));
  return claude_verdict(creds);
}

Result<std::vector<std::string>> fetch_claude_oauth_models(const db::Database& db,
                                                           const std::optional<std::string>& profile_id,
                                                           bool use_proxy) {
  return fetch_claude_oauth_models(db, profile_id, use_proxy, nullptr);
}

// Choosing the credentials comes first, and every refusal there returns before anything is sent.
Result<std::vector<std::string>> fetch_claude_oauth_models(const db::Database& db,
                                                           const std::optional<std::string>& profile_id,
                                                           bool use_proxy, ClaudeLoginRefresher* refresher) {
  TRY_ASSIGN(auto settings, db::load_all_settings(db.read_conn));
  std::optional<agents::ProxySettings> proxy;
  // Either switch is enough: the caller's use_proxy or the proxy setting of Claude Code itself.
  if (use_proxy || agents::get_proxy_setting(settings, std::string(agents::kClaude.id)))
    proxy = agents::load_network_proxy_settings(settings);
  std::string creds;
  std::string id = profile_id ? std::string(text::trim(*profile_id)) : "";
  // Requires more than two minutes of life, so the token does not run out while the request is
  // under way. Expiry exactly 120000 ms ahead is not fresh, and neither are credentials without an
  // expiry.
  auto fresh = [](const std::string& text) {
    auto s = parse_claude_oauth_credentials(text);
    return s && s->expires_at && *s->expires_at > now_ms() + 120000;
  };
  // No id, or one of blanks only, means the login Claude Code uses now.
  if (id.empty()) {
    auto current = read_claude_credentials_text();
    if (!current) return err(std::string("读不到当前登录的凭据，请先完成登录"));
    creds = std::move(*current);
  } else {
    TRY_ASSIGN(auto found, get_api_profile_by_id(db, id));
    if (!found) return err(std::string("档案不存在（可能已被删除）"));
    auto envelope_text = resolve_claude_oauth_envelope(*found);
    // An envelope that could not be resolved is turned into an empty error, so it ends in the same
    // message as one that does not parse.
    auto envelope = envelope_text.ok() ? parse_envelope(*envelope_text) : Result<ClaudeOAuthEnvelope>(err(std::string()));
    if (found->auth_type != "oauth" || !envelope.ok())
      return err(std::string("该档案没有保存 OAuth 凭据，请先完成登录"));
    // When the profile belongs to the logged-in account, the file on disk is used and not the
    // stored copy, since Claude Code renews that file itself. For the same reason a stale one is
    // refused with advice to wait, and the refresher is not called. Emails are compared without
    // regard to ASCII case; if either is unknown, the stored envelope is used.
    auto logged_in = read_claude_account_email();
    if (logged_in && !logged_in->empty() && envelope->email &&
        text::fold_ascii(*logged_in) == text::fold_ascii(*envelope->email)) {
      auto current = read_claude_credentials_text();
      if (!current) return err(std::string("读不到当前登录账号的凭据文件"));
      if (!fresh(*current)) return err(std::string("当前登录账号的凭据刚过期，Claude Code 下次使用时会自动续期，稍后再试"));
      creds = std::move(*current);
    } else if (fresh(envelope->credentials)) {
      creds = envelope->credentials;
    } else if (refresher) {
      // The refresher gets the same proxy as the model request below.
      TRY_ASSIGN(auto renewed, refresher->fresh_credentials(*found, proxy));
      if (!renewed) return err(std::string("该档案没有保存 OAuth 凭据，请先完成登录"));
      creds = std::move(*renewed);
    } else {
      // Refreshing a stored login needs the provider's token endpoint, which
      // the quota monitor owns; without it the stale token is not sent.
      return err(std::string("刷新暂时失败: 该档案的登录凭据已过期，请先切换到该账号让 Claude Code 续期后再试"));
    }
  }
  auto token = claude_oauth_access_token(creds);
  if (!token.ok()) return err(std::string("该档案的凭据里没有 OAuth accessToken"));
  http::Request req;
  req.url = kModelsUrl;
  req.timeout = std::chrono::seconds(12);
  // An OAuth access token goes in the Authorization header as a bearer token, not in x-api-key as
  // an API key would.
  req.headers = {{"Authorization", "Bearer " + *token},
                 {"anthropic-beta", "oauth-2025-04-20"},
                 {"anthropic-version", "2023-06-01"},
                 {"Accept", "application/json"}};
  // Stays none when no proxy is wanted; the 403 text below depends on it, advising another proxy
  // node or turning the proxy on.
  std::optional<std::string> proxy_url = proxy ? agents::build_proxy_url(*proxy) : std::nullopt;
  req.proxy = proxy_url;
  auto res = http::send(req);
  if (!res.ok()) return err("请求模型列表失败: " + res.error().message);
  switch (res->status) {
    case 200: break;
    case 401: return err(std::string("登录凭据无效或已过期（401），请重新登录该账号"));
    case 403:
      return err(std::string(proxy_url ? "Anthropic 拒绝了请求（403）：当前代理的出口 IP 可能被风控，换个节点再试"
                                       : "Anthropic 拒绝了请求（403）：多为出口 IP 风控，请在「网络」里开启 Claude Code "
                                         "的代理，或在本档案打开「使用代理」后重试"));
    case 429: return err(std::string("请求太频繁（429），稍后再试"));
    default: return err("获取模型列表失败（HTTP " + std::to_string(res->status) + "）");
  }
  auto body = parse_json(res->body);
  if (!body.ok()) return err("模型列表不是合法 JSON: " + body.error().text());
  const Json* data = member(*body, "data");
  // A missing "data" or one that is not an array is treated like an empty list, which is reported
  // as an error, so a successful result holds at least one id.
  std::vector<std::string> ids = data && data->is_array() ? collect_model_ids(*data) : std::vector<std::string>{};
  if (ids.empty()) return err(std::string("接口没有返回任何模型"));
  return ids;
}

}  // namespace brinvel::api_profiles
