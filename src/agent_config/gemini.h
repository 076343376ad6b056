#pragma once
// Gemini CLI's settings.json: the model and the key mode a profile selects,
// how Gemini is signed in, and the environment that carries the active
// profile's key (the key itself never goes into Gemini's files).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/profile_rows.h"
#include "remote/shell.h"
#include "base/json.h"

namespace brinvel::agent_config {

struct GeminiApiConfig {
  std::string api_key;
  std::string model;
  static constexpr auto fields =
      std::make_tuple(field("api_key", &GeminiApiConfig::api_key), field("model", &GeminiApiConfig::model));
};

struct GeminiAuthStatus {
  bool has_oauth = false;
  bool has_api_key = false;
  bool has_env_api_key = false;
  bool has_profile_api_key = false;
  std::optional<std::string> active_profile_name;
  std::string mode = "none";
  static constexpr auto fields = std::make_tuple(
      field("hasOAuth", &GeminiAuthStatus::has_oauth), field("hasApiKey", &GeminiAuthStatus::has_api_key),
      field("hasEnvApiKey", &GeminiAuthStatus::has_env_api_key),
      field("hasProfileApiKey", &GeminiAuthStatus::has_profile_api_key),
      field("activeProfileName", &GeminiAuthStatus::active_profile_name), field("mode", &GeminiAuthStatus::mode));
};

inline constexpr ProfileFamily kGeminiFamily{agents::kGemini.id, "Gemini"};

// The settings object with the model (an empty one removes `model`) and, for a
// non-empty key, security.auth.selectedType "gemini-api-key". Pure.
Json gemini_settings_with(Json settings, const GeminiApiConfig& config);
// The model by its two forms: model.name, else model as a string.
std::string gemini_model_of(const Json& settings);

// Writes the model and key mode into settings.json (sorted, two spaces). A
// settings.json that is not a JSON object is refused and left as it is.
Status<> apply_profile_to_gemini(const GeminiApiConfig& config);

Result<std::string> read_gemini_settings();
// Text that is not JSON is refused (a blank text empties the file); the previous file stays as .bak.
Status<> write_gemini_settings(const std::string& content);
Result<GeminiApiConfig> get_gemini_api_config();

Result<GeminiAuthStatus> get_gemini_auth_status(const db::Database& db, const remote::RemoteShells* hosts,
                                                const std::optional<std::string>& workspace_id);
Result<std::optional<std::string>> get_gemini_active_api_key(const db::Database& db);
Result<std::map<std::string, std::string>> get_gemini_active_env(const db::Database& db);

Status<> update_gemini_api_profile(const db::Database& db, const std::string& id, const ProfileFields& fields);
Status<> switch_gemini_api_profile(const db::Database& db, const std::optional<std::string>& id,
                                   const std::optional<std::string>& workspace_id);

}  // namespace brinvel::agent_config
