#pragma once
#include "providers/agent_facts.h"
#include "providers/jsonl_store.h"
#include "providers/provider.h"
#include "providers/title_rules.h"

namespace brinvel::providers {

// The store: "sessions/--<project path with separators as '-'>--/" under the
// Pi agent directory, one "<UTC time>_<session id>.jsonl" file per session.
Result<std::filesystem::path> pi_sessions_dir();
std::string pi_project_dir_name(std::string_view project_path);
// What stands in the conversation where Pi compacted it.
inline constexpr std::string_view kPiCompactionSeparator = "── 对话已压缩 /compact ──";
Result<std::optional<std::filesystem::path>> pi_project_sessions_dir(const std::string& project_path);
Result<std::optional<std::filesystem::path>> pi_find_session_file(const std::string& project_path,
                                                                  const std::string& session_id);
std::optional<TokenUsage> parse_pi_usage(const Json& record);
// The session id a file name carries (after the last '_'), or none.
std::optional<std::string> pi_session_id_of(const std::string& file_name);
// Title, work directory, creation time and message count of a session file,
// and of a session file's text (a host's that came whole in its listing).
PiSessionInfo read_pi_session_info(const std::filesystem::path& file);
PiSessionInfo pi_session_info_of_text(std::string_view lines);

class PiProvider final : public JsonlSessionStore {
 public:
  PiProvider() : JsonlSessionStore(pi_facts()) {}
  Result<SpawnConfig> launch(const SpawnOptions& options, agents::Argv& argv) const override;
  Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) const override;

 protected:
  Result<std::filesystem::path> store_dir() const override;
  Result<std::optional<std::filesystem::path>> project_folder(const std::string& project_path) const override;
  std::optional<std::string> session_id_of_file(const std::string& file_name) const override;
  std::optional<std::filesystem::path> file_in_folder(const std::filesystem::path& folder,
                                                      const std::string& session_id) const override;
  std::string clone_file_name(const std::string& new_id) const override;
  void rewrite_for_clone(nlohmann::json& record, const std::string& new_id) const override;
  std::optional<CliMessage> message_of_record(const Json& record) const override;
  std::optional<std::string> failure_of_record(const Json& record) const override;
  std::optional<std::string> record_id(const Json& record) const override;
  std::optional<std::string> record_parent(const Json& record) const override;
  const RecordLayout* record_layout() const override;
  std::string record_kind(const Json& record) const override;
  std::optional<std::string> searchable_text(const Json& record) const override;
  // The message text is its content string, or its text items joined by blanks.
  std::optional<std::string> search_text_joiners() const override { return std::string(" "); }
  std::optional<std::string> record_time(const Json& record) const override;
  std::optional<TokenUsage> usage_of_record(const Json& record) const override;
  SessionFileSummary summarize(const std::filesystem::path& file) const override;
  Result<std::optional<std::string>> title_of_file(const std::filesystem::path& file) const override;
};

}  // namespace brinvel::providers
