/*
 * Runs each project task's command in a terminal and keeps track of how it ended. Start, stop and
 * restart hold the task's own lock while they change its run; a run has an entry in running_, an
 * exit file and a watcher on the wait pool. The script writes the command's status to the exit
 * file and then leaves an interactive shell open, so a command can be finished while its terminal
 * still lives. When the terminal closes, the watcher moves the outcome to exited_, unless the run
 * was ended on purpose. The status query combines both maps with the exit files.
 */
#include "tasks/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/enhanced_path.h"
#include "providers/utils.h"
#include "pty_backend/wait_pool.h"
#include "tasks/ports.h"
#include "tasks/store.h"

namespace brinvel::tasks {
namespace {

constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S";

std::string now_text() { return time_text::local_now(kTimeFormat); }

std::atomic<std::uint64_t> g_spawn_seq{0};

std::string user_shell() {
  const char* sh = std::getenv("SHELL");
  if (!sh || !*sh || !text::is_valid_utf8(sh)) return "/bin/sh";
  return sh;
}

// Waits for the run's terminal to end and records how it ended, unless the
// end was a stop, restart or delete, or a newer run has replaced this one.
void watch_task_exit(RuntimePtr rt, BackendPtr pty, std::int64_t task, std::uint32_t terminal,
                     std::string started_at) {
  pty_backend::wait_pool().post([rt = std::move(rt), pty = std::move(pty), task, terminal,
                                started_at = std::move(started_at)] {
    auto status = pty->exit_status(terminal);
    std::optional<std::int32_t> code;
    if (status.ok()) code = static_cast<std::int32_t>(status.value());
    rt->on_terminal_exit(task, terminal, started_at, code);
  });
}

// The file a run's shell writes its command's exit status to: in this user's
// private temporary folder, named after the process and the run so that two
// instances of the program never share one. Empty when the folder is refused.
std::string exit_file_for(std::int64_t task, std::uint64_t seq) {
  auto dir = providers::private_temp_dir("brinvel-tasks");
  if (!dir.ok()) {
    log::warn(kLogTarget, "任务退出码目录不可用: " + dir.error().text());
    return {};
  }
  auto file = dir.value() / ("task-" + std::to_string(task) + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(seq) + ".exit");
  std::error_code ec;
  // A leftover under the same name, from an earlier process with the same id, would make the new
  // run look finished at once.
  std::filesystem::remove(file, ec);
  return file.string();
}

void forget_exit_file(const std::string& file) {
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// A Spring Boot start (the IDE-style launch or spring-boot:run) takes its
// port over from whatever holds it, as an IDE restart does; the port stop
// ends only this user's processes and never this program or its pty host.
bool takes_over_its_port(const ProjectTask& task) {
  if (!task.port_hint || !task.source) return false;
  return task.source->find("@SpringBootApplication") != std::string::npos ||
         task.source->find("spring-boot-maven-plugin") != std::string::npos;
}

// Runs while the caller holds the task's op_lock.
Result<std::uint32_t> spawn_task_in_pty(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty,
                                        std::int64_t id, std::uint16_t cols, std::uint16_t rows) {
  TRY_ASSIGN(auto task, db_get_project_task(db, id));
  // The previous outcome goes now, so a spawn that fails leaves the task idle rather than with an
  // old result.
  rt->clear_task_exit(id);
  if (takes_over_its_port(task))
    if (auto ended = stop_port_process(*task.port_hint); !ended.ok())
      log::warn(kLogTarget, "任务 " + std::to_string(id) + " 启动前释放端口失败: " + ended.error().text());
  const auto seq = g_spawn_seq.fetch_add(1);
  const std::string exit_file = exit_file_for(id, seq);
  pty_backend::SpawnParams p;
  p.file = "/bin/sh";
  // The argument after the script becomes $0 in sh, which is how the script knows the user's
  // shell.
  p.args = {"-c", task_script(task.command, exit_file), user_shell()};
  p.cols = cols;
  p.rows = rows;
  p.cwd = task.cwd && !text::trim(*task.cwd).empty() ? *task.cwd : task.project_path;
  if (task.env) p.env = *task.env;
  // A PATH set by the task itself wins over the enhanced one.
  if (!p.env.count("PATH")) p.env["PATH"] = providers::build_enhanced_path();
  p.session_id = "project-task:" + std::to_string(id) + ":" + std::to_string(seq);
  auto spawned = pty->spawn(p);
  if (!spawned.ok()) {
    forget_exit_file(exit_file);
    return AppError::other(spawned.error().text());
  }
  const std::uint32_t terminal = spawned.value();
  const std::string started = now_text();
  // Entered before the watcher is posted: a run that ends at once has to find its entry, or the
  // entry would stay behind for a terminal that is gone.
  rt->set_running(id, {started, terminal, exit_file});
  watch_task_exit(rt, pty, id, terminal, started);
  return terminal;
}

Status<> end_terminal(const RuntimePtr& rt, const BackendPtr& pty, std::uint32_t terminal) {
  // Marked before the kill, because the watcher can wake the moment the terminal ends and looks
  // for the mark then.
  rt->mark_stopping(terminal);
  auto k = pty->kill(terminal);
  if (!k.ok()) return AppError::other(k.error().text());
  return ok_unit();
}

}  // namespace

std::shared_ptr<std::timed_mutex> ProjectTaskRuntime::task_lock(std::int64_t task) {
  std::lock_guard lock(locks_mu_);
  auto& l = op_locks_[task];
  // Handed out as a shared pointer so the caller can wait on it after locks_mu_ is released;
  // waiting under that lock would hold up other tasks.
  if (!l) l = std::make_shared<std::timed_mutex>();
  return l;
}

std::optional<std::uint32_t> ProjectTaskRuntime::take_running_task(std::int64_t task) {
  std::lock_guard lock(running_mu_);
  auto it = running_.find(task);
  if (it == running_.end()) return std::nullopt;
  auto t = it->second.terminal;
  // The command's recorded status is lost with the file, so a caller that needs it has to ask
  // command_end before taking the entry.
  forget_exit_file(it->second.exit_file);
  running_.erase(it);
  return t;
}

std::optional<RunningTask> ProjectTaskRuntime::get_running_task(std::int64_t task) const {
  std::lock_guard lock(running_mu_);
  auto it = running_.find(task);
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

void ProjectTaskRuntime::mark_stopping(std::uint32_t terminal) {
  std::lock_guard lock(stopping_mu_);
  stopping_.insert(terminal);
}

void ProjectTaskRuntime::clear_task_exit(std::int64_t task) {
  std::lock_guard lock(exited_mu_);
  exited_.erase(task);
}

std::map<std::int64_t, RunningTask> ProjectTaskRuntime::running() const {
  std::lock_guard lock(running_mu_);
  return running_;
}

std::map<std::int64_t, TaskExitRecord> ProjectTaskRuntime::exited() const {
  std::lock_guard lock(exited_mu_);
  return exited_;
}

void ProjectTaskRuntime::set_running(std::int64_t task, RunningTask run) {
  std::lock_guard lock(running_mu_);
  running_[task] = std::move(run);
}

void ProjectTaskRuntime::on_terminal_exit(std::int64_t task, std::uint32_t terminal, const std::string& started_at,
                                          std::optional<std::int32_t> exit_code) {
  bool was_stopping = false;
  {
    std::lock_guard lock(stopping_mu_);
    // The mark is used up here, so a later terminal with the same number is not mistaken for a
    // stopped one.
    was_stopping = stopping_.erase(terminal) > 0;
  }
  bool removed = false;
  std::optional<TaskExitRecord> command;
  {
    std::lock_guard lock(running_mu_);
    auto it = running_.find(task);
    // After a restart the entry belongs to the newer terminal, and the end of the older one must
    // leave it alone.
    if (it != running_.end() && it->second.terminal == terminal) {
      command = command_end(it->second);
      forget_exit_file(it->second.exit_file);
      running_.erase(it);
      removed = true;
    }
  }
  if (was_stopping || !removed) return;
  // The command's own end, when its shell told it, rather than how the
  // interactive shell after it ended.
  std::lock_guard lock(exited_mu_);
  // A command that ended with 2 stays recorded as 2 even if the user later leaves the shell with
  // 0. With neither value nothing is kept, and the task shows as idle.
  if (command) exited_[task] = *command;
  else if (exit_code) exited_[task] = TaskExitRecord{started_at, now_text(), *exit_code};
}

std::string task_script(const std::string& command, const std::string& exit_file) {
  std::string script = "printf '\\033[36m$ %s\\033[0m\\n' " + text::shell_single_quote(command) + " ; " + command;
  // On a line of its own: a command ending in a comment cannot swallow it.
  if (!exit_file.empty())
    script += "\nprintf '%s\\n' \"$?\" > " + text::shell_single_quote(exit_file);
  // exec replaces sh with the user's shell, so the terminal stays usable after the command. A
  // command that itself calls exit, say exit 3, ends sh before the status line is reached; the
  // terminal's own exit code is then what gets recorded.
  return script + " ; exec \"$0\" -i";
}

std::optional<TaskExitRecord> command_end(const RunningTask& run) {
  if (run.exit_file.empty()) return std::nullopt;
  std::ifstream in(run.exit_file);
  // getline reaches the end of the file when the newline is still missing, so a bare "0" is
  // refused and "0" with its newline is accepted.
  std::string line;
  // The status counts once its line is whole: the shell may be writing it.
  if (!in || !std::getline(in, line) || in.eof() || line.empty() || line.size() > 3) return std::nullopt;
  // Exit statuses run from 0 to 255, hence at most three characters; with digits alone, stoi below
  // cannot throw.
  if (line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  struct stat st {};
  const std::string exited_at =
      ::stat(run.exit_file.c_str(), &st) == 0 ? time_text::local(st.st_mtime, kTimeFormat) : now_text();
  return TaskExitRecord{run.started_at, exited_at, std::stoi(line)};
}

Result<std::uint32_t> start_project_task(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty,
                                         std::int64_t task, std::uint16_t cols, std::uint16_t rows) {
  auto op = rt->task_lock(task);
  std::lock_guard lock(*op);
  if (auto running = rt->get_running_task(task)) {
    // No finished status means the command still runs: the caller gets its terminal instead of a
    // second run.
    if (!command_end(*running)) return running->terminal;
    // The command ended and its terminal idles in a shell: a start runs it again.
    if (auto terminal = rt->take_running_task(task)) (void)end_terminal(rt, pty, *terminal);
  }
  return spawn_task_in_pty(db, rt, pty, task, cols, rows);
}

Status<> stop_project_task(const RuntimePtr& rt, const BackendPtr& pty, std::int64_t task) {
  auto op = rt->task_lock(task);
  std::lock_guard lock(*op);
  auto terminal = rt->take_running_task(task);
  // Nothing running is a success. Otherwise the entry is already gone before the kill, so the task
  // shows as idle even if the kill fails.
  if (!terminal) return ok_unit();
  return end_terminal(rt, pty, *terminal);
}

Result<std::uint32_t> restart_project_task(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty,
                                           std::int64_t task, std::uint16_t cols, std::uint16_t rows) {
  auto op = rt->task_lock(task);
  std::lock_guard lock(*op);
  // The kill result is dropped, so the new run is attempted whatever came of the old terminal. The
  // lock covers both steps, so another start cannot slip between them.
  if (auto terminal = rt->take_running_task(task)) (void)end_terminal(rt, pty, *terminal);
  return spawn_task_in_pty(db, rt, pty, task, cols, rows);
}

Status<> delete_project_task(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty, std::int64_t task) {
  auto op = rt->task_lock(task);
  std::unique_lock lock(*op, std::chrono::seconds(3));
  if (lock.owns_lock()) {
    if (auto terminal = rt->take_running_task(task))
      if (auto k = end_terminal(rt, pty, *terminal); !k.ok())
        log::warn(kLogTarget,
                  "删除任务时 kill PTY " + std::to_string(*terminal) + " 失败: " + k.error().text());
    lock.unlock();
  } else {
    log::warn(kLogTarget, "[project_task] delete(" + std::to_string(task) +
                              "): op_lock 等待 3s 超时（start/restart/stop 卡住中）；跳过持锁路径直接删 DB，残留进程将在 "
                              "app 重启时由 reaper 清理");
    // Without the lock the entry is only read, not taken: the watcher removes it once the terminal
    // ends, and the mark keeps it from recording an outcome for a deleted task.
    if (auto running = rt->get_running_task(task)) {
      rt->mark_stopping(running->terminal);
      pty_backend::wait_pool().post([pty, terminal = running->terminal] { (void)pty->kill(terminal); });
    }
  }
  rt->clear_task_exit(task);
  return delete_project_task_row(db, task);
}

Result<std::uint64_t> delete_all_project_tasks(const db::Database& db, const RuntimePtr& rt, const BackendPtr& pty,
                                               const std::string& project_path) {
  TRY_ASSIGN(auto tasks, query_project_tasks(db, project_path));
  for (const auto& t : tasks) {
    auto op = rt->task_lock(t.id);
    std::lock_guard lock(*op);
    if (auto terminal = rt->take_running_task(t.id))
      if (auto k = end_terminal(rt, pty, *terminal); !k.ok())
        log::warn(kLogTarget, "清空任务时 kill PTY " + std::to_string(*terminal) + " 失败: " + k.error().text());
    rt->clear_task_exit(t.id);
  }
  // The rows go last, by project path; a failed kill above is logged and does not keep them.
  return delete_project_task_rows(db, project_path);
}

Result<std::vector<TaskRuntimeStatus>> project_tasks_runtime_status(const db::Database& db,
                                                                    const ProjectTaskRuntime& rt) {
  TRY_ASSIGN(auto tasks, list_all_project_tasks(db));
  // Copies, so the loop can read exit files without holding either lock.
  const auto running = rt.running();
  const auto exited = rt.exited();
  std::vector<TaskRuntimeStatus> out;
  for (const auto& t : tasks) {
    TaskRuntimeStatus s;
    s.task_id = t.id;
    s.project_path = t.project_path;
    if (auto r = running.find(t.id); r != running.end()) {
      s.pty_pid = r->second.terminal;
      s.started_at = r->second.started_at;
      if (auto ended = command_end(r->second)) {
        // The terminal is still open for reading what the command wrote.
        s.status = ended->exit_code == 0 ? "exited" : "crashed";
        s.exit_code = ended->exit_code;
        s.exited_at = ended->exited_at;
      } else {
        s.status = "running";
      }
    } else if (auto e = exited.find(t.id); e != exited.end()) {
      s.status = e->second.exit_code == 0 ? "exited" : "crashed";
      s.started_at = e->second.started_at;
      s.exit_code = e->second.exit_code;
      s.exited_at = e->second.exited_at;
    } else {
      // In neither map: for instance not started yet, or stopped on purpose.
      s.status = "idle";
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace brinvel::tasks
