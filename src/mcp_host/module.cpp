// The MCP host: the loopback endpoint agents reach the workbench through. It
// starts once the managed state exists — in the window and in
// `brinvel-invoke --script` sessions, which serve agents the same way — and
// stops at program exit. Its rows: the endpoint's address and health, the
// self-check, and the audit log of tool calls.
#include <chrono>
#include "mcp_host/event_decls.h"

#include "app/instance.h"
#include "app/mcp_endpoint.h"
#include "base/fs.h"
#include "base/log.h"
#include "module/module.h"
#include "mcp_host/audit.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/entry_name.h"
#include "mcp_host/executor.h"
#include "mcp_host/host.h"
#include "mcp_host/module.h"
#include "mcp_host/self_check.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "platform/paths.h"
#include "mcp_tool/tool.h"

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

// Where the host publishes its endpoint and health, there before any host
// starts, so a runner that leaves serving to the program holding the instance
// still answers its rows (with nothing served here).
Status<> register_mcp_publication(StartupContext& c) {
  c.app.state().manage(std::make_shared<app::McpEndpoint>());
  c.app.state().manage(std::make_shared<mcp_host::McpHealth>());
  return ok_unit();
}

// The registry every module's tools go into (the host's own families among
// them), once the modules' state exists.
Status<> register_tool_registry(StartupContext& c) {
  c.app.state().manage(std::make_shared<mcp_host::ToolRegistry>());
  return ok_unit();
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
  config.emit = [app](const mcp_host::HealthChange& change) { (void)app->emit(mcp_host::kHealthChanged, change); };
  config.tools = c.app.state().try_get<mcp_host::ToolRegistry>();
  config.services = &c.app.state();
  config.published = c.app.state().try_get<app::McpEndpoint>();
  config.health = c.app.state().try_get<mcp_host::McpHealth>();
  // Tools that act in the main window need one; the command-line runner has none.
  if (!c.headless)
    config.emit_event = [app](const shell::SentEvent& sent) -> Status<> {
      auto r = app->emit(sent);
      if (!r.ok()) return r.error();
      return ok_unit();
    };
  auto host = std::make_shared<mcp_host::McpHost>(std::move(config));
  c.app.state().manage(host);
  host->start();
  return ok_unit();
}

struct McpEndpointInfo {
  std::string endpointPath;
  std::optional<std::string> rpcUrl, mcpUrl;
  std::optional<std::uint16_t> port;
  std::string sidecarBin, flavor;
  std::optional<std::uint32_t> instanceId;
  bool serving = false;
  std::uint32_t restarts = 0;
  std::optional<FailureText> lastError;
  std::optional<std::uint64_t> probeOkAgeSecs;
  std::uint32_t probeFailures = 0;
  std::optional<FailureText> lastProbeError;
  static constexpr auto fields = std::make_tuple(
      field("endpointPath", &McpEndpointInfo::endpointPath), field("rpcUrl", &McpEndpointInfo::rpcUrl),
      field("mcpUrl", &McpEndpointInfo::mcpUrl), field("port", &McpEndpointInfo::port),
      field("sidecarBin", &McpEndpointInfo::sidecarBin), field("flavor", &McpEndpointInfo::flavor),
      field("instanceId", &McpEndpointInfo::instanceId), field("serving", &McpEndpointInfo::serving),
      field("restarts", &McpEndpointInfo::restarts), field("lastError", &McpEndpointInfo::lastError),
      field("probeOkAgeSecs", &McpEndpointInfo::probeOkAgeSecs),
      field("probeFailures", &McpEndpointInfo::probeFailures),
      field("lastProbeError", &McpEndpointInfo::lastProbeError));
};

McpEndpointInfo endpoint_info(const app::InstanceState& instance, const app::McpEndpoint& published,
                              const mcp_host::McpHealth& health) {
  McpEndpointInfo info;
  info.endpointPath = app::mcp_endpoint_file(instance.data_dir, instance.instance).string();
  if (auto e = published.endpoint()) {
    info.rpcUrl = e->rpc_url;
    info.port = e->port;
    info.mcpUrl = "http://127.0.0.1:" + std::to_string(e->port) + "/mcp";
  }
  bool dev = mcp_host::is_dev_identifier(platform::kIdentifier);
  info.sidecarBin = dev ? "brinvel-mcp-dev" : "brinvel-mcp";
  info.flavor = dev ? "dev" : "prod";
  info.instanceId = instance.instance;
  auto h = health.snapshot();
  info.serving = h.serving;
  info.restarts = h.restarts;
  info.lastError = h.last_serve_error;
  if (h.last_probe_ok)
    info.probeOkAgeSecs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *h.last_probe_ok).count());
  info.probeFailures = h.probe_failures;
  info.lastProbeError = h.last_probe_error;
  return info;
}

void register_mcp_host_commands(CommandTable& t) {
  using I = State<app::InstanceState>;
  using S = State<platform::AppState>;
  using Published = State<app::McpEndpoint>;
  using Health = State<mcp_host::McpHealth>;
  t.add("mcp_endpoint_info", Kind::Inline, params(I{"state"}, Published{"mcpEndpoint"}, Health{"mcpHealth"}),
        [](app::InstanceState& i, app::McpEndpoint& published, mcp_host::McpHealth& health) {
          return endpoint_info(i, published, health);
        });
  t.add("mcp_probe", Kind::Task, params(I{"state"}, S{"appState"}, Published{"mcpEndpoint"}, Health{"mcpHealth"}),
        [](app::InstanceState& i, platform::AppState& s, app::McpEndpoint& published, mcp_host::McpHealth& health) {
          return mcp_host::mcp_probe(mcp_host::SelfCheckInput{i.data_dir, i.instance, &s.db, &published, &health});
        });
  t.add("list_mcp_audit_log", Kind::Inline, params(S{"state"}, Arg<std::optional<std::int64_t>>{"limit"}),
        [](platform::AppState& s, std::optional<std::int64_t> limit) {
          return mcp_host::list_audit_rows(s.db, limit.value_or(200));
        });
}

}  // namespace

Module mcp_host_module() {
  return Module{
      .name = "mcp_host",
      .commands = register_mcp_host_commands,
      .steps = {{Place::EarlyServices, "mcp endpoint", register_mcp_publication, true},
                {Place::EarlyServices, "mcp tool registry", register_tool_registry, true},
                {Place::Threads, "mcp host", start_mcp_host, true}},
      .jobs = {},
      .exits = {{"mcp host",
                 [](shell::AppHandle& app) {
                   if (auto h = app.state().try_get<mcp_host::McpHost>()) h->stop();
                 }}},
      .provides = {service<mcp_host::ToolRegistry>(), service<app::McpEndpoint>(), service<mcp_host::McpHealth>()},
      .tools = [](mcp_host::ToolRegistry& r, StartupContext&) { mcp_host::register_builtin_tools(r); },
      .settings = {mcp_tool::kMcpToolSettings},
      .events = {mcp_host::kMcpHostEvents, mcp_tool::kToolWindowEvents},
  };
}

}  // namespace brinvel::commands
