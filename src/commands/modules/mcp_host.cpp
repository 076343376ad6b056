// The MCP host: the loopback endpoint agents reach the workbench through. It
// starts once the managed state exists — in the window and in
// `brinvel-invoke --script` sessions, which serve agents the same way — and
// stops at program exit. It has no rows of its own yet.
#include "app/instance.h"
#include "base/fs.h"
#include "base/log.h"
#include "commands/modules.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/host.h"
#include "platform/lifecycle.h"
#include "platform/paths.h"

namespace brinvel::commands {

namespace {

// The command-line runner looks at an instance without claiming it. While a
// program holds that instance, it is the one that serves: a second host
// would rewrite the instance's endpoint file and leave it pointing at a port
// that dies with the runner.
bool served_by_running_program(const app::InstanceState& instance) {
  auto lock = instance.data_dir /
              (instance.instance ? app::instance_lock_file(*instance.instance) : std::string(app::kDefaultLockFile));
  return fs::lock_held_elsewhere(lock).value_or(true);
}

Status<> start_mcp_host(StartupContext& c) {
  if (!c.instance || !c.storage) return err("MCP host: 缺少实例或数据库状态");
  if (c.headless && served_by_running_program(*c.instance)) {
    log::info(mcp_host::kLogTarget, "MCP host: 该实例由正在运行的程序提供 MCP 端点，本进程不再启动");
    return ok_unit();
  }
  // Another runner of the instance already serves it and owns its endpoint file.
  if (c.headless &&
      mcp_host::endpoint_file_owned(app::mcp_endpoint_file(c.instance->data_dir, c.instance->instance)) != false) {
    log::info(mcp_host::kLogTarget, "MCP host: 该实例的 MCP 端点由另一个进程提供，本进程不再启动");
    return ok_unit();
  }
  mcp_host::HostConfig config;
  config.identifier = platform::kIdentifier;
  config.data_dir = c.instance->data_dir;
  config.instance = c.instance->instance;
  auto storage = c.storage;
  config.database = std::shared_ptr<const db::Database>(storage, &storage->db);
  shell::AppHandle* app = &c.app;
  config.emit = [app](const Json& payload) { (void)app->emit("mcp-health-changed", payload); };
  auto host = std::make_shared<mcp_host::McpHost>(std::move(config));
  c.app.state().manage(host);
  host->start();
  return ok_unit();
}

}  // namespace

Module mcp_host_module() {
  return Module{
      .name = "mcp_host",
      .commands = {},
      .steps = {{Place::Threads, "mcp host", start_mcp_host, true}},
      .jobs = {},
      .exits = {{"mcp host",
                 [](shell::AppHandle& app) {
                   if (auto h = app.state().try_get<mcp_host::McpHost>()) h->stop();
                 }}},
  };
}

}  // namespace brinvel::commands
