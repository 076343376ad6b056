#pragma once
// Claude Code accounts: adding a further login (prepare, the user's own
// `claude /login`, finalize or abort), what account is logged in and how
// Claude Code authenticates, logging out, importing the current login, and
// preparing Claude Code on a remote host for the workspace's active profile.
// A set-aside login is deleted only after the new one is saved.
#include <optional>
#include <string>

#include "remote/shell.h"
#include "api_profiles/store.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::api_profiles {

struct PrepareNewLoginResult {
  std::string claudeConfigDir;
  bool silentImported = false;
  static constexpr auto fields = std::make_tuple(field("claudeConfigDir", &PrepareNewLoginResult::claudeConfigDir),
                                                 field("silentImported", &PrepareNewLoginResult::silentImported));
};

struct ClaudeAccountInfo {
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::int64_t> expiresAt;
  static constexpr auto fields =
      std::make_tuple(field("email", &ClaudeAccountInfo::email), field("plan", &ClaudeAccountInfo::plan),
                      field("expiresAt", &ClaudeAccountInfo::expiresAt));
};

struct ClaudeAuthStatus {
  std::string mode;
  bool hasOAuth = false;
  bool hasApiKey = false;
  std::optional<std::string> currentBaseUrl;
  static constexpr auto fields =
      std::make_tuple(field("mode", &ClaudeAuthStatus::mode), field("hasOAuth", &ClaudeAuthStatus::hasOAuth),
                      field("hasApiKey", &ClaudeAuthStatus::hasApiKey),
                      field("currentBaseUrl", &ClaudeAuthStatus::currentBaseUrl));
};

struct EnsureRemoteOnboardingResult {
  std::string status;
  bool wroteBaseUrl = false;
  bool wroteApiKey = false;
  std::optional<std::string> remoteAccountEmail;
  std::optional<bool> clearedEnv;
  static constexpr auto fields = std::make_tuple(
      field("status", &EnsureRemoteOnboardingResult::status),
      field("wroteBaseUrl", &EnsureRemoteOnboardingResult::wroteBaseUrl),
      field("wroteApiKey", &EnsureRemoteOnboardingResult::wroteApiKey),
      field("remoteAccountEmail", &EnsureRemoteOnboardingResult::remoteAccountEmail),
      field("clearedEnv", &EnsureRemoteOnboardingResult::clearedEnv));
};

// Remote workspaces need `hosts`; a null `hosts` means no host is connected.
Result<PrepareNewLoginResult> prepare_new_account_login(const db::Database& db, const remote::RemoteShells* hosts,
                                                        const std::optional<std::string>& workspace_id);
Result<ApiProfile> finalize_new_account_login(const db::Database& db, const remote::RemoteShells* hosts,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& workspace_id,
                                              const std::optional<std::string>& model);
Status<> abort_new_account_login(const remote::RemoteShells* hosts, const std::optional<std::string>& workspace_id);

Status<> clear_claude_oauth_login_state(const std::optional<std::string>& workspace_id);
Result<ApiProfile> import_claude_oauth_as_profile(const db::Database& db, const std::string& name);

Result<std::optional<ClaudeAccountInfo>> get_claude_account_info(const db::Database& db, const remote::RemoteShells* hosts,
                                                                 const std::optional<std::string>& profile_id,
                                                                 const std::optional<std::string>& workspace_id);
Result<ClaudeAuthStatus> get_claude_auth_status(const remote::RemoteShells* hosts,
                                                const std::optional<std::string>& workspace_id);

Result<EnsureRemoteOnboardingResult> ensure_remote_claude_onboarding(const db::Database& db,
                                                                     const remote::RemoteShells* hosts,
                                                                     const std::string& workspace_id);

// Switches a remote workspace's Claude Code profile (none: the official login):
// a login is pushed to the host with the previous one archived and put back
// when a later step fails; the host's settings then follow the active profile.
Status<> switch_remote_claude_profile(const db::Database& db, const remote::RemoteShells* hosts,
                                     const std::string& workspace, const std::optional<std::string>& id, bool force);

// Pieces the flows share.
bool global_proxy_for_new_profile(const db::Database& db);
Status<> remove_claude_credentials_file();
Status<> clear_claude_json_login();

}  // namespace brinvel::api_profiles
