#pragma once
// Codex's usage windows, credits and reset credits: asked of the account
// through a short-lived `codex app-server` (one handshake, one request, the
// child stopped within a bounded time), else read from the rate-limit
// snapshots Codex writes into its session transcripts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/shell.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel::codex_config {

struct CodexRateLimitWindow {
  double usedPercent = 0;
  std::optional<double> windowMinutes;
  std::optional<std::int64_t> resetsAt;
  std::optional<double> resetsInSeconds;
  std::optional<std::string> capturedAt;
  static constexpr auto fields = std::make_tuple(
      field("usedPercent", &CodexRateLimitWindow::usedPercent),
      field("windowMinutes", &CodexRateLimitWindow::windowMinutes), field("resetsAt", &CodexRateLimitWindow::resetsAt),
      field("resetsInSeconds", &CodexRateLimitWindow::resetsInSeconds),
      field("capturedAt", &CodexRateLimitWindow::capturedAt));
};

struct CodexCredits {
  bool hasCredits = false;
  bool unlimited = false;
  std::optional<std::string> balance;
  static constexpr auto fields =
      std::make_tuple(field("hasCredits", &CodexCredits::hasCredits), field("unlimited", &CodexCredits::unlimited),
                      field("balance", &CodexCredits::balance));
};

struct CodexSpendLimit {
  std::string limit, used;
  std::int32_t remainingPercent = 0;
  std::int64_t resetsAt = 0;
  static constexpr auto fields =
      std::make_tuple(field("limit", &CodexSpendLimit::limit), field("used", &CodexSpendLimit::used),
                      field("remainingPercent", &CodexSpendLimit::remainingPercent),
                      field("resetsAt", &CodexSpendLimit::resetsAt));
};

struct CodexResetCredit {
  std::string id;
  std::optional<std::string> resetType, status;
  std::optional<std::int64_t> grantedAt, expiresAt;
  std::optional<std::string> title, description;
  static constexpr auto fields = std::make_tuple(
      field("id", &CodexResetCredit::id), field("resetType", &CodexResetCredit::resetType),
      field("status", &CodexResetCredit::status), field("grantedAt", &CodexResetCredit::grantedAt),
      field("expiresAt", &CodexResetCredit::expiresAt), field("title", &CodexResetCredit::title),
      field("description", &CodexResetCredit::description));
};

struct CodexRateLimits {
  std::optional<CodexRateLimitWindow> fiveHour, weekly;
  std::optional<std::string> planType;
  std::string source;
  std::optional<CodexCredits> credits;
  std::optional<CodexSpendLimit> individualLimit;
  std::optional<std::string> rateLimitReachedType;
  std::optional<std::int64_t> resetCreditsAvailable;
  std::optional<std::vector<CodexResetCredit>> resetCredits;
  static constexpr auto fields = std::make_tuple(
      field("fiveHour", &CodexRateLimits::fiveHour), field("weekly", &CodexRateLimits::weekly),
      field("planType", &CodexRateLimits::planType), field("source", &CodexRateLimits::source),
      field("credits", &CodexRateLimits::credits), field("individualLimit", &CodexRateLimits::individualLimit),
      field("rateLimitReachedType", &CodexRateLimits::rateLimitReachedType),
      field("resetCreditsAvailable", &CodexRateLimits::resetCreditsAvailable),
      field("resetCredits", &CodexRateLimits::resetCredits));
};

// How the one-shot child is started.
struct OneShotOptions {
  std::string program = "codex";
  std::map<std::string, std::string> env;  // the agent launch environment; applied last
  std::optional<std::string> codex_home;
  std::string search_path;                 // PATH of the child
  // The whole exchange, the child's start included: a node start on a busy
  // machine takes tens of seconds, so only a hang reaches this.
  std::chrono::milliseconds deadline{90000};
  // After the exchange: SIGTERM, then this long before SIGKILL.
  std::chrono::milliseconds grace{2000};
  std::string client_version;
};

// One handshake and one request; the result member of the answer or the failure.
Result<Json> spawn_codex_app_server(const std::string& method, const Json& params, const OneShotOptions& o);

// The record from an "account/rateLimits/read" result.
Result<CodexRateLimits> rate_limits_from_appserver(const Json& result);
// The record from transcript lines (null when no usable window); now in Unix seconds.
std::optional<CodexRateLimits> scan_codex_rollout_rate_limits(const std::vector<std::string>& lines,
                                                              std::int64_t now);
// The local transcripts: at most the 50 newest rollout files under sessions/.
Result<std::optional<CodexRateLimits>> scan_local_rollouts();

// The process-wide cache of the last app-server read.
class RateLimitCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::optional<CodexRateLimits> record;
    FailureText failure = "";
    // The read ran out of time (a caller counts that as a network fault).
    bool timed_out = false;
  };
  std::optional<Outcome> fresh(Clock::time_point now);
  void store(Outcome o, Clock::time_point now);
  void clear();

 private:
  std::mutex mu_;
  std::optional<std::pair<Outcome, Clock::time_point>> slot_;
};

struct RateLimitReader {
  std::function<OneShotOptions()> options;
  RateLimitCache* cache = nullptr;
  std::function<RateLimitCache::Clock::time_point()> now = [] { return RateLimitCache::Clock::now(); };
};

Result<std::optional<CodexRateLimits>> read_codex_rate_limits_appserver(const RateLimitReader& r);
// A remote workspace reads the host's transcripts of the last 14 days; the app-server is local only.
Result<std::optional<CodexRateLimits>> scan_remote_rollouts(remote::RemoteShell& shell);
Result<std::optional<CodexRateLimits>> get_codex_rate_limits(const RateLimitReader& r,
                                                            const std::optional<std::string>& ws,
                                                            const remote::RemoteShells* hosts = nullptr);
Result<std::string> consume_codex_reset_credit(const RateLimitReader& r, const std::optional<std::string>& ws,
                                               const std::optional<std::string>& credit_id);

}  // namespace brinvel::codex_config
