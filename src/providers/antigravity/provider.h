#pragma once
#include "providers/agent_facts.h"
#include "providers/provider.h"
#include "providers/record_kinds.h"
#include "providers/utils.h"
#include "providers/title_rules.h"

namespace brinvel::providers {

// The store: "brain/<conversation id>/.system_generated/logs/transcript.jsonl"
// and "conversations/<conversation id>.db" under the Antigravity directory.
Result<std::filesystem::path> antigravity_cli_dir();
Result<std::filesystem::path> antigravity_brain_dir();
// None for an id that is not a plain folder name (no separators, "." or "..").
std::optional<std::filesystem::path> antigravity_transcript_path(const std::string& id);
std::optional<std::filesystem::path> local_bin_dir();

struct AntigravityConversation {
  std::string id;
  std::time_t modified = 0;
};
struct AntigravityMetadata {
  std::optional<std::string> workspace;
  std::optional<std::string> title;
};

Result<std::vector<AntigravityConversation>> list_antigravity_conversations();
std::vector<AgyTranscriptEntry> read_transcript_entries(const std::string& id);
// The steps of one transcript file wherever it lies (a copy of a host's), in step order.
std::vector<AgyTranscriptEntry> transcript_entries_of_file(const std::filesystem::path& transcript);
// The user's and the planner's steps as messages.
// The dialogue of a transcript's entries, ended by a note naming the steps of
// kinds its layout does not name.
std::vector<CliMessage> antigravity_messages_of(const std::vector<AgyTranscriptEntry>& entries);
const RecordLayout& antigravity_transcript_layout();
std::optional<AntigravityMetadata> read_conversation_metadata(const std::string& id);
bool is_dialogue_step(std::string_view type);
// The same readers for a folder laid out as the Antigravity directory (this
// machine's, or private copies of a host's transcripts and databases).
std::optional<std::filesystem::path> antigravity_transcript_path_in(const std::filesystem::path& cli_dir,
                                                                    const std::string& id);
std::vector<AntigravityConversation> list_antigravity_conversations_in(const std::filesystem::path& cli_dir);
std::vector<AgyTranscriptEntry> read_transcript_entries_in(const std::filesystem::path& cli_dir, const std::string& id);
std::optional<AntigravityMetadata> read_conversation_metadata_in(const std::filesystem::path& cli_dir,
                                                                 const std::string& id);
// The content search of the conversations under `cli_dir`.
Result<std::vector<SearchHit>> search_antigravity_conversations(const std::filesystem::path& cli_dir,
                                                                const std::string& query, std::size_t max_results,
                                                                HitForm form);
// A conversation's times as the listing gives them, in the local form every
// row naming a session takes: its first and last timed steps, else its
// transcript file's birth and last write (this machine's, or the host's).
void date_antigravity_session(CliSession& s, const std::vector<AgyTranscriptEntry>& entries,
                              const FileTimes& transcript);
std::optional<std::string> antigravity_display_title(const std::optional<AntigravityMetadata>& meta,
                                                     const std::vector<AgyTranscriptEntry>& entries);

class AntigravityProvider final : public CliProvider {
 public:
  AntigravityProvider() : CliProvider(antigravity_facts()) {}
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
  Result<std::optional<TokenUsage>> token_usage(const std::string&, const std::string&) const override {
    return std::optional<TokenUsage>{};
  }
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string&,
                                                                 const std::string&) const override {
    return defaults::no_session_file();
  }
};

}  // namespace brinvel::providers
