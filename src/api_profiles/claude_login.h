#pragma once
// Claude Code's login on disk: the credential file, its rolling backups,
// writing a login profile back (switching to it), refreshing stored login
// profiles from what Claude Code itself refreshed, and the hand-over of login
// credentials to the credential vault shared by all instances. Credential
// files are written 0600 through the atomic writer and never re-serialised.
#include <cstdint>
#include <optional>
#include <string>

#include "api_profiles/store.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::api_profiles {

// The decrypted payload of a Claude Code login profile.
struct ClaudeOAuthEnvelope {
  int v = 1;
  std::string credentials;
  std::optional<std::string> email;
};
Result<ClaudeOAuthEnvelope> parse_envelope(const std::string& text);
std::string envelope_text(const ClaudeOAuthEnvelope& e);

struct ClaudeOAuthSummary {
  std::optional<std::string> subscription_type;
  std::optional<std::int64_t> expires_at;
};

// `claudeAiOauth.accessToken` when non-empty; "凭证不是合法 JSON: {}" or
// "当前不是 Claude OAuth 模式（缺少 claudeAiOauth.accessToken）" otherwise.
Result<std::string> claude_oauth_access_token(const std::string& credentials);
std::optional<ClaudeOAuthSummary> parse_claude_oauth_credentials(const std::string& credentials);
// The display text of a refresh-token expiry that has passed, else none.
std::optional<std::string> refresh_token_expired_at(const std::string& credentials);

// .credentials.json of the configuration directory: its text (none when the
// directory is unknown, the file absent, unreadable or blank), or parsed.
std::optional<std::string> read_claude_credentials_text();
Result<Json> read_claude_credentials();
// The logged-in account of .claude.json.
std::optional<std::string> read_claude_account_email();

void set_claude_json_account(Json& claude_json, const std::optional<std::string>& email);
// Copies .credentials.json to ".credentials.json.bak.<stamp>-<six>" and keeps the three newest.
Status<> backup_claude_credentials();
// A login whose refresh token has passed its recorded expiry is refused unless
// forced; a forced one logs `forced_warning` with the date in place of "{}".
Status<> check_refresh_expiry(const std::string& credentials, bool force, const std::string& forced_warning);
// Writes a login (the envelope's text) into Claude Code's local files.
Status<> switch_claude_profile(const std::string& envelope_json, bool force);

// The envelope of a login profile with the vault's copy of its account in it.
Result<std::string> resolve_claude_oauth_envelope(const ApiProfile& profile);
// The vault's copy of an account replaces the envelope's credentials.
ClaudeOAuthEnvelope resolve_envelope_credentials(ClaudeOAuthEnvelope e, const std::string& tool_id);
// Disk wins: the first login profile of the logged-in account takes the
// credentials Claude Code holds now. true when a profile was refreshed.
Result<bool> reconcile_oauth(const db::Database& db);

// The vault key "<tool>:<trimmed account>", none for a blank account.
std::optional<std::string> prefixed_nonempty(const std::string& tool_id, const std::optional<std::string>& account);
// Offers credentials to the vault; written only when fresher. Logged, never failing.
void vault_refresh_profile_credentials(const std::string& tool_id, const std::optional<std::string>& account,
                                       const std::string& credentials);
// Writes unconditionally (a new login). Logged, never failing.
void vault_write_profile_credentials(const std::string& tool_id, const std::optional<std::string>& account,
                                     const std::string& credentials);

// A sealed envelope {v:1, credentials, email}.
Result<std::string> build_claude_oauth_envelope(const std::string& credentials, const std::optional<std::string>& email);
// The profile is a login profile holding exactly this e-mail.
bool profile_holds_account(const ApiProfile& p, const std::string& email);
// The envelope's non-blank e-mail of a login profile.
std::optional<std::string> expected_account_email(const ApiProfile& p);

}  // namespace brinvel::api_profiles
