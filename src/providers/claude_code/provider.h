#pragma once
#include <functional>
#include "providers/agent_facts.h"
#include "providers/provider.h"

namespace brinvel::providers {

class JsonlReader;

// The content search of the transcripts under `projects`, a folder laid out
// as Claude Code's "projects" (this machine's, or private copies of a host's).
Result<std::vector<SearchHit>> search_claude_projects(const std::filesystem::path& projects, const std::string& query,
                                                      std::size_t max_results, HitForm form,
    const std::function<bool(SearchHit&)>& emit = nullptr);

// The conversations of the transcripts under `projects` (a folder laid out as
// Claude Code's "projects": this machine's, or a private copy of a host's) as
// the full listing shows them, newest first.
Result<std::vector<CliSession>> list_claude_transcripts_in(const std::filesystem::path& projects);
// The transcripts of one project's folder under `projects` (every folder for
// an empty path) as the project listing shows them, newest first: the rows
// of the full listing, and a file that is no conversation yet listed under
// the path asked for (its folder's name for an empty one). A copy's files
// were born when copied (`birth_known` false): a transcript without a timed
// record is dated by its modification time alone.
Result<std::vector<CliSession>> list_claude_project_in(const std::filesystem::path& projects,
                                                       const std::string& project, bool birth_known);

// When a transcript was last written, as every row naming it gives it (the
// listing's updated_at, the statistics' last_modified): its last timed
// record's local time, the file's modification time when none is timed.
std::string claude_transcript_updated_at(JsonlReader& transcript);

// Claude Code: transcripts under "projects" of its configuration directory.
class ClaudeCodeProvider final : public CliProvider {
 public:
  ClaudeCodeProvider() : CliProvider(claude_code_facts()) {}
  Result<SpawnConfig> launch(const SpawnOptions& options, agents::Argv& argv) const override;
  Result<std::optional<std::filesystem::path>> sessions_dir() const override;
  Result<bool> session_exists(const std::string& session_id, const std::string& project_path) const override;
  Result<SessionState> session_state(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> clone_session(const std::string&, const std::string&) const override {
    return defaults::no_clone();
  }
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
  Result<std::vector<SearchHit>> search_hits(const std::string& query, std::size_t max_results,
                                             HitForm form) const override;
  Status<> emit_search_hits(const std::string& query, std::size_t max_results,
                            const std::function<bool(SearchHit&)>& emit) const override;
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                                 const std::string& project_path) const override;

  // The transcript of a session: the project's own folder first, else any folder holding it.
  static Result<std::optional<std::filesystem::path>> find_claude_transcript(const std::string& project_path,
                                                                             const std::string& session_id);
  static Result<std::vector<CliMessage>> read_claude_transcript_messages(const std::filesystem::path& transcript);

 private:
  // The search both forms share; with `emit`, hits are handed over as found.
  Result<std::vector<SearchHit>> search_with(const std::string& query, std::size_t max_results, HitForm form,
                                             const std::function<bool(SearchHit&)>& emit) const;
};

}  // namespace brinvel::providers
