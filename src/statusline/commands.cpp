// The status-line rows: deployment of the script and its statusLine entry,
// the vendor context and the runtime model the script reports.
#include <chrono>

#include "remote/shell.h"
#include "statusline/module.h"
#include "platform/app_state.h"
#include "statusline/context.h"
#include "statusline/deploy.h"

namespace brinvel::commands {

namespace {

namespace sl = statusline;
using Hosts = State<remote::RemoteShells>;
using OptText = std::optional<std::string>;

}  // namespace

// Each row's params must match its lambda's arguments in number, order and type. Rows with a
// workspaceId pass it on unchanged, and the functions they call choose between the local machine
// and a remote host.
void register_statusline_commands(CommandTable& t) {
  t.add("setup_statusline", Kind::Task,
        params(Hosts{"pool"}, Arg<bool>{"enabled"}, Arg<std::optional<bool>>{"force"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, bool enabled, std::optional<bool> force, OptText ws) {
          // A call without force counts as false, so another tool's status line is refused and not
          // replaced.
          return sl::setup_statusline(hosts, enabled, force.value_or(false), ws);
        });
  t.add("update_statusline_script", Kind::Task, params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) { return sl::update_statusline_script(hosts, ws); });
  t.add("get_statusline_status", Kind::Task, params(Hosts{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) { return sl::get_statusline_status(hosts, ws); });
  // The pool is declared but unused here: set_statusline_user_managed turns remote workspaces away
  // by itself.
  t.add("set_statusline_user_managed", Kind::Task,
        params(Hosts{"pool"}, Arg<bool>{"userManaged"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells&, bool managed, OptText ws) {
          return sl::set_statusline_user_managed(managed, ws);
        });
  // Takes no workspace: the context is written into the local Claude configuration directory.
  t.add("sync_statusline_context", Kind::Task, params(State<platform::AppState>{"state"}),
        [](platform::AppState& s) { return sl::write_statusline_context(s.db); });
  t.add("get_claude_runtime_model", Kind::Task, params(Arg<std::string>{"sessionId"}, Arg<OptText>{"workspaceId"}),
        [](std::string id, OptText ws) {
          // Unix time in milliseconds, the unit the callee's now_ms expects; passing it in keeps
          // the clock out of the age check.
          auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
          return sl::get_claude_runtime_model(id, ws, now);
        });
}

}  // namespace brinvel::commands
