// Codex's own files from the workbench: the rows, the managed state behind
// them, and the start-up repairs of its files.
#include <filesystem>
#include "agents/paths.h"

#include "agents/agent.h"
#include "agents/launch_env.h"
#include "base/process.h"
#include "codex_config/accounts.h"
#include "codex_config/config.h"
#include "codex_config/files.h"
#include "codex_config/module.h"
#include "codex_config/service.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "providers/enhanced_path.h"
#include "providers/install/tool_install.h"
#include "providers/tool_store.h"

namespace brinvel::commands {

namespace {

using codex_config::CodexConfigService;
using codex_config::OneShotOptions;

Status<> register_codex_config_service(StartupContext& c) {
  auto store = c.app.state().try_get<providers::ToolStore>();
  // The options are worked out on each call of the closure and not at start-up, so a changed tool
  // path or environment counts from the next call. It holds a reference to the app, which must
  // outlive the service.
  auto launch = [store, &app = c.app]() {
    OneShotOptions o;
    o.search_path = providers::build_enhanced_path();
    o.client_version = platform::kVersion;
    std::optional<std::string> custom;
    if (store)
      if (auto p = store->get_cli_tool_custom_path(std::string(agents::kCodex.id)); p.ok()) custom = *p;
    // A custom path that could not be read counts as none, and the search goes on with the
    // enhanced path. When no program is found, the default in OneShotOptions stays.
    if (auto found = agents::find_program(agents::kCodex, custom, o.search_path).program) o.program = found->string();
    if (auto home = agents::codex_home_dir(); home.ok()) o.codex_home = home->string();
    // Looked up when the closure runs, so the launch environment need not exist yet when this step
    // does.
    if (auto launch = app.state().try_get<agents::LaunchEnvironment>())
      for (auto& [k, v] : launch->for_agent(agents::kCodex)) o.env[k] = v;
    return o;
  };
  c.app.state().manage(std::make_shared<CodexConfigService>(c.storage->db, std::move(launch)));
  return ok_unit();
}

}  // namespace

Module codex_config_module() {
  return Module{
      .name = "codex config",
      .commands = register_codex_config_commands,
      .steps = {{Place::AgentFiles, "codex login and provider repair",
                 [](StartupContext& c) {
                   // The repairs run in this order, and the step reports success whatever they
                   // meet, so a failed repair does not fail the step.
                   codex_config::restore_interrupted_login();
                   // Finishing a switch needs the database, so it is skipped without storage.
                   if (c.storage) (void)codex_config::finish_interrupted_codex_switch({c.storage->db});
                   codex_config::repair_codex_provider_auth();
                   return ok_unit();
                 }},
                {Place::State, "codex config service", register_codex_config_service, true}},
      .jobs = {},
      .provides = {service<codex_config::CodexConfigService>()},
      .needs = {service<providers::ToolStore>()},
  };
}

}  // namespace brinvel::commands
