/*
 * Declares the lookup of CodeBuddy's session folders and files, the reading of token usage, and
 * the provider built on the JSONL session store. The provider supplies what is particular to
 * CodeBuddy through protected overrides, leaving the file handling to the base class. The free
 * functions let other code find the same folders and files without holding a provider.
 */
#pragma once
#include "providers/agent_facts.h"
#include "providers/jsonl_store.h"
#include "providers/provider.h"

namespace brinvel::providers {

// The store: "projects/<project folder>/<session id>.jsonl" under the
// CodeBuddy configuration directory.
Result<std::filesystem::path> codebuddy_projects_dir();
// One way only: separators, colons and dashes all end up as single dashes, so the path cannot be
// rebuilt from the name.
std::string codebuddy_project_dir_name(std::string_view project_path);
// Tries the exact folder name first, then a near match; empty when neither exists.
Result<std::optional<std::filesystem::path>> codebuddy_project_sessions_dir(const std::string& project_path);
// An id that fails `is_safe_session_id` is never looked up, so it cannot
// reach outside the store.
Result<std::optional<std::filesystem::path>> codebuddy_find_session_file(const std::string& project_path,
                                                                        const std::string& session_id);
// None unless one known layout states both input and output tokens; the cache figures are
// optional.
std::optional<TokenUsage> extract_usage_tokens(const Json& record);

class CodeBuddyProvider final : public JsonlSessionStore {
 public:
  CodeBuddyProvider() : JsonlSessionStore(codebuddy_facts()) {}
  Result<SpawnConfig> launch(const SpawnOptions& options, agents::Argv& argv) const override;
  Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) const override;

 protected:
  Result<std::filesystem::path> store_dir() const override;
  Result<std::optional<std::filesystem::path>> project_folder(const std::string& project_path) const override;
  std::optional<std::string> session_id_of_file(const std::string& file_name) const override;
  // Must stay the inverse of session_id_of_file, or a clone could not be found by its new id.
  std::string clone_file_name(const std::string& new_id) const override;
  void rewrite_for_clone(nlohmann::json& record, const std::string& new_id) const override;
  std::optional<CliMessage> message_of_record(const Json& record) const override;
  const RecordLayout* record_layout() const override;
  std::string record_kind(const Json& record) const override;
  std::optional<std::string> searchable_text(const Json& record) const override;
  // The message text is its content string, or its text items joined by blanks.
  std::optional<std::string> search_text_joiners() const override { return std::string(" "); }
  std::optional<std::string> record_time(const Json& record) const override;
  std::optional<TokenUsage> usage_of_record(const Json& record) const override;
  std::optional<std::string> usage_key(const Json& record) const override;
  SessionFileSummary summarize(const std::filesystem::path& file) const override;
  Result<std::optional<std::string>> title_of_file(const std::filesystem::path& file) const override;
  // Fills in the title alone, sparing search the message count.
  SessionFileSummary summarize_for_search(const std::filesystem::path& file) const override;
  std::string search_project(const Json& record, const std::filesystem::path& folder,
                             const SessionFileSummary& summary) const override;
};

}  // namespace brinvel::providers
