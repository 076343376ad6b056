#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "providers/agent_facts.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/provider.h"

namespace brinvel::providers {

class JsonlReader;

// Shows each /clear chain of a listing once (the rows name their files): as
// its newest transcript, with its first one's title and start and the
// messages of all. The links are Claude Code's own (clear_chains.h), read
// across every project folder: a chain whose newest transcript lies in
// another folder than the rows' (a session resumed there, a project moved)
// is shown by that transcript, under its project, its rows here left out.
// With `chain_rows`, each transcript of a folded chain maps to its chain's row.
void fold_claude_clear_chains(std::vector<CliSession>& rows, std::map<std::string, CliSession>* chain_rows = nullptr);

// The rows a folder's search hits are named by: each transcript /clear
// carried on mapped to its conversation's row in the listing, each folder
// read once, at its first hit (searches run over several files at a time).
class ClearChainRows {
 public:
  // The chain's row for the transcript `id` of `folder`; none when it is no
  // part of a chain.
  std::optional<CliSession> row_of(const std::filesystem::path& folder, const std::string& id);

 private:
  std::map<std::string, CliSession> read(const std::filesystem::path& folder) const;
  std::mutex mu_;
  std::map<std::filesystem::path, std::map<std::string, CliSession>> folders_;
};

// The content search of the transcripts under `projects`, a folder laid out
// as Claude Code's "projects" (this machine's, or private copies of a host's).
// A hit is named by the listing's row of its conversation: a transcript
// /clear carried on is named by its chain's row.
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
// The title the listing gives a transcript (its row's title, read from the
// head of the file as the listing reads it); none when it holds no prompt yet.
std::optional<std::string> claude_transcript_listed_title(JsonlReader& transcript);

// The title the provider rows give a transcript: its first summary or its
// first prompt, whichever comes first (a host's copy is titled by it too).
Result<std::optional<std::string>> claude_transcript_title(const std::filesystem::path& transcript);

// The library's messages of a conversation as the provider rows give them.
std::vector<CliMessage> claude_cli_messages(std::vector<claude::SessionMessage> read);

// A conversation /clear carried on into later transcripts, read as the
// session library reads it. The library owns the chain (it keeps the archive
// of transcripts that are gone and re-points its sessions to the newest) and
// hands this to the provider at start-up, so that the provider's rows give a
// chain member what the library gives; without it each transcript reads alone
// (the listing's folding needs no start-up: fold_claude_clear_chains).
struct ClearChains {
  // The ids of the conversation through the session, oldest first.
  std::function<Result<std::vector<std::string>>(const std::filesystem::path& projects, const std::string& project,
                                                 const std::string& session_id)>
      chain;
  // The chain's messages, a separator before every later part.
  std::function<std::vector<claude::SessionMessage>(const std::filesystem::path& projects, const std::string& project,
                                                    const std::vector<std::string>& chain)>
      read;
};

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

  // Set once at start-up, before any row reads the provider.
  void read_chains_with(std::shared_ptr<const ClearChains> chains) { chains_ = std::move(chains); }

 private:
  std::shared_ptr<const ClearChains> chains_;
  // The search both forms share; with `emit`, hits are handed over as found.
  Result<std::vector<SearchHit>> search_with(const std::string& query, std::size_t max_results, HitForm form,
                                             const std::function<bool(SearchHit&)>& emit) const;
};

}  // namespace brinvel::providers
