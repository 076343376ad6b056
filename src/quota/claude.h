#pragma once
// Claude's usage windows: fetched from the provider's usage endpoint with the
// login's access token, kept in an in-process entry and in the cache file
// shared with the deployed status line (".quota-cache.json"), and held back
// after 429 answers by the cooldown both sides keep in
// ".statusline-refresh.lock". Also the renewal of an OAuth login stored in an
// API profile, one refresh per account at a time in this process and under
// the vault lock across instances, so a rotating refresh token is never
// spent twice.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/proxy_env.h"
#include "api_profiles/store.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "quota/setting_decls.h"

namespace brinvel::quota {

inline constexpr const char* kClaudeApiBaseDefault = "https://api.anthropic.com";
inline constexpr const char* kClaudeTokenUrlDefault = "https://console.anthropic.com/v1/oauth/token";
inline constexpr const char* kClaudeTokenFallbackDefault = "https://platform.claude.com/v1/oauth/token";
inline constexpr const char* kClaudeOAuthClientIdDefault = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";

struct ClaudeQuotaWindow {
  double usedPercent = 0;
  std::optional<std::string> resetsAt;
  static constexpr auto fields = std::make_tuple(field("usedPercent", &ClaudeQuotaWindow::usedPercent),
                                                 field("resetsAt", &ClaudeQuotaWindow::resetsAt));
};

struct ClaudeQuota {
  std::optional<ClaudeQuotaWindow> fiveHour, sevenDay, sevenDayOpus, sevenDaySonnet;
  std::optional<std::string> plan, email;
  std::uint16_t statusCode = 0;
  std::string fetchedAt;
  bool hasData = false, needsRefresh = false, needsLogin = false, blockedByRegion = false;
  std::optional<FailureText> error;
  bool stale = false;
  static constexpr auto fields = std::make_tuple(
      field("fiveHour", &ClaudeQuota::fiveHour), field("sevenDay", &ClaudeQuota::sevenDay),
      field("sevenDayOpus", &ClaudeQuota::sevenDayOpus), field("sevenDaySonnet", &ClaudeQuota::sevenDaySonnet),
      field("plan", &ClaudeQuota::plan), field("email", &ClaudeQuota::email),
      field("statusCode", &ClaudeQuota::statusCode), field("fetchedAt", &ClaudeQuota::fetchedAt),
      field("hasData", &ClaudeQuota::hasData), field("needsRefresh", &ClaudeQuota::needsRefresh),
      field("needsLogin", &ClaudeQuota::needsLogin), field("blockedByRegion", &ClaudeQuota::blockedByRegion),
      field("error", &ClaudeQuota::error), field("stale", &ClaudeQuota::stale));
};

// Where the provider is reached; settings may point it at another host (a
// test's stand-in on loopback).
struct ClaudeEndpoints {
  std::string api_base = kClaudeApiBaseDefault;
  std::vector<std::string> token_urls = {kClaudeTokenUrlDefault, kClaudeTokenFallbackDefault};
  std::string client_id = kClaudeOAuthClientIdDefault;
};
ClaudeEndpoints claude_endpoints(const agents::SettingsList& settings);

// The one in-process entry, and the per-account refresh gates.
class ClaudeQuotaCache {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<ClaudeQuota> fresh(const std::optional<std::string>& email, Clock::time_point now);
  void store(ClaudeQuota q, const std::optional<std::string>& email, Clock::time_point now);
  void clear();
  // Held while one refresh of the account runs in this process.
  std::shared_ptr<std::mutex> refresh_gate(const std::string& account);

 private:
  std::mutex mu_;
  struct Entry {
    ClaudeQuota quota;
    std::optional<std::string> email;
    Clock::time_point stored;
  };
  std::optional<Entry> entry_;
  std::map<std::string, std::shared_ptr<std::mutex>> gates_;
};

// A quota that says only its status (no windows), fetched now.
ClaudeQuota failure_quota(std::uint16_t status, const std::optional<std::string>& plan,
                          const std::optional<std::string>& email);
ClaudeQuota parse_claude_usage(const std::string& body, const std::optional<std::string>& email,
                               const std::optional<std::string>& plan);
// The cache file's quota when it qualifies, with its `_cached_at`.
std::optional<std::pair<ClaudeQuota, double>> read_shared_quota_cache(const std::string& text,
                                                                      const std::optional<std::string>& email,
                                                                      std::int64_t now, std::int64_t max_age,
                                                                      const std::optional<std::string>& plan);

Result<std::optional<ClaudeQuota>> fetch_claude_quota(const ClaudeEndpoints& ep,
                                                      const std::optional<std::string>& email,
                                                      const std::optional<agents::ProxySettings>& proxy,
                                                      const std::string& credentials, bool write_shared_cache);
Result<std::optional<ClaudeQuota>> claude_quota_cached(ClaudeQuotaCache& cache, const ClaudeEndpoints& ep,
                                                       const std::optional<agents::ProxySettings>& proxy, bool force);

// --- renewal of a stored login ------------------------------------------------
enum class RefreshErrorKind { Invalid, Temporary, Failed };
struct RefreshError {
  RefreshErrorKind kind;
  FailureText message = "";
};
FailureText refresh_error_to_string(const RefreshError& e);
std::string refresh_response_snippet(const std::string& body);

struct RefreshOutcome {
  enum class Type { Credentials, WriteBackFailed, Error } type = Type::Credentials;
  std::optional<std::string> credentials;  // Credentials: none means nothing to refresh
  FailureText write_back_message = "";  // WriteBackFailed: why the profile was not written
  std::optional<RefreshError> error;
};
// Fresh: expiresAt more than two minutes ahead of now (epoch milliseconds).
bool credentials_fresh(const std::string& credentials, std::int64_t now_ms);
RefreshOutcome refresh_claude_oauth_token(ClaudeQuotaCache& gates, const ClaudeEndpoints& ep,
                                          const api_profiles::ApiProfile& profile,
                                          const std::optional<agents::ProxySettings>& proxy, const db::Database& db);

}  // namespace brinvel::quota
