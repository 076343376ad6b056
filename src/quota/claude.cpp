/*
 * Answers how much of the Claude login's usage windows is spent, and renews an OAuth login kept in
 * an API profile. A quota request goes through claude_quota_cached, which tries the in-process
 * entry, then the shared cache file, then the cooldown in the lock file, and only then asks the
 * provider through fetch_claude_quota. A successful fetch writes the shared file again and ends
 * the cooldown, while a 429 lengthens it. The renewal takes the gates from the same
 * ClaudeQuotaCache but otherwise runs apart from the quota path: it trades the refresh token for
 * new credentials, then stores them in the vault and in the profile's row.
 */
#include "quota/claude.h"

#include <cmath>
#include <sstream>

#include "agents/paths.h"
#include "api_profiles/claude_login.h"
#include "base/casefold.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "database/vault.h"
#include "desktop/text_util.h"
#include "quota/accounts.h"
#include "quota/meters.h"

namespace brinvel::quota {
namespace {

constexpr const char* kCacheFile = ".quota-cache.json";
constexpr const char* kLockFile = ".statusline-refresh.lock";

// Two units live side by side here: cache stamps and cooldown ends are in seconds, while the
// expiry fields inside the credentials are in milliseconds.
std::int64_t now_secs() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a directory the callers go on without the shared files: nothing is read from or written
// to them, and a cooldown is not remembered there.
std::optional<std::filesystem::path> config_dir() {
  auto d = agents::claude_config_dir();
  if (!d.ok()) return std::nullopt;
  return *d;
}

// A missing, unreadable or malformed lock reads as an empty object, so callers can look up and set
// members without checking, and a broken file means no cooldown. Writers start from this result
// because write_lock replaces the whole file, and members they do not touch must survive.
Json read_lock(const std::filesystem::path& dir) {
  auto text = fs::read_file(dir / kLockFile);
  if (!text.ok()) return Json::object();
  auto v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Json::object();
  return v;
}

// Both shared files carry account data: written whole and private.
Status<> write_shared(const std::filesystem::path& path, const std::string& text) {
  fs::AtomicWriteOptions o;
  o.backup = false;
  o.private_file = true;
  o.new_file_mode = 0600;
  return fs::write_file_atomic(path, text, o);
}

// A failed write is only logged, since the quota itself is already known and should still reach
// the caller.
void write_lock(const std::filesystem::path& dir, const Json& lock) {
  if (auto s = write_shared(dir / kLockFile, lock.dump()); !s.ok())
    log::warn(kLog, "写入额度刷新锁失败: " + s.error().text());
}

// The address under oauthAccount wins over a top-level email. The result ties cached numbers to a
// login, so an unreadable file gives none rather than an error.
std::optional<std::string> read_account_email() {
  auto path = agents::claude_json_path();
  if (!path.ok()) return std::nullopt;
  auto text = fs::read_file(*path);
  if (!text.ok()) return std::nullopt;
  auto v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  if (auto oa = v.find("oauthAccount"); oa != v.end() && oa->is_object()) {
    if (auto e = oa->find("emailAddress"); e != oa->end() && e->is_string()) return e->get<std::string>();
  }
  if (auto e = v.find("email"); e != v.end() && e->is_string()) return e->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> subscription_type(const std::string& credentials) {
  auto v = Json::parse(credentials, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto o = v.find("claudeAiOauth");
  if (o == v.end() || !o->is_object()) return std::nullopt;
  auto s = o->find("subscriptionType");
  if (s == o->end() || !s->is_string()) return std::nullopt;
  return s->get<std::string>();
}

// A token of nothing but whitespace counts as no token, which fetch_claude_quota turns into an
// empty result instead of a request.
std::optional<std::string> access_token(const std::string& credentials) {
  auto t = api_profiles::claude_oauth_access_token(credentials);
  if (!t.ok()) return std::nullopt;
  auto s = std::string(text::trim(*t));
  if (s.empty()) return std::nullopt;
  return s;
}

// Builds the answer shown while requests are held back: the last shared numbers, marked stale, if
// the file is under six hours old and fits the account, else a bare 429.
ClaudeQuota rate_limited(const std::optional<std::string>& email, const std::optional<std::string>& plan,
                         std::int64_t until) {
  std::int64_t left = until - now_secs();
  // Rounded up to whole minutes and never below one: 61 seconds left gives (61 + 59) / 60 = 2, and
  // an end already past still gives 1.
  std::int64_t minutes = std::max<std::int64_t>((left + 59) / 60, 1);
  std::string message = "额度接口限流中，约 " + std::to_string(minutes) + " 分钟后自动重试";
  if (auto dir = config_dir()) {
    if (auto text = fs::read_file(*dir / kCacheFile); text.ok()) {
      if (auto hit = read_shared_quota_cache(*text, email, now_secs(), 21600, plan)) {
        auto q = hit->first;
        // The windows and hasData stay from the cached answer, so the status is what tells the
        // caller that the provider is refusing for now.
        q.statusCode = 429;
        q.stale = true;
        q.error = message;
        // Shows when the numbers were really fetched, not when they were read back from the file.
        auto when = time_text::local(static_cast<std::time_t>(hit->second));
        q.fetchedAt = when.empty() ? time_text::local_now() : when;
        return q;
      }
    }
  }
  auto q = failure_quota(429, plan, email);
  q.error = message;
  return q;
}

}  // namespace

// Starts from the built-in defaults and replaces only what a setting names. Writing to token_urls
// by index relies on the default list holding two entries. Trailing slashes are dropped from the
// base, since the request path is appended with its own leading slash.
ClaudeEndpoints claude_endpoints(const agents::SettingsList& settings) {
  ClaudeEndpoints ep;
  if (auto v = setting_value(settings, kClaudeApiBaseSetting)) ep.api_base = *v;
  if (auto v = setting_value(settings, kClaudeTokenUrlSetting)) ep.token_urls[0] = *v;
  if (auto v = setting_value(settings, kClaudeTokenFallbackSetting)) ep.token_urls[1] = *v;
  if (auto v = setting_value(settings, kClaudeOAuthClientIdSetting)) ep.client_id = *v;
  while (!ep.api_base.empty() && ep.api_base.back() == '/') ep.api_base.pop_back();
  return ep;
}

// An entry answers only for the same email, where no email matches an entry stored without one.
// The age is cut to whole seconds, so 119.9 seconds still counts as fresh and 120 does not.
std::optional<ClaudeQuota> ClaudeQuotaCache::fresh(const std::optional<std::string>& email, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!entry_ || entry_->email != email) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - entry_->stored).count() >= 120) return std::nullopt;
  return entry_->quota;
}

