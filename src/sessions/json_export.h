/*
 * Declares the records an export file is made of, the results reported to the caller, and the
 * functions that produce them. Each record's `fields` tuple ties its members to their JSON names.
 * For the session and its messages these names are also what the import's parser looks up, so
 * renaming one side alone would silently drop that value on import.
 */
#pragma once
// The session JSON export file: one session or every session of a project
// folder, with the raw lines of their Claude Code transcripts, and its import.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "sessions/records.h"

namespace brinvel::sessions {

// session_export_unit fills this by position, so the member order must follow its list; two
// strings swapped would still compile. The import does not read back the favourite flag and the
// two times.
struct SessionExportData {
  std::string title;
  std::optional<std::string> project_path;
  std::string provider_id;
  std::optional<std::string> cli_args;
  std::optional<std::string> color;
  bool is_favorite = false;
  std::string created_at;
  std::string updated_at;
  static constexpr auto fields = std::make_tuple(
      field("title", &SessionExportData::title), field("project_path", &SessionExportData::project_path),
      field("provider_id", &SessionExportData::provider_id), field("cli_args", &SessionExportData::cli_args),
      field("color", &SessionExportData::color), field("is_favorite", &SessionExportData::is_favorite),
      field("created_at", &SessionExportData::created_at), field("updated_at", &SessionExportData::updated_at));
};

// message_count covers every transcript line, so it can exceed the other two together.
struct SessionExportStats {
  std::uint64_t message_count = 0;
  std::uint64_t human_count = 0;
  std::uint64_t assistant_count = 0;
  static constexpr auto fields = std::make_tuple(field("message_count", &SessionExportStats::message_count),
                                                 field("human_count", &SessionExportStats::human_count),
                                                 field("assistant_count", &SessionExportStats::assistant_count));
};

// One element of a folder export's "sessions" array. The parser ignores the stats, which are
// counted from `messages` at export.
struct SingleSessionExport {
  SessionExportData session;
  std::vector<Json> messages;
  SessionExportStats stats;
  static constexpr auto fields =
      std::make_tuple(field("session", &SingleSessionExport::session), field("messages", &SingleSessionExport::messages),
                      field("stats", &SingleSessionExport::stats));
};

// skipped also counts sessions written without the messages their Claude id promised, so exported
// and skipped can add up to more than total.
struct ExportResult {
  std::uint64_t total = 0;
  std::uint64_t exported = 0;
  std::uint64_t skipped = 0;
  std::string output_path;
  static constexpr auto fields = std::make_tuple(field("total", &ExportResult::total),
                                                 field("exported", &ExportResult::exported),
                                                 field("skipped", &ExportResult::skipped),
                                                 field("output_path", &ExportResult::output_path));
};

// In a returned result, success and failed add up to total, with one entry in `errors` per failure
// and one in `imported_ids` per success; those ids are the newly made ones, not any from the file.
struct ImportResult {
  std::uint64_t total = 0;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::vector<FailureText> errors;
  std::vector<std::string> imported_ids;
  static constexpr auto fields = std::make_tuple(
      field("total", &ImportResult::total), field("success", &ImportResult::success),
      field("failed", &ImportResult::failed), field("errors", &ImportResult::errors),
      field("imported_ids", &ImportResult::imported_ids));
};

Result<SingleSessionExport> session_export_unit(const Session& s);
// Returns save_path once the file is written; an unknown id is an error.
Result<std::string> export_session_json(const db::Database& db, const std::string& session_id,
                                                     const std::string& save_path);
// Takes the folder's sessions not marked deleted, latest update first.
Result<ExportResult> export_folder_sessions_json(const db::Database& db, const std::string& project_path,
                                                              const std::string& save_path);
// A target project replaces the project of each session in all the files, and is checked in the
// same way.
Result<ImportResult> import_sessions(const db::Database& db, const std::vector<std::string>& file_paths,
                                                  const std::optional<std::string>& target_project_path);

// "brinvel-session://v1/{base64url JSON}": the row's Claude Code
// configuration directory, project, Claude session, provider, id and title,
// for another instance to open. "会话 {id} 不存在" for an unknown row.
Result<std::string> build_session_ref(const db::Database& db, const std::string& id);

}  // namespace brinvel::sessions
