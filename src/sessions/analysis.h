#pragma once
// Analysis of Claude Code conversations: full-text search over every
// transcript, a summary of what a session did, and the files it changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text_out.h"
#include "database/database.h"
#include "sessions/archive.h"

namespace brinvel::sessions {

struct SearchResult {
  std::string project;
  std::string session_id;
  std::string role;
  std::string snippet;
  std::uint64_t line_number = 0;
  static constexpr auto fields = std::make_tuple(
      field("project", &SearchResult::project), field("session_id", &SearchResult::session_id),
      field("role", &SearchResult::role), field("snippet", &SearchResult::snippet),
      field("line_number", &SearchResult::line_number));
};

struct SessionSummary {
  std::vector<std::string> files_modified;
  std::vector<std::string> files_created;
  std::vector<std::string> commands_executed;
  std::vector<std::string> key_topics;
  std::uint32_t total_messages = 0;
  std::uint32_t human_messages = 0;
  std::uint32_t assistant_messages = 0;
  std::uint32_t tool_use_count = 0;
  std::optional<std::string> first_message_at;
  std::optional<std::string> last_message_at;
  static constexpr auto fields = std::make_tuple(
      field("files_modified", &SessionSummary::files_modified), field("files_created", &SessionSummary::files_created),
      field("commands_executed", &SessionSummary::commands_executed), field("key_topics", &SessionSummary::key_topics),
      field("total_messages", &SessionSummary::total_messages),
      field("human_messages", &SessionSummary::human_messages),
      field("assistant_messages", &SessionSummary::assistant_messages),
      field("tool_use_count", &SessionSummary::tool_use_count),
      field("first_message_at", &SessionSummary::first_message_at),
      field("last_message_at", &SessionSummary::last_message_at));
};

struct FileEditChange {
  std::string old_string;
  std::string new_string;
  static constexpr auto fields = std::make_tuple(field("old_string", &FileEditChange::old_string),
                                                 field("new_string", &FileEditChange::new_string));
};
struct FileWriteChange {
  std::string content;
  static constexpr auto fields = std::make_tuple(field("content", &FileWriteChange::content));
};
struct FileChangeGroup {
  std::string file_path;
  std::vector<FileEditChange> edits;
  std::vector<FileWriteChange> writes;
  static constexpr auto fields = std::make_tuple(field("file_path", &FileChangeGroup::file_path),
                                                 field("edits", &FileChangeGroup::edits),
                                                 field("writes", &FileChangeGroup::writes));
};
struct SessionFileChanges {
  std::vector<FileChangeGroup> files;
  std::uint32_t total_edits = 0;
  std::uint32_t total_writes = 0;
  static constexpr auto fields = std::make_tuple(field("files", &SessionFileChanges::files),
                                                 field("total_edits", &SessionFileChanges::total_edits),
                                                 field("total_writes", &SessionFileChanges::total_writes));
};

inline constexpr std::uint64_t kDefaultSearchResults = 50;

// Searches every transcript under `projects_dir`; stops at max_results hits.
Result<std::vector<SearchResult>> search_transcripts(const stdfs::path& projects_dir,
                                                                  const std::string& query,
                                                                  std::uint64_t max_results);
// The same over the Claude configuration directory (50 hits when no limit is given).
Result<std::vector<SearchResult>> search_sessions_content(const std::string& query,
                                                                       std::optional<std::uint64_t> max_results);
// The same results as JSON text, exactly as the list would encode, each hit
// encoded as it is found (the command's reply).
Result<std::string> search_transcripts_json(const stdfs::path& projects_dir, const std::string& query,
                                            std::uint64_t max_results);
Result<std::string> search_sessions_content_json(const std::string& query, std::optional<std::uint64_t> max_results);
// The same texts written to `out` as the hits are found, in the same order.
Status<> write_transcript_search_json(const stdfs::path& projects_dir, const std::string& query,
                                      std::uint64_t max_results, const TextOut& out);
Status<> write_sessions_content_search_json(const std::string& query, std::optional<std::uint64_t> max_results,
                                            const TextOut& out);
// The excerpt around the first hit: 60 bytes either side, whole characters,
// one line; written into `out` (emptied first, its room kept for the next hit).
void search_snippet(std::string& out, std::string_view text, size_t pos, size_t query_len);

Result<SessionSummary> build_session_summary(const stdfs::path& transcript);
Result<SessionSummary> generate_session_summary(const db::Database& db, const std::string& project_path,
                                                             const std::string& session_id);
Result<SessionFileChanges> file_changes_of(const stdfs::path& transcript);
Result<SessionFileChanges> get_session_file_changes(const db::Database& db,
                                                                 const std::string& project_path,
                                                                 const std::string& session_id);

}  // namespace brinvel::sessions
