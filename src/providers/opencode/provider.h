#pragma once
#include "database/sqlite.h"
#include "providers/agent_facts.h"
#include "providers/provider.h"
#include "providers/record_kinds.h"

namespace brinvel::providers {

// OpenCode keeps every session in one SQLite database; it is opened afresh
// for each operation, never created and never written.
Result<std::filesystem::path> opencode_db_path();
Result<db::Connection> open_opencode_db();
// "RTRIM(REPLACE(x, '\', '/'), '/')": backslashes as "/", trailing "/" removed.
std::string normalized_path_sql(std::string_view expr);
std::string path_match_sql(std::string_view column);
// The session ids "opencode session list" prints: the first word of each
// line when it is "ses_" followed by something, in the order of the lines.
std::vector<std::string> opencode_session_ids(std::string_view list_output);
// What OpenCode counted a reply cost (its message row's "cost", in USD);
// none when the row names no cost.
std::optional<double> opencode_message_cost(const Json& data);
// What one of the agent's replies used, as its message row records it: its
// tokens (zero where it names none), its price and its model.
struct OpenCodeReplyUsage {
  TokenUsage tokens;
  std::optional<double> cost;
  std::string model;
};
// A session's replies in the order OpenCode wrote them: every reader of its
// spend (the session's usage, the live meter) counts these. A row whose data
// is no JSON is passed over, as the conversation's reader passes it over.
// None when there is no database.
Result<std::optional<std::vector<OpenCodeReplyUsage>>> opencode_reply_usage(const std::string& session_id);
// What a message's parts are to the reader, kind by kind (the part's
// "type"): every kind OpenCode writes is read or its bookkeeping.
const RecordLayout& opencode_part_layout();
// One stored message (its data and its parts) as the reader shows it; none
// for other roles and for messages without anything to show. With `tally`,
// each part's kind is noted there.
std::optional<CliMessage> opencode_message_of(const Json& data, const std::vector<Json>& parts,
                                              RecordTally* tally = nullptr);
// The reply in which OpenCode wrote a compaction's summary: the separator
// where the conversation was compacted stands for it, it is no answer.
bool opencode_compaction_summary(const Json& data);
// Whether a message's parts mark where OpenCode compacted the conversation.
bool opencode_compaction_mark(const std::vector<Json>& parts);
// A session's messages in order as the reader shows them: where OpenCode
// compacted the conversation a separator, not the summary it wrote; a reply
// that failed as OpenCode's failure; and a last note naming the parts of
// kinds the layout does not name.
class OpenCodeReading {
 public:
  void feed(const Json& data, const std::vector<Json>& parts);
  std::vector<CliMessage> finish();

 private:
  std::vector<CliMessage> out_;
  RecordTally tally_{opencode_part_layout()};
};
inline constexpr std::string_view kOpenCodeCompactionSeparator = "── 对话已压缩 /compact ──";
// The messages of one session of an open database, as the reader shows them.
Result<std::vector<CliMessage>> opencode_messages_in(const db::Connection& c, const std::string& session_id);
// The messages of "opencode export <id>" (each with its "info" and "parts").
std::vector<CliMessage> opencode_export_messages(const Json& exported);
// The search of an open database, as the provider's search answers.
Result<std::vector<SearchHit>> search_opencode_connection(const db::Connection& c, const std::string& query,
                                                          std::size_t max_results, HitForm form);
// The same over a copy of the database (with its "-wal" beside it when there
// was one), opened read-only; no hits when the file is not there.
Result<std::vector<SearchHit>> search_opencode_db_copy(const std::filesystem::path& db_file, const std::string& query,
                                                       std::size_t max_results, HitForm form);

class OpenCodeProvider final : public CliProvider {
 public:
  OpenCodeProvider() : CliProvider(opencode_facts()) {}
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
