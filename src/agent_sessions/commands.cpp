// Agent orchestration: the one row through which the main window reports what
// its open sessions are doing (their answers, queues, stop reasons) together
// with its watchers and recent wake-ups; the orchestration tools answer from it.
#include "agent_sessions/runtime.h"
#include "agent_sessions/module.h"

namespace brinvel::commands {

void register_agent_sessions_commands(CommandTable& t) {
  // A report that does not parse, or whose `sessions` is no array, leaves
  // the previous one in place; the answer says whether it was taken.
  t.add("report_session_runtime", Kind::Inline,
        params(State<agent_sessions::Orchestration>{"orchestration"}, Arg<Json>{"report"}),
        [](agent_sessions::Orchestration& o, Json report) { return o.runtime.accept(report); });
}

}  // namespace brinvel::commands
