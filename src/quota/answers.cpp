/*
 * Turns the providers' quota replies into one common QuotaProbeOutcome. The read functions check
 * the HTTP status and the JSON through read_json_answer, then hand the root to the provider's
 * outcome function, which builds meters and ends in meters_outcome. There finish_probe_outcome
 * normalizes the meters and drops those without data. Codex limits arrive already parsed and enter
 * at codex_outcome. Failures are built by failed_outcome, and nothing is kept between calls.
 */
#include "quota/answers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "desktop/text_util.h"

namespace brinvel::quota {
namespace {

using desktop::first_chars;

QuotaProbeOutcome http_failure(const std::string& prefix, long status, const std::string& body) {
  // The fallback covers a status the classifier gives no kind for, such as 0. A 403 becomes a
  // credential failure and also marks the login invalid.
  const ErrorKind kind = quota_error_kind_for_status(status).value_or(ErrorKind::Upstream);
  return failed_outcome(prefix + " " + std::to_string(status) + ": " + first_chars(body, 200),
                        kind == ErrorKind::Credential, kind);
}

// A successful status and a JSON body, or the failure that says which it missed.
struct ReadAnswer {
  // When this is set, `root` was never filled, so callers must test it first.
  std::optional<QuotaProbeOutcome> failed;
  Json root;
};
ReadAnswer read_json_answer(long status, const std::string& body, const std::string& name) {
  ReadAnswer a;
  if (status < 200 || status >= 300) {
    a.failed = http_failure(name + " 额度接口返回", status, body);
    return a;
  }
  auto v = Json::parse(body, nullptr, false);
  if (v.is_discarded()) {
    a.failed = failed_outcome(name + " 额度返回体解析失败: 不是合法 JSON", false, ErrorKind::Format);
    return a;
  }
  a.root = std::move(v);
  return a;
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. NaN and infinities give 0.
std::int64_t round_half_away(double d) {
  if (!std::isfinite(d)) return 0;
  double r = std::round(d);
  // Casting a double outside the integer's range is undefined, so values from 9.2e18, a little
  // below the real limit, are held at the end of the range.
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A business code toward zero, as the service means it; a code no integer
// holds is held at the end of the range instead of being undefined.
std::int64_t truncate_code(double d) {
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

QuotaProbeOutcome failed_outcome(FailureText message, bool auth_invalid, ErrorKind kind) {
  QuotaProbeOutcome o;
  o.last_error = std::move(message);
  o.auth_invalid = auth_invalid;
  o.error_kind = kind;
  // Derived from the kind and not the real HTTP status: a 403 is stored as 401 and a 500 as 0. The
  // real number survives only in the message.
  o.status_code = kind == ErrorKind::Credential ? 401 : 0;
  return o;
}

QuotaProbeOutcome meters_outcome(std::vector<QuotaMeter> meters, std::optional<std::string> plan) {
  QuotaProbeOutcome o;
  // Judged before the meters are filtered, and finish_probe_outcome never lowers it.
  o.ok = !meters.empty();
  o.status_code = o.ok ? 200 : 0;
  o.meters = std::move(meters);
  o.plan = std::move(plan);
  return finish_probe_outcome(std::move(o));
}

// Gives null for a non-object too, so lookups can be made on unchecked JSON. The pointer leads
// into `o` and is valid only while `o` lives unchanged.
const Json* json_member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> nonempty_json_string(const Json& o, const char* key) {
  auto v = json_member(o, key);
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  return v->get<std::string>();
}

QuotaMeter normalize_quota_meter(QuotaMeter m) {
  // Unlimited and unsupported meters carry no numbers, so stray ones are cleared and can't affect
  // health.
  if (m.entitlement != Entitlement::Limited) {
    m.usedPercent = m.remainingPercent = m.used = m.limit = m.remaining = std::nullopt;
    m.countsTowardHealth = false;
    return m;
  }
  // Done first, so the arithmetic below sees only finite numbers.
  for (auto* f : {&m.usedPercent, &m.remainingPercent, &m.used, &m.limit, &m.remaining})
    if (*f && !std::isfinite(**f)) f->reset();
  // Overrides a remaining count the provider sent. Use past the limit, such as 120 of 100, gives 0
  // and not -20.
  if (m.used && m.limit) m.remaining = std::max(*m.limit - *m.used, 0.0);
  // Percentages are derived only where the provider gave none, and only for a positive limit,
  // which avoids dividing by zero. With limit 200 and used 50, remaining is 150, remainingPercent
  // 75 and usedPercent 25.
  if (m.limit && *m.limit > 0) {
    if (!m.remainingPercent && m.remaining) m.remainingPercent = std::clamp(*m.remaining / *m.limit * 100, 0.0, 100.0);
    if (!m.usedPercent && m.used) m.usedPercent = std::clamp(*m.used / *m.limit * 100, 0.0, 100.0);
  }
  return m;
}

bool quota_meter_has_data(const QuotaMeter& m) {
  // A limit alone is not data. An entitlement other than Limited is worth showing without numbers.
  return m.entitlement != Entitlement::Limited || used_percent(m) || m.remaining || m.used;
}

QuotaProbeOutcome finish_probe_outcome(QuotaProbeOutcome o) {
  std::vector<QuotaMeter> kept;
  for (auto& m : o.meters) {
    // Normalized before the test, so that values derived here count as data. Meters that a
    // provider's function has already normalized come through unchanged.
    auto n = normalize_quota_meter(std::move(m));
    if (quota_meter_has_data(n)) kept.push_back(std::move(n));
  }
  o.meters = std::move(kept);
  o.ok = o.ok || !o.meters.empty();
  return o;
}

std::optional<ErrorKind> quota_error_kind_for_status(std::int64_t s) {
  // Status 0 gives no error kind, just like a 2xx status.
  if (s == 0 || (s >= 200 && s < 300)) return std::nullopt;
  if (s == 401 || s == 403) return ErrorKind::Credential;
  if (s == 429) return ErrorKind::RateLimited;
  // Takes in everything else, such as 3xx, 404 and 5xx.
  return ErrorKind::Upstream;
}

std::optional<std::int64_t> json_epoch_seconds(const Json* v) {
  auto n = lenient_json_number(v);
  if (!n || *n <= 0) return std::nullopt;
  // Values from 1e12 up are taken as milliseconds: 1700000000000 becomes 1700000000, while
  // 1700000000 is kept as it is.
  double d = *n >= 1e12 ? *n / 1000 : *n;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::string> quota_reset_text(const Json* v) {
  if (v && v->is_string()) {
    std::string t(text::trim(v->get<std::string>()));
    // A string that parses as a reset time is returned as written, only trimmed. Anything else
    // gets a second try as an epoch number.
    if (!t.empty() && parse_reset(t)) return t;
  }
  if (auto s = json_epoch_seconds(v)) return rfc3339_utc(*s);
  return std::nullopt;
}

QuotaProbeOutcome codex_outcome(const codex_config::CodexRateLimits& s, std::int64_t now) {
  std::vector<QuotaMeter> meters;
  // An absolute reset time wins. A relative one counts from the moment of capture, or from `now`
  // when that is missing or unreadable: captured at 1000 with 300 seconds to go gives 1300, even
  // if `now` is 1200.
  auto reset = [&](const codex_config::CodexRateLimitWindow& w) -> std::optional<std::string> {
    if (w.resetsAt) return rfc3339_utc(*w.resetsAt);
    if (w.resetsInSeconds) {
      std::int64_t base = now;
      if (w.capturedAt)
        if (auto t = parse_reset(w.capturedAt)) base = *t;
      std::int64_t add = round_half_away(*w.resetsInSeconds);
      // Compares against the maximum less `add`, because testing the sum itself would already
      // overflow.
      std::int64_t sum = add > 0 && base > std::numeric_limits<std::int64_t>::max() - add
                             ? std::numeric_limits<std::int64_t>::max()
                             : base + add;
      return rfc3339_utc(sum);
    }
    return std::nullopt;
  };
  if (s.fiveHour) meters.push_back(new_window_meter("codex:5h", "5 小时", s.fiveHour->usedPercent, reset(*s.fiveHour)));
  if (s.weekly) meters.push_back(new_window_meter("codex:weekly", "每周", s.weekly->usedPercent, reset(*s.weekly)));
  // Taken before the credits meter is added, so it tells whether a rate limit window exists.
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
      // The balance is text, so it is wrapped as JSON for the lenient number reader. An unreadable
      // balance adds no meter.
      Json b = std::string(text::trim(*s.credits->balance));
      if (auto n = lenient_json_number(&b)) {
        m.remaining = *n;
        // A balance counts toward health only when no window is there to judge by.
        m.countsTowardHealth = !windows;
        meters.push_back(m);
      }
    }
  }
  return meters_outcome(std::move(meters), s.planType);
}

QuotaProbeOutcome kimi_outcome(const Json& root) {
  std::vector<QuotaMeter> meters;
  auto entry = [&](const Json& o, const std::string& id, const std::string& label) {
    auto limit = lenient_json_number(json_member(o, "limit"));
    // Without a positive limit there is nothing to measure against, so no meter is made.
    if (!limit || *limit <= 0) return;
    QuotaMeter m;
    m.id = "kimi:" + id;
    m.label = label;
    m.kind = MeterKind::Requests;
    m.limit = limit;
    m.used = lenient_json_number(json_member(o, "used"));
    m.remaining = lenient_json_number(json_member(o, "remaining"));
    m.resetsAt = nonempty_json_string(o, "resetTime");
    meters.push_back(normalize_quota_meter(std::move(m)));
  };
  if (auto u = json_member(root, "usage")) entry(*u, "usage", "订阅周期");
  if (auto limits = json_member(root, "limits"); limits && limits->is_array()) {
    for (const auto& el : *limits) {
      auto detail = json_member(el, "detail");
      if (!detail) continue;
      // These stand when the window is missing, has an unknown unit or comes out shorter than a
      // minute.
      std::string id = "w-unknown", label = "其他窗口";
      if (auto w = json_member(el, "window")) {
        auto duration = lenient_json_number(json_member(*w, "duration"));
        auto unit_v = json_member(*w, "timeUnit");
        std::string unit = unit_v && unit_v->is_string() ? unit_v->get<std::string>() : "";
        // Upper-casing and the substring search below let "minutes" and "TIME_UNIT_MINUTE" both
        // match. The cast matters because toupper is undefined for negative char values.
        for (auto& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Minutes per unit.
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
          // 300 seconds give 5 minutes. 20 seconds round to 0 and keep the default id and label.
          std::int64_t minutes = round_half_away(*duration * *factor);
          if (minutes >= 1) {
            // The id is in minutes whatever the unit sent, so 5 hours and 300 minutes both give
            // "w-300m".
            id = "w-" + std::to_string(minutes) + "m";
            // The label uses the largest unit that divides evenly: 10080 gives "1 周", 300 gives "5
            // 小时" and 90 stays "90 分钟".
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
  return meters_outcome(std::move(meters));
}

std::string minimax_period_label(const Json& el) {
  auto start = json_epoch_seconds(json_member(el, "start_time"));
  auto end = json_epoch_seconds(json_member(el, "end_time"));
  if (start && end) {
    double hours = static_cast<double>(*end - *start) / 3600.0;
    double rounded = std::round(hours);
    // Allows 0.01 hours, or 36 seconds, of drift from a whole hour. Times 18000 seconds apart give
    // "5 小时" and 604800 apart give "7 天"; an end before the start falls through to the general
    // label.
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
  auto records = json_member(root, "model_remains");
  if (records && records->is_array()) {
    for (const auto& el : *records) {
      auto mn = json_member(el, "model_name");
      std::string model(text::trim(mn && mn->is_string() ? mn->get<std::string>() : ""));
      // The model name is part of both meter ids, so a record without one can't be identified.
      if (model.empty()) continue;
      auto interval_total = lenient_json_number(json_member(el, "current_interval_total_count"));
      auto weekly_total = lenient_json_number(json_member(el, "current_weekly_total_count"));
      auto interval_status = lenient_json_number(json_member(el, "current_interval_status"));
      auto weekly_status = lenient_json_number(json_member(el, "current_weekly_status"));
      auto make = [&](std::string id, std::string label, Entitlement e, std::optional<double> remaining,
                      std::optional<double> total, std::optional<std::string> reset) {
        QuotaMeter m;
        m.id = "mm:" + id;
        m.label = std::move(label);
        m.entitlement = e;
        // A percent past 100 (a boost over an already full week) still means all of it is left.
        if (remaining) m.remainingPercent = std::min(*remaining, 100.0);
        // No used or remaining count is set, so normalizing derives nothing from this limit; the
        // percentage comes from the provider.
        if (total && *total > 0) m.limit = total;
        m.resetsAt = std::move(reset);
        m.countsTowardHealth = e == Entitlement::Limited;
        meters.push_back(normalize_quota_meter(std::move(m)));
      };
      std::string period = minimax_period_label(el);
      // Must come before the weekly check below, which would otherwise report such a model's week
      // as Unlimited. All four fields have to be present and match; a missing one sends the record
      // down the normal path.
      if (interval_total && *interval_total == 0 && weekly_total && *weekly_total == 0 && interval_status &&
          *interval_status == 3 && weekly_status && *weekly_status == 3) {
        make(model + ":interval", model + " " + period, Entitlement::Unsupported, std::nullopt, std::nullopt,
             std::nullopt);
        make(model + ":weekly", model + " 周", Entitlement::Unsupported, std::nullopt, std::nullopt, std::nullopt);
        continue;
      }
      auto ip = lenient_json_number(json_member(el, "current_interval_remaining_percent"));
      auto reset = quota_reset_text(json_member(el, "end_time"));
      if (!reset) reset = quota_reset_text(json_member(el, "current_interval_end_time"));
      // A negative percentage is treated as unknown, not as zero left.
      make(model + ":interval", model + " " + period, Entitlement::Limited, ip && *ip >= 0 ? ip : std::nullopt,
           interval_total, reset);
      if (weekly_status && *weekly_status == 3) {
        make(model + ":weekly", model + " 周", Entitlement::Unlimited, std::nullopt, std::nullopt, std::nullopt);
      } else {
        auto boost = lenient_json_number(json_member(el, "weekly_boost_permille"));
        // Permille to factor: a boost of 1500 gives 1.5, so 40 percent left becomes 60, and 80
        // becomes 120, which `make` caps at 100. A missing or non-positive boost leaves the
        // percentage as it is.
        double factor = boost && *boost > 0 ? *boost / 1000 : 1;
        auto wp = lenient_json_number(json_member(el, "current_weekly_remaining_percent"));
        std::optional<double> remaining;
        if (wp && *wp >= 0) remaining = *wp * factor;
        make(model + ":weekly", model + " 周", Entitlement::Limited, remaining, weekly_total,
             quota_reset_text(json_member(el, "weekly_end_time")));
      }
    }
  }
  return meters_outcome(std::move(meters));
}

QuotaProbeOutcome opencode_outcome(const Json& root) {
  const Json* usage = json_member(root, "usage");
  // The windows may also sit at the top level of the reply.
  if (!usage || !usage->is_object()) usage = &root;
  std::vector<QuotaMeter> meters;
  for (auto [key, label] : {std::pair{"rolling", "5 小时"}, std::pair{"weekly", "周"}, std::pair{"monthly", "月"}}) {
    auto w = json_member(*usage, key);
    if (!w) continue;
    auto pct = lenient_json_number(json_member(*w, "percent"));
    if (!pct) continue;
    auto reset = nonempty_json_string(*w, "resetsAt");
    if (!reset) reset = nonempty_json_string(*w, "resets_at");
    // The percentage is the share used, so an overrun such as 130 is held at 100.
    meters.push_back(
        normalize_quota_meter(new_window_meter(std::string("oc:") + key, label, std::clamp(*pct, 0.0, 100.0), reset)));
  }
  // The plan is read from the root even when the windows come from "usage".
  return meters_outcome(std::move(meters), nonempty_json_string(root, "plan"));
}

QuotaProbeOutcome read_kimi_answer(long status, const std::string& body) {
  auto a = read_json_answer(status, body, "Kimi");
  if (a.failed) return *a.failed;
  // Valid JSON such as a bare list would otherwise pass as a reply without meters instead of a
  // format failure.
  if (!a.root.is_object()) return failed_outcome("Kimi 额度返回体不是对象", false, ErrorKind::Format);
  return kimi_outcome(a.root);
}

QuotaProbeOutcome read_minimax_answer(long status, const std::string& body) {
  auto a = read_json_answer(status, body, "MiniMax");
  if (a.failed) return *a.failed;
  // Business errors are looked for even though the HTTP status was a success, and before any meter
  // is built.
  if (auto base = json_member(a.root, "base_resp")) {
    auto code = lenient_json_number(json_member(*base, "status_code"));
    // A missing or unreadable code counts as 0, which means no error.
    std::int64_t c = code ? truncate_code(*code) : 0;
    if (c != 0) {
      auto msg = json_member(*base, "status_msg");
      std::string text = msg && msg->is_string() ? msg->get<std::string>() : "未知错误";
      // Only code 1004 marks the login invalid, and failed_outcome then stores status 401. Other
      // codes are upstream errors.
      return failed_outcome("MiniMax 返回业务错误 " + std::to_string(c) + ": " + text, c == 1004,
                            c == 1004 ? ErrorKind::Credential : ErrorKind::Upstream);
    }
  }
  return minimax_outcome(a.root);
}

QuotaProbeOutcome read_opencode_answer(long status, const std::string& body) {
  auto a = read_json_answer(status, body, "OpenCode");
  if (a.failed) return *a.failed;
  // The fallback to the root in opencode_outcome needs an object to search.
  if (!a.root.is_object()) return failed_outcome("OpenCode 额度返回体不是对象", false, ErrorKind::Format);
  return opencode_outcome(a.root);
}

}  // namespace brinvel::quota
