/*
 * Converts meters between structs and JSON, reduces a meter to one used percentage and one reset
 * time, and holds the small text, time and number helpers that the quota code shares. Stored text
 * enters through meters_from_text, which refuses duplicate keys while parsing and then hands each
 * element to meter_from_json; meters_to_json is the way back. Input that cannot be read comes back
 * as an error result or an empty optional, so the caller decides what a missing value means. The
 * functions keep no state between calls.
 */
#include "quota/meters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/casefold.h"
#include "base/json_failure.h"
#include "base/text.h"
#include "providers/utils.h"

namespace brinvel::quota {
namespace {

// These words are the JSON spelling that meter_from_json compares against, so a new kind must be
// added in both places or meters written with it would fail to load.
const char* kind_text(MeterKind k) {
  switch (k) {
    case MeterKind::Window:
      return "window";
    case MeterKind::Requests:
      return "requests";
    case MeterKind::Credits:
      return "credits";
    case MeterKind::Balance:
      return "balance";
    case MeterKind::Pool:
      return "pool";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when a new enumerator lacks a case.
  return "window";
}

const char* entitlement_text(Entitlement e) {
  switch (e) {
    case Entitlement::Limited:
      return "limited";
    case Entitlement::Unlimited:
      return "unlimited";
    case Entitlement::Unsupported:
      return "unsupported";
  }
  return "limited";
}

// Null counts as absent, so an explicit null and a missing key both leave the field empty. Text
// such as "12" is an error here, unlike in lenient_json_number.
Result<std::optional<double>> opt_number(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return AppError(std::string("invalid type for `") + key + "`, expected a number");
  return std::optional<double>(v.get<double>());
}

Result<std::optional<std::string>> opt_string(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return AppError(std::string("invalid type for `") + key + "`, expected a string");
  return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

bool is_quota_tool(std::string_view tool_id) {
  for (const auto& t : kQuotaTools)
    if (tool_id == t.id) return true;
  return false;
}

std::string quota_tool_display_name(std::string_view tool_id) {
  for (const auto& t : kQuotaTools)
    if (tool_id == t.id) return std::string(t.display_name);
  return "AI CLI";
}

Json meter_to_json(const QuotaMeter& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["kind"] = kind_text(m.kind);
  j["entitlement"] = entitlement_text(m.entitlement);
  // An empty optional writes no key at all rather than null; zero is a value and is written.
  auto put = [&](const char* k, const std::optional<double>& v) {
    if (v) j[k] = *v;
  };
  put("usedPercent", m.usedPercent);
  put("remainingPercent", m.remainingPercent);
  put("used", m.used);
  put("limit", m.limit);
  put("remaining", m.remaining);
  if (m.unit) j["unit"] = *m.unit;
  if (m.resetsAt) j["resetsAt"] = *m.resetsAt;
  j["countsTowardHealth"] = m.countsTowardHealth;
  return j;
}

Result<QuotaMeter> meter_from_json(const Json& v) {
  if (!v.is_object()) return AppError("invalid type: expected a meter object");
  QuotaMeter m;
  // Flags rather than empty-string checks record presence, so an id given as "" passes while a
  // missing id does not.
  bool has_id = false, has_label = false, has_kind = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& x = it.value();
    if (k == "id" || k == "label") {
      if (!x.is_string()) return AppError("invalid type for `" + k + "`, expected a string");
      (k == "id" ? m.id : m.label) = x.get<std::string>();
      (k == "id" ? has_id : has_label) = true;
    } else if (k == "kind") {
      // A kind that is not a string becomes "" and ends in the error branch, whose dump shows the
      // JSON as it was given.
      std::string s = x.is_string() ? x.get<std::string>() : "";
      if (s == "window")
        m.kind = MeterKind::Window;
      else if (s == "requests")
        m.kind = MeterKind::Requests;
      else if (s == "credits")
        m.kind = MeterKind::Credits;
      else if (s == "balance")
        m.kind = MeterKind::Balance;
      else if (s == "pool")
        m.kind = MeterKind::Pool;
      else
        return AppError("unknown meter kind: " + x.dump());
      has_kind = true;
    } else if (k == "entitlement") {
      std::string s = x.is_string() ? x.get<std::string>() : "";
      if (s == "limited")
        m.entitlement = Entitlement::Limited;
      else if (s == "unlimited")
        m.entitlement = Entitlement::Unlimited;
      else if (s == "unsupported")
        m.entitlement = Entitlement::Unsupported;
      else
        return AppError("unknown entitlement: " + x.dump());
    } else if (k == "usedPercent") {
      TRY_ASSIGN(m.usedPercent, opt_number(x, "usedPercent"));
    } else if (k == "remainingPercent") {
      TRY_ASSIGN(m.remainingPercent, opt_number(x, "remainingPercent"));
    } else if (k == "used") {
      TRY_ASSIGN(m.used, opt_number(x, "used"));
    } else if (k == "limit") {
      TRY_ASSIGN(m.limit, opt_number(x, "limit"));
    } else if (k == "remaining") {
      TRY_ASSIGN(m.remaining, opt_number(x, "remaining"));
    } else if (k == "unit") {
      TRY_ASSIGN(m.unit, opt_string(x, "unit"));
    } else if (k == "resetsAt") {
      TRY_ASSIGN(m.resetsAt, opt_string(x, "resetsAt"));
    } else if (k == "countsTowardHealth") {
      // Null is refused here because a bool has no empty state; only leaving the key out keeps the
      // default of true.
      if (!x.is_boolean()) return AppError("invalid type for `countsTowardHealth`, expected a boolean");
      m.countsTowardHealth = x.get<bool>();
    }
  }
  if (!has_id) return AppError("missing field `id`");
  if (!has_label) return AppError("missing field `label`");
  if (!has_kind) return AppError("missing field `kind`");
  return m;
}

Json meters_to_json(const std::vector<QuotaMeter>& meters) {
  Json a = Json::array();
  for (const auto& m : meters) a.push_back(meter_to_json(m));
  return a;
}

Result<std::vector<QuotaMeter>> meters_from_text(std::string_view text) {
  // Duplicate members are refused: the parser's callback sees every key of an object.
  std::vector<std::set<std::string>> seen;
  // `seen` is a stack with one key set per open object, so the same key in two sibling meters is
  // fine while a repeat inside one object is caught at any depth. With several repeats, the last
  // one met is named.
  std::optional<std::string> duplicate;
  Json v;
  try {
    v = Json::parse(
        text,
        [&](int, nlohmann::detail::parse_event_t ev, Json& parsed) {
          using E = nlohmann::detail::parse_event_t;
          if (ev == E::object_start)
            seen.emplace_back();
          else if (ev == E::object_end && !seen.empty())
            seen.pop_back();
          else if (ev == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
            duplicate = parsed.get<std::string>();
          // Keeps every value: the callback only watches, because a finished object holds one
          // value per key and could no longer show a repeat.
          return true;
        },
        true);
  } catch (const Json::exception& e) {
    return AppError(json_parse_failure(text, e));
  }
  if (duplicate) return AppError("duplicate field `" + *duplicate + "`");
  if (!v.is_array()) return AppError("invalid type: expected a sequence of meters");
  std::vector<QuotaMeter> out;
  // One bad meter fails the whole text, so a caller never gets a partial list; "[]" gives an empty
  // one.
  for (const auto& item : v) {
    TRY_ASSIGN(auto m, meter_from_json(item));
    out.push_back(std::move(m));
  }
  return out;
}

// A stated usedPercent wins when both are present; remainingPercent 30 alone gives 70. Raw numbers
// are not divided, so a meter with only used 3 and limit 4 yields none. Nothing is clamped:
// remainingPercent -5 gives 105.
std::optional<double> used_percent(const QuotaMeter& m) {
  if (m.entitlement != Entitlement::Limited) return std::nullopt;
  if (m.usedPercent) return m.usedPercent;
  if (m.remainingPercent) return 100.0 - *m.remainingPercent;
  return std::nullopt;
}

std::optional<std::time_t> parse_reset(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return providers::parse_rfc3339(*text);
}

std::optional<std::time_t> meter_reset(const QuotaMeter& m) { return parse_reset(m.resetsAt); }

// A meter without a readable reset time never counts as passed.
bool window_passed(const QuotaMeter& m, std::time_t now) {
  auto r = meter_reset(m);
  return r && *r <= now;
}

// Kind, entitlement and countsTowardHealth keep the struct's defaults, so the result is a limited
// window that counts toward health.
QuotaMeter new_window_meter(std::string id, std::string label, std::optional<double> used,
                            std::optional<std::string> resets_at) {
  QuotaMeter m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.usedPercent = used;
  m.resetsAt = std::move(resets_at);
  return m;
}

const char* error_kind_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::Credential:
      return "credential";
    case ErrorKind::RateLimited:
      return "rateLimited";
    case ErrorKind::Network:
      return "network";
    case ErrorKind::Upstream:
      return "upstream";
    case ErrorKind::Format:
      return "format";
  }
  return "upstream";
}

std::optional<ErrorKind> error_kind_from_text(std::string_view t) {
  if (t == "credential") return ErrorKind::Credential;
  if (t == "rateLimited") return ErrorKind::RateLimited;
  if (t == "network") return ErrorKind::Network;
  if (t == "upstream") return ErrorKind::Upstream;
  if (t == "format") return ErrorKind::Format;
  return std::nullopt;
}

// A non-blank email decides alone, so one login found through different profiles keeps one key.
// Without an email, tool "t" and profile "p1" give "t:profile:p1", and accounts of that tool with
// neither share "t:profile:unknown".
std::string quota_account_key(const std::string& tool_id, const std::optional<std::string>& email,
                              const std::optional<std::string>& profile_id) {
  if (email) {
    auto t = text::trim(*email);
    if (!t.empty()) return tool_id + ":" + text::fold_case(t);
  }
  return tool_id + ":profile:" + profile_id.value_or("unknown");
}

std::string local_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<std::time_t> parse_local_text(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime stops at the first character it does not need, so leftover text such as a zone suffix
  // refuses the whole value.
  if (!end || *end) return std::nullopt;
  // Lets mktime work out whether daylight saving applies; the zeroed struct would claim standard
  // time and shift summer times in zones that change their clocks.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1, so the second just before the Unix epoch cannot be read back
  // either.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string rfc3339_utc(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Rounds, so 99.6 prints as "100"; compare the number itself, not this text.
std::string percent0(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::optional<std::string> setting_value(const db::SettingPairs& settings, const db::Setting<std::string>& declared) {
  auto v = db::read_setting(settings, declared);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return std::string(text::trim(*v));
}

std::optional<double> lenient_json_number(const Json* v) {
  if (!v) return std::nullopt;
  double d;
  if (v->is_number())
    d = v->get<double>();
  else if (v->is_string()) {
    std::string s(text::trim(v->get<std::string>()));
    // Without this check strtod would consume nothing, leave `end` equal to the end of the empty
    // text, and the value would pass as 0.
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // The whole text must be a number: "12.5" is read, "12%" gives none.
    if (end != s.c_str() + s.size()) return std::nullopt;
  } else
    return std::nullopt;
  // strtod accepts "nan" and "inf" and turns "1e999" into infinity, so the result is checked as
  // well as the syntax.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace brinvel::quota
