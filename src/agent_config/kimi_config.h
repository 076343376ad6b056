#pragma once
// Kimi Code's config.toml edited as lines: the managed block of an API-key
// profile, the top-level default_model, and the login status. Every line the
// edit does not own is written back byte for byte; a file that is not TOML,
// or an edit whose result would not be, is refused and left as it was.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::agent_config {

inline constexpr const char* kKimiBlockBegin = "# >>> Brinvel 托管区（Kimi 档案）—— 由岚序自动生成，请勿手改 >>>";
inline constexpr const char* kKimiBlockEnd = "# <<< Brinvel 托管区结束 <<<";

std::optional<std::string> toml_read_default_model(std::string_view text);
std::vector<std::string> kimi_model_aliases(std::string_view text);
// The top-level default_model lines removed and, with a value, the new line in
// the place of the first one (or first in the file when there was none).
std::string toml_set_default_model(std::string_view text, const std::optional<std::string>& value);
// The text without the block, and the default model the block remembered.
std::pair<std::string, std::optional<std::string>> kimi_strip_managed_block(std::string_view text);
std::string kimi_render_managed_block(std::string_view text, const std::string& base_url, const std::string& api_key,
                                      const std::string& model);
// Stripped, with the remembered default model put back (or removed).
std::string kimi_remove_managed_block_text(std::string_view text);
// The new text and the alias chosen, none when default_model is set or no alias exists.
std::optional<std::pair<std::string, std::string>> kimi_autofill_default_model(std::string_view text);
// "生成的 config.toml 含重复表头 …" when a table header repeats; then the TOML checks.
Status<> kimi_check_before_write(std::string_view current, std::string_view next);

// Local file. A missing file is empty text; an unreadable one is an error.
Result<std::string> read_kimi_config_text();
Status<> write_kimi_config_text(std::string_view current, const std::string& next);
Status<> kimi_write_managed_block(const std::string& base_url, const std::string& api_key, const std::string& model);
Status<> kimi_remove_managed_block();
// Never fails its caller; the outcome is logged.
void kimi_autofill_default_model_local();

struct KimiAuthStatus {
  std::string mode;
  bool hasValidAuth = false;
  bool hasOauthCredentials = false;
  std::string credentialsDir;
  bool hasApiKey = false;
  std::string configPath;
  std::string defaultModel;
  std::vector<std::string> modelAliases;
  bool needsDefaultModel = false;
  bool oauthProviderConfigured = false;
  static constexpr auto fields = std::make_tuple(
      field("mode", &KimiAuthStatus::mode), field("hasValidAuth", &KimiAuthStatus::hasValidAuth),
      field("hasOauthCredentials", &KimiAuthStatus::hasOauthCredentials),
      field("credentialsDir", &KimiAuthStatus::credentialsDir), field("hasApiKey", &KimiAuthStatus::hasApiKey),
      field("configPath", &KimiAuthStatus::configPath), field("defaultModel", &KimiAuthStatus::defaultModel),
      field("modelAliases", &KimiAuthStatus::modelAliases),
      field("needsDefaultModel", &KimiAuthStatus::needsDefaultModel),
      field("oauthProviderConfigured", &KimiAuthStatus::oauthProviderConfigured));
};

Result<KimiAuthStatus> get_kimi_auth_status();
Status<> set_kimi_default_model(const std::string& alias);

}  // namespace brinvel::agent_config
