#pragma once
#include "providers/provider.h"
#include "providers/title_rules.h"

namespace brinvel::providers {

// The store: "sessions/--<project path with separators as '-'>--/" under the
// Pi agent directory, one "<UTC time>_<session id>.jsonl" file per session.
Result<std::filesystem::path> pi_agent_dir();
Result<std::filesystem::path> pi_sessions_dir();
std::string pi_project_dir_name(std::string_view project_path);
Result<std::optional<std::filesystem::path>> pi_project_sessions_dir(const std::string& project_path);
Result<std::optional<std::filesystem::path>> pi_find_session_file(const std::string& project_path,
                                                                  const std::string& session_id);
std::optional<TokenUsage> parse_pi_usage(const Json& record);
// The session id a file name carries (after the last '_'), or none.
std::optional<std::string> pi_session_id_of(const std::string& file_name);
// Title, work directory, creation time and message count of a session file.
PiSessionInfo read_pi_session_info(const std::filesystem::path& file);

class PiProvider final : public CliProvider {
 public:
  std::string id() const override { return "pi"; }
  std::string display_name() const override { return "Pi"; }
  std::string executable() const override { return "pi"; }
  Result<std::optional<std::string>> detect_version() const override;
  std::string install_hint() const override { return "npm install -g @earendil-works/pi-coding-agent"; }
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
  std::string default_model() const override { return "anthropic/claude-sonnet-5"; }
  std::optional<std::string> project_config_filename() const override { return defaults::agents_md(); }
  ProviderCapabilities capabilities() const override { return defaults::all_capabilities(); }
};

}  // namespace brinvel::providers
