#pragma once
// OpenCode's two files: auth.json (provider and key of a plain profile, or the
// reused Claude Code login) and opencode.json (the provider entries of
// OpenAI-compatible gateways, keys beginning "brinvel-"), plus the status and
// the session environment of the active profile.
#include <map>
#include <optional>
#include <string>

#include "agent_config/profile_rows.h"
#include "base/json.h"

namespace brinvel::agent_config {

struct OpenCodeApiConfig {
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::string model;
  static constexpr auto fields = std::make_tuple(
      field("provider", &OpenCodeApiConfig::provider), field("api_key", &OpenCodeApiConfig::api_key),
      field("base_url", &OpenCodeApiConfig::base_url), field("model", &OpenCodeApiConfig::model));
};

struct OpenCodeAuthStatus {
  bool has_api_key = false;
  bool has_env_api_key = false;
  bool has_profile_api_key = false;
  std::optional<std::string> active_profile_name;
  std::optional<std::string> active_provider;
  std::string mode = "none";
  static constexpr auto fields = std::make_tuple(
      field("hasApiKey", &OpenCodeAuthStatus::has_api_key),
      field("hasEnvApiKey", &OpenCodeAuthStatus::has_env_api_key),
      field("hasProfileApiKey", &OpenCodeAuthStatus::has_profile_api_key),
      field("activeProfileName", &OpenCodeAuthStatus::active_profile_name),
      field("activeProvider", &OpenCodeAuthStatus::active_provider), field("mode", &OpenCodeAuthStatus::mode));
};

inline constexpr ProfileFamily kOpenCodeFamily{agents::kOpenCodeData.id, "OpenCode"};
inline constexpr const char* kOpenCodeSchemaUrl = "https://opencode.ai/config.json";
inline constexpr const char* kClaudeReuseDefaultModel = "anthropic/claude-opus-4-6";

// "brinvel-" and the first eight ASCII letters or digits of the id.
std::string opencode_provider_key(const std::string& profile_id);
// provider "custom" with a model: "{key}/{model}"; else the trimmed model.
std::string opencode_active_model(const std::string& provider, const std::string& profile_id,
                                  const std::string& model);
// Trimmed, trailing "/" removed, "/v1" added to a bare scheme://host. Empty stays empty.
std::string normalize_opencode_base_url(const std::string& base_url);

// Sets the provider's API-key login in auth.json as OpenCode's own login
// writes it ({"<provider id>": {"type": "api", "key": ...}}), the other
// logins kept; an empty key leaves it. A blank provider is refused.
Status<> write_opencode_auth_entry(const OpenCodeApiConfig& config);
// The first API-key login of auth.json (provider id and key).
Result<OpenCodeApiConfig> get_opencode_api_config();
// Writes the gateway entry of a "custom" profile into opencode.json.
Status<> apply_profile_to_opencode(const std::string& profile_id, const std::string& name,
                                   const std::string& base_url, const std::string& model);
// Removes the "brinvel-" entries other than `keep`; writes only when one went.
Status<> prune_opencode_managed_providers(const std::optional<std::string>& keep);

Status<> update_opencode_api_profile(const db::Database& db, const std::string& id, const ProfileFields& fields);
Status<> switch_opencode_api_profile(const db::Database& db, const std::optional<std::string>& id,
                                     const std::optional<std::string>& workspace_id);

Result<OpenCodeAuthStatus> get_opencode_auth_status(const db::Database& db,
                                                    const std::optional<std::string>& workspace_id);
Result<std::optional<std::string>> get_opencode_active_model(const db::Database& db);
Result<std::map<std::string, std::string>> get_opencode_active_env(const db::Database& db);

// The whole auth.json of the reused Claude Code login (API key from Claude's
// settings.json, else its OAuth login), written over OpenCode's auth.json.
Status<> sync_claude_credentials_to_opencode();

}  // namespace brinvel::agent_config
