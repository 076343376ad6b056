// The API profiles: their rows, the connection tester and the outbound proxy.
// The rows need only the application state, so the module adds no state of
// its own; Claude Code's proxy variables follow the settings once at start-up.
#include "api_profiles/claude_files.h"
#include "base/log.h"
#include "commands/modules.h"

namespace brinvel::commands {

Module api_profiles_module() {
  return Module{
      .name = "api profiles",
      .commands = register_api_profile_commands,
      .steps = {{Place::AgentFiles, "claude settings proxy",
                 [](StartupContext& c) -> Status<> {
                   if (!c.storage) return ok_unit();
                   if (auto s = api_profiles::sync_claude_settings_proxy(c.storage->db); !s.ok())
                     log::warn("brinvel_lib::services::api_profiles",
                               "同步代理到 settings.json 失败: " + s.error().text());
                   return ok_unit();
                 },
                 false}},
      .jobs = {},
  };
}

}  // namespace brinvel::commands
