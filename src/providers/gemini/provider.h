#pragma once
#include <ctime>
#include <functional>

#include "providers/agent_facts.h"
#include "providers/provider.h"

namespace brinvel::providers {

Result<std::filesystem::path> gemini_tmp_dir();
// SHA-256 of the trimmed project path without trailing "/" ("/" stays "/").
std::string gemini_project_hash(std::string_view project_path);
std::vector<std::filesystem::path> all_gemini_session_files();
std::vector<std::filesystem::path> gemini_project_session_files(const std::string& project_path);
std::optional<Json> read_gemini_session_file(const std::filesystem::path& file);
// The user's and the model's messages of a chat file's JSON.
std::vector<CliMessage> gemini_messages_of(const Json& chat);
std::string gemini_session_id(const Json& value, const std::filesystem::path& file);
std::optional<std::filesystem::path> find_gemini_session_file(const std::string& session_id);
std::uint32_t gemini_message_count(const Json& value);

// Gemini: one JSON file per chat under "tmp/<project hash>/chats" of its home.
// Launching is refused from the agent's retirement date on (local date); the
// clock is injectable so the date rule can be tested.
class GeminiProvider final : public CliProvider {
 public:
  using Clock = std::function<std::time_t()>;
  explicit GeminiProvider(Clock clock = {}) : CliProvider(gemini_facts()), clock_(std::move(clock)) {}

  Result<SpawnConfig> spawn_config(const SpawnOptions& options) const override;
  Result<std::optional<std::filesystem::path>> sessions_dir() const override;
  Result<bool> session_exists(const std::string& session_id, const std::string& project_path) const override;
  Result<SessionState> session_state(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> clone_session(const std::string&, const std::string&) const override {
    return defaults::no_clone();
  }
  Result<std::optional<std::string>> detect_latest_session(const std::string& project_path) const override;
  Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const override;
  Result<std::vector<CliSession>> list_all_sessions_with_hints(const std::vector<std::string>& hints) const override;
  Result<std::vector<CliMessage>> read_messages(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::uint64_t> count_messages(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> session_title(const std::string& session_id,
                                                   const std::string& project_path) const override;
  Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) const override;
  Result<std::vector<SearchHit>> search_hits(const std::string& query, std::size_t max_results,
                                             HitForm form) const override;
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string&,
                                                                 const std::string&) const override {
    return defaults::no_session_file();
  }

 private:
  Clock clock_;
};

}  // namespace brinvel::providers
