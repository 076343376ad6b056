#pragma once
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include "providers/agent_facts.h"
#include "providers/provider.h"
#include "providers/record_kinds.h"

namespace brinvel::providers {

// The first "session_meta" record of a rollout file.
struct CodexSessionMeta {
  std::string id;
  std::string cwd;
  std::string timestamp;
  std::optional<std::string> model_provider;
  // A sub-agent's rollout names the thread that spawned it: it belongs under
  // that session, never in a listing of its own.
  std::optional<std::string> parent_thread_id;
};

struct RolloutFiles {
  std::vector<std::filesystem::path> files;
  // A directory could not be listed or the walk hit its depth limit.
  bool incomplete = false;
};

Result<std::filesystem::path> codex_sessions_dir();
RolloutFiles collect_codex_rollout_files(const std::filesystem::path& dir);
std::optional<CodexSessionMeta> parse_codex_session_meta(std::string_view line);
Result<CodexSessionMeta> read_codex_session_meta(const std::filesystem::path& file);
std::string codex_id_from_rollout_name(std::string_view stem);
bool rollout_name_matches(std::string_view stem, std::string_view id);
Result<std::optional<std::filesystem::path>> find_codex_rollout_path(const std::string& session_id);
Result<std::optional<std::string>> codex_rollout_title(const std::filesystem::path& file);
// The title every row naming a rollout gives it (the listing, the title row,
// the token statistics), read line by line: its first summary wins at once,
// else its first prompt (its first line) once the lines have ended. A reading
// that goes on from where an earlier one stopped starts from that one's state
// and title, and ends as a whole reading would.
class CodexTitleScan {
 public:
  enum class State : std::uint8_t { None = 0, Prompted = 1, Named = 2 };
  CodexTitleScan() = default;
  CodexTitleScan(State state, std::optional<std::string> shown) : state_(state), shown_(std::move(shown)) {}
  bool done() const { return state_ == State::Named; }
  void feed(std::string_view line);
  State state() const { return state_; }
  const std::optional<std::string>& result() const { return shown_; }

 private:
  State state_ = State::None;
  std::optional<std::string> shown_;
};
// The user's and the assistant's messages of one rollout file.
// A record of a rollout as the reader shows it: a user's or the assistant's
// message with a body, none of the context Codex injects as the user's
// (the environment, AGENTS.md, instructions). The listing counts the same.
std::optional<CliMessage> codex_rollout_message(const Json& record);
// The pieces of a user message holding an image (the image saved as the
// other readers save theirs), its text then naming the image where Codex's
// markup stood; none when it holds no image.
std::optional<std::vector<MessagePart>> codex_image_parts(const Json& payload, std::string& content);
// A rollout's conversation: its messages, a separator where Codex compacted
// it (the compaction call's reply is no turn), the agent's failures, and a
// last note naming the records of kinds the layout does not name.
Result<std::vector<CliMessage>> read_codex_rollout_messages(const std::filesystem::path& rollout);
inline constexpr std::string_view kCodexCompactionSeparator = "── 对话已压缩 /compact ──";
// Codex's running total of a session's tokens, as each token_count event
// carries it (info.total_token_usage). A rollout written before Codex
// recorded each response with its id has these events alone, and Codex
// repeats the last one, its total unchanged, where a compaction starts and
// where it ends: such an event is no response of its own.
struct CodexTokenTotal {
  std::uint64_t input = 0, output = 0;
  bool operator==(const CodexTokenTotal&) const = default;
};
class CodexEventRepeats {
 public:
  // Going on after an event whose total was `last`.
  explicit CodexEventRepeats(std::optional<CodexTokenTotal> last = std::nullopt) : last_(last) {}
  const std::optional<CodexTokenTotal>& last() const { return last_; }
  // Whether the event carrying `total` (none when it carries no total) only
  // repeats the event before it.
  bool repeats(const std::optional<CodexTokenTotal>& total);

