/*
 * Decides which accounts are watched, runs their probes, and turns the stored meters into verdicts
 * and JSON views. Tool switches narrow the tools, discovery finds their accounts, and opted-out
 * profiles are removed; what remains is probed one account per periodic round, or all in turn on a
 * manual refresh. Probes go through quota_scheduler_tick, while the verdict methods only read the
 * stored rows and send no probe. The service's methods share its database handle and its cache of
 * Claude results, which tick_deps lends to each probe by pointer.
 */
#include "quota/monitor.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "agents/agent.h"
#include "base/log.h"
#include "base/text.h"
#include "database/settings.h"
#include "mcp_tool/tool.h"
#include "quota/store.h"
#include "quota/setting_decls.h"

namespace brinvel::quota {
namespace {

// A switch that cannot be read reads as its declared fallback.
template <class S>
bool switch_on(const db::Database& db, const S& declared) {
  auto v = db::read_setting(db.read_conn, declared);
  return v.ok() ? *v : db::setting_value_of<bool>(std::nullopt, db::setting_ref(declared).decl());
}

bool monitor_enabled(const db::Database& db) { return switch_on(db, kMonitorEnabled); }

std::vector<std::string> keys_of(const std::vector<QuotaAccount>& list) {
  std::vector<std::string> keys;
  for (const auto& a : list) keys.push_back(a.account_key);
  return keys;
}

// Each watched tool's reading of who is logged in to its agent now; none for
// a tool whose agent has no login of its own the monitor follows.
struct ToolLogin {
  std::string_view tool;
  std::optional<std::string> (*email)();
};
// A null reader marks a tool with no login to follow, and current_login_email tests for it before
// calling.
constexpr ToolLogin kToolLogins[] = {
    {agents::kClaude.id,
     []() -> std::optional<std::string> {
       if (auto info = current_claude_oauth()) return info->email;
       return std::nullopt;
     }},
    {agents::kCodex.id, codex_login_identity},
    {agents::kGrok.id, grok_login_identity},
    {agents::kAntigravity.id, antigravity_login_identity},
    {agents::kKimiCode.id, nullptr},
    {kMiniMaxTool, nullptr},
    {agents::kOpenCodeData.id, nullptr},
};
// Adding or reordering a tool in kQuotaTools without doing the same here stops the build.
static_assert(follows_quota_tools(kToolLogins));

std::optional<std::string> current_login_email(const std::string& tool_id) {
  for (const auto& l : kToolLogins)
    if (l.tool == tool_id) return l.email ? l.email() : std::nullopt;
  return std::nullopt;
}

// The meter that decides: counting, window open, highest used percent (the later on a tie).
const QuotaMeter* decisive_meter(const QuotaAccountState& s, std::time_t now) {
  // The result points into s.meters, so it is valid only while that state lives unchanged. With
  // open meters at 40 and 70 and one at 90 whose reset has passed, the one at 70 is returned.
  const QuotaMeter* best = nullptr;
  std::optional<double> top;
  for (const auto& m : s.meters) {
    if (!m.countsTowardHealth || window_passed(m, now)) continue;
    auto u = used_percent(m);
    // Unlimited and unsupported meters, and those without any percentage, drop out here, so a
    // returned meter has a used percent. quota_account_block_status relies on this when it
    // dereferences the value.
    if (!u) continue;
    if (!top || *u >= *top) {
      top = u;
      best = &m;
    }
  }
  return best;
}

// `linked` is null when discovery did not find the row's account, which is then shown like one
// without profiles. `out` holds the ids of opted-out profiles.
Json view_of(const QuotaAccountState& s, const std::vector<std::string>* linked, const std::set<std::string>& out) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["accountKey"] = s.account_key;
  j["toolId"] = s.tool_id;
  j["email"] = opt(s.email);
  j["plan"] = opt(s.plan);
  j["profileId"] = opt(s.profile_id);
  j["meters"] = meters_to_json(s.meters);
  j["lastSuccessAt"] = opt(s.last_success_at);
  j["errorKind"] = s.error_kind ? Json(error_kind_text(*s.error_kind)) : Json(nullptr);
  j["statusCode"] = s.status_code;
  j["lastError"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  j["lastProbeAt"] = opt(s.last_probe_at);
  j["nextProbeAt"] = opt(s.next_probe_at);
  j["consecutiveErrors"] = s.consecutive_errors;
  j["refreshExpiresAt"] = s.refresh_expires_at ? Json(*s.refresh_expires_at) : Json(nullptr);
  std::vector<std::string> ids = linked ? *linked : std::vector<std::string>{};
  // One profile still opted in keeps the account enrolled: with ids p1 and p2, opting out p1 alone
  // changes nothing. An account without profiles is enrolled but not enrollable, as there is no
  // profile to save the choice on.
  bool enrolled =
      ids.empty() || std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !out.count(id); });
  j["linkedProfileIds"] = ids;
  j["quotaEnrolled"] = enrolled;
  j["quotaEnrollable"] = !ids.empty();
  return j;
}

}  // namespace

