#pragma once
// Rotation of API profiles: per agent and workspace the settings, each
// profile's rotation order, enrolment and health, the log of switches, the
// choice of the next profile and its preflight test.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::api_profiles {

struct RotationConfig {
  std::string workspace_id;
  std::string tool_id;
  bool enabled = false;
  std::uint32_t max_switches_per_hour = 3;
  std::string resume_prompt;
  bool preflight_check = true;
  bool proactive_enabled = false;
  std::uint32_t proactive_threshold = 95;
  static constexpr auto fields = std::make_tuple(
      field("workspace_id", &RotationConfig::workspace_id), field("tool_id", &RotationConfig::tool_id),
      field("enabled", &RotationConfig::enabled), field("max_switches_per_hour", &RotationConfig::max_switches_per_hour),
      field("resume_prompt", &RotationConfig::resume_prompt).null_default(), field("preflight_check", &RotationConfig::preflight_check),
      field("proactive_enabled", &RotationConfig::proactive_enabled),
      field("proactive_threshold", &RotationConfig::proactive_threshold));
};

struct RotationProfileMeta {
  std::string profile_id;
  std::int32_t rotation_order = 0;
  bool rotation_enrolled = true;
  std::string state = "available";
  std::optional<std::string> cooled_until;
  std::optional<FailureText> last_error;
  std::optional<std::string> last_used_at;
  static constexpr auto fields = std::make_tuple(
      field("profile_id", &RotationProfileMeta::profile_id), field("rotation_order", &RotationProfileMeta::rotation_order),
      field("rotation_enrolled", &RotationProfileMeta::rotation_enrolled), field("state", &RotationProfileMeta::state),
      field("cooled_until", &RotationProfileMeta::cooled_until), field("last_error", &RotationProfileMeta::last_error),
      field("last_used_at", &RotationProfileMeta::last_used_at));
};

struct RotationPickResult {
  std::optional<std::string> profileId;
  std::optional<std::string> profileName;
  std::string reason;  // not words: a code ("ok", "disabled", "throttled", "exhausted")
  std::int32_t switchesLastHour = 0;
  static constexpr auto fields = std::make_tuple(
      field("profileId", &RotationPickResult::profileId), field("profileName", &RotationPickResult::profileName),
      field("reason", &RotationPickResult::reason), field("switchesLastHour", &RotationPickResult::switchesLastHour));
};

struct RotationLogEntry {
  std::int64_t id = 0;
  std::string workspace_id, tool_id;
  std::optional<std::string> session_id, from_profile, to_profile;
  std::string trigger, outcome;
  std::optional<std::string> detail;
  std::string created_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &RotationLogEntry::id), field("workspace_id", &RotationLogEntry::workspace_id),
      field("tool_id", &RotationLogEntry::tool_id), field("session_id", &RotationLogEntry::session_id),
      field("from_profile", &RotationLogEntry::from_profile), field("to_profile", &RotationLogEntry::to_profile),
      field("trigger", &RotationLogEntry::trigger), field("outcome", &RotationLogEntry::outcome),
      field("detail", &RotationLogEntry::detail), field("created_at", &RotationLogEntry::created_at));
};

struct ProfileQuotaUsage {
  double usedPercent = 0;
  std::optional<std::string> resetsAt;
  std::string detail;
  static constexpr auto fields =
      std::make_tuple(field("usedPercent", &ProfileQuotaUsage::usedPercent),
                      field("resetsAt", &ProfileQuotaUsage::resetsAt), field("detail", &ProfileQuotaUsage::detail));
};

// What the quota monitor knows, registered as managed state by it. Without it
// no account counts as exhausted and no profile has a usage figure.
class QuotaVerdicts {
 public:
  virtual ~QuotaVerdicts() = default;
  struct Account {
    std::string key;
    std::vector<std::string> profile_ids;
  };
  virtual std::vector<Account> accounts(const std::string& tool_id) = 0;
  // The reason the account's latest snapshot shows no quota left; none when
  // it has quota, has no stored state, or its state cannot be read.
  virtual std::optional<FailureText> exhausted_reason(const std::string& account_key) = 0;
  virtual std::optional<ProfileQuotaUsage> usage(const std::string& tool_id, const std::string& profile_id) = 0;
};

inline constexpr const char* kDefaultResumePrompt =
    "上一步因为 API 额度限制被中断，现在已切换到备用额度。请从中断的地方继续未完成的工作，不要从头开始。";

Result<RotationConfig> load_rotation_config(const db::Database& db, const std::string& workspace_id,
                                            const std::string& tool_id);
// Clamps the hourly cap to 1..20 and the proactive threshold to 50..99.
Status<> set_rotation_config(const db::Database& db, RotationConfig config);
// Ends cool-downs whose time has come; the number of profiles freed.
Result<std::int64_t> expire_cooldowns(const db::Database& db);
Result<std::vector<RotationProfileMeta>> rotation_candidates(const db::Database& db, const std::string& tool_id,
                                                             const std::string& workspace_id);
Result<std::vector<RotationProfileMeta>> list_rotation_meta(const db::Database& db, const std::string& workspace_id,
                                                            const std::string& tool_id);
// [id, order, enrolled] entries: all are decoded before any is written; one transaction.
Status<> set_rotation_order(const db::Database& db, const Json& entries);
Status<> upsert_profile_health(const db::Database& db, const std::string& profile_id, const std::string& state,
                               const std::optional<std::string>& cooled_until,
                               const std::optional<FailureText>& last_error);
Status<> set_profile_unreachable(const db::Database& db, const std::string& profile_id, const FailureText& reason);
// Without `cooled_until`: five hours from now.
Status<> mark_profile_cooling(const db::Database& db, const std::string& profile_id,
                              const std::optional<std::string>& cooled_until, const std::optional<std::string>& reason);
Status<> log_rotation(const db::Database& db, const std::string& workspace_id, const std::string& tool_id,
                      const std::optional<std::string>& session_id, const std::optional<std::string>& from_profile,
                      const std::optional<std::string>& to_profile, const std::string& trigger,
                      const std::string& outcome, const std::optional<std::string>& detail);
Result<std::vector<RotationLogEntry>> list_rotation_log(const db::Database& db, const std::string& workspace_id,
                                                        const std::string& tool_id, std::optional<std::int32_t> limit);

Result<RotationPickResult> pick_next_rotation_profile(const db::Database& db, QuotaVerdicts* quota,
                                                      const std::string& workspace_id, const std::string& tool_id,
                                                      const std::optional<std::string>& current_profile_id);
// true when the profile may be used; a failed test marks it unreachable.
Result<bool> preflight_rotation_profile(const db::Database& db, const std::string& profile_id);

}  // namespace brinvel::api_profiles
