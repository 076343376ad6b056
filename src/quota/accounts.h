#pragma once
// Who the monitor watches: per tool, the current login and the API profiles
// that hold a login or key of the same provider, merged into one account per
// account key. Discovery only reads (login files, the keyring, the profile
// rows) and never fails; a profile list it could not read is reported as
// `incomplete` so that nobody deletes rows on its word.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_profiles/store.h"
#include "database/database.h"

namespace brinvel::quota {

struct QuotaAccount {
  std::string account_key;
  std::string tool_id;
  std::vector<std::string> profile_ids;
  std::optional<std::string> email;
  std::optional<std::string> profile_id;
  bool is_live_login = false;
};

struct Discovery {
  std::vector<QuotaAccount> accounts;
  bool incomplete = false;
};

Discovery discover_quota_accounts(const db::Database& db, const std::string& tool_id);

// --- the agents' logins, as the monitor reads them ---------------------------
struct ClaudeLoginInfo {
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> email, subscription_type;
};
std::optional<ClaudeLoginInfo> current_claude_oauth();
// The credentials text (the vault's copy when it knows the account) and the envelope's e-mail.
std::optional<std::pair<std::string, std::optional<std::string>>> profile_oauth_envelope(
    const api_profiles::ApiProfile& p);
std::optional<std::string> codex_login_identity();
std::optional<std::string> grok_login_identity();
std::optional<std::string> antigravity_login_identity();
// The trimmed "_brinvel_email" of a stored credential JSON.
std::optional<std::string> credential_stored_email(const std::string& text);
// OPENCODE_GO_API_KEY, else the "opencode-go" API entry of OpenCode's auth.json.
std::optional<std::string> opencode_go_api_key();

}  // namespace brinvel::quota