// Looks at the per-tool switches only; the monitor's main switch is a separate check that callers
// make where it matters.
std::vector<std::string> quota_enabled_tools(const db::Database& db) {
  std::vector<std::string> out;
  for (const auto& tool : kQuotaTools) {
    const std::string t(tool.id);
    if (switch_on(db, kMonitorTool.at(t))) out.push_back(t);
  }
  return out;
}

Discovery collect_quota_accounts(const db::Database& db) {
  Discovery all;
  for (const auto& tool : quota_enabled_tools(db)) {
    auto d = discover_quota_accounts(db, tool);
    // Once one tool's discovery is incomplete the whole result stays so, because a later complete
    // tool cannot make up for the accounts that were missed.
    all.incomplete = all.incomplete || d.incomplete;
    for (auto& a : d.accounts) all.accounts.push_back(std::move(a));
  }
  return all;
}

std::vector<QuotaAccount> quota_enrolled_accounts(const db::Database& db) {
  auto all = collect_quota_accounts(db).accounts;
  auto out = db_unenrolled_profile_ids(db);
  // If the opt-outs cannot be read, nobody counts as opted out and the accounts stay watched.
  std::set<std::string> opted_out = out.ok() ? *out : std::set<std::string>{};
  std::erase_if(all, [&](const QuotaAccount& a) {
    // The emptiness test is needed because all_of is true for an empty list, which would drop each
    // account that has no profile.
    return !a.profile_ids.empty() && std::all_of(a.profile_ids.begin(), a.profile_ids.end(),
                                                 [&](const std::string& id) { return opted_out.count(id) > 0; });
  });
  return all;
}

// A recorded limit hit is weighed before the meters, since the snapshot may be older than the hit
// and still show room. The result is a block with its reason, a used percentage, or monostate when
// nothing is known.
BlockStatus quota_account_block_status(const QuotaAccountState& s, std::time_t now) {
  if (s.exhausted_at) {
    auto hint = parse_reset(s.exhausted_reset_hint);
    // A reset time that has passed, or that cannot be parsed, does not block; the meters decide
    // then.
    if (hint && *hint > now) return Blocked{"上次撞限额后尚未重置（预计 " + *s.exhausted_reset_hint + "）"};
    if (!s.exhausted_reset_hint) {
      auto at = parse_local_text(*s.exhausted_at);
      // Without a reset hint the block lasts 18000 seconds, five hours: a hit at 10:00:00 still
      // blocks at 14:59:59 and no longer at 15:00:00.
      if (at && now - *at < 18000) return Blocked{*s.exhausted_at + " 撞过限额，短窗口尚未过去"};
    }
  }
  const QuotaMeter* m = decisive_meter(s, now);
  if (!m) return std::monostate{};
  double u = *used_percent(*m);
  // The raw number is compared, so 99.6 is still Used although percent0 would print it as 100.
  if (u >= 100) return Blocked{"额度快照显示已用 " + percent0(u) + "%"};
  return Used{u};
}

QuotaService::QuotaService(db::Database db, std::function<ProbeDeps(const std::string&)> probe_deps,
                           std::function<Status<>(const desktop::NotificationPayload&)> notify)
    : db_(std::move(db)), probe_deps_(std::move(probe_deps)), notify_(std::move(notify)) {}

