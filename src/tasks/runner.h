#pragma once
// The task runner: a project task runs as `/bin/sh -c` in a terminal of the
// terminal backend, so the interface shows it like any terminal. The runtime
// remembers which terminal runs which task and how a run that ended by itself
// ended; it lives in memory only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "pty_backend/backend.h"

namespace brinvel::tasks {

struct RunningTask {
  std::string started_at;
  std::uint32_t terminal = 0;
  // Where the run's shell writes the command's exit status when the command
  // ends: the terminal stays open with an interactive shell, so its own end
  // says nothing about the command's. Empty: not told.
  std::string exit_file;
};

struct TaskExitRecord {
  std::string started_at, exited_at;
  std::int32_t exit_code = 0;
};

struct TaskRuntimeStatus {
  std::int64_t task_id = 0;
  std::string project_path, status;
  std::optional<std::uint32_t> pty_pid;
  std::optional<std::string> started_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> exited_at;
  static constexpr auto fields = std::make_tuple(
      field("task_id", &TaskRuntimeStatus::task_id), field("project_path", &TaskRuntimeStatus::project_path),
      field("status", &TaskRuntimeStatus::status), field("pty_pid", &TaskRuntimeStatus::pty_pid),
      field("started_at", &TaskRuntimeStatus::started_at), field("exit_code", &TaskRuntimeStatus::exit_code),
      field("exited_at", &TaskRuntimeStatus::exited_at));
};

class ProjectTaskRuntime {
 public:
  // Serialises start, stop, restart and delete of one task; never removed.
  std::shared_ptr<std::timed_mutex> task_lock(std::int64_t task);
  std::optional<std::uint32_t> take_running_task(std::int64_t task);
  std::optional<RunningTask> get_running_task(std::int64_t task) const;
  void mark_stopping(std::uint32_t terminal);
  void clear_task_exit(std::int64_t task);
  std::map<std::int64_t, RunningTask> running() const;
  std::map<std::int64_t, TaskExitRecord> exited() const;

  // The exit watcher's bookkeeping once a run's terminal has ended.
  void on_terminal_exit(std::int64_t task, std::uint32_t terminal, const std::string& started_at,
                        std::optional<std::int32_t> exit_code);
  void set_running(std::int64_t task, RunningTask run);

 private:
  mutable std::mutex locks_mu_, running_mu_, exited_mu_, stopping_mu_;
  std::map<std::int64_t, std::shared_ptr<std::timed_mutex>> op_locks_;
  std::map<std::int64_t, RunningTask> running_;
  std::map<std::int64_t, TaskExitRecord> exited_;
  std::set<std::uint32_t> stopping_;
};

using BackendPtr = std::shared_ptr<pty_backend::PtyBackend>;
using RuntimePtr = std::shared_ptr<ProjectTaskRuntime>;

// The shell script that echoes the command in cyan, runs it, writes its exit
// status to `exit_file` (when given) and then keeps the terminal usable with
// an interactive shell.
std::string task_script(const std::string& command, const std::string& exit_file = "");
// How the command of a run whose terminal is still open ended, once its
// shell wrote the status; nothing while it runs.
std::optional<TaskExitRecord> command_end(const RunningTask& run);

// The terminal id of the run (the current one when the task's command still
// runs; a run whose command ended is replaced by a new one).
Result<std::uint32_t> start_project_task(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty,
                                         std::int64_t task, std::uint16_t cols, std::uint16_t rows);
Status<> stop_project_task(const RuntimePtr& rt, const BackendPtr& pty, std::int64_t task);
Result<std::uint32_t> restart_project_task(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty,
                                           std::int64_t task, std::uint16_t cols, std::uint16_t rows);
Status<> delete_project_task(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty, std::int64_t task);
Result<std::uint64_t> delete_all_project_tasks(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty,
                                               const std::string& project_path);
Result<std::vector<TaskRuntimeStatus>> project_tasks_runtime_status(const db::Database& db,
                                                                    const ProjectTaskRuntime& rt);

}  // namespace brinvel::tasks
