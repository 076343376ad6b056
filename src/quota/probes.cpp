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

QuotaProbeOutcome failure(std::string message, bool auth_invalid, ErrorKind kind) {
  QuotaProbeOutcome o;
  o.last_error = std::move(message);
  o.auth_invalid = auth_invalid;
  o.error_kind = kind;
  o.status_code = kind == ErrorKind::Credential ? 401 : 0;
  return o;
}

QuotaProbeOutcome http_failure(const std::string& prefix, long status, const std::string& body) {
  bool auth = status == 401 || status == 403;
  ErrorKind kind = auth ? ErrorKind::Credential : status == 429 ? ErrorKind::RateLimited : ErrorKind::Upstream;
  return failure(prefix + " " + std::to_string(status) + ": " + first_chars(body, 200), auth, kind);
}

// GET with a bearer token; the caller's texts name the provider.
struct Fetched {
  std::optional<QuotaProbeOutcome> failed;
  Json root;
};
Fetched get_json(const ProbeDeps& deps, const std::string& url, const std::string& token, const std::string& name) {
  Fetched f;
  if (auto refused = http::refuse_credential_url(url)) {
    f.failed = failure("构建 HTTP 客户端失败: " + *refused, false, ErrorKind::Network);
    return f;
  }
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  if (deps.proxy) req.proxy = agents::build_proxy_url(*deps.proxy);
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  auto r = http::send(req);
  if (!r.ok()) {
    f.failed = failure("请求 " + name + " 额度失败: " + r.error().message, false, ErrorKind::Network);
    return f;
  }
  if (r->status < 200 || r->status >= 300) {
    f.failed = http_failure(name + " 额度接口返回", r->status, r->body);
    return f;
  }
  auto v = Json::parse(r->body, nullptr, false);
  if (v.is_discarded()) {
    f.failed = failure(name + " 额度返回体解析失败: 不是合法 JSON", false, ErrorKind::Format);
    return f;
  }
  f.root = std::move(v);
  return f;
}

QuotaProbeOutcome data_outcome(std::vector<QuotaMeter> meters, std::optional<std::string> plan = std::nullopt) {
  QuotaProbeOutcome o;
  o.ok = !meters.empty();
  o.status_code = o.ok ? 200 : 0;
  o.meters = std::move(meters);
  o.plan = std::move(plan);
  return finish_probe_outcome(std::move(o));
}

Status<> check_current_login(const QuotaAccount& a, const std::optional<std::string>& current) {
  std::string mine = text::fold_case(a.email.value_or(""));
  std::string now = text::fold_case(current.value_or(""));
  if (mine.empty() || now.empty() || mine != now) return AppError::other(kGuard);
  return ok_unit();
}