// There is a single slot, so storing for one account drops what was held for another.
void ClaudeQuotaCache::store(ClaudeQuota q, const std::optional<std::string>& email, Clock::time_point now) {
  std::lock_guard lock(mu_);
  entry_ = Entry{std::move(q), email, now};
}

void ClaudeQuotaCache::clear() {
  std::lock_guard lock(mu_);
  entry_.reset();
}

// The map is guarded by mu_, but the caller locks the returned gate after mu_ is released, so a
// slow refresh does not hold up fresh or store. The same account text must always be given for the
// same login, or two refreshes could run side by side.
std::shared_ptr<std::mutex> ClaudeQuotaCache::refresh_gate(const std::string& account) {
  std::lock_guard lock(mu_);
  auto& g = gates_[account];
  if (!g) g = std::make_shared<std::mutex>();
  return g;
}

// An empty optional means there is no login to ask with, and an error result means the address was
// refused before sending. Every other failure comes back as a quota with its status and text, with
// status 0 when no HTTP answer arrived.
Result<std::optional<ClaudeQuota>> fetch_claude_quota(const ClaudeEndpoints& ep,
                                                      const std::optional<std::string>& email,
                                                      const std::optional<agents::ProxySettings>& proxy,
                                                      const std::string& credentials, bool write_shared_cache) {
  auto token = access_token(credentials);
  if (!token) return std::optional<ClaudeQuota>{};
  auto plan = subscription_type(credentials);
  http::Request req;
  req.url = ep.api_base + "/api/oauth/usage";
  req.timeout = std::chrono::seconds(12);
  if (proxy) req.proxy = agents::build_proxy_url(*proxy);
  // Checked before the bearer token is put into the headers, so a refused address never gets it.
  if (auto refused = http::refuse_credential_url(req.url)) return AppError::other("HTTP 客户端构建失败: " + *refused);
  req.headers = {
      {"Authorization", "Bearer " + *token}, {"anthropic-beta", "oauth-2025-04-20"}, {"Accept", "application/json"}};
  auto r = http::send(req);
  if (!r.ok()) {
    auto q = failure_quota(0, plan, email);
    q.error = "额度请求失败: " + r.error().message;
    return std::optional<ClaudeQuota>(q);
  }
  if (r->status == 200) {
    auto q = parse_claude_usage(r->body, email, plan);
    // Only an answer with at least one window may replace the shared file; an empty one would
    // overwrite numbers that rate_limited can still show.
    if (write_shared_cache && q.hasData) {
      auto dir = config_dir();
      // The raw body is stored with two stamps added, so read_shared_quota_cache can put the file
      // through the same parser as a live answer.
      auto body = Json::parse(r->body, nullptr, false);
      if (dir && !body.is_discarded() && body.is_object()) {
        // Seconds with a fraction: 1700000000500 ms becomes 1700000000.5.
        body["_cached_at"] = static_cast<double>(now_ms()) / 1000.0;
        // Lets a reader logged in under another email turn the file down.
        if (q.email) body["_account"] = *q.email;
        if (auto s = write_shared(*dir / kCacheFile, body.dump()); !s.ok()) {
          log::warn(kLog, "写入额度共享缓存失败: " + s.error().text());
        } else {
          // The lock is stamped only once the cache file is written, and it is read first to keep
          // any cooldown members.
          auto lock = read_lock(*dir);
          lock["anthropic"] = static_cast<double>(now_secs());
          write_lock(*dir, lock);
        }
      }
    }
    return std::optional<ClaudeQuota>(q);
  }
  auto q = failure_quota(static_cast<std::uint16_t>(r->status), plan, email);
  q.error = "额度接口返回 " + std::to_string(r->status);
  if (r->status == 401) {
    // A 401 asks for a refresh unless the refresh token is known to have run out, in which case
    // only a new login helps. A missing or non-integer expiry counts as not expired.
    bool expired = false;
    auto v = Json::parse(credentials, nullptr, false);
    if (!v.is_discarded() && v.is_object() && v.contains("claudeAiOauth") && v["claudeAiOauth"].is_object()) {
      auto& o = v["claudeAiOauth"];
      auto it = o.find("refreshTokenExpiresAt");
      if (it != o.end() && it->is_number_integer()) expired = it->get<std::int64_t>() <= now_ms();
    }
    (expired ? q.needsLogin : q.needsRefresh) = true;
  }
  if (r->status == 403) q.blockedByRegion = true;
  return std::optional<ClaudeQuota>(q);
}

