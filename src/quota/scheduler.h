#pragma once
// One scheduling step for one account: probe it, record the outcome, send
// what the outcome calls for (nearly used up, reset, login about to expire;
// each once per window, also across restarts) and decide when the account is
// probed next, backing off after errors so a provider is never hammered.
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"
#include "desktop/notification_config.h"
#include "quota/accounts.h"
#include "quota/meters.h"
#include "quota/probes.h"

namespace brinvel::quota {

struct TickDeps {
  ProbeDeps probe;
  // Replaced by tests: the probe, the clock and the notification channel.
  std::function<Result<QuotaProbeOutcome>(const ProbeDeps&, const QuotaAccount&)> run_probe = quota_probe_account;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  std::function<Status<>(const desktop::NotificationPayload&)> notify;
};

struct QuotaSettings {
  double threshold = 85;
  bool notify_low = true, notify_recovered = true, notify_credential = true;
};
QuotaSettings read_quota_settings(const db::Database& db);
// "120" acts as 99, "10" as 50, anything unparsable as 85.
// The low threshold within the range the monitor works in: 50 to 99 percent.
double clamp_threshold(std::int64_t percent);
// "m" and the reset's minute rounded to the nearest; "no-reset" without one.
std::string quota_dedup_marker(const std::optional<std::string>& resets_at);

Status<> quota_scheduler_tick(const TickDeps& deps, const db::Database& db, const QuotaAccount& account);

}  // namespace brinvel::quota