const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> nonempty_string(const Json& o, const char* key) {
  auto v = member(o, key);
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::int64_t round_half_away(double d) {
  if (!std::isfinite(d)) return 0;
  double r = std::round(d);
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// --- Claude ----------------------------------------------------------------------
Result<QuotaProbeOutcome> from_claude_quota(const ClaudeQuota& q) {
  if (q.stale) {
    QuotaProbeOutcome o;
    o.plan = q.plan;
    o.last_error = q.error;
    o.status_code = 429;
    o.error_kind = ErrorKind::RateLimited;
    return o;
  }
  QuotaProbeOutcome o;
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
  o.auth_invalid = q.statusCode == 401;
  return finish_probe_outcome(std::move(o));
}

Result<QuotaProbeOutcome> probe_claude(const ProbeDeps& deps, const QuotaAccount& a) {
  ClaudeQuotaCache local_cache;
  ClaudeQuotaCache& cache = deps.claude_cache ? *deps.claude_cache : local_cache;
  if (a.is_live_login) {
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
  auto r = refresh_claude_oauth_token(cache, deps.claude, *profile, deps.proxy, *deps.db);
  if (r.type == RefreshOutcome::Type::Error) {
    QuotaProbeOutcome o;
    o.last_error = refresh_error_to_string(*r.error);
    bool invalid = r.error->kind == RefreshErrorKind::Invalid;
    o.status_code = invalid ? 401 : 0;
    o.auth_invalid = invalid;
    return o;
  }
  if (r.type == RefreshOutcome::Type::WriteBackFailed)
    return AppError::other("刷新后回写档案失败（已放弃本次探测以免凭据丢失）: " + r.write_back_message);
  if (!r.credentials) return QuotaProbeOutcome{};
  auto q = fetch_claude_quota(deps.claude, a.email, deps.proxy, *r.credentials, false);
  if (!q.ok()) return q.error();
  if (!*q) return QuotaProbeOutcome{};
  return from_claude_quota(**q);
}

// --- Codex and Grok ---------------------------------------------------------------
Result<QuotaProbeOutcome> probe_codex(const ProbeDeps& deps, const QuotaAccount& a) {
  TRY(check_current_login(a, codex_login_identity()));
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
  o.ok = g.hasData && !o.meters.empty();
  return finish_probe_outcome(std::move(o));
}

// --- Kimi, MiniMax, OpenCode --------------------------------------------------------
Result<QuotaProbeOutcome> probe_kimi(const ProbeDeps& deps, const QuotaAccount& a) {
  std::optional<std::string> token;
  if (a.is_live_login) {
    token = agent_config::kimi_read_any_credential();
  } else if (a.profile_id) {
    auto p = api_profiles::get_api_profile_by_id(*deps.db, *a.profile_id);
    if (p.ok() && *p) {
      if ((*p)->oauth_payload) {
        if (auto plain = db::decrypt_secret(*(*p)->oauth_payload); plain.ok())
          token = agent_config::parse_kimi_token(*plain);
      }
      if (!token && !text::trim((*p)->api_key).empty()) token = std::string(text::trim((*p)->api_key));
    }
  }
  if (!token) return QuotaProbeOutcome{};
  if (text::trim(*token).empty()) return failure("没有可用的 Kimi 凭据", true, ErrorKind::Credential);
  auto f = get_json(deps, deps.kimi_base + "/usages", *token, "Kimi");
  if (f.failed) return *f.failed;
  if (!f.root.is_object()) return failure("Kimi 额度返回体不是对象", false, ErrorKind::Format);
  return kimi_outcome(f.root);
}

Result<QuotaProbeOutcome> probe_minimax(const ProbeDeps& deps, const QuotaAccount& a) {
  if (!a.profile_id) return QuotaProbeOutcome{};
  TRY_ASSIGN(auto p, api_profiles::get_api_profile_by_id(*deps.db, *a.profile_id));
  if (!p) return QuotaProbeOutcome{};
  std::string key(text::trim(p->api_key));
  if (key.empty()) return QuotaProbeOutcome{};
  std::string origin = deps.minimax_base ? *deps.minimax_base
                       : text::fold_ascii(p->base_url).find(kMiniMaxGlobalDomain) != std::string::npos
                           ? kMiniMaxGlobalOrigin
                           : kMiniMaxMainlandOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  auto f = get_json(deps, origin + "/v1/token_plan/remains", key, "MiniMax");
  if (f.failed) return *f.failed;
  if (auto base = member(f.root, "base_resp")) {
    auto code = lenient_json_number(member(*base, "status_code"));
    std::int64_t c = code ? static_cast<std::int64_t>(*code) : 0;
    if (c != 0) {
      auto msg = member(*base, "status_msg");
      std::string text = msg && msg->is_string() ? msg->get<std::string>() : "未知错误";
      return failure("MiniMax 返回业务错误 " + std::to_string(c) + ": " + text, c == 1004,
                     c == 1004 ? ErrorKind::Credential : ErrorKind::Upstream);
    }
  }
  return minimax_outcome(f.root);
}

Result<QuotaProbeOutcome> probe_opencode(const ProbeDeps& deps) {
  auto key = opencode_go_api_key();
  if (!key) return QuotaProbeOutcome{};
  if (text::trim(*key).empty()) return failure("没有可用的 OpenCode Go API Key", true, ErrorKind::Credential);
  std::string base = deps.opencode_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto f = get_json(deps, base + "/zen/go/v1/usage", *key, "OpenCode");
  if (f.failed) return *f.failed;
  if (!f.root.is_object()) return failure("OpenCode 额度返回体不是对象", false, ErrorKind::Format);
  return opencode_outcome(f.root);
}

// --- Antigravity --------------------------------------------------------------------
std::optional<std::string> find_agy(const ProbeDeps& deps) {
  if (deps.agy_custom_path) {
    if (auto p = deps.agy_custom_path()) {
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

QuotaProbeOutcome antigravity_usage(const ProbeDeps& deps) {
  auto agy = find_agy(deps);
  if (!agy)
    return failure("找不到 agy 可执行文件。请先安装 Antigravity CLI，或在设置里指定它的绝对路径。", true,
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
  if (!r.ok() || (late && !r->status.success())) {
    if (late || r.error().kind == process::RunFailure::TimedOut)
      return failure("agy 查询额度超时（" + std::to_string(deps.agy_limit.count()) + " 秒）", false,
                     ErrorKind::Network);
    return failure("启动 agy 失败: " + r.error().message, false, ErrorKind::Upstream);
  }
  std::string out = text::lossy_utf8(std::string_view(r->out).substr(0, 1048576));
  std::string err = text::lossy_utf8(std::string_view(r->err).substr(0, 1048576));
  if (!r->status.success()) {
    std::string both = text::fold_case(out + " " + err);
    bool cred = false;
    for (const char* w : {"not logged in", "sign in", "login", "unauthenticated", "未登录"})
      if (both.find(w) != std::string::npos) cred = true;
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
    return failure(line, cred, cred ? ErrorKind::Credential : ErrorKind::Upstream);
  }
  auto brace = out.find('{');
  if (brace == std::string::npos) return failure("agy 没有返回 JSON", false, ErrorKind::Format);
  Json root;
  try {
    // Only the first value counts: a stream read stops after it.
    std::istringstream in(out.substr(brace));
    in >> root;
  } catch (const std::exception& e) {
    return failure(std::string("agy 返回体解析失败: ") + e.what(), false, ErrorKind::Format);
  }
  if (auto s = member(root, "status"); s && s->is_string() && text::fold_ascii(s->get<std::string>()) != "success")
    return failure("agy 返回状态 " + s->get<std::string>(), false, ErrorKind::Upstream);
  auto command = member(root, "command");
  if (!command) return failure("agy 返回里没有 command 块（/usage 可能未被 CLI 直接接住）", false, ErrorKind::Format);
  auto name = member(*command, "name");
  if (!name || !name->is_string() || name->get<std::string>() != "usage")
    return failure("agy 返回的不是 usage 命令的结果", false, ErrorKind::Format);
  auto data = member(*command, "data");
  auto groups = data ? member(*data, "groups") : nullptr;
  if (!groups || !groups->is_array()) return failure("agy usage 返回里没有 groups", false, ErrorKind::Format);
  std::vector<QuotaMeter> meters;
  for (const auto& g : *groups) {
    auto gn = member(g, "name");
    std::string group = gn && gn->is_string() ? gn->get<std::string>() : "";
    if (group == "Gemini Models")
      group = "Gemini";
    else if (group == "Claude and GPT models")
      group = "Claude/GPT";
    auto buckets = member(g, "buckets");
    if (!buckets || !buckets->is_array()) continue;
    for (const auto& b : *buckets) {
      auto id = nonempty_string(b, "id");
      auto frac = member(b, "remaining_fraction");
      if (!id || !frac || !frac->is_number() || !std::isfinite(frac->get<double>())) continue;
      auto w = member(b, "window");
      std::string window = w && w->is_string() ? w->get<std::string>() : "";
      if (window == "weekly")
        window = "周";
      else if (window == "5h")
        window = "5 小时";
      std::string label = !group.empty() && !window.empty() ? group + " " + window : !group.empty() ? group : window;
      QuotaMeter m;
      m.id = "agy:" + *id;
      m.label = label;
      m.remainingPercent = frac->get<double>() * 100;
      m.resetsAt = nonempty_string(b, "reset_time");
      meters.push_back(normalize_quota_meter(std::move(m)));
    }
  }
  return data_outcome(std::move(meters));
}

namespace {

Result<QuotaProbeOutcome> probe_antigravity(const ProbeDeps& deps, const QuotaAccount& a) {
  TRY(check_current_login(a, antigravity_login_identity()));
  return antigravity_usage(deps);
}

}  // namespace

void apply_probe_settings(ProbeDeps& deps, const agents::SettingsList& settings) {
  deps.claude = claude_endpoints(settings);
  deps.grok_base = setting_value(settings, agent_config::kGrokBillingBaseUrlSetting)
                       .value_or(agent_config::kGrokBillingBaseUrlDefault);
  deps.kimi_base = setting_value(settings, kKimiBaseSetting).value_or(agent_config::kKimiAccountBaseUrlDefault);
  while (!deps.kimi_base.empty() && deps.kimi_base.back() == '/') deps.kimi_base.pop_back();
  deps.minimax_base = setting_value(settings, kMiniMaxBaseSetting);
  deps.opencode_base = setting_value(settings, kOpenCodeBaseSetting).value_or(kOpenCodeBaseDefault);
}

QuotaMeter normalize_quota_meter(QuotaMeter m) {
  if (m.entitlement != Entitlement::Limited) {
    m.usedPercent = m.remainingPercent = m.used = m.limit = m.remaining = std::nullopt;
    m.countsTowardHealth = false;
    return m;
  }
  for (auto* f : {&m.usedPercent, &m.remainingPercent, &m.used, &m.limit, &m.remaining})
    if (*f && !std::isfinite(**f)) f->reset();
  if (m.used && m.limit) m.remaining = std::max(*m.limit - *m.used, 0.0);
  if (m.limit && *m.limit > 0) {
    if (!m.remainingPercent && m.remaining) m.remainingPercent = std::clamp(*m.remaining / *m.limit * 100, 0.0, 100.0);
    if (!m.usedPercent && m.used) m.usedPercent = std::clamp(*m.used / *m.limit * 100, 0.0, 100.0);
  }
  return m;
}

bool quota_meter_has_data(const QuotaMeter& m) {
  return m.entitlement != Entitlement::Limited || used_percent(m) || m.remaining || m.used;
}

QuotaProbeOutcome finish_probe_outcome(QuotaProbeOutcome o) {
  std::vector<QuotaMeter> kept;
  for (auto& m : o.meters) {
    auto n = normalize_quota_meter(std::move(m));
    if (quota_meter_has_data(n)) kept.push_back(std::move(n));
  }
  o.meters = std::move(kept);
  o.ok = o.ok || !o.meters.empty();
  return o;
}

std::optional<ErrorKind> quota_error_kind_for_status(std::int64_t s) {
  if (s == 0 || (s >= 200 && s < 300)) return std::nullopt;
  if (s == 401 || s == 403) return ErrorKind::Credential;
  if (s == 429) return ErrorKind::RateLimited;
  return ErrorKind::Upstream;
}

std::optional<std::int64_t> json_epoch_seconds(const Json* v) {
  auto n = lenient_json_number(v);
  if (!n || *n <= 0) return std::nullopt;
  double d = *n >= 1e12 ? *n / 1000 : *n;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::string> quota_reset_text(const Json* v) {
  if (v && v->is_string()) {
    std::string t(text::trim(v->get<std::string>()));
    if (!t.empty() && parse_reset(t)) return t;
  }
  if (auto s = json_epoch_seconds(v)) return rfc3339_utc(*s);
  return std::nullopt;
}

QuotaProbeOutcome codex_outcome(const codex_config::CodexRateLimits& s, std::int64_t now) {
  std::vector<QuotaMeter> meters;
  auto reset = [&](const codex_config::CodexRateLimitWindow& w) -> std::optional<std::string> {
    if (w.resetsAt) return rfc3339_utc(*w.resetsAt);
    if (w.resetsInSeconds) {
      std::int64_t base = now;
      if (w.capturedAt)
        if (auto t = parse_reset(w.capturedAt)) base = *t;
      std::int64_t add = round_half_away(*w.resetsInSeconds);
      std::int64_t sum = add > 0 && base > std::numeric_limits<std::int64_t>::max() - add
                             ? std::numeric_limits<std::int64_t>::max()
                             : base + add;
      return rfc3339_utc(sum);
    }
    return std::nullopt;
  };
  if (s.fiveHour) meters.push_back(new_window_meter("codex:5h", "5 小时", s.fiveHour->usedPercent, reset(*s.fiveHour)));
  if (s.weekly) meters.push_back(new_window_meter("codex:weekly", "每周", s.weekly->usedPercent, reset(*s.weekly)));
  bool windows = !meters.empty();
  if (s.credits) {
    QuotaMeter m;
    m.id = "codex:credits";
    m.label = "额外 Credits";
    m.kind = MeterKind::Credits;
    if (s.credits->unlimited) {
      m.entitlement = Entitlement::Unlimited;
      m.countsTowardHealth = false;
      meters.push_back(m);
    } else if (s.credits->balance) {
      Json b = std::string(text::trim(*s.credits->balance));
      if (auto n = lenient_json_number(&b)) {
        m.remaining = *n;
        m.countsTowardHealth = !windows;
        meters.push_back(m);
      }
    }
  }
  return data_outcome(std::move(meters), s.planType);
}

QuotaProbeOutcome kimi_outcome(const Json& root) {
  std::vector<QuotaMeter> meters;
  auto entry = [&](const Json& o, const std::string& id, const std::string& label) {
    auto limit = lenient_json_number(member(o, "limit"));
    if (!limit || *limit <= 0) return;
    QuotaMeter m;
    m.id = "kimi:" + id;
    m.label = label;
    m.kind = MeterKind::Requests;
    m.limit = limit;
    m.used = lenient_json_number(member(o, "used"));
    m.remaining = lenient_json_number(member(o, "remaining"));
    m.resetsAt = nonempty_string(o, "resetTime");
    meters.push_back(normalize_quota_meter(std::move(m)));
  };
  if (auto u = member(root, "usage")) entry(*u, "usage", "订阅周期");
  if (auto limits = member(root, "limits"); limits && limits->is_array()) {
    for (const auto& el : *limits) {
      auto detail = member(el, "detail");
      if (!detail) continue;
      std::string id = "w-unknown", label = "其他窗口";
      if (auto w = member(el, "window")) {
        auto duration = lenient_json_number(member(*w, "duration"));
        auto unit_v = member(*w, "timeUnit");
        std::string unit = unit_v && unit_v->is_string() ? unit_v->get<std::string>() : "";
        for (auto& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::optional<double> factor;
        if (unit.find("MINUTE") != std::string::npos)
          factor = 1;
        else if (unit.find("HOUR") != std::string::npos)
          factor = 60;
        else if (unit.find("DAY") != std::string::npos)
          factor = 1440;
        else if (unit.find("WEEK") != std::string::npos)
          factor = 10080;
        else if (unit.find("SECOND") != std::string::npos)
          factor = 1.0 / 60;
        if (duration && *duration > 0 && factor) {
          std::int64_t minutes = round_half_away(*duration * *factor);
          if (minutes >= 1) {
            id = "w-" + std::to_string(minutes) + "m";
            if (minutes % 10080 == 0)
              label = std::to_string(minutes / 10080) + " 周";
            else if (minutes % 1440 == 0)
              label = std::to_string(minutes / 1440) + " 天";
            else if (minutes % 60 == 0)
              label = std::to_string(minutes / 60) + " 小时";
            else
              label = std::to_string(minutes) + " 分钟";
          }
        }
      }
      entry(*detail, id, label);
    }
  }
  return data_outcome(std::move(meters));
}

std::string minimax_period_label(const Json& el) {
  auto start = json_epoch_seconds(member(el, "start_time"));
  auto end = json_epoch_seconds(member(el, "end_time"));
  if (start && end) {
    double hours = static_cast<double>(*end - *start) / 3600.0;
    double rounded = std::round(hours);
    if (hours > 0 && std::fabs(hours - rounded) < 0.01) {
      auto h = static_cast<std::int64_t>(rounded);
      if (h % 24 == 0) return std::to_string(h / 24) + " 天";
      return std::to_string(h) + " 小时";
    }
  }
  return "本周期";
}

QuotaProbeOutcome minimax_outcome(const Json& root) {
  std::vector<QuotaMeter> meters;
  auto records = member(root, "model_remains");
  if (records && records->is_array()) {
    for (const auto& el : *records) {
      auto mn = member(el, "model_name");
      std::string model(text::trim(mn && mn->is_string() ? mn->get<std::string>() : ""));
      if (model.empty()) continue;
      auto interval_total = lenient_json_number(member(el, "current_interval_total_count"));
      auto weekly_total = lenient_json_number(member(el, "current_weekly_total_count"));
      auto interval_status = lenient_json_number(member(el, "current_interval_status"));
      auto weekly_status = lenient_json_number(member(el, "current_weekly_status"));
      auto make = [&](std::string id, std::string label, Entitlement e, std::optional<double> remaining,
                      std::optional<double> total, std::optional<std::string> reset) {
        QuotaMeter m;
        m.id = "mm:" + id;
        m.label = std::move(label);
        m.entitlement = e;
        m.remainingPercent = remaining;
        if (total && *total > 0) m.limit = total;
        m.resetsAt = std::move(reset);
        m.countsTowardHealth = e == Entitlement::Limited;
        meters.push_back(normalize_quota_meter(std::move(m)));
      };
      std::string period = minimax_period_label(el);
      if (interval_total && *interval_total == 0 && weekly_total && *weekly_total == 0 && interval_status &&
          *interval_status == 3 && weekly_status && *weekly_status == 3) {
        make(model + ":interval", model + " " + period, Entitlement::Unsupported, std::nullopt, std::nullopt,
             std::nullopt);
        make(model + ":weekly", model + " 周", Entitlement::Unsupported, std::nullopt, std::nullopt, std::nullopt);
        continue;
      }
      auto ip = lenient_json_number(member(el, "current_interval_remaining_percent"));
      auto reset = quota_reset_text(member(el, "end_time"));
      if (!reset) reset = quota_reset_text(member(el, "current_interval_end_time"));
      make(model + ":interval", model + " " + period, Entitlement::Limited, ip && *ip >= 0 ? ip : std::nullopt,
           interval_total, reset);
      if (weekly_status && *weekly_status == 3) {
        make(model + ":weekly", model + " 周", Entitlement::Unlimited, std::nullopt, std::nullopt, std::nullopt);
      } else {
        auto boost = lenient_json_number(member(el, "weekly_boost_permille"));
        double factor = boost && *boost > 0 ? *boost / 1000 : 1;
        auto wp = lenient_json_number(member(el, "current_weekly_remaining_percent"));
        std::optional<double> remaining;
        if (wp && *wp >= 0) remaining = *wp * factor;
        make(model + ":weekly", model + " 周", Entitlement::Limited, remaining, weekly_total,
             quota_reset_text(member(el, "weekly_end_time")));
      }
    }
  }
  return data_outcome(std::move(meters));
}

QuotaProbeOutcome opencode_outcome(const Json& root) {
  const Json* usage = member(root, "usage");
  if (!usage || !usage->is_object()) usage = &root;
  std::vector<QuotaMeter> meters;
  for (auto [key, label] : {std::pair{"rolling", "5 小时"}, std::pair{"weekly", "周"}, std::pair{"monthly", "月"}}) {
    auto w = member(*usage, key);
    if (!w) continue;
    auto pct = lenient_json_number(member(*w, "percent"));
    if (!pct) continue;
    auto reset = nonempty_string(*w, "resetsAt");
    if (!reset) reset = nonempty_string(*w, "resets_at");
    meters.push_back(
        normalize_quota_meter(new_window_meter(std::string("oc:") + key, label, std::clamp(*pct, 0.0, 100.0), reset)));
  }
  return data_outcome(std::move(meters), nonempty_string(root, "plan"));
}

namespace {

// Each watched tool's probe of one account.
struct ToolProbe {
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
static_assert(follows_quota_tools(kToolProbes));

}  // namespace

Result<QuotaProbeOutcome> quota_probe_account(const ProbeDeps& deps, const QuotaAccount& a) {
  for (const auto& p : kToolProbes)
    if (p.tool == a.tool_id) return p.probe(deps, a);
  return AppError::other("不支持的额度监控工具: " + a.tool_id);
}

}  // namespace brinvel::quota
