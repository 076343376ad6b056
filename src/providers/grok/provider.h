#pragma once
#include <functional>
#include <utility>

#include "providers/agent_facts.h"
#include "providers/provider.h"
#include "providers/record_kinds.h"
#include "providers/utils.h"

namespace brinvel::providers {

// The store: "sessions/<group>/<session>/" under the Grok home, each session
// folder holding summary.json, updates.jsonl and, in older sessions,
// chat_history.jsonl.
Result<std::filesystem::path> grok_sessions_dir();
std::vector<std::pair<std::filesystem::path, Json>> grok_session_summary();
// The same for a folder laid out as Grok's "sessions" (group, then session folders).
std::vector<std::pair<std::filesystem::path, Json>> grok_session_summary_in(const std::filesystem::path& sessions_dir);
// The content search of the sessions under `sessions_dir` (this machine's
// store, or private copies of a host's summaries and update logs).
Result<std::vector<SearchHit>> search_grok_sessions(const std::filesystem::path& sessions_dir, const std::string& query,
                                                    std::size_t max_results, HitForm form);
std::string grok_session_info(const Json& summary, const std::filesystem::path& dir);
std::optional<std::filesystem::path> grok_find_session(const std::string& session_id);
std::string grok_command();
std::vector<CliSession> list_grok_sessions(const std::optional<std::string>& project_path);
std::optional<std::string> grok_session_title(const Json& summary, const std::filesystem::path& dir);
// The title the listing gives a session: its summary's, unless the first
// prompt of its update log (`updates`, read only when needed; none when it
// cannot be read) says it in the user's script where the summary does not.
std::optional<std::string> grok_title_of(const Json& summary,
                                         const std::function<std::optional<std::string>()>& updates);
// A session's times as the listing gives them: its summary's, else its
// summary file's birth and last write (this machine's, or the host's).
void date_grok_session(CliSession& s, const Json& summary, const FileTimes& summary_file);
// The messages of updates.jsonl, ended by a note naming the updates of kinds
// its layout does not name.
std::vector<CliMessage> read_grok_updates(const std::filesystem::path& updates_jsonl);
// The next message of chat_history.jsonl lines from `pos` on; none at the end.
// A tally notes every record's kind on the way.
std::optional<CliMessage> next_grok_history_message(const std::vector<std::string_view>& lines, size_t& pos,
                                                    RecordTally* tally = nullptr);
// A session folder's conversation as the reader shows it: its updates, else
// (an older session) its chat history.
std::vector<CliMessage> read_grok_session(const std::filesystem::path& dir);
const RecordLayout& grok_updates_layout();
const RecordLayout& grok_history_layout();

class GrokProvider final : public CliProvider {
 public:
  GrokProvider() : CliProvider(grok_facts()) {}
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
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string&,
                                                                 const std::string&) const override {
    return defaults::no_session_file();
  }
};

}  // namespace brinvel::providers
