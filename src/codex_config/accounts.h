#pragma once
// Codex profiles in the profile store and what a switch, a login or an import
// does to Codex's files. A login is saved before anything is moved, and a
// set-aside login is deleted only once it is known to be saved.
#include <optional>
#include <string>
#include <vector>

#include "remote/shell.h"
#include "base/json.h"
#include "base/result.h"
#include "codex_config/config.h"
#include "database/api_profiles.h"
#include "database/database.h"

namespace brinvel::codex_config {

// What a command needs beyond the files: the store, the proxy (may be absent)
// and the connected hosts for remote workspaces (null: none connected).
struct Env {
  db::Database db;
  const CodexProxyPort* proxy = nullptr;
  const remote::RemoteShells* hosts = nullptr;
};

// "local" for an absent id; refuses a remote workspace for the rows that work on this machine only.
Result<std::string> local_workspace(const std::optional<std::string>& workspace_id);

struct CodexProfileInput {
  std::string name, provider, api_key, base_url, model;
  bool use_proxy = false;
};

Result<std::vector<db::ApiProfile>> list_codex_api_profiles(const Env& env, const std::optional<std::string>& ws);
Result<db::ApiProfile> create_codex_api_profile(const Env& env, const CodexProfileInput& in,
                                                const std::optional<std::string>& ws);
Status<> update_codex_api_profile(const Env& env, const std::string& id, const CodexProfileInput& in);
Status<> delete_codex_api_profile(const Env& env, const std::string& id);
Status<> switch_codex_api_profile(const Env& env, const std::optional<std::string>& id,
                                  const std::optional<std::string>& ws);
// At start-up: a local switch killed between Codex's files and the database is
// done again, so the two agree (see api_profiles::finish_killed_switch).
Status<> finish_interrupted_codex_switch(const Env& env);

// The plain login of a login profile; the shared vault's copy for its e-mail wins.
Result<std::string> load_profile_oauth_payload(const db::ApiProfile& p);

struct PrepareCodexLoginResult {
  std::string codexHomeLabel;
  bool silentImported = false;
  bool hadPrevious = false;
  static constexpr auto fields = std::make_tuple(field("codexHomeLabel", &PrepareCodexLoginResult::codexHomeLabel),
                                                 field("silentImported", &PrepareCodexLoginResult::silentImported),
                                                 field("hadPrevious", &PrepareCodexLoginResult::hadPrevious));
};

Result<PrepareCodexLoginResult> prepare_new_codex_login(const Env& env, const std::optional<std::string>& ws);
Result<db::ApiProfile> finalize_new_codex_login(const Env& env, const std::optional<std::string>& name,
                                                const std::optional<std::string>& ws);
Result<bool> abort_new_codex_login(const std::optional<std::string>& ws,
                                   const remote::RemoteShells* hosts = nullptr);
Result<db::ApiProfile> import_codex_oauth_as_profile(const Env& env, const std::string& name,
                                                     const std::optional<std::string>& ws);

struct CodexAccountInfo {
  std::optional<std::string> email, plan, name, accountId;
  std::optional<std::int64_t> expiresAt;
  static constexpr auto fields =
      std::make_tuple(field("email", &CodexAccountInfo::email), field("plan", &CodexAccountInfo::plan),
                      field("name", &CodexAccountInfo::name), field("accountId", &CodexAccountInfo::accountId),
                      field("expiresAt", &CodexAccountInfo::expiresAt));
};

Result<std::optional<CodexAccountInfo>> get_codex_account_info(const Env& env,
                                                               const std::optional<std::string>& profile_id,
                                                               const std::optional<std::string>& ws);

struct CodexAuthStatus {
  std::string mode;
  bool hasValidAuth = false;
  bool authFileExists = false;
  std::string authFilePath;
  bool envApiKeyConflict = false;
  static constexpr auto fields = std::make_tuple(
      field("mode", &CodexAuthStatus::mode), field("hasValidAuth", &CodexAuthStatus::hasValidAuth),
      field("authFileExists", &CodexAuthStatus::authFileExists), field("authFilePath", &CodexAuthStatus::authFilePath),
      field("envApiKeyConflict", &CodexAuthStatus::envApiKeyConflict));
};

// "oauth", "api_key" or "none".
std::string classify_codex_auth(const std::string& text);
Result<CodexAuthStatus> get_codex_auth_status(const std::optional<std::string>& ws,
                                              const remote::RemoteShells* hosts = nullptr);

}  // namespace brinvel::codex_config
