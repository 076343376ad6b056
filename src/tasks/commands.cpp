// Project tasks: the rows of the Tasks view — the stored tasks, the scanner,
// the runner in terminals, the runtime status, the panel state, the ports,
// and the receipt the interface sends when it has started a task for an agent.
// Failures travel coded, so a missing task arrives as "NOT_FOUND".
#include "base/path_arg.h"
#include "tasks/module.h"
#include "tasks/ports.h"
#include "tasks/runner.h"
#include "tasks/scanner.h"
#include "tasks/store.h"
#include "tasks/tools.h"

namespace brinvel::commands {
namespace {

using platform::AppState;
using tasks::ProjectTaskRuntime;

// The runner keeps the backend and the runtime beyond one call (exit watchers).
struct Services {
  tasks::RuntimePtr runtime;
  tasks::BackendPtr pty;
};

// The task functions that start or end terminals need owning pointers, while the R and P
// parameters arrive as plain references, so both objects are looked up again through the app
// state. Each has its own error, and the runtime is tested first.
Result<Services> services(shell::AppHandle& app) {
  Services s{app.state().try_get<ProjectTaskRuntime>(), app.state().try_get<pty_backend::PtyBackend>()};
  if (!s.runtime) return AppError::other("project task runtime 未初始化");
  if (!s.pty) return AppError::other("终端后端未初始化");
  return s;
}

}  // namespace

// Each row gives the command's name, how it is run, its parameters and its handler. The entries of
// params pair with the handler's arguments by position, so the two lists have to change together.
void register_tasks_commands(CommandTable& t) {
  using S = State<AppState>;
  using R = State<ProjectTaskRuntime>;
  using P = State<pty_backend::PtyBackend>;
  t.add("list_project_tasks", Kind::Inline, params(S{"state"}, Arg<HomeFolderPath>{"projectPath"}),
        [](AppState& s, std::string path) { return tasks::list_project_tasks_checked(s.db, path); })
      .coded();
  t.add("list_all_project_tasks", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return tasks::list_all_project_tasks(s.db); })
      .coded();
  t.add("get_project_task", Kind::Inline, params(S{"state"}, Arg<std::int64_t>{"id"}),
        [](AppState& s, std::int64_t id) { return tasks::db_get_project_task(s.db, id); })
      .coded();
  t.add("create_project_task", Kind::Inline, params(S{"state"}, Arg<tasks::CreateProjectTaskInput>{"input"}),
        [](AppState& s, tasks::CreateProjectTaskInput in) { return tasks::db_insert_project_task(s.db, in); })
      .coded();
  // One path goes with the whole batch; the candidates are handed over together rather than one
  // call at a time.
  t.add("create_project_tasks_batch", Kind::Inline,
        params(S{"state"}, Arg<HomeFolderPath>{"projectPath"}, Arg<std::vector<tasks::TaskCandidate>>{"candidates"}),
        [](AppState& s, std::string path, std::vector<tasks::TaskCandidate> c) {
          return tasks::create_project_tasks_batch(s.db, path, c);
        })
      .coded();
  t.add("update_project_task", Kind::Inline,
        params(S{"state"}, Arg<std::int64_t>{"id"}, Arg<tasks::UpdateProjectTaskInput>{"input"}),
        [](AppState& s, std::int64_t id, tasks::UpdateProjectTaskInput in) {
          return tasks::update_project_task(s.db, id, in);
        })
      .coded();
  // Can wait up to three seconds for a start, stop or restart of the same task to finish. The
  // runtime and pty references stay unnamed in the handler because services supplies the pointers
  // it uses.
  t.add("delete_project_task", Kind::Task, params(S{"state"}, R{"runtime"}, P{"pty"}, AppCtx{}, Arg<std::int64_t>{"id"}),
        [](AppState& s, ProjectTaskRuntime&, pty_backend::PtyBackend&, shell::AppHandle& app,
           std::int64_t id) -> Status<> {
          TRY_ASSIGN(auto sv, services(app));
          return tasks::delete_project_task(s.db, sv.runtime, sv.pty, id);
        })
      .coded();
  // The number returned is that of the row deletion, not of the terminals ended along the way.
  t.add("delete_all_project_tasks", Kind::Task,
        params(S{"state"}, R{"runtime"}, P{"pty"}, AppCtx{}, Arg<HomeFolderPath>{"projectPath"}),
        [](AppState& s, ProjectTaskRuntime&, pty_backend::PtyBackend&, shell::AppHandle& app,
           std::string path) -> Result<std::uint64_t> {
          TRY_ASSIGN(auto sv, services(app));
          return tasks::delete_all_project_tasks(s.db, sv.runtime, sv.pty, path);
        })
      .coded();
  // A scan reads up to three levels of a project: off the event loop.
  t.add("scan_project_tasks", Kind::Blocking, params(Arg<HomeFolderPath>{"projectPath"}),
        [](std::string path) { return tasks::scan_project_tasks_at(path); })
      .coded();
  t.add("resolve_task_artifact_dir", Kind::Inline, params(S{"state"}, Arg<std::int64_t>{"taskId"}),
        [](AppState& s, std::int64_t id) { return tasks::resolve_task_artifact_dir(s.db, id); })
      .coded();
  // The result identifies the terminal. For a task whose command is still running that is the
  // terminal already open, and cols and rows go unused.
  t.add("start_project_task", Kind::Task,
        params(S{"state"}, R{"runtime"}, P{"pty"}, AppCtx{}, Arg<std::int64_t>{"taskId"}, Arg<std::uint16_t>{"cols"},
               Arg<std::uint16_t>{"rows"}),
        [](AppState& s, ProjectTaskRuntime&, pty_backend::PtyBackend&, shell::AppHandle& app, std::int64_t id,
           std::uint16_t cols, std::uint16_t rows) -> Result<std::uint32_t> {
          TRY_ASSIGN(auto sv, services(app));
          return tasks::start_project_task(s.db, sv.runtime, sv.pty, id, cols, rows);
        })
      .coded();
  // Works from the runtime alone, without the database; a task that is not running is simply a
  // success.
  t.add("stop_project_task", Kind::Task, params(R{"runtime"}, P{"pty"}, AppCtx{}, Arg<std::int64_t>{"taskId"}),
        [](ProjectTaskRuntime&, pty_backend::PtyBackend&, shell::AppHandle& app, std::int64_t id) -> Status<> {
          TRY_ASSIGN(auto sv, services(app));
          return tasks::stop_project_task(sv.runtime, sv.pty, id);
        })
      .coded();
  // Shares the parameters of start, but ends a running terminal first and answers with a new one.
  t.add("restart_project_task", Kind::Task,
        params(S{"state"}, R{"runtime"}, P{"pty"}, AppCtx{}, Arg<std::int64_t>{"taskId"}, Arg<std::uint16_t>{"cols"},
               Arg<std::uint16_t>{"rows"}),
        [](AppState& s, ProjectTaskRuntime&, pty_backend::PtyBackend&, shell::AppHandle& app, std::int64_t id,
           std::uint16_t cols, std::uint16_t rows) -> Result<std::uint32_t> {
          TRY_ASSIGN(auto sv, services(app));
          return tasks::restart_project_task(s.db, sv.runtime, sv.pty, id, cols, rows);
        })
      .coded();
  // Takes the runtime by reference: the call copies what it needs and keeps nothing after it
  // returns, so services is not needed.
  t.add("get_project_tasks_runtime_status", Kind::Inline, params(S{"state"}, R{"runtime"}),
        [](AppState& s, ProjectTaskRuntime& rt) { return tasks::project_tasks_runtime_status(s.db, rt); })
      .coded();
  t.add("get_project_task_ui_state", Kind::Inline, params(S{"state"}, Arg<HomeFolderPath>{"projectPath"}),
        [](AppState& s, std::string path) { return tasks::get_project_task_ui_state(s.db, path); })
      .coded();
  // The two flags are neighbouring bools: swapping them would still compile, so the order has to
  // match set_project_task_ui_state.
  t.add("set_project_task_ui_state", Kind::Inline,
        params(S{"state"}, Arg<HomeFolderPath>{"projectPath"}, Arg<bool>{"isFolded"}, Arg<bool>{"isPinned"}),
        [](AppState& s, std::string path, bool folded, bool pinned) {
          return tasks::set_project_task_ui_state(s.db, path, folded, pinned);
        })
      .coded();
  // The page's answer to a TaskStartRequest: reqId returns the ack_req_id that came with the
  // event, and pid or err may be absent.
  t.add("report_task_started", Kind::Inline,
        params(Arg<std::uint64_t>{"reqId"}, Arg<bool>{"ok"}, Arg<std::optional<std::uint32_t>>{"pid"},
               Arg<std::optional<std::string>>{"err"}),
        [](std::uint64_t req, bool ok, std::optional<std::uint32_t> pid, std::optional<std::string> err) {
          tasks::report_task_started(req, {ok, pid, std::move(err)});
          return Json(nullptr);
        });
  // Has no coded errors because the check reports none: port 0, a failed socket and a refused
  // connection all come back as false. The answer can take 300 ms.
  t.add("check_port_listening", Kind::Task, params(Arg<std::uint16_t>{"port"}),
        [](std::uint16_t port) { return tasks::check_port_listening(port); });
  // Can run for several seconds: the listing tools have five seconds each, and a process that
  // ignores the first signal is given three before it is killed.
  t.add("stop_port_process", Kind::Task, params(Arg<std::uint16_t>{"port"}),
        [](std::uint16_t port) { return tasks::stop_port_process(port); })
      .coded();
}

}  // namespace brinvel::commands
