#pragma once
// Pi's auth.json (logins and keys per provider id) and models.json (endpoint
// overrides), the profiles of tool "pi" and switching between them, saved
// logins with the new-login flow, and the import of other agents' key profiles.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remote/shell.h"
#include "base/json.h"
#include "database/api_profiles.h"

namespace brinvel::agent_config {

struct PiCredentialInfo {
  std::string provider;
  std::string auth_type;
  static constexpr auto fields =
      std::make_tuple(field("provider", &PiCredentialInfo::provider), field("authType", &PiCredentialInfo::auth_type));
};

struct PiAuthStatus {
  std::vector<PiCredentialInfo> credentials;
  std::string auth_path;
  static constexpr auto fields =
      std::make_tuple(field("credentials", &PiAuthStatus::credentials), field("authPath", &PiAuthStatus::auth_path));
};

struct CrossImportCandidate {
  std::string source_profile_id;
  std::string source_tool_id;
  std::string source_name;
  std::string source_provider;
  std::string base_url;
  std::string model;
  std::optional<std::string> target_provider;
  FailureText blocked_reason;  // empty when the profile can be imported
  static constexpr auto fields = std::make_tuple(
      field("sourceProfileId", &CrossImportCandidate::source_profile_id),
      field("sourceToolId", &CrossImportCandidate::source_tool_id),
      field("sourceName", &CrossImportCandidate::source_name),
      field("sourceProvider", &CrossImportCandidate::source_provider), field("baseUrl", &CrossImportCandidate::base_url),
      field("model", &CrossImportCandidate::model), field("targetProvider", &CrossImportCandidate::target_provider),
      field("blockedReason", &CrossImportCandidate::blocked_reason));
};

struct PiCrossImportItem {
  std::string source_profile_id;
  std::string target_provider;
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  static constexpr auto fields = std::make_tuple(
      field("sourceProfileId", &PiCrossImportItem::source_profile_id),
      field("targetProvider", &PiCrossImportItem::target_provider), field("name", &PiCrossImportItem::name),
      field("displayName", &PiCrossImportItem::display_name));
};

struct CrossImportResult {
  std::vector<std::string> created;
  std::vector<FailureText> errors;
  static constexpr auto fields =
      std::make_tuple(field("created", &CrossImportResult::created), field("errors", &CrossImportResult::errors));
};

// ---- Entries (pure)
// The api type of a custom-endpoint provider ("openai-compat" → "openai-completions").
std::optional<std::string> pi_custom_provider_api(const std::string& provider);
std::map<std::string, std::string> pi_provider_env_vars(const std::string& provider, const std::string& base_url);
Status<> pi_set_api_key_entry(Json& auth, const std::string& provider, const std::string& key);
Status<> pi_set_login_entry(Json& auth, const std::string& provider, const std::string& credential_text);
Status<> pi_write_custom_endpoint(Json& models, const std::string& provider, const std::string& base_url,
                                  const std::string& api, const std::vector<std::string>& model_names);
// Sets or clears the baseUrl override; answers whether the value changed.
Result<bool> pi_set_base_url_override(Json& models, const std::string& provider, const std::string& base_url);
// Removes baseUrl (and api and models when `all`); answers whether anything went.
bool pi_remove_managed_members(Json& models, const std::string& provider, bool all);

// ---- Local files
// Never fails: anything but a readable JSON object reads as {}.
Json read_pi_auth_json();
// Read-modify-write of auth.json (0600, previous text kept as auth.json.bak).
// A file that holds text but no JSON object is refused, never replaced.
Status<> edit_pi_auth_json(const std::function<Status<>(Json&)>& change);
// Missing or blank is {}; text that is not JSON is refused (never overwritten).
Result<Json> read_pi_models_json();
Status<> write_pi_models_json(const Json& models);

// ---- Status commands
PiAuthStatus get_pi_auth_status();
Result<std::map<std::string, std::string>> get_pi_active_profile_env(const db::Database& db);
bool has_ambient_proxy_env();

// ---- Logins
Result<std::optional<std::string>> snapshot_pi_credentials(const std::string& provider);
Result<std::string> save_pi_oauth_profile(const db::Database& db, const std::string& provider, const std::string& name,
                                          const std::string& credential_text);
Result<std::string> import_pi_credential_profile(const db::Database& db, const std::string& provider,
                                                 const std::string& name);
Result<bool> prepare_pi_new_login(const db::Database& db, const std::string& provider);
Result<std::optional<std::string>> detect_pi_new_login(const std::string& provider);
Result<std::string> finalize_pi_new_login(const db::Database& db, const std::string& provider, const std::string& name);
Status<> abort_pi_new_login();

Result<std::vector<CrossImportCandidate>> list_pi_cross_import_candidates(const db::Database& db,
                                                                          const std::optional<std::string>& workspace_id);
Result<CrossImportResult> import_pi_cross_profiles(const db::Database& db, const std::vector<PiCrossImportItem>& items,
                                                   const std::optional<std::string>& workspace_id);

// ---- Profiles
struct PiProfileInput {
  std::string name;
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::string model;
};
Result<std::vector<db::ApiProfile>> list_pi_api_profiles(const db::Database& db,
                                                         const std::optional<std::string>& workspace_id);
Result<std::string> create_pi_api_profile(const db::Database& db, const PiProfileInput& in,
                                          const std::optional<std::string>& workspace_id);
Status<> update_pi_api_profile(const db::Database& db, const std::string& id, const PiProfileInput& in);
Status<> delete_pi_api_profile(const db::Database& db, const std::string& id);
Status<> switch_pi_api_profile(const db::Database& db, const remote::RemoteShells* hosts,
                               const std::optional<std::string>& id, const std::optional<std::string>& workspace_id);

}  // namespace brinvel::agent_config
