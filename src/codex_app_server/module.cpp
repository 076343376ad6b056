// The Codex app-server client: its rows, the service as managed state (its
// turns in progress keep the machine awake), the sweep of approvals nobody
// answered, and the stop of the child at exit.
#include "agents/agent.h"
#include "codex_app_server/event_decls.h"
#include "agents/paths.h"
#include "agents/launch_env.h"
#include "app/instance.h"
#include "base/log.h"
#include "base/process.h"
#include "codex_app_server/service.h"
#include "codex_app_server/module.h"
#include "desktop/keepawake.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "platform/paths.h"
#include "providers/enhanced_path.h"
#include "providers/install/tool_install.h"
#include "providers/tool_store.h"
#include "providers/tools.h"

namespace brinvel::commands {

namespace {

using codex_app_server::AppServerService;

Status<> register_service(StartupContext& c) {
  auto store = c.app.state().try_get<providers::ToolStore>();
  codex_app_server::ServiceDeps deps;
  deps.identifier = platform::kIdentifier;
  deps.locate_codex = [store]() -> Result<std::string> {
    std::optional<std::string> custom;
    if (store)
      if (auto p = store->get_cli_tool_custom_path(std::string(agents::kCodex.id)); p.ok()) custom = *p;
    const auto lookup = agents::find_program(agents::kCodex, custom, providers::build_enhanced_path());
    if (lookup.custom_missing)
      log::warn("brinvel_lib::services::codex_app_server",
                "[codex-appserver] 自定义 codex 路径不存在，回退到 PATH 探测: " + *custom);
    if (!lookup.program)
      return err("找不到 codex。请在「智能体」视图里用安装按钮安装 Codex，或在设置里指定它的绝对路径。");
    return lookup.program->string();
  };
  // The same proxy environment every Codex launch gets: the active profile's
  // choice first, the per-agent switch when no profile decides.
  deps.agent_env = [&app = c.app]() {
    auto launch = app.state().try_get<agents::LaunchEnvironment>();
    return launch ? launch->for_agent(agents::kCodex) : std::map<std::string, std::string>{};
  };
  deps.search_path = [] { return providers::build_enhanced_path(); };
  auto codex_home = agents::codex_home_dir().value_or(c.instance->dirs.codex);
  auto svc = std::make_shared<AppServerService>(c.app, c.storage->db, codex_home, std::move(deps));
  svc->start();
  c.app.state().manage(svc);
  // A thread between the start and the end of its turn keeps the machine awake.
  desktop::work_probes(c.app.state())->add([codex = std::weak_ptr(svc)]() -> std::size_t {
    auto live = codex.lock();
    return live ? live->turns_in_progress() : 0;
  });
  return ok_unit();
}

}  // namespace

Module codex_app_server_module() {
  return Module{
      .name = "codex app-server",
      .commands = register_codex_app_server_commands,
      .steps = {{Place::State, "codex app-server service", register_service, true}},
      .jobs = {{"codex approval sweep", std::chrono::seconds(0), std::chrono::seconds(20),
                [](shell::AppHandle& app) {
                  if (auto s = app.state().try_get<AppServerService>()) s->sweep_pending();
                }}},
      // Leaving the program takes the connection out of the service; its child ends with it.
      .exits = {{"codex app-server",
                 [](shell::AppHandle& app) {
                   if (auto s = app.state().try_get<AppServerService>()) s->stop_at_exit();
                 }}},
      .provides = {service<codex_app_server::AppServerService>()},
      .needs = {service<providers::ToolStore>()},
      .events = {codex_app_server::kCodexAppServerEvents},
  };
}

}  // namespace brinvel::commands
