#pragma once
// Import of API profiles and agent logins from another instance into the
// running one. The source is only read: its database read-only, its files
// as they are. Secrets are decrypted with the source's key and encrypted
// again with this instance's; an OAuth login already present here is
// refreshed rather than duplicated.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.h"
#include "database/database.h"
#include "shell/app_handle.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel::app {

// One row of a profile table.
struct ImportProfile {
  std::string id, name, provider, api_key, base_url;
  bool is_active = false;
  std::string tool_id, model;
  bool use_proxy = false;
  std::string key_auth_type = "auto", auth_type = "api_key";
  std::optional<std::string> oauth_payload;  // encrypted
  std::string workspace_id = "local", created_at, updated_at;
  // The columns of the source's table: an unset flag is off, an unset kind
  // keeps its default, a blank workspace is the local one.
  static constexpr auto fields = std::make_tuple(
      field("id", &ImportProfile::id), field("name", &ImportProfile::name),
      field("provider", &ImportProfile::provider), field("api_key", &ImportProfile::api_key),
      field("base_url", &ImportProfile::base_url), field("is_active", &ImportProfile::is_active).null_default(),
      field("tool_id", &ImportProfile::tool_id), field("model", &ImportProfile::model),
      field("use_proxy", &ImportProfile::use_proxy).null_default(),
      field("key_auth_type", &ImportProfile::key_auth_type).null_default(),
      field("auth_type", &ImportProfile::auth_type).null_default(),
      field("oauth_payload", &ImportProfile::oauth_payload),
      field("workspace_id", &ImportProfile::workspace_id).null_default().blank_default(),
      field("created_at", &ImportProfile::created_at), field("updated_at", &ImportProfile::updated_at));
};

// What the import needs of the profile store, the secrets and the quota
// state of the running instance; `register_profile_import` registers the
// real one as managed state.
class ProfileImportServices {
 public:
  virtual ~ProfileImportServices() = default;
  // Decrypts an encrypted value with the master key file of another instance's data directory.
  virtual Result<std::string> decrypt_with_key_of(const stdfs::path& data_dir, const std::string& value) = 0;
  virtual Result<std::string> encrypt(const std::string& plain) = 0;
  virtual Result<std::string> decrypt(const std::string& value) = 0;
  // Hands fresh credentials of a tool to the shared credential vault.
  virtual void vault_refresh(const std::string& tool_id, const std::string& credentials) = 0;
  // This instance's profiles of a tool in the workspace "local".
  virtual Result<std::vector<ImportProfile>> list_local_profiles(const std::string& tool_id) = 0;
  virtual Status<> insert_profile(const ImportProfile& profile) = 0;
  virtual Status<> update_profile(const ImportProfile& profile) = 0;
  // The switch "network.proxy.{tool}" is exactly "true".
  virtual Result<bool> proxy_enabled_for(const std::string& tool_id) = 0;
  virtual Status<> reset_quota_state(const std::string& tool_id, const std::string& identity) = 0;
};

// The e-mail of a credential text, trimmed and lower-cased; none when absent.
std::optional<std::string> credential_account_identity(const std::string& tool_id, const std::string& text);
std::optional<std::string> codex_identity_email(const std::string& auth_json);  // as found, not lower-cased
std::optional<std::string> account_key(const std::string& tool_id, const std::optional<std::string>& identity);
std::string token_expiry_hint(std::int64_t expiry_ms, std::int64_t now_ms);
std::string imported_profile_name(const std::string& name, const std::string& source_label);

Result<std::vector<ImportProfile>> read_instance_api_profiles(const InstanceDirs& source,
                                                                            ProfileImportServices& services);

struct ImportableProfileItem {
  std::string import_id, name, tool_id, provider, auth_type, source_kind;
  std::optional<std::string> detail;
  bool can_import = false;
  std::optional<FailureText> reason;
  bool already_exists = false;
  std::optional<std::string> account_key;
  static constexpr auto fields = std::make_tuple(
      field("import_id", &ImportableProfileItem::import_id), field("name", &ImportableProfileItem::name),
      field("tool_id", &ImportableProfileItem::tool_id), field("provider", &ImportableProfileItem::provider),
      field("auth_type", &ImportableProfileItem::auth_type), field("source_kind", &ImportableProfileItem::source_kind),
      field("detail", &ImportableProfileItem::detail), field("can_import", &ImportableProfileItem::can_import),
      field("reason", &ImportableProfileItem::reason), field("already_exists", &ImportableProfileItem::already_exists),
      field("account_key", &ImportableProfileItem::account_key));
};

struct InstanceProfilePreview {
  ImportableInstanceInfo source;
  std::vector<ImportableProfileItem> items;
  static constexpr auto fields =
      std::make_tuple(field("source", &InstanceProfilePreview::source), field("items", &InstanceProfilePreview::items));
};

struct InstanceProfileImportResult {
  std::uint32_t imported_count = 0, replaced_count = 0, skipped_count = 0;
  std::vector<std::string> imported_names, replaced_names;
  std::vector<FailureText> errors;
  static constexpr auto fields = std::make_tuple(
      field("imported_count", &InstanceProfileImportResult::imported_count),
      field("replaced_count", &InstanceProfileImportResult::replaced_count),
      field("skipped_count", &InstanceProfileImportResult::skipped_count),
      field("imported_names", &InstanceProfileImportResult::imported_names),
      field("replaced_names", &InstanceProfileImportResult::replaced_names),
      field("errors", &InstanceProfileImportResult::errors));
};

Result<InstanceProfilePreview> preview_importable_instance_profiles(
    const InstanceState& state, ProfileImportServices& services, std::optional<std::uint32_t> source_instance,
    bool cross_env, std::int64_t now_ms);
Result<InstanceProfileImportResult> import_profiles_from_instance(
    const InstanceState& state, ProfileImportServices& services, std::optional<std::uint32_t> source_instance,
    const std::vector<std::string>& import_ids, bool cross_env, std::int64_t now_ms);

std::int64_t unix_now_ms();

// Offers the login an OAuth profile's payload holds (Claude Code's envelope,
// Codex's auth.json) to the shared credential vault: written when the vault
// has no copy of the account, or only an older one. Vault failures are logged,
// never returned: the profile keeps its own copy. False when the payload is
// not a login of a tool the vault keeps (nothing was offered).
bool offer_profile_login_to_vault(const std::string& tool_id, const std::string& payload);

// The switch "network.proxy.{tool}" is exactly "true".
Result<bool> proxy_enabled_for(const db::Database& db, const std::string& tool_id);

// The services over the running instance's database, its master key and the
// shared credential vault, registered as managed state.
std::shared_ptr<ProfileImportServices> make_profile_import_services(db::Database db);
void register_profile_import(shell::AppHandle& app, const db::Database& db);

}  // namespace brinvel::app
