#pragma once
// How much of the Grok login's allowance is used: weekly credits and the
// monthly billing limit and spend, asked of the Grok CLI's service with the
// key of the local auth.json (sent as a bearer token, never stored).
#include <optional>
#include "agents/proxy_env.h"
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "agent_config/setting_decls.h"

namespace brinvel::agent_config {

// The setting naming the service's base URL (an HTTPS base ending in "/v1").
inline constexpr const char* kGrokBillingBaseUrlDefault = "https://api.x.ai/v1";

struct GrokQuota {
  std::optional<double> weeklyUsagePercent;
  std::optional<std::string> weeklyPeriodEnd;
  std::optional<double> monthlyLimitUsd;
  std::optional<double> monthlyUsedUsd;
  std::optional<std::string> monthlyPeriodEnd;
  std::string plan;
  long statusCode = 0;
  std::string fetchedAt;
  bool hasData = false;
  static constexpr auto fields = std::make_tuple(
      field("weeklyUsagePercent", &GrokQuota::weeklyUsagePercent),
      field("weeklyPeriodEnd", &GrokQuota::weeklyPeriodEnd), field("monthlyLimitUsd", &GrokQuota::monthlyLimitUsd),
      field("monthlyUsedUsd", &GrokQuota::monthlyUsedUsd), field("monthlyPeriodEnd", &GrokQuota::monthlyPeriodEnd),
      field("plan", &GrokQuota::plan), field("statusCode", &GrokQuota::statusCode),
      field("fetchedAt", &GrokQuota::fetchedAt), field("hasData", &GrokQuota::hasData));
};

// None when there is no usable login (nothing is sent).
Result<std::optional<GrokQuota>> fetch_grok_quota(const std::string& base_url,
                                                  const std::optional<agents::ProxySettings>& proxy);
// The command: the base URL from the settings, the proxy when Grok's switch is on.
Result<std::optional<GrokQuota>> get_grok_quota(const db::Database& db);

}  // namespace brinvel::agent_config
