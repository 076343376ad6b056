#pragma once
// Project tasks: named shell commands of one project directory (dev servers,
// builds, tests) kept in `project_tasks`, one row per (project, command), and
// the per-project panel state in `project_task_ui_state`.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::tasks {

inline constexpr const char* kLogTarget = "brinvel_lib::services::project_task";

// A stored env that is not an object of texts reads as absent; the task still lists.
struct ProjectTask {
  std::int64_t id = 0;
  std::string project_path, name, command;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::uint16_t> port_hint;
  std::int32_t display_order = 0;
  std::optional<std::string> source;
  std::string created_at, updated_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &ProjectTask::id), field("project_path", &ProjectTask::project_path),
      field("name", &ProjectTask::name), field("command", &ProjectTask::command), field("cwd", &ProjectTask::cwd),
      field("env", &ProjectTask::env).column("env_json").lenient(), field("port_hint", &ProjectTask::port_hint),
      field("display_order", &ProjectTask::display_order), field("source", &ProjectTask::source),
      field("created_at", &ProjectTask::created_at).null_default(),
      field("updated_at", &ProjectTask::updated_at).null_default());
};

struct CreateProjectTaskInput {
  std::string project_path, name, command;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::uint16_t> port_hint;
  std::optional<std::string> source;
  static constexpr auto fields = std::make_tuple(
      field("project_path", &CreateProjectTaskInput::project_path).as<HomeFolderPath>(), field("name", &CreateProjectTaskInput::name),
      field("command", &CreateProjectTaskInput::command), field("cwd", &CreateProjectTaskInput::cwd).as<std::optional<BlankOr<FolderPath>>>(),
      field("env", &CreateProjectTaskInput::env), field("port_hint", &CreateProjectTaskInput::port_hint),
      field("source", &CreateProjectTaskInput::source));
};

struct UpdateProjectTaskInput {
  std::optional<std::string> name, command, cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::uint16_t> port_hint;
  std::optional<std::int32_t> display_order;
  static constexpr auto fields = std::make_tuple(
      field("name", &UpdateProjectTaskInput::name), field("command", &UpdateProjectTaskInput::command),
      field("cwd", &UpdateProjectTaskInput::cwd).as<std::optional<BlankOr<FolderPath>>>(), field("env", &UpdateProjectTaskInput::env),
      field("port_hint", &UpdateProjectTaskInput::port_hint),
      field("display_order", &UpdateProjectTaskInput::display_order));
};

// One runnable command the scanner proposes; nothing is stored until imported.
struct TaskCandidate {
  std::string name, command;
  std::optional<std::uint16_t> port_hint;
  std::string source;
  static constexpr auto fields =
      std::make_tuple(field("name", &TaskCandidate::name), field("command", &TaskCandidate::command),
                      field("port_hint", &TaskCandidate::port_hint), field("source", &TaskCandidate::source));
};

struct ProjectTaskUiState {
  std::string projectPath;
  bool isFolded = false, isPinned = false;
  static constexpr auto fields =
      std::make_tuple(field("projectPath", &ProjectTaskUiState::projectPath).column("project_path"),
                      field("isFolded", &ProjectTaskUiState::isFolded).column("is_folded"),
                      field("isPinned", &ProjectTaskUiState::isPinned).column("is_pinned"));
};

struct ArtifactDirResult {
  std::string path;
  bool found = false;
  static constexpr auto fields =
      std::make_tuple(field("path", &ArtifactDirResult::path), field("found", &ArtifactDirResult::found));
};

// "project_path 不能为空" for a blank path; else the project's tasks in display order.
Result<std::vector<ProjectTask>> list_project_tasks_checked(const db::Database& db, const std::string& project_path);
Result<std::vector<ProjectTask>> query_project_tasks(const db::Database& db, const std::string& project_path);
Result<std::vector<ProjectTask>> list_all_project_tasks(const db::Database& db);
// NotFound "项目任务 {id} 不存在" when there is no such row.
Result<ProjectTask> db_get_project_task(const db::Database& db, std::int64_t id);
// The new task, or the project's existing task of the same (trimmed) command, unchanged.
Result<ProjectTask> db_insert_project_task(const db::Database& db, const CreateProjectTaskInput& input);
// Imports candidates in order; a failing one is logged and skipped.
std::vector<ProjectTask> create_project_tasks_batch(const db::Database& db, const std::string& project_path,
                                                    const std::vector<TaskCandidate>& candidates);
Status<> update_project_task(const db::Database& db, std::int64_t id, const UpdateProjectTaskInput& input);
Status<> delete_project_task_row(const db::Database& db, std::int64_t id);
Result<std::uint64_t> delete_project_task_rows(const db::Database& db, const std::string& project_path);

Result<ProjectTaskUiState> get_project_task_ui_state(const db::Database& db, const std::string& project_path);
Status<> set_project_task_ui_state(const db::Database& db, const std::string& project_path, bool folded, bool pinned);

// Where a task's build output lies (the first existing candidate folder of its kind).
Result<ArtifactDirResult> resolve_task_artifact_dir(const db::Database& db, std::int64_t task_id);

// A directory (through links); false when it is not or cannot be read.
bool is_dir(const std::filesystem::path& p);

}  // namespace brinvel::tasks
