#pragma once
// Codex's settings as the workbench writes them: identities of logins, the
// provider entries it owns (marked x_brinvel_managed), the model's context
// window, and the profile applications and resets of config.toml / auth.json.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/toml.h"

#include "base/json.h"
#include "base/result.h"

namespace brinvel::codex_config {

struct CodexIdTokenClaims {
  std::optional<std::int64_t> exp;
  std::optional<std::string> email, plan, name, account_id;
};

std::optional<CodexIdTokenClaims> parse_codex_id_token(const std::string& auth_json);
// Equal account ids when both have one; else, when neither has one, equal e-mails ignoring ASCII case.
bool same_account(const CodexIdTokenClaims& a, const CodexIdTokenClaims& b);

struct CodexApiConfig {
  std::string base_url, api_key, model, model_provider;
  static constexpr auto fields =
      std::make_tuple(field("base_url", &CodexApiConfig::base_url), field("api_key", &CodexApiConfig::api_key),
                      field("model", &CodexApiConfig::model), field("model_provider", &CodexApiConfig::model_provider));
};

std::string codex_provider_id(const std::string& model_provider);
std::optional<std::int64_t> codex_context_window_for_model(const std::string& model);

// The local Responses-to-Chat proxy that some providers need. Its owner
// registers the real one; without it such a profile cannot be applied.
struct CodexProxyPort {
  // Sets the upstream, starts the proxy when needed, answers its port.
  std::function<Result<std::uint16_t>(const std::string& upstream)> route_to;
  // The port it listens on (or would).
  std::function<std::uint16_t()> port;
};
inline constexpr std::uint16_t kDefaultCodexProxyPort = 15700;

bool classify_provider_base_url(const std::string& base_url, const std::string& provider, std::uint16_t proxy_port);
bool prune_managed_codex_providers(toml::table& t, const std::vector<std::string>& keep);
// Removes model_provider, model, model_context_window and every managed entry; true when something went.
bool strip_model_override(toml::table& t);

Status<> apply_profile_to_codex_config(const CodexApiConfig& cfg, const CodexProxyPort* proxy);
// A login's auth.json text trimmed, or "OAuth 凭证格式错误（不是合法 JSON）: {}".
Result<std::string> checked_login_text(const std::string& credentials);
// Writes a login's auth.json (0600, backed up first) and removes the workbench's model override.
Status<> apply_oauth_payload_to_codex(const std::string& credentials);
// The switch to no profile: the model override goes; auth.json, when present,
// is backed up and then holds "{}".
Status<> reset_codex_to_defaults();
Status<> clear_codex_model_override();

Result<CodexApiConfig> get_codex_api_config();
// Start-up: managed (or workbench-shaped) provider entries declare requires_openai_auth
// when auth.json holds an API key. Logs its failure.
void repair_codex_provider_auth();
// Start-up: a login interrupted before it was finished gets its previous auth.json back.
void restore_interrupted_login();

// The raw text of the two files (empty when missing) and their replacement.
Result<std::string> read_codex_file(const char* name);
// The raw editor's texts: refused when they would not parse (a blank auth.json empties it).
Status<> check_codex_config_text(const std::string& text);
Status<> check_codex_auth_text(const std::string& text);
Status<> write_codex_config_text(const std::string& text);
Status<> write_codex_auth_text(const std::string& text);

}  // namespace brinvel::codex_config
