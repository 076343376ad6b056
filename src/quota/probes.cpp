/*
 * Maps an account to its tool's probe through one table and reduces the provider's answer to a
 * QuotaProbeOutcome of meters and a status. The Kimi, MiniMax and OpenCode probes look for a key,
 * share get_answer for the request and leave the body to a reader per provider. Codex, Grok and
 * Antigravity report on the login of the moment, so that login is compared with the account before
 * anything is asked. When those three HTTP probes find no key they return a default outcome, which
 * the caller can tell from a failed outcome and from an error Result.
 */
#include "quota/probes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "agent_config/grok_quota.h"
#include "agent_config/kimi_accounts.h"
#include "agents/agent.h"
#include "api_profiles/claude_login.h"
#include "base/casefold.h"
#include "base/json_failure.h"
#include "base/env.h"
#include "base/http.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "database/secrets.h"
#include "desktop/text_util.h"
#include "providers/enhanced_path.h"

namespace brinvel::quota {
namespace {

constexpr const char* kGuard = "当前登录账号已变化，跳过本轮探测（该工具只能读当前登录账号的额度）";

using desktop::first_chars;

// GET with a bearer token; the caller's texts name the provider, and the
// answer is the caller's to read.
struct Fetched {
  // Set when no HTTP answer was obtained; status and body then keep their defaults, and the probes
  // return this outcome unchanged.
  std::optional<QuotaProbeOutcome> failed;
  long status = 0;
  std::string body;
};
Fetched get_answer(const ProbeDeps& deps, const std::string& url, const std::string& token, const std::string& name) {
  Fetched f;
  // The address is checked before the token goes into a header, so a refused address ends here
  // with nothing sent.
  if (auto refused = http::refuse_credential_url(url)) {
    f.failed = failed_outcome("构建 HTTP 客户端失败: " + *refused, false, ErrorKind::Network);
    return f;
  }
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  if (deps.proxy) req.proxy = agents::build_proxy_url(*deps.proxy);
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  auto r = http::send(req);
  // Only a request that did not complete becomes a failure here. Whatever status a completed one
  // has goes on with the body, because each provider's reader classifies it.
  if (!r.ok()) {
    f.failed = failed_outcome("请求 " + name + " 额度失败: " + r.error().message, false, ErrorKind::Network);
    return f;
  }
  f.status = r->status;
  f.body = std::move(r->body);
  return f;
}

// Compares the account's email with the current login, ignoring case. A missing name on either
// side counts as a mismatch; without the two empty checks, an account without an email would match
// a tool without a login, and the reading would be filed under the wrong account.
Status<> check_current_login(const QuotaAccount& a, const std::optional<std::string>& current) {
  std::string mine = text::fold_case(a.email.value_or(""));
  std::string now = text::fold_case(current.value_or(""));
  if (mine.empty() || now.empty() || mine != now) return AppError::other(kGuard);
  return ok_unit();
}

// --- Claude ----------------------------------------------------------------------
Result<QuotaProbeOutcome> from_claude_quota(const ClaudeQuota& q) {
  // A stale quota is reported as rate limited (429) and none of its windows become meters, so old
  // figures are not passed on as a new reading.
  if (q.stale) {
    QuotaProbeOutcome o;
    o.plan = q.plan;
    o.last_error = q.error;
    o.status_code = 429;
    o.error_kind = ErrorKind::RateLimited;
    return o;
  }
  QuotaProbeOutcome o;
  // An absent window adds no meter rather than one at zero. The ids must stay the same between
  // rounds: the scheduler finds a meter's previous value by id, so a renamed one looks like a
  // meter seen for the first time.
  auto add = [&](const std::optional<ClaudeQuotaWindow>& w, const char* id, const char* label) {
    if (w) o.meters.push_back(new_window_meter(id, label, w->usedPercent, w->resetsAt));
  };
  add(q.fiveHour, "claude:5h", "5 小时");
  add(q.sevenDay, "claude:7d", "7 天");
  add(q.sevenDayOpus, "claude:7d-opus", "Opus");
  add(q.sevenDaySonnet, "claude:7d-sonnet", "Sonnet");
  o.plan = q.plan;
  o.last_error = q.error;
  o.status_code = q.statusCode;
  o.error_kind = quota_error_kind_for_status(q.statusCode);
  o.ok = q.hasData;
  // When the outcome is not ok, this flag makes the scheduler wait a whole day instead of going
  // through its growing retry delays.
  o.auth_invalid = q.statusCode == 401;
  return finish_probe_outcome(std::move(o));
}

// Takes one of two routes. The live login is read through the cache with the credentials the
// machine holds now; a stored profile is renewed first, and its quota is then fetched with the
// credentials that renewal returned.
Result<QuotaProbeOutcome> probe_claude(const ProbeDeps& deps, const QuotaAccount& a) {
  ClaudeQuotaCache local_cache;
  // Without a shared cache the probe uses one of its own that ends with the call, so nothing
  // carries over to the next probe.
  ClaudeQuotaCache& cache = deps.claude_cache ? *deps.claude_cache : local_cache;
  if (a.is_live_login) {
    // The vault is keyed by email, so a live login without one skips this step. The quota is read
    // afterwards in either case.
    if (a.email) {
      if (auto text = api_profiles::read_claude_credentials_text())
        api_profiles::vault_refresh_profile_credentials(std::string(agents::kClaude.id), a.email, *text);
    }
    auto q = claude_quota_cached(cache, deps.claude, deps.proxy, false);
    if (!q.ok()) return q.error();
    if (!*q) return QuotaProbeOutcome{};
    return from_claude_quota(**q);
  }
  if (!a.profile_id) return QuotaProbeOutcome{};
  TRY_ASSIGN(auto profile, api_profiles::get_api_profile_by_id(*deps.db, *a.profile_id));
  if (!profile) return QuotaProbeOutcome{};
  // Must come before the fetch, which needs the credentials returned here. The database is passed
  // along because renewed credentials are written back to the profile.
  auto r = refresh_claude_oauth_token(cache, deps.claude, *profile, deps.proxy, *deps.db);
  if (r.type == RefreshOutcome::Type::Error) {
    QuotaProbeOutcome o;
    o.last_error = refresh_error_to_string(*r.error);
    // Only an Invalid refusal becomes 401 and marks the login rejected. Other errors keep status 0
    // with their text, so the scheduler treats them as ordinary failures and tries again sooner.
    bool invalid = r.error->kind == RefreshErrorKind::Invalid;
    o.status_code = invalid ? 401 : 0;
    o.auth_invalid = invalid;
    return o;
  }
  if (r.type == RefreshOutcome::Type::WriteBackFailed)
    return AppError::other("刷新后回写档案失败（已放弃本次探测以免凭据丢失）: " + r.write_back_message);
  if (!r.credentials) return QuotaProbeOutcome{};
  // Goes straight to the endpoint instead of through claude_quota_cached, using the credentials
  // that have just been renewed.
  auto q = fetch_claude_quota(deps.claude, a.email, deps.proxy, *r.credentials, false);
  if (!q.ok()) return q.error();
  if (!*q) return QuotaProbeOutcome{};
  return from_claude_quota(**q);
}

// --- Codex and Grok ---------------------------------------------------------------
Result<QuotaProbeOutcome> probe_codex(const ProbeDeps& deps, const QuotaAccount& a) {
  // Comes first because the rate limits carry no account of their own here: they would be stored
  // under whichever account was asked for.
  TRY(check_current_login(a, codex_login_identity()));
  // The reader is an optional callback, and calling an empty std::function would throw.
  if (!deps.codex_rate_limits) return AppError::other("Codex app-server 不可用");
  auto snap = deps.codex_rate_limits();
  if (!snap.ok()) return snap.error();
  if (!*snap) return QuotaProbeOutcome{};
  return codex_outcome(**snap, static_cast<std::int64_t>(std::time(nullptr)));
}

Result<QuotaProbeOutcome> probe_grok(const ProbeDeps& deps, const QuotaAccount& a) {
  TRY(check_current_login(a, grok_login_identity()));
  auto r = agent_config::fetch_grok_quota(deps.grok_base, deps.proxy);
  if (!r.ok()) return r.error();
  if (!*r) return QuotaProbeOutcome{};
  const auto& g = **r;
  QuotaProbeOutcome o;
  if (g.weeklyUsagePercent)
    o.meters.push_back(new_window_meter("grok:weekly", "周额度", g.weeklyUsagePercent, g.weeklyPeriodEnd));
  // The limit must be above zero because it is the divisor. With 30 USD used of 120 the meter
  // shows 25 percent, and both amounts are kept beside it.
  if (g.monthlyLimitUsd && *g.monthlyLimitUsd > 0 && g.monthlyUsedUsd) {
    QuotaMeter m =
        new_window_meter("grok:monthly", "月额度", *g.monthlyUsedUsd / *g.monthlyLimitUsd * 100, g.monthlyPeriodEnd);
    m.used = g.monthlyUsedUsd;
    m.limit = g.monthlyLimitUsd;
    m.unit = "USD";
    o.meters.push_back(std::move(m));
  }
  if (!g.plan.empty()) o.plan = g.plan;
  o.status_code = g.statusCode;
  o.error_kind = quota_error_kind_for_status(g.statusCode);
  // An answer that carries only a plan name is not ok: at least one meter must have been built as
  // well.
  o.ok = g.hasData && !o.meters.empty();
  return finish_probe_outcome(std::move(o));
}

// --- Kimi, MiniMax, OpenCode --------------------------------------------------------
Result<QuotaProbeOutcome> probe_kimi(const ProbeDeps& deps, const QuotaAccount& a) {
  // Stays empty when no credential was found at all, which is kept apart from a credential that
  // exists but is blank.
  std::optional<std::string> token;
  if (a.is_live_login) {
    token = agent_config::kimi_read_any_credential();
  } else if (a.profile_id) {
    auto p = api_profiles::get_api_profile_by_id(*deps.db, *a.profile_id);
    if (p.ok() && *p) {
      // The stored OAuth login takes precedence. If it cannot be decrypted or holds no token, the
      // profile's API key is used, provided it is not blank.
      if ((*p)->oauth_payload) {
        if (auto plain = db::decrypt_secret(*(*p)->oauth_payload); plain.ok())
          token = agent_config::parse_kimi_token(*plain);
      }
      if (!token && !text::trim((*p)->api_key).empty()) token = std::string(text::trim((*p)->api_key));
    }
  }
  // No token means there is nothing to ask, so a default outcome is returned. A blank token is a
  // credential failure; it can only come from the live login or the OAuth payload, since a blank
  // API key was passed over above.
  if (!token) return QuotaProbeOutcome{};
  if (text::trim(*token).empty()) return failed_outcome("没有可用的 Kimi 凭据", true, ErrorKind::Credential);
  auto f = get_answer(deps, deps.kimi_base + "/usages", *token, "Kimi");
  if (f.failed) return *f.failed;
  return read_kimi_answer(f.status, f.body);
}

Result<QuotaProbeOutcome> probe_minimax(const ProbeDeps& deps, const QuotaAccount& a) {
  if (!a.profile_id) return QuotaProbeOutcome{};
  TRY_ASSIGN(auto p, api_profiles::get_api_profile_by_id(*deps.db, *a.profile_id));
  if (!p) return QuotaProbeOutcome{};
  std::string key(text::trim(p->api_key));
  if (key.empty()) return QuotaProbeOutcome{};
  // A configured base wins; otherwise the profile's own base URL picks the site, ignoring case.
  // The mainland domain has an extra "i" before its dot, so it does not contain the global domain
  // and falls through to the last choice.
  std::string origin = deps.minimax_base ? *deps.minimax_base
                       : text::fold_ascii(p->base_url).find(kMiniMaxGlobalDomain) != std::string::npos
                           ? kMiniMaxGlobalOrigin
                           : kMiniMaxMainlandOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto f = get_answer(deps, origin + "/v1/token_plan/remains", key, "MiniMax");
  if (f.failed) return *f.failed;
  return read_minimax_answer(f.status, f.body);
}

Result<QuotaProbeOutcome> probe_opencode(const ProbeDeps& deps) {
  auto key = opencode_go_api_key();
  if (!key) return QuotaProbeOutcome{};
  // As with Kimi, a key that is present but blank is a credential failure, while an absent one is
  // simply nothing to probe.
  if (text::trim(*key).empty()) return failed_outcome("没有可用的 OpenCode Go API Key", true, ErrorKind::Credential);
  std::string base = deps.opencode_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto f = get_answer(deps, base + "/zen/go/v1/usage", *key, "OpenCode");
  if (f.failed) return *f.failed;
  return read_opencode_answer(f.status, f.body);
}

// --- Antigravity --------------------------------------------------------------------
std::optional<std::string> find_agy(const ProbeDeps& deps) {
  // Tries the user's path, then the extended search path, then the home directory. A custom path
  // that does not exist is logged and the search goes on, so an outdated setting does not stop the
  // probe.
  if (deps.agy_custom_path) {
    if (auto p = deps.agy_custom_path()) {
      // With an error_code the check does not throw on a file system error such as a denied
      // directory; the path then counts as missing.
      std::error_code ec;
      if (std::filesystem::exists(*p, ec)) return p;
      log::warn(kLog, std::string(kTag) + "自定义 agy 路径不存在，回退探测: " + *p);
    }
  }
  if (auto p = process::find_in_path("agy", providers::build_enhanced_path())) return p->string();
  if (auto home = env::home_dir()) {
    auto p = *home / ".local/bin/agy";
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return std::nullopt;
}

}  // namespace

// Runs the program, sorts out how it ended, and then walks command, data, groups and buckets in
// its JSON. A wrong outer structure fails the whole probe, while an unusable group or bucket is
// only skipped.
QuotaProbeOutcome antigravity_usage(const ProbeDeps& deps) {
  auto agy = find_agy(deps);
  if (!agy)
    return failed_outcome("找不到 agy 可执行文件。请先安装 Antigravity CLI，或在设置里指定它的绝对路径。", true,
                          ErrorKind::Upstream);
  process::Command cmd;
  cmd.program = *agy;
  cmd.args = {"--print", "/usage", "--output-format", "json"};
  providers::apply_enhanced_path(cmd);
  process::RunOptions opts;
  opts.timeout = deps.agy_limit;
  // The child is killed when its time is up, so a hung CLI never outlives the probe.
  opts.grace = std::chrono::milliseconds(500);
  opts.kill_after_grace = true;
  auto started = std::chrono::steady_clock::now();
  auto r = process::run(cmd, opts);
  // A program that ends on the SIGTERM sent at the limit comes back as an exit by signal.
  bool late = std::chrono::steady_clock::now() - started >= deps.agy_limit;
  // A run that reaches the limit but still exits successfully is read as usual. With a limit of 40
  // seconds, an unsuccessful end after 40.2 seconds is a timeout, and the same end after 3 seconds
  // is examined further down.
  if (!r.ok() || (late && !r->status.success())) {
    // The order of this test matters: r.error() is reached only when the run was not late, and the
    // condition above then guarantees that r holds an error.
    if (late || r.error().kind == process::RunFailure::TimedOut)
      return failed_outcome("agy 查询额度超时（" + std::to_string(deps.agy_limit.count()) + " 秒）", false,
                            ErrorKind::Network);
    return failed_outcome("启动 agy 失败: " + r.error().message, false, ErrorKind::Upstream);
  }
  // Each stream is cut to 1,048,576 bytes. The cut can fall inside a multi-byte character, so the
  // conversion to valid UTF-8 comes after it.
  std::string out = text::lossy_utf8(std::string_view(r->out).substr(0, 1048576));
  std::string err = text::lossy_utf8(std::string_view(r->err).substr(0, 1048576));
  if (!r->status.success()) {
    // Both streams are searched for signs of a missing login. The text is case-folded, so the
    // words listed below have to be in lower case.
    std::string both = text::fold_case(out + " " + err);
    bool cred = false;
    for (const char* w : {"not logged in", "sign in", "login", "unauthenticated", "未登录"})
      if (both.find(w) != std::string::npos) cred = true;
    // The message shown prefers stderr and falls back to stdout when stderr is blank. Its first
    // non-blank line is used, up to 200 characters; without one, the exit code stands in.
    const std::string& src = text::trim(err).empty() ? out : err;
    std::string line;
    for (auto l : text::split(src, '\n')) {
      auto t = text::trim(l);
      if (!t.empty()) {
        line = first_chars(std::string(t), 200);
        break;
      }
    }
    if (line.empty())
      line = r->status.exited ? "agy 退出码 Some(" + std::to_string(r->status.code) + ")" : "agy 退出码 None";
    return failed_outcome(line, cred, cred ? ErrorKind::Credential : ErrorKind::Upstream);
  }
  // Skips anything printed before the JSON. A brace in that leading text would be taken for the
  // start and end in a format failure.
  auto brace = out.find('{');
  if (brace == std::string::npos) return failed_outcome("agy 没有返回 JSON", false, ErrorKind::Format);
  Json root;
  try {
    // Only the first value counts: a stream read stops after it.
    std::istringstream in(out.substr(brace));
    in >> root;
  } catch (const Json::exception& e) {
    return failed_outcome("agy 返回体解析失败: " + json_parse_failure(std::string_view(out).substr(brace), e), false,
                          ErrorKind::Format);
  }
  // Only a status that is a string other than "success" fails the probe; one that is missing or of
  // another type passes, and the checks below decide.
  if (auto s = json_member(root, "status"); s && s->is_string() && text::fold_ascii(s->get<std::string>()) != "success")
    return failed_outcome("agy 返回状态 " + s->get<std::string>(), false, ErrorKind::Upstream);
  auto command = json_member(root, "command");
  if (!command)
    return failed_outcome("agy 返回里没有 command 块（/usage 可能未被 CLI 直接接住）", false, ErrorKind::Format);
  // Confirms that the report answers the usage command before its groups are read.
  auto name = json_member(*command, "name");
  if (!name || !name->is_string() || name->get<std::string>() != "usage")
    return failed_outcome("agy 返回的不是 usage 命令的结果", false, ErrorKind::Format);
  auto data = json_member(*command, "data");
  auto groups = data ? json_member(*data, "groups") : nullptr;
  if (!groups || !groups->is_array()) return failed_outcome("agy usage 返回里没有 groups", false, ErrorKind::Format);
  std::vector<QuotaMeter> meters;
  for (const auto& g : *groups) {
    auto gn = json_member(g, "name");
    std::string group = gn && gn->is_string() ? gn->get<std::string>() : "";
    // Known group names are shortened for the label and others are kept as they are; the same goes
    // for the window names below.
    if (group == "Gemini Models")
      group = "Gemini";
    else if (group == "Claude and GPT models")
      group = "Claude/GPT";
    auto buckets = json_member(g, "buckets");
    if (!buckets || !buckets->is_array()) continue;
    for (const auto& b : *buckets) {
      auto id = nonempty_json_string(b, "id");
      auto frac = json_member(b, "remaining_fraction");
      // A bucket without an id or a finite number is dropped. Reading a missing fraction as 0
      // would show the quota as used up.
      if (!id || !frac || !frac->is_number() || !std::isfinite(frac->get<double>())) continue;
      auto w = json_member(b, "window");
      std::string window = w && w->is_string() ? w->get<std::string>() : "";
      if (window == "weekly")
        window = "周";
      else if (window == "5h")
        window = "5 小时";
      // Joins the parts that are present: "Gemini" and "5h" give "Gemini 5 小时", and with one part
      // missing the other stands alone.
      std::string label = !group.empty() && !window.empty() ? group + " " + window : !group.empty() ? group : window;
      QuotaMeter m;
      m.id = "agy:" + *id;
      m.label = label;
      // These buckets state what is left, whereas the Claude and Grok meters are built from what
      // is used. A fraction of 0.25 is stored as 25 percent remaining.
      m.remainingPercent = frac->get<double>() * 100;
      m.resetsAt = nonempty_json_string(b, "reset_time");
      meters.push_back(normalize_quota_meter(std::move(m)));
    }
  }
  return meters_outcome(std::move(meters));
}

namespace {

// The login check belongs here because antigravity_usage reports on whoever is logged in and takes
// no account.
Result<QuotaProbeOutcome> probe_antigravity(const ProbeDeps& deps, const QuotaAccount& a) {
  TRY(check_current_login(a, antigravity_login_identity()));
  return antigravity_usage(deps);
}

}  // namespace

// Fills in the service addresses only; the proxy, database, cache and callbacks have to be set
// separately.
void apply_probe_settings(ProbeDeps& deps, const agents::SettingsList& settings) {
  deps.claude = claude_endpoints(settings);
  deps.grok_base = setting_value(settings, agent_config::kGrokBillingBaseUrlSetting)
                       .value_or(agent_config::kGrokBillingBaseUrlDefault);
  deps.kimi_base = setting_value(settings, agent_config::kKimiAccountBaseUrlSetting).value_or(agent_config::kKimiAccountBaseUrlDefault);
  while (!deps.kimi_base.empty() && deps.kimi_base.back() == '/') deps.kimi_base.pop_back();
  // Left empty when not set, since that is what lets probe_minimax choose the site from the
  // profile.
  deps.minimax_base = setting_value(settings, kMiniMaxBaseSetting);
  deps.opencode_base = setting_value(settings, kOpenCodeBaseSetting).value_or(kOpenCodeBaseDefault);
}

namespace {

// Each watched tool's probe of one account.
struct ToolProbe {
  // A plain function pointer keeps the table constexpr; a lambda fits in a row only if it captures
  // nothing.
  std::string_view tool;
  Result<QuotaProbeOutcome> (*probe)(const ProbeDeps&, const QuotaAccount&);
};
constexpr ToolProbe kToolProbes[] = {
    {agents::kClaude.id, probe_claude},
    {agents::kCodex.id, probe_codex},
    {agents::kGrok.id, probe_grok},
    {agents::kAntigravity.id, probe_antigravity},
    {agents::kKimiCode.id, probe_kimi},
    {kMiniMaxTool, probe_minimax},
    // One key for the whole service: the account adds nothing.
    {agents::kOpenCodeData.id, [](const ProbeDeps& deps, const QuotaAccount&) { return probe_opencode(deps); }},
};
// The table is checked at compile time, so a change to its rows that breaks the rule stops the
// build.
static_assert(follows_quota_tools(kToolProbes));

}  // namespace

// A tool without a row is an error, not an empty outcome, so it cannot pass for an account with
// nothing to report.
Result<QuotaProbeOutcome> quota_probe_account(const ProbeDeps& deps, const QuotaAccount& a) {
  for (const auto& p : kToolProbes)
    if (p.tool == a.tool_id) return p.probe(deps, a);
  return AppError::other("不支持的额度监控工具: " + a.tool_id);
}

}  // namespace brinvel::quota
