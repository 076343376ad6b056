// The commands of remote terminals and of the tmux sessions they leave on a
// host. A read waits up to 30 s for output, so it answers later from a
// thread of the terminals' wait pool, as a local terminal's read does.
#include "base/content_arg.h"
#include "base/path_arg.h"
#include "ssh/module.h"
#include "pty_backend/wait_pool.h"
#include "remote/saved_hosts.h"
#include "ssh/remote_pty.h"
#include "ssh/tmux_sessions.h"

namespace brinvel::commands {

// Adds one row per command: its name, the sources of its arguments and its handler. The entries of
// params stand in the same order as the handler's parameters, so a change to one list needs the
// same change in the other.
void register_remote_terminal_commands(CommandTable& t) {
  using Pool = State<ssh::SshConnectionPool>;
  using Manager = State<ssh::RemotePtyManager>;
  using ssh::RemotePtyManager;
  using ssh::SshConnectionPool;

  // Takes no legacy flag because the check looks only at the program's own tmux server. A host
  // that is not connected gives false here, whereas the list and kill commands give an error.
  t.add("check_remote_tmux_session_exists", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<std::string>{"sessionName"}),
        [](SshConnectionPool& pool, std::string id, std::string name) {
          return ssh::check_remote_tmux_session_exists(pool, id, name);
        });
  t.add("list_remote_tmux_sessions", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<std::optional<bool>>{"legacy"}),
        [](SshConnectionPool& pool, std::string id, std::optional<bool> legacy) {
          // A caller that leaves the flag out gets the program's own server, not the account's
          // default one.
          return ssh::list_remote_tmux_sessions(pool, id, legacy.value_or(false));
        });
  t.add("kill_remote_tmux_session", Kind::Task,
        params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}, Arg<std::string>{"sessionName"},
               Arg<std::optional<bool>>{"legacy"}),
        [](SshConnectionPool& pool, std::string id, std::string name, std::optional<bool> legacy) {
          return ssh::kill_remote_tmux_session(pool, id, name, legacy.value_or(false));
        });
  // Without a legacy flag there is no way to stop the account's default server, which holds the
  // user's own sessions, through this command.
  t.add("kill_remote_tmux_server", Kind::Task, params(Pool{"pool"}, Arg<remote::HostId>{"hostId"}),
        [](SshConnectionPool& pool, std::string id) { return ssh::kill_remote_tmux_server(pool, id); });

  t.add("remote_pty_spawn", Kind::Task,
        params(Pool{"pool"}, Manager{"manager"}, Arg<remote::HostId>{"hostId"}, Arg<std::string>{"command"},
               Arg<std::optional<HostPath>>{"cwd"}, Arg<std::uint16_t>{"cols"}, Arg<std::uint16_t>{"rows"},
               Arg<std::map<std::string, std::string>>{"env"}, Arg<std::optional<std::string>>{"tmuxSession"},
               Arg<std::optional<std::string>>{"sessionId"}),
        [](SshConnectionPool& pool, RemotePtyManager& m, std::string host, std::string command,
           std::optional<std::string> cwd, std::uint16_t cols, std::uint16_t rows,
           std::map<std::string, std::string> env, std::optional<std::string> tmux,
           std::optional<std::string> session_id) {
          // The handler owns its by-value arguments, so they are moved into the request. The
          // variables come from a map, so they go in sorted by name, each name once.
          ssh::RemoteSpawnRequest r{std::move(host), std::move(command), std::move(cwd), cols, rows,
                                    {env.begin(), env.end()}, std::move(tmux), std::move(session_id)};
          return m.spawn(pool, r);
        });
  t.add("remote_pty_write", Kind::Task, params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}, Arg<Content>{"data"}),
        [](RemotePtyManager& m, std::uint32_t pid, std::string data) { return m.write_input(pid, std::move(data)); });
  t.add("remote_pty_read", Kind::Task, params(Manager{"manager"}, AppCtx{}, Arg<std::uint32_t>{"pid"}),
        [](RemotePtyManager&, shell::AppHandle& app, std::uint32_t pid) {
          // The handler only returns this closure and does not wait. The manager is fetched from
          // the application state and captured, since the read runs after the handler's own
          // parameters are gone.
          return Deferred{[m = app.state().try_get<RemotePtyManager>(), pid](Responder respond) mutable {
            // The responder is moved into the job, which makes both lambdas mutable. The job
            // answers once, with raw bytes on success or with the read's error.
            pty_backend::wait_pool().post([m, pid, respond = std::move(respond)]() mutable {
              auto r = m->read(pid);
              respond(r.ok() ? Reply::bytes(std::move(r).value()) : Reply::error(r.error()));
            });
          }};
        });
  t.add("remote_pty_resize", Kind::Task,
        params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}, Arg<std::uint16_t>{"cols"}, Arg<std::uint16_t>{"rows"}),
        [](RemotePtyManager& m, std::uint32_t pid, std::uint16_t cols, std::uint16_t rows) {
          return m.resize(pid, cols, rows);
        });
  t.add("remote_pty_kill", Kind::Task, params(Manager{"manager"}, Arg<std::uint32_t>{"pid"}),
        [](RemotePtyManager& m, std::uint32_t pid) -> Status<> {
          // Nothing is checked after the removal, so the caller gets ok whether or not the pid
          // still named a terminal.
          m.remove(pid);
          return ok_unit();
        });
  t.add("remote_pty_active_count", Kind::Task, params(Manager{"manager"}),
        [](RemotePtyManager& m) -> Result<std::uint64_t> { return static_cast<std::uint64_t>(m.active_count()); });
}

}  // namespace brinvel::commands
