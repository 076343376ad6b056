/*
 * Carries out one scheduled probe of one account and stores the result with the time of the next
 * one. The tick reads the previous state, runs the probe, builds a new state from the outcome,
 * sends any notices and writes the state last. That order matters because notices come from
 * comparing the previous meters with the new ones. Nothing is kept in memory between ticks: the
 * state and the record of notices already given are in the database.
 */
#include "quota/scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "agents/agent.h"
#include "api_profiles/claude_login.h"
#include "base/casefold.h"
#include "base/log.h"
#include "base/text.h"
#include "database/settings.h"
#include "quota/store.h"
#include "quota/setting_decls.h"

namespace brinvel::quota {
namespace {


// Reads when a Claude login's refresh token expires, in milliseconds since the epoch, from the
// live credentials or the stored profile. Any missing or malformed step gives nullopt, which
// merely means no expiry reminder.
std::optional<std::int64_t> refresh_expiry(const TickDeps& deps, const QuotaAccount& a) {
  if (a.tool_id != agents::kClaude.id) return std::nullopt;
  std::optional<std::string> text;
  if (a.is_live_login) {
    text = api_profiles::read_claude_credentials_text();
  } else if (a.profile_id && deps.probe.db) {
    auto p = api_profiles::get_api_profile_by_id(*deps.probe.db, *a.profile_id);
    if (p.ok() && *p)
      if (auto env = profile_oauth_envelope(**p)) text = env->first;
  }
  if (!text) return std::nullopt;
  // Exceptions are switched off, so malformed text yields a discarded value that the next line
  // catches.
  auto v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto o = v.find("claudeAiOauth");
  if (o == v.end() || !o->is_object()) return std::nullopt;
  auto e = o->find("refreshTokenExpiresAt");
  if (e == o->end() || !e->is_number_integer()) return std::nullopt;
  return e->get<std::int64_t>();
}

// A failed notification is logged and not returned, so it cannot keep the tick from storing its
// state.
void send(const TickDeps& deps, const desktop::NotificationPayload& p, const char* failure_text) {
  if (!deps.notify) return;
  if (auto s = deps.notify(p); !s.ok()) log::warn(kLog, std::string(kTag) + failure_text + s.error().text());
}

// Decides for each window meter whether to warn that it is nearly used up or to announce that it
// has reset. Called only after a successful reading, so `next` holds fresh meters.
void window_notifications(const TickDeps& deps, const db::Database& db, const QuotaAccount& a,
                          const std::optional<QuotaAccountState>& prev, const QuotaAccountState& next,
                          const QuotaSettings& qs, std::time_t now) {
  if (!qs.notify_low && !qs.notify_recovered) return;
  bool exhausted = prev && prev->exhausted_at;
  std::string who = a.email ? *a.email : a.account_key;
  std::string display = quota_tool_display_name(a.tool_id);
  for (const auto& m : next.meters) {
    if (!m.countsTowardHealth || m.kind != MeterKind::Window) continue;
    auto current = used_percent(m);
    if (!current) continue;
    const QuotaMeter* before = nullptr;
    if (prev)
      for (const auto& pm : prev->meters)
        if (pm.id == m.id) {
          before = &pm;
          break;
        }
    // Plain values: GCC cannot follow an optional<double> through the lambdas below.
    bool has_previous = false;
    // Stays 0 when there is no earlier reading. A new window then cannot count as recovered, and
    // low_check decides instead.
    double previous = 0;
    if (before)
      if (auto u = used_percent(*before)) {
        has_previous = true;
        previous = *u;
      }
    // Looks for another window that is still at or above the threshold and has not passed its
    // reset; it would keep the account blocked even though this one has reset.
    const QuotaMeter* other_high = nullptr;
    for (const auto& o : next.meters) {
      if (o.id == m.id || !o.countsTowardHealth || o.kind != MeterKind::Window || window_passed(o, now)) continue;
      auto u = used_percent(o);
      if (u && *u >= qs.threshold) {
        other_high = &o;
        break;
      }
    }
    auto prev_reset = before ? meter_reset(*before) : std::nullopt;
    auto cur_reset = meter_reset(m);
    // Reset times can vary slightly between readings: a shift of 120 seconds is still the same
    // window, and one of 121 in either direction is a new one.
    bool new_window = prev_reset && cur_reset && std::llabs(static_cast<long long>(*cur_reset - *prev_reset)) >= 121;
    enum { None, Low, Recovered } decision = None;
    // Warns on the crossing, not on the level. With a threshold of 90, going from 85 to 92 warns
    // and going from 92 to 95 does not; a first reading of 92 warns too.
    auto low_check = [&] {
      if (has_previous && previous >= qs.threshold) return None;
      return *current >= qs.threshold ? Low : None;
    };
    // An account marked exhausted gets no low warning. Otherwise a new window that falls from 95
    // to 3 is a recovery, and any other case goes to low_check.
    if (new_window && exhausted)
      decision = *current < qs.threshold ? Recovered : None;
    else if (new_window)
      decision = previous >= qs.threshold && *current < qs.threshold ? Recovered : low_check();
    else
      decision = exhausted ? None : low_check();
    if (decision == None) continue;
    if (decision == Recovered && other_high) {
      log::info(kLog, std::string(kTag) + m.id + " 窗口已重置但暂不通知：" + other_high->label +
                          " 仍在高水位（该账号整体仍不可用）");
      continue;
    }
    auto clear = [&] {
      if (auto s = db_clear_quota_exhausted(db, a.account_key); !s.ok())
        log::warn(kLog, std::string(kTag) + "清除撞限额标记失败: " + s.error().text());
    };
    bool on = decision == Low ? qs.notify_low : qs.notify_recovered;
    // Turning off the recovery notice only silences it; the exhausted mark must still be removed.
    if (!on) {
      if (decision == Recovered) clear();
      continue;
    }
    // Registered before sending, so the same account, kind, meter and reset is announced once. If
    // registration fails, nothing is sent and the mark stays.
    auto fresh = quota_notify_once(db, a.account_key, decision == Low ? "low" : "recovered", m.id,
                                   quota_dedup_marker(m.resetsAt));
    if (!fresh.ok()) {
      log::warn(kLog, std::string(kTag) + "通知去重登记失败: " + fresh.error().text());
      continue;
    }
    if (!*fresh) continue;
    // The payload's general fields are reused: project_path carries the meter's label and elapsed
    // the percentage used.
    desktop::NotificationPayload p;
    p.event = decision == Low ? "quota_low" : "quota_recovered";
    p.provider = display;
    p.session_title = who;
    p.project_path = m.label;
    p.elapsed = percent0(*current) + "%";
    p.message_preview = decision == Low ? display + " 账号 " + who + " 的" + m.label + "已用 " + percent0(*current) +
                                              "%（阈值 " + percent0(qs.threshold) + "%），接近上限。"
                                        : display + " 账号 " + who + " 的" + m.label + "额度已重置，当前已用 " +
                                              percent0(*current) + "%，可以继续使用了。";
    send(deps, p, "通知发送失败: ");
    if (decision == Recovered) clear();
  }
}

}  // namespace

// Keeps the threshold between 50 and 99, so 30 becomes 50 and 100 becomes 99.
double clamp_threshold(std::int64_t percent) { return static_cast<double>(std::clamp<std::int64_t>(percent, 50, 99)); }

QuotaSettings read_quota_settings(const db::Database& db) {
  QuotaSettings q;
  // A setting that cannot be read reads as its declared fallback.
  auto get = [&](const auto& declared) {
    auto v = db::read_setting(db.read_conn, declared);
    return v.ok() ? *v : db::setting_value_of<typename std::decay_t<decltype(declared)>::value_type>(std::nullopt,
                                                                                                  declared.decl());
  };
  q.threshold = clamp_threshold(*get(kLowThreshold));
  q.notify_low = get(kNotifyLow);
  q.notify_recovered = get(kNotifyRecovered);
  q.notify_credential = get(kNotifyCredential);
  return q;
}

std::string quota_dedup_marker(const std::optional<std::string>& resets_at) {
  auto t = parse_reset(resets_at);
  if (!t) return "no-reset";
  // Rounds to the nearest minute so that small shifts in the reset time keep the same marker: 90
  // to 149 seconds all give "m2".
  return "m" + std::to_string((static_cast<std::int64_t>(*t) + 30) / 60);
}

Status<> quota_scheduler_tick(const TickDeps& deps, const db::Database& db, const QuotaAccount& a) {
  TRY_ASSIGN(auto prev, db_get_quota_account_state(db, a.account_key));
  // Taken once, before the probe, so every time stored below counts from the start of the tick,
  // however long the probe runs.
  const std::time_t start = deps.now();
  const QuotaSettings qs = read_quota_settings(db);
  auto outcome = deps.run_probe(deps.probe, a);

  QuotaAccountState next;
  next.account_key = a.account_key;
  next.tool_id = a.tool_id;
  next.profile_id = a.profile_id;
  next.email = a.email;
  next.last_probe_at = local_text(start);
  // Read after the probe, which may have renewed the stored login and with it the expiry.
  next.refresh_expires_at = refresh_expiry(deps, a);
  bool rejected = false;
  // After a failed reading the last known plan and meters stay in place; `next` starts out empty,
  // so they would otherwise be overwritten with nothing.
  auto keep_previous = [&] {
    if (!prev) return;
    next.plan = prev->plan;
    next.meters = prev->meters;
    next.last_success_at = prev->last_success_at;
  };
  const std::int32_t prev_errors = prev ? prev->consecutive_errors : 0;
  if (!outcome.ok()) {
    const AppError& failure = outcome.error();
    next.last_error = failure.text();
    switch (failure.kind()) {
      case AppError::Kind::AuthFailed:
        next.status_code = 401;
        next.error_kind = ErrorKind::Credential;
        rejected = true;
        break;
      case AppError::Kind::Network:
      case AppError::Kind::TimedOut:
      case AppError::Kind::Refused: next.error_kind = ErrorKind::Network; break;
      default: next.error_kind = ErrorKind::Upstream; break;
    }
    next.consecutive_errors = prev_errors + 1;
    keep_previous();
    log::warn(kLog, std::string(kTag) + "探测失败 " + a.account_key + ": " + failure.text());
  } else if (outcome->ok) {
    next.plan = outcome->plan;
    next.status_code = outcome->status_code;
    next.meters = outcome->meters;
    next.last_success_at = local_text(start);
    window_notifications(deps, db, a, prev, next, qs, start);
  } else {
    next.status_code = outcome->status_code;
    next.last_error = outcome->last_error;
    next.error_kind = outcome->error_kind;
    // An outcome with neither a status nor an error text means there was nothing to ask, so it
    // resets the error count instead of raising it.
    next.consecutive_errors = (outcome->status_code != 0 || outcome->last_error) ? prev_errors + 1 : 0;
    rejected = outcome->auth_invalid;
    keep_previous();
  }

  if (qs.notify_credential && next.refresh_expires_at) {
    std::int64_t left = *next.refresh_expires_at - static_cast<std::int64_t>(start) * 1000;
    // Covers less than four full days, so the whole days shown run from 0 to 3; 90,000,000 ms left
    // shows as 1. The expiry itself is the marker, so a renewed login can be announced again.
    if (left > 0 && left <= 345599999) {
      std::int64_t days = left / 86400000;
      auto fresh =
          quota_notify_once(db, a.account_key, "credential", "refreshToken", std::to_string(*next.refresh_expires_at));
      if (fresh.ok() && *fresh) {
        std::string display = quota_tool_display_name(a.tool_id);
        std::string who = a.email ? *a.email : a.account_key;
        desktop::NotificationPayload p;
        p.event = "quota_credential";
        p.provider = display;
        p.session_title = who;
        p.project_path = "登录凭据";
        p.elapsed = std::to_string(days) + " 天";
        p.message_preview = display + " 账号 " + who + " 的登录凭据将在 " + std::to_string(days) +
                            " 天后过期。用这个账号跑一次会话即可自动续期，否则届时需要重新登录。";
        send(deps, p, "凭据提醒发送失败: ");
      }
    }
  }

  std::time_t next_at;
  if (rejected) {
    next_at = start + 86400;
  } else if (next.consecutive_errors >= 1) {
    int shift = std::min(next.consecutive_errors - 1, 8);
    // The delay doubles with each error in a row: 1,800, 3,600, 7,200 and then 14,400 seconds,
    // where it stays. The cap on the shift keeps a long run of errors from overflowing it.
    next_at = start + std::min<std::int64_t>(1800LL << shift, 14400);
  } else {
    std::optional<double> highest;
    for (const auto& m : next.meters) {
      // A window whose reset has passed is left out, because its old usage says nothing about the
      // present.
      if (!m.countsTowardHealth || window_passed(m, start)) continue;
      if (auto u = used_percent(m)) highest = std::max(highest.value_or(*u), *u);
    }
    // A live login is probed every 10 minutes whatever its usage. Other accounts wait 30 minutes
    // from 80 percent upwards and two hours below that or when the usage is unknown.
    std::int64_t base = a.is_live_login ? 600 : (highest && *highest >= 80) ? 1800 : 7200;
    std::optional<std::time_t> earliest;
    for (const auto& m : next.meters)
      if (auto r = meter_reset(m); r && *r > start) earliest = std::min(earliest.value_or(*r), *r);
    if (prev)
      if (auto h = parse_reset(prev->exhausted_reset_hint); h && *h > start)
        earliest = std::min(earliest.value_or(*h), *h);
    // Probes 90 seconds after the earliest coming reset if that is sooner than the usual interval.
    // With a 600-second interval, a reset in 300 seconds gives 390, while one in 550 would give
    // 640, so 600 stands.
    next_at = earliest && *earliest + 90 < start + base ? *earliest + 90 : start + base;
  }
  next.next_probe_at = local_text(next_at);
  return db_upsert_quota_account_state(db, next);
}

}  // namespace brinvel::quota
