#pragma once
#include "providers/provider.h"

namespace brinvel::providers {

// The store: "projects/<project folder>/<session id>.jsonl" under the
// CodeBuddy configuration directory.
Result<std::filesystem::path> codebuddy_config_dir();
Result<std::filesystem::path> codebuddy_projects_dir();
std::string codebuddy_project_dir_name(std::string_view project_path);
Result<std::optional<std::filesystem::path>> codebuddy_project_sessions_dir(const std::string& project_path);
// A session id that is not a plain file name (separators, "." or "..") is
// never looked up, so it cannot reach outside the store.
Result<std::optional<std::filesystem::path>> codebuddy_find_session_file(const std::string& project_path,
                                                                        const std::string& session_id);
std::optional<TokenUsage> extract_usage_tokens(const Json& record);

class CodeBuddyProvider final : public CliProvider {
 public:
  std::string id() const override { return "codebuddy"; }
  std::string display_name() const override { return "CodeBuddy"; }
  std::string executable() const override { return "codebuddy"; }
  Result<std::optional<std::string>> detect_version() const override;
  std::string install_hint() const override { return "npm install -g @tencent-ai/codebuddy-code"; }
  Result<SpawnConfig> spawn_config(const SpawnOptions& options) const override;
  std::vector<SpawnMode> spawn_modes() const override { return defaults::all_three_modes(); }
  Result<std::optional<std::filesystem::path>> sessions_dir() const override;
  Result<bool> session_exists(const std::string& session_id, const std::string& project_path) const override;
  Result<SessionState> session_state(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> clone_session(const std::string& session_id,
                                                   const std::string& project_path) const override;
  Result<std::optional<std::string>> detect_latest_session(const std::string& project_path) const override;
  Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const override;
  Result<std::vector<CliSession>> list_all_sessions() const override;
  Result<std::vector<CliSession>> list_all_sessions_with_hints(const std::vector<std::string>& hints) const override;
  Result<std::vector<CliMessage>> read_messages(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::uint64_t> count_messages(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> session_title(const std::string& session_id,
                                                   const std::string& project_path) const override;
  Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) const override;
  Result<std::vector<ProviderSearchResult>> search_sessions(const std::string& query,
                                                            std::size_t max_results) const override;
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                                 const std::string& project_path) const override;
  std::vector<ModelInfo> models() const override;
  std::string default_model() const override { return "hy3"; }
  std::optional<std::string> project_config_filename() const override { return defaults::claude_md(); }
  ProviderCapabilities capabilities() const override { return defaults::all_capabilities(); }
};

}  // namespace brinvel::providers
