#pragma once
// The quota monitor's vocabulary: the tools it watches, one measured limit of
// an account (a meter), the stored state of an account and the reasons a
// probe failed. Every threshold and health decision works on
// `used_percent`, never on the raw numbers of a meter.
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "base/json.h"
#include "base/result.h"
#include "database/settings.h"

namespace brinvel::quota {

inline constexpr const char* kLog = "brinvel_lib";
inline constexpr const char* kTag = "[额度监控] ";

// A watched tool: an agent whose accounts have meters, or an API account
// with no agent of its own (MiniMax).
struct QuotaTool {
  std::string_view id;
  std::string_view display_name;     // its meters' owner in notices
  std::string_view capability_name;  // its name in the tool capabilities
  bool can_probe_inactive;           // an account not logged in can be probed too
};
// The API account watched without an agent of its own.
inline constexpr std::string_view kMiniMaxTool = "minimax";
// The watched tools, always in this order.
inline constexpr QuotaTool kQuotaTools[] = {
    {agents::kClaude.id, "Claude Code", "Claude Code", true},
    {agents::kCodex.id, "Codex", "Codex", false},
    {agents::kGrok.id, "Grok", "Grok", false},
    {agents::kAntigravity.id, "Antigravity", agents::kAntigravity.id, false},
    {agents::kKimiCode.id, "Kimi Code", agents::kKimiCode.id, true},
    {kMiniMaxTool, "MiniMax", kMiniMaxTool, true},
    {agents::kOpenCodeData.id, "OpenCode Go", agents::kOpenCodeData.id, false},
};
// Their ids, in the same order: the members of the monitor's switches.
inline constexpr auto kQuotaToolIds = [] {
  std::array<std::string_view, std::size(kQuotaTools)> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kQuotaTools[i].id;
  return ids;
}();
// A feature's table of the watched tools (entries with a `tool` id) holds
// one entry per tool, in kQuotaTools' order: checked where the table is made.
template <class Entry, std::size_t N>
constexpr bool follows_quota_tools(const Entry (&table)[N]) {
  if (N != std::size(kQuotaTools)) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (table[i].tool != kQuotaTools[i].id) return false;
  return true;
}
bool is_quota_tool(std::string_view tool_id);
// "AI CLI" for anything else.
std::string quota_tool_display_name(std::string_view tool_id);

enum class MeterKind { Window, Requests, Credits, Balance, Pool };
enum class Entitlement { Limited, Unlimited, Unsupported };

struct QuotaMeter {
  std::string id;
  std::string label;
  MeterKind kind = MeterKind::Window;
  Entitlement entitlement = Entitlement::Limited;
  std::optional<double> usedPercent, remainingPercent, used, limit, remaining;
  std::optional<std::string> unit;
  std::optional<std::string> resetsAt;
  bool countsTowardHealth = true;
};

Json meter_to_json(const QuotaMeter& m);
// Unknown members are ignored; a member given twice is an error.
Result<QuotaMeter> meter_from_json(const Json& v);
Json meters_to_json(const std::vector<QuotaMeter>& meters);
// A JSON array of meters; an error names what is wrong.
Result<std::vector<QuotaMeter>> meters_from_text(std::string_view text);

// None unless limited: usedPercent, else 100 - remainingPercent.
std::optional<double> used_percent(const QuotaMeter& m);
// RFC 3339 (a blank between date and time accepted) as Unix seconds.
std::optional<std::time_t> parse_reset(const std::optional<std::string>& text);
std::optional<std::time_t> meter_reset(const QuotaMeter& m);
// The reset exists and is not later than `now`.
bool window_passed(const QuotaMeter& m, std::time_t now);
// A window meter: its used percent and reset time.
QuotaMeter new_window_meter(std::string id, std::string label, std::optional<double> used_percent,
                            std::optional<std::string> resets_at);

enum class ErrorKind { Credential, RateLimited, Network, Upstream, Format };
const char* error_kind_text(ErrorKind k);
std::optional<ErrorKind> error_kind_from_text(std::string_view text);

struct QuotaAccountState {
  std::string account_key;
  std::string tool_id;
  std::optional<std::string> profile_id, email, plan;
  std::int64_t status_code = 0;
  std::optional<FailureText> last_error;
  std::optional<std::string> last_probe_at, next_probe_at;
  std::int32_t consecutive_errors = 0;
  std::optional<std::int64_t> refresh_expires_at;
  std::optional<std::string> exhausted_at, exhausted_reset_hint;
  std::vector<QuotaMeter> meters;
  std::optional<std::string> last_success_at;
  std::optional<ErrorKind> error_kind;
  // Its row in quota_account_state; meters (JSON text) and error_kind (a
  // word) are read their own way by the store.
  static constexpr auto fields = std::make_tuple(
      field("account_key", &QuotaAccountState::account_key), field("tool_id", &QuotaAccountState::tool_id),
      field("profile_id", &QuotaAccountState::profile_id), field("email", &QuotaAccountState::email),
      field("plan", &QuotaAccountState::plan), field("status_code", &QuotaAccountState::status_code),
      field("last_error", &QuotaAccountState::last_error), field("last_probe_at", &QuotaAccountState::last_probe_at),
      field("next_probe_at", &QuotaAccountState::next_probe_at),
      field("consecutive_errors", &QuotaAccountState::consecutive_errors),
      field("refresh_expires_at", &QuotaAccountState::refresh_expires_at),
      field("exhausted_at", &QuotaAccountState::exhausted_at),
      field("exhausted_reset_hint", &QuotaAccountState::exhausted_reset_hint),
      field("meters", &QuotaAccountState::meters).no_column(),
      field("last_success_at", &QuotaAccountState::last_success_at),
      field("error_kind", &QuotaAccountState::error_kind).no_column());
};

// "tool:email" (trimmed, lower-cased) or "tool:profile:<id|unknown>".
std::string quota_account_key(const std::string& tool_id, const std::optional<std::string>& email,
                              const std::optional<std::string>& profile_id);

// Local time text "%Y-%m-%d %H:%M:%S" and back.
std::string local_text(std::time_t t);
std::optional<std::time_t> parse_local_text(std::string_view text);
// RFC 3339 in UTC ("...Z") of a Unix second.
std::string rfc3339_utc(std::int64_t secs);

// A number with no decimals ("{:.0}").
std::string percent0(double v);
// The trimmed value of a setting; none when it is missing or blank.
std::optional<std::string> setting_value(const db::SettingPairs& settings, const db::Setting<std::string>& declared);

// Numbers read loosely: a JSON number, or a string holding one; never NaN or infinite.
std::optional<double> lenient_json_number(const Json* v);

}  // namespace brinvel::quota
