// Claude Code's status line: its rows and the two one-shot start-up threads
// (refresh of an outdated deployed script, the vendor context). Neither can
// stop the start; failures are only logged.
#include <thread>

#include "app/agent_repair.h"
#include "base/log.h"
#include "statusline/module.h"
#include "database/settings.h"
#include "platform/app_state.h"
#include "statusline/context.h"
#include "statusline/deploy.h"
#include "statusline/setting_decls.h"
#include "base/task_owner.h"

namespace brinvel::commands {

Module statusline_module() {
  return Module{
      .name = "status line",
      .commands = register_statusline_commands,
      .steps = {{Place::Threads, "status-line refresh and vendor context",
                 [](StartupContext& c) {
                   // The command-line runner leaves the agents' files alone.
                   if (c.headless) return ok_unit();
                   tasks::spawn("status line refresh", tasks::kNoWait,
                                [] { statusline::refresh_statusline_on_startup(); });
                   tasks::spawn("status line context", tasks::kNoWait, [storage = c.storage] {
                     if (!storage) return;
                     // The context file sits in Claude Code's folder: written only once the
                     // person allowed changes there (the status line's own view writes it too).
                     auto answer = db::read_setting(storage->db.read_conn, app::kAgentChangesSetting);
                     if (!answer.ok() || *answer != std::optional<std::string>(app::kAgentChangesAllowed)) return;
                     if (auto r = statusline::write_statusline_context(storage->db); !r.ok())
                       log::warn("brinvel_lib", "写入 statusLine 厂商上下文失败（不影响启动）: " + r.error().text());
                   });
                   return ok_unit();
                 }}},
      .jobs = {},
      .settings = {statusline::kStatuslineSettings},
  };
}

}  // namespace brinvel::commands
