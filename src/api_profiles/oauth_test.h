#pragma once
// Login profiles without a network request: is the login of Claude Code or
// Codex (the current one or a stored profile's) present and unexpired; and the
// models a Claude account may use, asked with its OAuth access token.
#include <optional>
#include <string>
#include <vector>

#include "agents/proxy_env.h"
#include "api_profiles/store.h"
#include "api_profiles/tester.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::api_profiles {

// The text of Codex's auth.json when it holds an OAuth login.
Result<std::string> read_codex_oauth_login();
Result<TestResult> test_oauth_credentials(const db::Database& db, const std::string& tool_id,
                                          const std::optional<std::string>& profile_id);
// Renews a stored Claude login that is about to expire and writes it back.
// The quota monitor owns the token endpoint and registers the real one as
// managed state.
class ClaudeLoginRefresher {
 public:
  virtual ~ClaudeLoginRefresher() = default;
  // The profile's credentials to use now; none when it holds no login; the
  // error's text is the one to show.
  virtual Result<std::optional<std::string>> fresh_credentials(const ApiProfile& profile,
                                                               const std::optional<agents::ProxySettings>& proxy) = 0;
};

// Only a login whose credentials are fresh for two more minutes is asked; a
// stored login that needs a token refresh is renewed through `refresher`, and
// refused with a clear text without one.
Result<std::vector<std::string>> fetch_claude_oauth_models(const db::Database& db,
                                                           const std::optional<std::string>& profile_id,
                                                           bool use_proxy);
Result<std::vector<std::string>> fetch_claude_oauth_models(const db::Database& db,
                                                           const std::optional<std::string>& profile_id,
                                                           bool use_proxy, ClaudeLoginRefresher* refresher);

}  // namespace brinvel::api_profiles