// The database and cache pointers are set after probe_deps_ has built its value, and they point
// into this service, so the result must not outlive it. The override runs last and can therefore
// replace anything set before.
TickDeps QuotaService::tick_deps(const std::string& tool_id) {
  TickDeps d;
  d.probe = probe_deps_ ? probe_deps_(tool_id) : ProbeDeps{};
  d.probe.db = &db_;
  d.probe.claude_cache = &claude_cache_;
  d.notify = notify_;
  if (tick_override_) tick_override_(d);
  return d;
}

// Returns 1 when an account was tried and 0 when the monitor is off, nothing is enrolled or
// nothing is due. Database errors caught by TRY end the round as an error.
Result<std::int64_t> QuotaService::run_round() {
  if (!monitor_enabled(db_)) return std::int64_t{0};
  auto accounts = quota_enrolled_accounts(db_);
  if (accounts.empty()) return std::int64_t{0};
  (void)db_delete_quota_states_except(db_, keys_of(accounts), quota_enabled_tools(db_));
  for (const auto& a : accounts) {
    // An account seen for the first time gets a row here, because the candidates below are taken
    // from stored rows; an existing row keeps its history.
    TRY_ASSIGN(auto row, db_get_quota_account_state(db_, a.account_key));
    if (row) continue;
    QuotaAccountState fresh;
    fresh.account_key = a.account_key;
    fresh.tool_id = a.tool_id;
    fresh.profile_id = a.profile_id;
    fresh.email = a.email;
    TRY(db_upsert_quota_account_state(db_, fresh));
  }
  // Only rows of enrolled accounts are candidates, so a switched-off tool's
  // rows (kept, never probed) cannot hold the head of the queue forever.
  TRY_ASSIGN(auto due, db_due_quota_states(db_, local_text(std::time(nullptr)), 1000000));
  for (const auto& row : due) {
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const QuotaAccount& a) { return a.account_key == row.account_key; });
    if (it == accounts.end()) continue;
    auto deps = tick_deps(it->tool_id);
    // A failed tick is only logged and still counts as this round's one probe, so the round does
    // not move on to the next due account.
    if (auto s = quota_scheduler_tick(deps, db_, *it); !s.ok())
      log::warn(kLog, std::string(kTag) + "处理账号 " + it->account_key + " 失败: " + s.error().text());
    return std::int64_t{1};
  }
  return std::int64_t{0};
}

void QuotaService::periodic_round() {
  auto r = run_round();
  if (!r.ok())
    log::warn(kLog, std::string(kTag) + "轮询失败: " + r.error().text());
  else if (*r > 0)
    log::debug(kLog, std::string(kTag) + "本轮探测 " + std::to_string(*r) + " 个账号");
  // At the one-minute interval the module declares, 1440 rounds are about a day. Failed and idle
  // rounds count too, and the pre-increment means the first cleanup comes after a full 1440
  // rounds, not at start.
  if (++rounds_ % 1440 == 0) {
    if (auto p = db_prune_quota_notify_log(db_, 30); !p.ok())
      log::warn(kLog, std::string(kTag) + "清理通知日志失败: " + p.error().text());
  }
}

// Ignores both the monitor's main switch and the due times. It blocks the caller for the pauses
// between accounts (three accounts mean two pauses) and returns how many ticks succeeded.
std::int64_t QuotaService::refresh_all(std::chrono::milliseconds pause) {
  // Emptied first so that a manual refresh does not get Claude results cached before it began.
  claude_cache_.clear();
  std::int64_t done = 0;
  bool first = true;
  for (const auto& a : quota_enrolled_accounts(db_)) {
    if (!first) std::this_thread::sleep_for(pause);
    first = false;
    auto deps = tick_deps(a.tool_id);
    if (auto s = quota_scheduler_tick(deps, db_, a); s.ok())
      ++done;
    else
      log::warn(kLog, std::string(kTag) + "手动刷新 " + a.account_key + " 失败: " + s.error().text());
  }
  return done;
}

