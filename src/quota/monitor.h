#pragma once
// The quota monitor: which tools and accounts take part, one round (the one
// account due the longest), the manual refresh of every account, the report
// that an agent hit its limit, the account list with enrolment, the usage of
// one API profile, and the verdicts the profile rotation asks for.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api_profiles/oauth_test.h"
#include "api_profiles/rotation.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "quota/accounts.h"
#include "quota/claude.h"
#include "quota/scheduler.h"

namespace brinvel::quota {

std::vector<std::string> quota_enabled_tools(const db::Database& db);
Discovery collect_quota_accounts(const db::Database& db);
// Without the accounts whose every linked profile is opted out; live logins always stay.
std::vector<QuotaAccount> quota_enrolled_accounts(const db::Database& db);

struct Blocked {
  std::string text;
};
struct Used {
  double percent;
};
using BlockStatus = std::variant<std::monostate, Blocked, Used>;
BlockStatus quota_account_block_status(const QuotaAccountState& s, std::time_t now);

class QuotaService : public api_profiles::QuotaVerdicts, public api_profiles::ClaudeLoginRefresher {
 public:
  // `probe_deps` builds what one probe of a tool needs (settings, proxy,
  // Codex reader); `notify` hands a notification to the channels.
  QuotaService(db::Database db, std::function<ProbeDeps(const std::string& tool_id)> probe_deps,
               std::function<Status<>(const desktop::NotificationPayload&)> notify);

  const db::Database& db() const { return db_; }
  ClaudeQuotaCache& claude_cache() { return claude_cache_; }
  TickDeps tick_deps(const std::string& tool_id);
  // Tests replace the probe and the clock.
  void set_tick_override(std::function<void(TickDeps&)> f) { tick_override_ = std::move(f); }

  Result<std::int64_t> run_round();
  // The periodic task's round: the round, then every 1,440th the notify-log pruning.
  void periodic_round();
  std::int64_t refresh_all(std::chrono::milliseconds pause = std::chrono::seconds(3));
  Result<Json> mark_exhausted(const std::string& tool_id, const std::optional<std::string>& reset_hint);
  Json tool_capabilities();
  Status<> set_tool_enabled(const std::string& tool_id, bool enabled);
  Status<> set_account_enrolled(const std::vector<std::string>& profile_ids, bool enrolled);
  Result<Json> list_accounts();
  Result<std::optional<ClaudeQuota>> get_claude_quota(bool force);

  std::vector<Account> accounts(const std::string& tool_id) override;
  std::optional<FailureText> exhausted_reason(const std::string& account_key) override;
  std::optional<api_profiles::ProfileQuotaUsage> usage(const std::string& tool_id,
                                                       const std::string& profile_id) override;
  Result<std::optional<std::string>> fresh_credentials(const api_profiles::ApiProfile& profile,
                                                       const std::optional<agents::ProxySettings>& proxy) override;

 private:
  db::Database db_;
  std::function<ProbeDeps(const std::string&)> probe_deps_;
  std::function<Status<>(const desktop::NotificationPayload&)> notify_;
  std::function<void(TickDeps&)> tick_override_;
  ClaudeQuotaCache claude_cache_;
  std::atomic<std::uint64_t> rounds_{0};
};

}  // namespace brinvel::quota
