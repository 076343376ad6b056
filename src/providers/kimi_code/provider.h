#pragma once
#include "providers/agent_facts.h"
#include "providers/provider.h"
#include "providers/record_kinds.h"
#include "providers/utils.h"

namespace brinvel::providers {

// One session of the store: from session_index.jsonl first, then from the
// "sessions/<workspace>/<session>" tree.
struct KimiSessionEntry {
  std::string session_id;
  std::filesystem::path session_dir;
  std::string work_dir;
};

Result<std::filesystem::path> kimi_sessions_dir();
Result<std::filesystem::path> kimi_session_index_path();
std::filesystem::path kimi_wire_jsonl_path(const std::filesystem::path& session_dir);
std::optional<KimiSessionEntry> parse_kimi_session_index_entry(std::string_view line);
std::vector<KimiSessionEntry> kimi_locate_session_dir();
// The same for a store whose home is `kimi_home` (a copy laid out as the store).
std::vector<KimiSessionEntry> kimi_locate_session_dir_in(const std::filesystem::path& kimi_home);
std::optional<std::filesystem::path> kimi_session_wire_file(const std::string& session_id);
std::optional<std::filesystem::path> kimi_home_cli_path();
std::string kimi_cli_program();

// What one pass over a session's wire log gives.
struct KimiWireScan {
  bool readable = false;
  std::vector<CliMessage> messages;
  std::optional<std::string> title;
  std::optional<std::string> metadata_created_at;
};
// The messages the reader shows: the prompts, the replies' text, a failed
// turn as Kimi Code's failure (role "error"), and a last note naming the
// records of kinds the wire log's layout does not name.
KimiWireScan scan_kimi_wire(const std::filesystem::path& wire_jsonl);
// A session's times as the listing gives them: its state file's (`state`,
// none when there is none), else the wire log's own record of its start,
// else the log file's birth and last write (this machine's, or the host's).
void date_kimi_session(CliSession& s, const std::optional<Json>& state, const KimiWireScan& scan,
                       const FileTimes& wire);
// The wire log's layout, record kind by kind, and the kind of one record as
// the layout names it (a loop event's carries its event's type).
const RecordLayout& kimi_wire_layout();
std::string kimi_wire_record_kind(const Json& record);
// What one model call used, as a record of a kind the wire log's layout says
// carries usage holds it, and the model it names (empty when it names none).
struct KimiCallUsage {
  TokenUsage tokens;
  std::string model;
};
// The calls of one wire log, in order: every reader of Kimi Code's spend (the
// session's usage, the live meter) counts these. None when the log cannot be
// read.
std::optional<std::vector<KimiCallUsage>> kimi_wire_usage(const std::filesystem::path& wire_jsonl);
// The search of the store whose home is `kimi_home`, as the provider's search answers.
Result<std::vector<SearchHit>> search_kimi_home(const std::filesystem::path& kimi_home, const std::string& query,
                                                std::size_t max_results, HitForm form);

class KimiCodeProvider final : public CliProvider {
 public:
  KimiCodeProvider() : CliProvider(kimi_code_facts()) {}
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
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                                 const std::string& project_path) const override;
};

}  // namespace brinvel::providers
