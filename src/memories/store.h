#pragma once
// Project memories: short notes about a project that later agent sessions in
// the same project are told about. This store is the only code that reads or
// writes the `project_memories` table; the commands, the MCP host's knowledge
// tools and the sync's export and import all go through it.
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::memories {

// A tags or flag column that cannot be read is empty or false rather than a
// failure of the whole list.
struct ProjectMemory {
  std::string id;
  std::string project_path;
  std::string title;
  std::string content;
  std::string category;
  std::string tags;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_session_title;
  std::optional<std::string> jsonl_path;
  bool is_auto = false;
  std::string created_at;
  std::string updated_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &ProjectMemory::id), field("project_path", &ProjectMemory::project_path),
      field("title", &ProjectMemory::title), field("content", &ProjectMemory::content),
      field("category", &ProjectMemory::category), field("tags", &ProjectMemory::tags).lenient(),
      field("source_session_id", &ProjectMemory::source_session_id),
      field("source_session_title", &ProjectMemory::source_session_title),
      field("jsonl_path", &ProjectMemory::jsonl_path), field("is_auto", &ProjectMemory::is_auto).lenient(),
      field("created_at", &ProjectMemory::created_at), field("updated_at", &ProjectMemory::updated_at));
};

// A new memory; absent category and tags become "general" and "".
struct CreateMemoryInput {
  std::string project_path;
  std::string title;
  std::string content;
  std::optional<std::string> category;
  std::optional<std::string> tags;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_session_title;
  std::optional<std::string> jsonl_path;
  std::optional<bool> is_auto;
  static constexpr auto fields = std::make_tuple(
      field("project_path", &CreateMemoryInput::project_path).as<FolderPath>(), field("title", &CreateMemoryInput::title),
      field("content", &CreateMemoryInput::content), field("category", &CreateMemoryInput::category),
      field("tags", &CreateMemoryInput::tags), field("source_session_id", &CreateMemoryInput::source_session_id),
      field("source_session_title", &CreateMemoryInput::source_session_title),
      field("jsonl_path", &CreateMemoryInput::jsonl_path).as<std::optional<BlankOr<FilePath>>>(), field("is_auto", &CreateMemoryInput::is_auto));
};

// The fields an edit changes; an absent one stays as it is.
struct MemoryUpdate {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> tags;
  std::optional<std::string> category;
  static constexpr auto fields =
      std::make_tuple(field("title", &MemoryUpdate::title), field("content", &MemoryUpdate::content),
                      field("tags", &MemoryUpdate::tags), field("category", &MemoryUpdate::category));
};

// The memories of one project path (exact), the most recently updated first.
Result<std::vector<ProjectMemory>> db_list_project_memories(const db::Database& db, const std::string& project_path);
// Every memory, the most recently updated first (the sync's export).
Result<std::vector<ProjectMemory>> list_all_project_memories(const db::SharedConnection& conn);
// One memory by id, none when no row has it.
Result<std::optional<ProjectMemory>> db_get_project_memory(const db::Database& db, const std::string& id);
// Refuses an empty project path, title or content ("项目路径不能为空",
// "标题不能为空", "内容不能为空"); inserts with a new id and answers the
// stored row, read back on the connection that wrote it.
Result<ProjectMemory> db_add_project_memory(const db::Database& db, const CreateMemoryInput& in);
// Sets the given fields and updated_at (local time); an unknown id is NotFound
// "记忆 '{id}' 不存在".
Status<> db_update_project_memory(const db::Database& db, const std::string& id, const MemoryUpdate& up);
// NotFound "记忆 '{id}' 不存在" when no row has the id.
Status<> db_delete_project_memory(const db::Database& db, const std::string& id);
// The sync import: a new id is inserted whole; an existing one takes title,
// content, category and tags and keeps everything else. Runs inside the
// caller's transaction on its connection.
Status<> upsert_imported_memory(const db::Connection& c, const ProjectMemory& m);

// A session's automatic memory: the first memory of the project written by
// the auto summary for `session_id` is updated with title and content,
// otherwise `fresh` is inserted. The look-up and the write are one
// transaction, so two summaries of one session at once leave one memory.
Result<ProjectMemory> upsert_session_summary(const db::Database& db, const std::string& session_id,
                                             const CreateMemoryInput& fresh);

}  // namespace brinvel::memories
