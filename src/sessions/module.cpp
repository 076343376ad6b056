// The session library: its rows, the clean-up of sessions an earlier run left
// active, and the hourly housekeeping.
#include "sessions/module.h"

#include "platform/diagnostics_sources.h"
#include "platform/jobs.h"
#include "providers/registry.h"
#include "sessions/discovery.h"
#include "sessions/records.h"
#include "sessions/remote.h"
#include "sessions/remote_library.h"
#include "sessions/state.h"

namespace brinvel::commands {

// Kept apart from the rows themselves, so that a program taking only the
// session rows (the brinvel-invoke front) does not take the other four.
void register_session_library_commands(CommandTable& t) {
  register_session_commands(t);
  register_claude_session_commands(t);
  register_session_export_commands(t);
  register_checkpoint_commands(t);
  register_snippet_commands(t);
}

Module sessions_module() {
  return Module{
      .name = "session library",
      .commands = register_session_library_commands,
      .steps = {{Place::LeftoverRows, "sessions left active",
                 [](StartupContext& c) {
                   // Closed before any command reads them.
                   sessions::close_sessions_left_active(c.storage->db);
                   return ok_unit();
                 }},
                {Place::State, "session state",
                 [](StartupContext& c) {
                   // The session in focus and the registry of connected remote hosts,
                   // which the SSH subsystem fills through the listener as hosts come and go.
                   sessions::register_session_state(c.app);
                   c.app.state().manage(sessions::library_shell_listener(
                       c.app.state().try_get<sessions::RemoteHosts>(), c.app.state().try_get<platform::AppState>()));
                   return ok_unit();
                 },
                 true},
                {Place::State, "claude code chain reader",
                 [](StartupContext& c) {
                   // One reader of a conversation /clear continued: the provider's
                   // rows read it through the library's chain.
                   if (auto registry = c.app.state().try_get<providers::ProviderRegistry>())
                     sessions::give_provider_clear_chains(c.storage->db, *registry);
                   return ok_unit();
                 },
                 true},
                {Place::State, "session count for diagnostics",
                 [](StartupContext& c) {
                   platform::update_diagnostics_sources([db = c.storage->db](platform::DiagnosticsSources& s) {
                     s.count_live_sessions = [db] { return sessions::count_live_sessions(db); };
                   });
                   return ok_unit();
                 },
                 true}},
      .jobs = {{"housekeeping", std::chrono::hours(1), std::chrono::hours(1),
                [](shell::AppHandle& app) {
                  if (auto state = app.state().try_get<platform::AppState>())
                    platform::housekeeping_pass(platform::main_statement_runner(state->db));
                }}},
      .provides = {service<sessions::RemoteHosts>(), service<providers::HostSessions>(),
                   service<remote::ShellListener>()},
      .needs = {service<providers::ProviderRegistry>()},
  };
}

}  // namespace brinvel::commands
