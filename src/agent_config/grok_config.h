#pragma once
// Grok CLI profiles: a key profile becomes the managed block at the end of
// config.toml, a login profile becomes auth.json (and the block goes). The
// rest of the user's config.toml is kept byte for byte.
#include <optional>
#include "agents/proxy_env.h"
#include <string>
#include <string_view>
#include <vector>

#include "remote/shell.h"
#include "base/result.h"
#include "database/api_profiles.h"
#include "database/database.h"

namespace brinvel::agent_config {

inline constexpr const char* kGrokBlockBegin = "# >>> Brinvel 托管区（Grok 档案）—— 由岚序自动生成，请勿手改 >>>";
inline constexpr const char* kGrokBlockEnd = "# <<< Brinvel 托管区结束 <<<";

// Removes the managed block (and the one empty line the program put before it).
// A block whose end marker was lost ends at the next table the block never holds.
std::string strip_grok_managed_block(std::string_view text);
// The stripped text, one empty line, then the block for these model ids.
std::string render_grok_config(std::string_view current, const std::string& base_url, const std::string& api_key,
                               const std::vector<std::string>& model_ids);
// Built-in ids, then the endpoint's "/models" ids, then the extra ids; never fails.
std::vector<std::string> collect_grok_model_ids(const std::string& base_url, const std::string& api_key,
                                                const std::vector<std::string>& extra,
                                                const std::optional<agents::ProxySettings>& proxy);
// The trimmed base URL; "端点地址不能为空" / "API 密钥不能为空".
Result<std::string> validate_grok_endpoint(std::string_view base_url, std::string_view api_key);

Result<std::string> read_grok_config_text();
Status<> remove_grok_managed_block();
Status<> apply_grok_key_profile_local(const std::string& base_url, const std::string& api_key,
                                      const std::vector<std::string>& extra,
                                      const std::optional<agents::ProxySettings>& proxy);
Status<> apply_grok_oauth_profile_local(const std::string& login_json);
std::optional<agents::ProxySettings> grok_proxy_settings(const db::Database& db);

Result<std::vector<db::ApiProfile>> list_grok_api_profiles(const db::Database& db, const std::optional<std::string>& ws);
Result<std::string> create_grok_api_profile(const db::Database& db, const std::string& name,
                                            const std::string& base_url, const std::string& api_key,
                                            const std::string& model, const std::optional<std::string>& ws);
Status<> update_grok_api_profile(const db::Database& db, const std::string& id, const std::string& name,
                                 const std::string& base_url, const std::string& api_key, const std::string& model);
Status<> delete_grok_api_profile(const db::Database& db, const std::string& id);
Status<> switch_grok_api_profile(const db::Database& db, const remote::RemoteShells* hosts,
                                 const std::optional<std::string>& id, const std::optional<std::string>& ws);

}  // namespace brinvel::agent_config
