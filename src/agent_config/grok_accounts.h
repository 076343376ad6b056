#pragma once
// Grok account logins: auth.json saved as login profiles, the adding of a
// further account (the current login set aside as auth.json.adding-new and
// deleted only after the new login is saved), auth status and account data.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "database/api_profiles.h"
#include "database/database.h"

namespace brinvel::agent_config {

struct GrokAuth {
  std::string email, expires_at, auth_mode;
};
// The first member (by name) whose object has a non-blank "key"; the key itself stays inside.
std::optional<GrokAuth> parse_grok_auth(std::string_view text);
// The key of that member (for requests only, never stored).
std::optional<std::string> grok_auth_key(std::string_view text);

struct GrokAuthStatus {
  std::string mode;
  bool hasValidAuth = false;
  bool authFileExists = false;
  std::string authFilePath;
  bool hasCustomModel = false;
  bool hasEnvApiKey = false;
  static constexpr auto fields = std::make_tuple(
      field("mode", &GrokAuthStatus::mode), field("hasValidAuth", &GrokAuthStatus::hasValidAuth),
      field("authFileExists", &GrokAuthStatus::authFileExists), field("authFilePath", &GrokAuthStatus::authFilePath),
      field("hasCustomModel", &GrokAuthStatus::hasCustomModel), field("hasEnvApiKey", &GrokAuthStatus::hasEnvApiKey));
};

struct GrokAccountInfo {
  std::string email, expiresAt, authMode;
  static constexpr auto fields =
      std::make_tuple(field("email", &GrokAccountInfo::email), field("expiresAt", &GrokAccountInfo::expiresAt),
                      field("authMode", &GrokAccountInfo::authMode));
};

struct GrokPrepareLogin {
  bool silentImported = false;
  bool hadPrevious = false;
  static constexpr auto fields = std::make_tuple(field("silentImported", &GrokPrepareLogin::silentImported),
                                                 field("hadPrevious", &GrokPrepareLogin::hadPrevious));
};

Result<std::string> load_grok_auth_json();
Result<db::ApiProfile> import_grok_oauth_profile(const db::Database& db, const std::string& name,
                                                 const std::string& text);
Result<db::ApiProfile> import_grok_oauth_as_profile(const db::Database& db, const std::string& name);
Result<GrokPrepareLogin> prepare_grok_new_login(const db::Database& db);
Result<db::ApiProfile> finalize_grok_new_login(const db::Database& db, const std::optional<std::string>& name);
Status<> abort_grok_new_login();
Result<std::optional<GrokAccountInfo>> get_grok_account_info(const db::Database& db,
                                                             const std::optional<std::string>& profile_id);
Result<GrokAuthStatus> get_grok_auth_status();

}  // namespace brinvel::agent_config
