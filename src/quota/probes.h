#pragma once
// One probe: ask the provider of one account how much of its quota is used
// and answer with meters and a classified status. Claude through its usage
// endpoint (renewing a stored login first), Codex through the app-server's
// "account/rateLimits/read", Grok through its billing service, Kimi, MiniMax
// and OpenCode through their HTTP endpoints, Antigravity through its
// command-line program. Hosts come from settings so a test's stand-in on
// loopback can take their place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/proxy_env.h"
#include "base/result.h"
#include "codex_config/rate_limits.h"
#include "database/database.h"
#include "quota/accounts.h"
#include "quota/answers.h"
#include "quota/claude.h"
#include "quota/meters.h"
#include "quota/setting_decls.h"

namespace brinvel::quota {

inline constexpr const char* kMiniMaxGlobalOrigin = "https://www.minimax.io";
inline constexpr const char* kMiniMaxGlobalDomain = "minimax.io";
inline constexpr const char* kMiniMaxMainlandOrigin = "https://www.minimaxi.com";
inline constexpr const char* kOpenCodeBaseDefault = "https://opencode.ai";
inline constexpr std::chrono::seconds kAgyLimit{40};

// What a probe reaches beyond the account itself.
struct ProbeDeps {
  const db::Database* db = nullptr;
  std::optional<agents::ProxySettings> proxy;
  ClaudeQuotaCache* claude_cache = nullptr;
  ClaudeEndpoints claude;
  std::string grok_base;
  std::string kimi_base;
  std::optional<std::string> minimax_base;  // replaces both sites
  std::string opencode_base = kOpenCodeBaseDefault;
  std::function<Result<std::optional<codex_config::CodexRateLimits>>()> codex_rate_limits;
  // The user's own path of `agy`, when set.
  std::function<std::optional<std::string>()> agy_custom_path;
  std::chrono::seconds agy_limit = kAgyLimit;
};
// Hosts from the settings (the defaults otherwise).
void apply_probe_settings(ProbeDeps& deps, const agents::SettingsList& settings);

Result<QuotaProbeOutcome> quota_probe_account(const ProbeDeps& deps, const QuotaAccount& account);

// Runs `agy` and reads its usage report (the login check is the caller's).
QuotaProbeOutcome antigravity_usage(const ProbeDeps& deps);

}  // namespace brinvel::quota