// Tries the cheapest source first. The force flag skips only the cooldown check; a fresh entry or
// shared file still answers before any request is made.
Result<std::optional<ClaudeQuota>> claude_quota_cached(ClaudeQuotaCache& cache, const ClaudeEndpoints& ep,
                                                       const std::optional<agents::ProxySettings>& proxy, bool force) {
  auto credentials = api_profiles::read_claude_credentials_text();
  if (!credentials) return std::optional<ClaudeQuota>{};
  auto email = read_account_email();
  auto plan = subscription_type(*credentials);
  auto mono = ClaudeQuotaCache::Clock::now();
  if (auto hit = cache.fresh(email, mono)) return std::optional<ClaudeQuota>(*hit);
  auto dir = config_dir();
  if (dir) {
    if (auto text = fs::read_file(*dir / kCacheFile); text.ok()) {
      if (auto hit = read_shared_quota_cache(*text, email, now_secs(), 120, plan)) {
        // Copied into the in-process entry so that the next calls need not read the file.
        cache.store(hit->first, email, mono);
        return std::optional<ClaudeQuota>(hit->first);
      }
    }
  }
  if (!force && dir) {
    auto lock = read_lock(*dir);
    auto u = lock.find("anthropic_cooldown_until");
    // A cooldown end in the past is ignored here but stays in the file, so its streak still counts
    // if the next answer is another 429.
    if (u != lock.end() && u->is_number() && u->get<double>() > static_cast<double>(now_secs())) {
      auto q = rate_limited(email, plan, static_cast<std::int64_t>(u->get<double>()));
      // The held-back answer is cached as well, so calls in the next two minutes get it without
      // reading the lock again.
      cache.store(q, email, mono);
      return std::optional<ClaudeQuota>(q);
    }
  }
  TRY_ASSIGN(auto fetched, fetch_claude_quota(ep, email, proxy, *credentials, true));
  if (!fetched) return fetched;
  ClaudeQuota q = *fetched;
  if (q.statusCode == 429) {
    std::int64_t until;
    if (!dir) {
      // With no directory there is nowhere to keep a streak, so the end serves only for the
      // message.
      until = now_secs() + 300;
    } else {
      auto lock = read_lock(*dir);
      std::uint64_t streak = 1;
      // A streak that is missing, negative or fractional starts over at 1.
      if (auto s = lock.find("anthropic_cooldown_streak"); s != lock.end() && s->is_number_unsigned())
        streak = s->get<std::uint64_t>() + 1;
      // Doubles with each 429 in a row up to half an hour: 300, 600, 1200, then 1800 because 2400
      // is over the cap. Limiting the shift to 10 keeps a long streak from overflowing before the
      // cap applies.
      std::int64_t delay = std::min<std::int64_t>(300LL << std::min<std::uint64_t>(streak - 1, 10), 1800);
      until = now_secs() + delay;
      lock["anthropic_cooldown_until"] = static_cast<double>(until);
      lock["anthropic_cooldown_streak"] = streak;
      write_lock(*dir, lock);
    }
    q = rate_limited(email, plan, until);
  } else if (q.hasData && dir) {
    // Real data ends the cooldown and resets the streak. The lock is read anew because the fetch
    // has just written its own stamp there, and it is written back only if something was removed.
    auto lock = read_lock(*dir);
    bool had = lock.erase("anthropic_cooldown_until") + lock.erase("anthropic_cooldown_streak") > 0;
    if (had) write_lock(*dir, lock);
  }
  // Other failures, such as a lost connection or a 401, are not kept, so the next call asks again.
  if (q.hasData || q.statusCode == 429) cache.store(q, email, mono);
  return std::optional<ClaudeQuota>(q);
}

