// Local terminals: their rows and the backend chosen at start-up.
#include "pty_backend/module.h"

#include "pty_backend/event_decls.h"
#include "platform/diagnostics_sources.h"
#include "pty_backend/backend.h"
#include "pty_backend/heartbeat.h"
#include "platform/lifecycle.h"
#include "pty_backend/startup.h"

namespace brinvel::commands {

Module terminals_module() {
  return Module{
      .name = "local terminals",
      .commands = register_pty_commands,
      .steps = {{Place::State, "terminal backend",
                 [](StartupContext& c) {
                   // The pty host when one answers, else in-process terminals.
                   pty_backend::start_terminal_backend(c.app);
                   // The probe holds the app by reference and asks at each call, so the app must
                   // outlive it.
                   platform::set_heartbeat_terminal_probe(
                       [&app = c.app] { return pty_backend::heartbeat_probe_text(app); });
                   // Looked up only after start_terminal_backend has run, so it finds what that
                   // call put into the state. The result, null or not, is copied into the probes
                   // below, which will not notice a backend set later.
                   auto backend = c.app.state().try_get<pty_backend::PtyBackend>();
                   platform::set_running_terminals_probe([backend]() -> std::optional<std::size_t> {
                     // Without a backend the answer is a definite 0, not an empty optional.
                     if (!backend) return 0;
                     return backend->try_count_terminals();
                   });
                   platform::update_diagnostics_sources([backend](platform::DiagnosticsSources& s) {
                     // The inner lambda outlives this callback, so it takes its own copy of the
                     // backend.
                     s.active_pty_count = [backend]() -> std::uint64_t {
                       return backend ? backend->list_pty_with_session().size() : 0;
                     };
                   });
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
      .exits = {},
      .provides = {service<platform::TerminalHosting>()},
      .events = {pty_backend::kPtyBackendEvents},
  };
}

}  // namespace brinvel::commands
