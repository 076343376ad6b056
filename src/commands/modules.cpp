/*
 * Joins the subsystems into one program. A fixed module list is built once, and the command table
 * comes from running the row callbacks of that list in order. Tools take a separate path at
 * start-up: they go into a registry found in the application state, from whichever module list the
 * caller passes in.
 */
#include "commands/modules.h"

#include "mcp_tool/tool.h"

// What each subsystem contributes: its module and its rows (src/<folder>/module.h).
#include "agent_config/module.h"
#include "agent_sessions/module.h"
#include "api_profiles/module.h"
#include "app/module.h"
#include "browser/module.h"
#include "claude_chat/module.h"
#include "client_integration/module.h"
#include "codex_app_server/module.h"
#include "codex_config/module.h"
#include "desktop/module.h"
#include "gateway/module.h"
#include "git/module.h"
#include "mcp_host/module.h"
#include "mcp_servers/module.h"
#include "memories/module.h"
#include "pet/module.h"
#include "project_broker/module.h"
#include "providers/module.h"
#include "proxies/module.h"
#include "pty_backend/module.h"
#include "quota/module.h"
#include "sessions/module.h"
#include "ssh/module.h"
#include "statusline/module.h"
#include "storage/module.h"
#include "sync/module.h"
#include "tasks/module.h"
#include "updates/module.h"
#include "usage/module.h"
#include "voice/module.h"
#include "workspace/module.h"

namespace brinvel::commands {

const std::vector<Module>& all_modules() {
  // Built on the first call and kept until the process ends, so returned references stay valid.
  // Moving an entry changes both the start-up order and the order in which rows are added.
  static const std::vector<Module> modules = {
      app_core_module(),
      agent_files_module(),
      database_module(),
      providers_module(),
      terminals_module(),
      sessions_module(),
      codex_app_server_module(),
      codex_config_module(),
      desktop_module(),
      api_profiles_module(),
      ssh_module(),
      git_module(),
      claude_chat_module(),
      sync_module(),
      agent_config_module(),
      proxies_module(),
      with_remote_mcp_access(mcp_servers_module()),
      statusline_module(), client_integration_module(),
      mcp_host_module(),
      usage_module(),
      updates_module(),
      pet_module(),
      browser_module(),
      quota_module(),
      workspace_module(),
      gateway_module(),
      voice_module(),
      tasks_module(),
      memories_module(),
      project_broker_module(),
      agent_sessions_module(),
  };
  return modules;
}

const CommandTable& command_table() {
  // The lambda fills a local table so that the shared one can be const; rows cannot be added after
  // the first call.
  static const CommandTable table = [] {
    CommandTable t;
    for (const auto& m : all_modules()) {
      // A module may have no rows: the MCP host and the project broker leave this callback empty,
      // so it is tested before the call.
      if (m.commands) m.commands(t);
    }
    return t;
  }();
  return table;
}

void add_module_tools(const std::vector<Module>& modules, StartupContext& ctx) {
  // The registry must already be in the state here; if it is absent, the tools are skipped without
  // an error or a log line.
  auto registry = ctx.app.state().try_get<mcp_tool::ToolRegistry>();
  if (!registry) return;
  for (const auto& m : modules)
    if (m.tools) m.tools(*registry, ctx);
}

}  // namespace brinvel::commands
