#pragma once
// Antigravity logins as profiles: the credential in the keyring, its parsed
// view, the profile commands and switch, the adding of a further account
// (the previous login set aside in a second entry, deleted only after the new
// login is saved), the e-mail learnt from the OAuth user-information service,
// and the CLI's settings.json as plain text.
#include <optional>
#include <string>
#include <vector>

#include "remote/shell.h"
#include "base/json.h"
#include "base/result.h"
#include "database/api_profiles.h"
#include "database/database.h"
#include "agent_config/setting_decls.h"

namespace brinvel::agent_config {

inline constexpr const char* kGoogleUserinfoBaseUrlDefault = "https://openidconnect.googleapis.com";

struct AntigravityAccountInfo {
  std::string email, expiresAt, authMode;
  bool expired = false;
  static constexpr auto fields = std::make_tuple(
      field("email", &AntigravityAccountInfo::email), field("expiresAt", &AntigravityAccountInfo::expiresAt),
      field("authMode", &AntigravityAccountInfo::authMode), field("expired", &AntigravityAccountInfo::expired));
};

struct AntigravityAuthStatus {
  std::string mode = "none";
  bool hasCredential = false;
  std::string expiresAt, authMode;
  bool expired = false;
  static constexpr auto fields = std::make_tuple(
      field("mode", &AntigravityAuthStatus::mode), field("hasCredential", &AntigravityAuthStatus::hasCredential),
      field("expiresAt", &AntigravityAuthStatus::expiresAt), field("authMode", &AntigravityAuthStatus::authMode),
      field("expired", &AntigravityAuthStatus::expired));
};

struct AntigravityPrepareLogin {
  bool silentImported = false;
  bool hadPrevious = false;
  static constexpr auto fields = std::make_tuple(field("silentImported", &AntigravityPrepareLogin::silentImported),
                                                 field("hadPrevious", &AntigravityPrepareLogin::hadPrevious));
};

std::optional<AntigravityAccountInfo> parse_antigravity_credential(const std::string& text);
// Compact JSON with the members of every object in ascending order of their names.
std::string sorted_compact_json(const Json& value);
std::string without_stored_email(const std::string& text);
std::string with_stored_email(const std::string& text, const std::string& email);
// "远程工作区暂不支持{action}：…" for "remote:" workspaces.
Status<> reject_remote_workspace(const std::string& workspace_id, const std::string& action);
Result<std::string> read_current_antigravity_credential();

// Where the e-mail of a login is asked for, and whether through the proxy.
struct AntigravityUserinfo {
  std::string base_url = kGoogleUserinfoBaseUrlDefault;
  std::optional<std::string> proxy_url;
  bool proxy_enabled = false;
};
AntigravityUserinfo antigravity_userinfo(const db::Database& db);
// The credential with "_brinvel_email" when the service names the account; never fails.
std::string attach_antigravity_email(const AntigravityUserinfo& svc, const std::string& text);
Result<db::ApiProfile> import_antigravity_credential_profile(const db::Database& db, bool proxy_enabled,
                                                             const std::optional<std::string>& name,
                                                             const std::string& text);

Result<std::vector<db::ApiProfile>> list_antigravity_api_profiles(const db::Database& db,
                                                                  const std::optional<std::string>& ws);
Status<> update_antigravity_api_profile(const db::Database& db, const std::string& id, const std::string& name,
                                        bool use_proxy);
Status<> delete_antigravity_api_profile(const db::Database& db, const std::string& id,
                                        const std::optional<std::string>& ws);
Status<> switch_antigravity_api_profile(const db::Database& db, const std::optional<std::string>& id,
                                        const std::optional<std::string>& ws);
Result<AntigravityAuthStatus> get_antigravity_auth_status();
Result<std::optional<AntigravityAccountInfo>> get_antigravity_account_info(
    const db::Database& db, const std::optional<std::string>& profile_id);

Result<AntigravityPrepareLogin> prepare_antigravity_new_login(const db::Database& db,
                                                              const std::optional<std::string>& ws);
Result<db::ApiProfile> finalize_antigravity_new_login(const db::Database& db, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& ws);
Status<> abort_antigravity_new_login();
Result<db::ApiProfile> import_antigravity_oauth_as_profile(const db::Database& db, const std::string& name,
                                                           const std::optional<std::string>& ws);

Result<std::string> read_antigravity_config(const remote::RemoteShells* hosts,
                                            const std::optional<std::string>& ws);
Status<> write_antigravity_config(const remote::RemoteShells* hosts, const std::optional<std::string>& ws,
                                  const std::string& content);

}  // namespace brinvel::agent_config
