#pragma once
// One provider per agent: who the agent is, how to find and launch it, and how
// to read its own session store. Providers hold no state; every operation
// reads the agent's files afresh, so any operation may run on any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "providers/types.h"

namespace brinvel::providers {

class CliProvider {
 public:
  virtual ~CliProvider() = default;

  // The operations in their fixed order.
  virtual std::string id() const = 0;
  virtual std::string display_name() const = 0;
  virtual std::string executable() const = 0;
  virtual Result<std::optional<std::string>> detect_version() const = 0;
  virtual std::string install_hint() const = 0;
  virtual Result<SpawnConfig> spawn_config(const SpawnOptions& options) const = 0;
  virtual std::vector<SpawnMode> spawn_modes() const = 0;
  virtual Result<std::optional<std::filesystem::path>> sessions_dir() const = 0;
  virtual Result<bool> session_exists(const std::string& session_id, const std::string& project_path) const = 0;
  virtual Result<SessionState> session_state(const std::string& session_id, const std::string& project_path) const = 0;
  virtual Result<std::optional<std::string>> clone_session(const std::string& session_id,
                                                           const std::string& project_path) const = 0;
  virtual Result<std::optional<std::string>> detect_latest_session(const std::string& project_path) const = 0;
  virtual Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const = 0;
  virtual Result<std::vector<CliSession>> list_all_sessions() const { return list_all_sessions_with_hints({}); }
  virtual Result<std::vector<CliSession>> list_all_sessions_with_hints(const std::vector<std::string>& hints) const = 0;
  virtual Result<std::vector<CliMessage>> read_messages(const std::string& session_id,
                                                        const std::string& project_path) const = 0;
  virtual Result<std::uint64_t> count_messages(const std::string& session_id, const std::string& project_path) const = 0;
  virtual Result<std::optional<std::string>> session_title(const std::string& session_id,
                                                           const std::string& project_path) const = 0;
  virtual Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) const = 0;
  virtual Result<std::vector<ProviderSearchResult>> search_sessions(const std::string& query,
                                                                    std::size_t max_results) const = 0;
  virtual Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                        const std::string& project_path) const = 0;
  virtual Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                                         const std::string& project_path) const = 0;
  virtual std::vector<ModelInfo> models() const = 0;
  virtual std::string default_model() const = 0;
  virtual std::optional<std::string> project_config_filename() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;
};

// Behaviours several providers share.
namespace defaults {
inline std::vector<SpawnMode> all_three_modes() { return {SpawnMode::New, SpawnMode::Resume, SpawnMode::WithPrompt}; }
inline std::vector<SpawnMode> new_and_resume() { return {SpawnMode::New, SpawnMode::Resume}; }
inline Result<std::optional<std::string>> no_clone() { return std::optional<std::string>{}; }
inline Result<std::optional<std::filesystem::path>> no_session_file() { return std::optional<std::filesystem::path>{}; }
inline std::optional<std::string> claude_md() { return std::string("CLAUDE.md"); }
inline std::optional<std::string> agents_md() { return std::string("AGENTS.md"); }
inline ProviderCapabilities all_capabilities() { return ProviderCapabilities{}; }
}  // namespace defaults

// The version of an executable found by `which` on the enhanced PATH:
// "installed" when it is there but prints no version, none when absent.
std::optional<std::string> probe_version_via_which(const std::string& executable);

}  // namespace brinvel::providers