// The hit is booked on whoever is logged in to the tool's agent now; without a known email there
// is no account to book it on, and nothing is stored.
Result<Json> QuotaService::mark_exhausted(const std::string& tool_id, const std::optional<std::string>& hint) {
  auto email = current_login_email(tool_id);
  if (!email || text::trim(*email).empty())
    return Json{{"registered", false}, {"monitorEnabled", monitor_enabled(db_)}};
  std::string key = quota_account_key(tool_id, email, std::nullopt);
  TRY(db_mark_quota_exhausted(db_, key, tool_id, email, hint));
  log::info(kLog, std::string(kTag) + "登记撞限额: " + key + " (reset_hint=" + hint.value_or("-") + ")");
  auto tools = quota_enabled_tools(db_);
  // Tells the caller whether this tool is really being watched, which takes both the main switch
  // and its own. The mark above is stored either way.
  bool on = monitor_enabled(db_) && std::find(tools.begin(), tools.end(), tool_id) != tools.end();
  return Json{{"registered", true}, {"monitorEnabled", on}};
}

Json QuotaService::tool_capabilities() {
  auto enabled = quota_enabled_tools(db_);
  Json out = Json::array();
  for (const auto& tool : kQuotaTools) {
    const std::string id(tool.id);
    out.push_back({{"toolId", id},
                   {"displayName", std::string(tool.capability_name)},
                   {"enabled", std::find(enabled.begin(), enabled.end(), id) != enabled.end()},
                   {"canProbeInactive", tool.can_probe_inactive}});
  }
  return out;
}

Status<> QuotaService::set_tool_enabled(const std::string& tool_id, bool enabled) {
  // Checked first, because the switch is looked up by tool id in the next step.
  if (!is_quota_tool(tool_id)) return AppError::other("不支持额度监控的工具: " + tool_id);
  return db::write_setting(db_, kMonitorTool.at(tool_id), enabled);
}

Status<> QuotaService::set_account_enrolled(const std::vector<std::string>& ids, bool enrolled) {
  if (ids.empty()) return AppError::other("该账号没有可保存勾选状态的配置档案（当前登录态账号恒被监控）");
  // The same choice goes to each linked profile, since a single one left opted in would keep the
  // whole account enrolled.
  for (const auto& id : ids) {
    TRY(db_set_profile_quota_enrolled(db_, id, enrolled));
  }
  return ok_unit();
}

Result<Json> QuotaService::list_accounts() {
  // Each tool's accounts are found once per call: finding one may ask the
  // desktop's keyring, which can take seconds where it does not answer.
  const auto enabled = quota_enabled_tools(db_);
  // Filled for switched-off tools as well, so that their kept rows still show the profiles linked
  // to them.
  std::map<std::string, std::vector<std::string>> links;
  Discovery collected;
  for (const auto& tool : kQuotaTools) {
    const std::string t(tool.id);
    auto d = discover_quota_accounts(db_, t);
    // Copies the profile ids before the second loop moves the accounts away.
    for (auto& a : d.accounts) links[a.account_key] = a.profile_ids;
    if (std::find(enabled.begin(), enabled.end(), t) == enabled.end()) continue;
    collected.incomplete = collected.incomplete || d.incomplete;
    for (auto& a : d.accounts) collected.accounts.push_back(std::move(a));
  }
  // An account that discovery missed would look deleted, and the cleanup would remove its
  // snapshot, so an incomplete result skips it.
  if (collected.incomplete) {
    log::warn(kLog, std::string(kTag) + "本次账号枚举不完整，跳过陈旧快照清理（避免误删）");
  } else if (auto d = db_delete_quota_states_except(db_, keys_of(collected.accounts), enabled); !d.ok()) {
    log::warn(kLog, std::string(kTag) + "清理陈旧账号快照失败: " + d.error().text());
  }
  auto out = db_unenrolled_profile_ids(db_);
  std::set<std::string> opted_out = out.ok() ? *out : std::set<std::string>{};
  // Read after the cleanup, so rows just removed do not appear in the list.
  TRY_ASSIGN(auto rows, db_list_quota_states(db_));
  Json list = Json::array();
  for (const auto& r : rows) {
    auto it = links.find(r.account_key);
    list.push_back(view_of(r, it == links.end() ? nullptr : &it->second, opted_out));
  }
  return list;
}

