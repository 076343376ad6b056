// Agent orchestration: the one row through which the main window reports what
// its open sessions are doing (their answers, queues, stop reasons) together
// with its watchers and recent wake-ups; the orchestration tools answer from
// it. And the row that writes a text of the window's own as a prompt.
#include "agent_sessions/runtime.h"
#include "agent_sessions/module.h"
#include "agents/argv.h"

namespace brinvel::commands {

void register_agent_sessions_commands(CommandTable& t) {
  // A report that does not parse, or whose `sessions` is no array, leaves
  // the previous one in place; the answer says whether it was taken.
  t.add("report_session_runtime", Kind::Inline,
        params(State<agent_sessions::Orchestration>{"orchestration"}, Arg<Json>{"report"}),
        [](agent_sessions::Orchestration& o, Json report) { return o.runtime.accept(report); });
  // A message the window writes itself and types into an agent (the wake-up
  // of an orchestrating agent, which carries other sessions' titles, labels
  // and screen lines): typed as every prompt is, so no line of it puts the
  // agent into its shell or command mode.
  t.add("typed_agent_prompt", Kind::Inline, params(Arg<std::string>{"providerId"}, Arg<std::string>{"text"}),
        [](const std::string& provider, const std::string& text) { return agents::typed_prompt(provider, text); });
}

}  // namespace brinvel::commands