 private:
  std::optional<CodexTokenTotal> last_;
};
// The sub-agent a spawning call's answer (a "function_call_output" record)
// names: the link Codex writes from a session to a sub-agent's rollout,
// whose own session_meta names the session back. None for any other record.
struct CodexSpawnedAgent {
  std::string id, nickname;
};
std::optional<CodexSpawnedAgent> codex_spawned_agent(const Json& record);
// The line a session's conversation holds where it started a sub-agent:
// its name, its id (its rollout is read by that id) and the task it was
// given.
std::string codex_subagent_note(const CodexSpawnedAgent& agent, std::string_view task);
// What a rollout's records are to its reader (codex_rollout_layout), each
// named by its type and, for events and response items, the payload's type
// ("event_msg/token_count").
const RecordLayout& codex_rollout_layout();
std::string codex_record_kind(const Json& record);
// The kinds the readers of a rollout's spend go by, spelled once for the
// layout and every reader: each response's usage as Codex records it with
// the response's id, the token event echoing it (a rollout of an older Codex
// has the events alone), a turn's settings (its model) and the session's meta.
inline constexpr std::string_view kCodexUsageRecordKind = "token_usage_record";
inline constexpr std::string_view kCodexUsageEventKind = "event_msg/token_count";
inline constexpr std::string_view kCodexTurnContextKind = "turn_context";
inline constexpr std::string_view kCodexSessionMetaKind = "session_meta";
// Whether a record of `type`, its payload of `payload_type`, is of `kind`
// (codex_record_kind's spelling), without spelling the record's kind out.
bool codex_kind_is(std::string_view kind, std::string_view type, std::optional<std::string_view> payload_type);
// The bytes every line of a kind holds: the type it names last.
inline std::string_view codex_kind_mark(std::string_view kind) {
  auto slash = kind.rfind('/');
  return slash == std::string_view::npos ? kind : kind.substr(slash + 1);
}
// What one rollout's records used, by the kind that carried it (the layout's
// usage kinds only): each response once, from its record (by its response
// id), and a token event only while no record came before it and when it is
// no repeat of the one before (CodexEventRepeats). None when the file cannot
// be read.
struct CodexUsage {
  std::uint64_t input = 0, cached = 0, output = 0;
  bool operator==(const CodexUsage&) const = default;
};
class CodexUsageTally {
 public:
  // Notes one record of the rollout, in order.
  void feed(const Json& record);
  const std::map<std::string, CodexUsage>& by_kind() const { return by_kind_; }

 private:
  std::map<std::string, CodexUsage> by_kind_;
  std::set<std::string> responses_;
  CodexEventRepeats repeats_;
};
std::optional<std::map<std::string, CodexUsage>> codex_rollout_usage_by_kind(const std::filesystem::path& rollout);
// The reading of a rollout's records in order, for the reader and the
// listing's count alike.
class CodexRolloutReading {
 public:
  void feed(const Json& record);
  // The user's and the agent's messages so far.
  std::uint64_t turns() const;
  std::vector<CliMessage> finish();

 private:
  void add_failure(std::string words, std::optional<std::string> ts);
  std::vector<CliMessage> out_;
  size_t turn_start_ = 0;
  // The task of each sub-agent spawning call, by its call id, until its
  // answer names the sub-agent.
  std::map<std::string, std::string> spawn_tasks_;
  RecordTally tally_{codex_rollout_layout()};
};
// What a listing shows of a rollout besides its meta: its title (the first
// summary, else the first prompt) and how many user and assistant messages
// it holds. Read from the rollout's lines, whether the file is here or they
// come from a host.
struct CodexListingFacts {
  std::optional<std::string> title;
  std::uint32_t message_count = 0;
};
CodexListingFacts codex_listing_facts(std::string_view lines);
// When a rollout was made, as every listing of rollouts (this machine's and a
// host's) dates it: the time the session recorded for itself in its first
// record ("session_meta" payload's "timestamp"), else `file_time`, the file's
// own; empty when neither is known.
std::string codex_created_at(std::string_view recorded, std::optional<std::time_t> file_time);
class JsonlReader;
// When a rollout was last written, as every row naming it gives it (the
// listing's updated_at, the statistics' last_modified): the later of its
// last timed record and the file's modification time, in local time.
std::string codex_rollout_updated_at(JsonlReader& rollout);
Result<std::vector<CliSession>> list_codex_sessions(const std::optional<std::string>& project, bool limit_to_30);
bool is_non_blank(std::string_view s);
// The content search of the rollouts under `dir`, a folder laid out as
// Codex's "sessions" (the store of this machine, or private copies of a
// host's rollouts).
Result<std::vector<SearchHit>> search_codex_rollouts(const std::filesystem::path& dir, const std::string& query,
                                                     std::size_t max_results, HitForm form,
    const std::function<bool(SearchHit&)>& emit = nullptr);

// Codex: rollout files (JSON lines) under "sessions" of its home.
class CodexProvider final : public CliProvider {
 public:
  CodexProvider() : CliProvider(codex_facts()) {}
  Result<SpawnConfig> launch(const SpawnOptions& options, agents::Argv& argv) const override;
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
  Result<std::vector<SearchHit>> search_hits(const std::string& query, std::size_t max_results,
                                             HitForm form) const override;
  Status<> emit_search_hits(const std::string& query, std::size_t max_results,
                            const std::function<bool(SearchHit&)>& emit) const override;
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                                 const std::string& project_path) const override;

 private:
  // The search both forms share; with `emit`, hits are handed over as found.
  Result<std::vector<SearchHit>> search_with(const std::string& query, std::size_t max_results, HitForm form,
                                             const std::function<bool(SearchHit&)>& emit) const;
};

}  // namespace brinvel::providers