Result<std::optional<ClaudeQuota>> QuotaService::get_claude_quota(bool force) {
  // Forcing also drops the cached Claude data that later probes would otherwise share.
  if (force) claude_cache_.clear();
  auto deps = tick_deps(std::string(agents::kClaude.id));
  auto r = claude_quota_cached(claude_cache_, deps.probe.claude, deps.probe.proxy, force);
  // Only the text of the failure is passed on; its original kind is replaced by the general one.
  if (!r.ok()) return AppError::other(r.error().text());
  return r;
}

// Lists accounts regardless of the tool's switch and of opt-outs.
std::vector<api_profiles::QuotaVerdicts::Account> QuotaService::accounts(const std::string& tool_id) {
  std::vector<Account> out;
  for (auto& a : discover_quota_accounts(db_, tool_id).accounts) out.push_back({a.account_key, a.profile_ids});
  return out;
}

// None means "not known to be exhausted": a missing row and a failed read give the same answer as
// an account with quota left.
std::optional<FailureText> QuotaService::exhausted_reason(const std::string& account_key) {
  auto row = db_get_quota_account_state(db_, account_key);
  if (!row.ok() || !*row) return std::nullopt;
  auto status = quota_account_block_status(**row, std::time(nullptr));
  if (auto* b = std::get_if<Blocked>(&status)) return b->text;
  return std::nullopt;
}

std::optional<api_profiles::ProfileQuotaUsage> QuotaService::usage(const std::string& tool_id,
                                                                   const std::string& profile_id) {
  auto found = discover_quota_accounts(db_, tool_id).accounts;
  auto it = std::find_if(found.begin(), found.end(), [&](const QuotaAccount& a) {
    // A profile matches as the account's own or as one of those linked to it, so several profiles
    // of one login share its usage.
    return a.profile_id == profile_id ||
           std::find(a.profile_ids.begin(), a.profile_ids.end(), profile_id) != a.profile_ids.end();
  });
  if (it == found.end()) return std::nullopt;
  auto row = db_get_quota_account_state(db_, it->account_key);
  if (!row.ok() || !*row) return std::nullopt;
  // Taken once, so that the reset time and the verdict judge the same open windows.
  std::time_t now = std::time(nullptr);
  api_profiles::ProfileQuotaUsage u;
  if (const QuotaMeter* m = decisive_meter(**row, now))
    if (auto r = meter_reset(*m)) u.resetsAt = local_text(*r);
  auto status = quota_account_block_status(**row, now);
  if (auto* b = std::get_if<Blocked>(&status)) {
    // Reported as 100 whatever the meters say: an account whose snapshot shows 60 but which
    // recently hit its limit must not look usable.
    u.usedPercent = 100;
    u.detail = b->text;
    return u;
  }
  if (auto* used = std::get_if<Used>(&status)) {
    u.usedPercent = used->percent;
    u.detail = "额度快照已用 " + percent0(used->percent) + "%";
    return u;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> QuotaService::fresh_credentials(const api_profiles::ApiProfile& profile,
                                                                   const std::optional<agents::ProxySettings>& proxy) {
  auto deps = tick_deps(profile.tool_id);
  auto r = refresh_claude_oauth_token(claude_cache_, deps.probe.claude, profile, proxy, db_);
  switch (r.type) {
    case RefreshOutcome::Type::Credentials:
      return r.credentials;
    case RefreshOutcome::Type::WriteBackFailed:
      // New credentials exist at this point but the profile could not be saved, so handing them
      // out would leave the stored profile behind; the caller gets an error instead.
      return AppError::other("凭据已刷新但回写档案失败，已放弃本次获取以免丢账号: " + r.write_back_message);
    case RefreshOutcome::Type::Error:
      // Only this outcome reaches the code after the switch, which dereferences r.error.
      break;
  }
  // Rejected credentials are a kind a caller acts on (sign in again), not a wording.
  if (r.error->kind == RefreshErrorKind::Invalid) return AppError::auth_failed(refresh_error_to_string(*r.error));
  return AppError::other(refresh_error_to_string(*r.error));
}

}  // namespace brinvel::quota