// --- renewal -------------------------------------------------------------------

FailureText refresh_error_to_string(const RefreshError& e) {
  switch (e.kind) {
    case RefreshErrorKind::Invalid:
      return "登录凭据已失效，需要重新登录: " + e.message;
    case RefreshErrorKind::Temporary:
      return "刷新暂时失败: " + e.message;
    case RefreshErrorKind::Failed:
      return "刷新失败: " + e.message;
  }
  return e.message;
}

// Line breaks become spaces so a provider's error body fits on one line of a message.
std::string refresh_response_snippet(const std::string& body) {
  std::string flat = body;
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  return desktop::cut_with_ellipsis(flat, 200);
}

// Credentials that cannot be read, or lack an integer expiry, count as not fresh and so lead to a
// refresh. With now at 1000000, an expiry of 1120000 is not fresh and 1120001 is.
bool credentials_fresh(const std::string& credentials, std::int64_t now) {
  auto v = Json::parse(credentials, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto o = v.find("claudeAiOauth");
  if (o == v.end() || !o->is_object()) return false;
  auto e = o->find("expiresAt");
  if (e == o->end() || !e->is_number_integer()) return false;
  return e->get<std::int64_t>() > now + 120000;
}

// Renews in a fixed order: check, lock, check again, ask the endpoints, then store. A profile
// without an OAuth envelope returns the default outcome with no credentials, and credentials still
// fresh are returned as they are.
RefreshOutcome refresh_claude_oauth_token(ClaudeQuotaCache& gates, const ClaudeEndpoints& ep,
                                          const api_profiles::ApiProfile& profile,
                                          const std::optional<agents::ProxySettings>& proxy, const db::Database& db) {
  RefreshOutcome out;
  auto fail = [&](RefreshErrorKind k, FailureText m) {
    out.type = RefreshOutcome::Type::Error;
    out.error = RefreshError{k, std::move(m)};
    return out;
  };
  auto first = profile_oauth_envelope(profile);
  if (!first) return out;
  if (credentials_fresh(first->first, now_ms())) {
    out.credentials = first->first;
    return out;
  }
  // One refresh per account in this process; the vault lock keeps other instances out.
  auto gate = gates.refresh_gate(first->second ? text::fold_ascii(std::string(text::trim(*first->second)))
                                               : "profile:" + profile.id);
  std::lock_guard in_process(*gate);
  auto vault_lock = db::acquire_vault_lock();
  std::optional<db::VaultLock> held;
  if (vault_lock.ok()) held = std::move(*vault_lock);
  std::string credentials = first->first;
  // Read again under the locks, because another holder may have renewed the login while this call
  // waited. Fresh credentials end the call here; otherwise the newer refresh token is the one to
  // spend.
  if (auto again = profile_oauth_envelope(profile)) {
    if (credentials_fresh(again->first, now_ms())) {
      out.credentials = again->first;
      return out;
    }
    credentials = again->first;
  }
  auto v = Json::parse(credentials, nullptr, false);
  if (v.is_discarded()) return fail(RefreshErrorKind::Failed, "凭据不是合法 JSON: parse error");
  std::string refresh_token;
  if (v.is_object() && v.contains("claudeAiOauth") && v["claudeAiOauth"].is_object()) {
    auto& o = v["claudeAiOauth"];
    if (auto r = o.find("refreshToken"); r != o.end() && r->is_string())
      refresh_token = std::string(text::trim(r->get<std::string>()));
  }
  if (refresh_token.empty()) return fail(RefreshErrorKind::Failed, "凭据里没有 refreshToken");
  std::optional<std::string> proxy_url;
  if (proxy) proxy_url = agents::build_proxy_url(*proxy);
  Json body = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", ep.client_id}};
  // Holds the latest failure, which is reported if no endpoint gives a token. The starting text is
  // what an empty list of endpoints yields.
  RefreshError last{RefreshErrorKind::Failed, "没有可用的刷新端点"};
  std::optional<Json> token;
  // The endpoints are tried in order until one gives an access token. Refused addresses, network
  // errors, odd bodies and most error statuses move on to the next.
  for (const auto& url : ep.token_urls) {
    if (auto refused = http::refuse_credential_url(url)) {
      last = {RefreshErrorKind::Failed, "HTTP 客户端构建失败: " + *refused};
      continue;
    }
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.timeout = std::chrono::seconds(20);
    req.proxy = proxy_url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    auto r = http::send(req);
    if (!r.ok()) {
      last = {RefreshErrorKind::Temporary, "请求 " + url + " 失败: " + r.error().message};
      continue;
    }
    if (r->status >= 200 && r->status < 300) {
      auto t = Json::parse(r->body, nullptr, false);
      if (!t.is_discarded() && t.is_object() && t.contains("access_token") && t["access_token"].is_string()) {
        token = std::move(t);
        break;
      }
      last = {RefreshErrorKind::Failed, "解析 token 响应失败: 缺少 access_token 或不是 JSON"};
      continue;
    }
    // The provider rejects the refresh token itself here, so the other endpoint is not tried and
    // the user has to log in again.
    if (r->status == 400 && r->body.find("invalid_grant") != std::string::npos)
      return fail(RefreshErrorKind::Invalid, refresh_response_snippet(r->body));
    last = {RefreshErrorKind::Temporary,
            url + " 返回 " + std::to_string(r->status) + ": " + refresh_response_snippet(r->body)};
  }
  if (!token) return fail(last.kind, last.message);
  if (!v.is_object() || !v.contains("claudeAiOauth") || !v["claudeAiOauth"].is_object())
    return fail(RefreshErrorKind::Failed, "凭据缺少 claudeAiOauth 对象");
  // Changes only the token members in place, so everything else in the stored credentials, such as
  // subscriptionType, survives the renewal.
  auto& o = v["claudeAiOauth"];
  o["accessToken"] = (*token)["access_token"];
  // A rotated refresh token replaces the old one; if the answer has none or a blank one, the old
  // one is kept.
  if (auto rt = token->find("refresh_token");
      rt != token->end() && rt->is_string() && !text::trim(rt->get<std::string>()).empty())
    o["refreshToken"] = *rt;
  // The answer gives a lifetime in seconds, the credentials hold an epoch time in milliseconds:
  // 3600 adds 3600000 to now.
  if (auto ex = token->find("expires_in"); ex != token->end() && ex->is_number_integer())
    o["expiresAt"] = now_ms() + ex->get<std::int64_t>() * 1000;
  // The scope text is split at whitespace into an array, so "a b" becomes two entries. An empty
  // text leaves the stored scopes alone.
  if (auto sc = token->find("scope"); sc != token->end() && sc->is_string()) {
    std::istringstream words(sc->get<std::string>());
    Json scopes = Json::array();
    for (std::string w; words >> w;) scopes.push_back(w);
    if (!scopes.empty()) o["scopes"] = scopes;
  }
  // Invalid UTF-8 is replaced instead of throwing, which would lose the new tokens after the old
  // refresh token may have been spent.
  std::string fresh_text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::optional<std::string> email;
  if (auto env = profile_oauth_envelope(profile)) email = env->second;
  // From here on the provider has already renewed the login, so a failure to store it is reported
  // apart from a failed refresh.
  auto write_back = [&](const AppError& e) {
    out.type = RefreshOutcome::Type::WriteBackFailed;
    out.write_back_message = e.text();
    return out;
  };
  // Sealed before anything is stored, so a failed encryption leaves both the vault and the row
  // untouched.
  auto sealed = db::encrypt_secret(api_profiles::envelope_text({1, fresh_text, email}));
  if (!sealed.ok()) return write_back(sealed.error());
  // Without a key the vault is skipped and only the profile's row is written. Dereferencing email
  // below relies on a key being given only when there is an email.
  if (auto key = api_profiles::prefixed_nonempty(profile.tool_id, email)) {
    if (held) {
      // A failed vault write is only logged, since the row written below still carries the new
      // credentials.
      if (auto s = db::save_vault_file(*held, *key, fresh_text, std::string(text::trim(*email))); !s.ok())
        log::warn(db::kVaultTarget, "[凭据共享库] 写入 " + *key + " 失败（退回本地快照）: " + s.error().text());
    } else {
      api_profiles::vault_write_profile_credentials(profile.tool_id, email, fresh_text);
    }
  }
  // The profile may have been deleted while the request ran, so its row is looked up before the
  // update.
  auto current = api_profiles::get_api_profile_by_id(db, profile.id);
  if (!current.ok()) return write_back(current.error());
  if (!*current) return write_back(AppError::not_found("API 档案 '" + profile.id + "' 不存在，凭据回写失败"));
  api_profiles::ApiProfile updated = profile;
  updated.auth_type = "oauth";
  updated.oauth_payload = *sealed;
  if (auto s = db::update_api_profile_row(db, updated); !s.ok()) return write_back(s.error());
  out.credentials = fresh_text;
  return out;
}

}  // namespace brinvel::quota
