// The terminal commands: eleven forward to the managed terminal backend (the
// state "manager"), two tell the interface how to start a shell. Backend
// failures reach the interface as their texts, unchanged. The two commands
// that wait (for output up to 30 s, for the program's end) answer later from
// a thread of the wait pool: every open terminal view keeps both waiting, and
// they must hold no thread of the shared pools.
#include "base/content_arg.h"
#include "base/path_arg.h"
#include "pty_backend/module.h"
#include "pty_backend/backend.h"
#include "pty_backend/commands.h"
#include "pty_backend/login_shell.h"
#include "pty_backend/screen.h"
#include "pty_backend/wait_pool.h"
#include "providers/enhanced_path.h"

namespace brinvel::commands {

namespace {

using pty_backend::PtyBackend;
using Manager = State<PtyBackend>;

// Runs `wait` on the wait pool and answers with what it gives.
template <class F>
Deferred answer_later(F wait) {
  return Deferred{[wait = std::move(wait)](Responder respond) mutable {
    pty_backend::wait_pool().post(
        [wait = std::move(wait), respond = std::move(respond)]() mutable { respond(wait()); });
  }};
}

}  // namespace

void register_pty_commands(CommandTable& t) {
  t.add("pty_spawn", Kind::Task,
        params(Manager{"manager"}, Arg<ProgramPath>{"file"}, Arg<std::vector<std::string>>{"args"},
               Arg<std::uint16_t>{"cols"}, Arg<std::uint16_t>{"rows"}, Arg<std::optional<FolderPath>>{"cwd"},
               Arg<std::map<std::string, std::string>>{"env"}, Arg<std::optional<std::string>>{"sessionId"}),
        [](PtyBackend& m, std::string file, std::vector<std::string> args, std::uint16_t cols, std::uint16_t rows,
           std::optional<std::string> cwd, std::map<std::string, std::string> env,
           std::optional<std::string> session_id) {
          // A terminal finds the programs every other child finds (the agents
          // the Agents view shows, in npm's user prefix among others), not
          // only what the login shell lists.
          if (!env.count("PATH")) env["PATH"] = providers::build_enhanced_path();
          // A login shell's profile may set PATH afresh (Debian's does): the
          // shell is started so that it puts that PATH back afterwards.
          auto start = pty_backend::login_shell_for_terminal({std::move(file), std::move(args), std::move(env)});
          return m.spawn({std::move(start.file), std::move(start.args), cols, rows, std::move(cwd),
                          std::move(start.env), std::move(session_id)});
        });
  t.add("pty_write", Kind::Task, params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}, Arg<Content>{"data"}),
        [](PtyBackend& m, std::uint32_t pid, std::string data) { return m.write(pid, data); });
  t.add("pty_read", Kind::Task, params(Manager{"manager"}, AppCtx{}, Arg<std::uint32_t>{"pid"}),
        [](PtyBackend& backend, shell::AppHandle& app, std::uint32_t pid) -> Reply {
          auto answer = [](Result<pty_backend::Bytes> r) {
            return r.ok() ? Reply::bytes(std::move(r).value()) : Reply::error(r.error());
          };
          // A streaming terminal has output ready: answered here, without
          // handing the call to a waiting thread (a hop per read costs
          // throughput).
          if (auto now = backend.try_read(pid)) return answer(std::move(*now));
          Deferred later =
              answer_later([m = app.state().try_get<PtyBackend>(), pid, answer] { return answer(m->read(pid)); });
          return detail::encode_value(std::move(later));
        });
  t.add("pty_resize", Kind::Task,
        params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}, Arg<std::uint16_t>{"cols"}, Arg<std::uint16_t>{"rows"}),
        [](PtyBackend& m, std::uint32_t pid, std::uint16_t cols, std::uint16_t rows) {
          return m.resize(pid, cols, rows);
        });
  t.add("pty_kill", Kind::Task, params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}),
        [](PtyBackend& m, std::uint32_t pid) { return m.kill(pid); });
  t.add("pty_exit_status", Kind::Task, params(Manager{"manager"}, AppCtx{}, Arg<std::uint32_t>{"pid"}),
        [](PtyBackend&, shell::AppHandle& app, std::uint32_t pid) {
          return answer_later([m = app.state().try_get<PtyBackend>(), pid] {
            auto r = m->exit_status(pid);
            return r.ok() ? Reply::json(r.value()) : Reply::error(r.error());
          });
        });
  t.add("pty_list_active", Kind::Task, params(Manager{"manager"}), [](PtyBackend& m) {
    Json out = Json::array();
    for (const auto& t : m.list_pty_with_session()) {
      out.push_back(Json::array({t.id, t.session_id ? Json(*t.session_id) : Json(nullptr)}));
    }
    return out;
  });
  t.add("pty_restart", Kind::Task, params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}),
        [](PtyBackend& m, std::uint32_t pid) { return m.restart(pid); });
  t.add("pty_snapshot", Kind::Task,
        params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}, Arg<std::optional<bool>>{"includeHistory"}),
        [](PtyBackend& m, std::uint32_t pid, std::optional<bool> history) -> Result<RawBytes> {
          TRY_ASSIGN(auto snap, m.snapshot(pid, history.value_or(false)));
          return RawBytes{pty_backend::snapshot_frame(snap)};
        });
  t.add("pty_screen_text", Kind::Task, params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}),
        [](PtyBackend& m, std::uint32_t pid) -> Result<std::string> {
          TRY_ASSIGN(auto snap, m.snapshot(pid, false));
          return pty_backend::screen_text(snap);
        });
  t.add("pty_reset_screen", Kind::Task, params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}),
        [](PtyBackend& m, std::uint32_t pid) { return m.reset_screen(pid); });
  t.add("get_pty_env", Kind::Inline, [] { return pty_backend::pty_env(); });
  t.add("get_default_shell", Kind::Inline, [] { return pty_backend::default_shell(); });
}

}  // namespace brinvel::commands
