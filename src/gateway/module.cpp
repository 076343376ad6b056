// The phone gateway: its rows, its managed state (the server slot, shown to
// the tray, and the pending pairings), the clean-up of old phone uploads at
// start and the server's stop at exit.
#include <thread>
#include "gateway/event_decls.h"

#include "agent_config/gemini.h"
#include "agents/agent.h"
#include "agent_config/opencode.h"
#include "api_profiles/profiles.h"
#include "codex_config/accounts.h"
#include "codex_config/service.h"
#include "gateway/module.h"
#include "desktop/tray.h"
#include "gateway/server.h"
#include "gateway/uploads.h"
#include "platform/lifecycle.h"
#include "providers/registry.h"
#include "providers/tool_store.h"
#include "pty_backend/backend.h"
#include "remote/shell.h"
#include "sessions/remote.h"
#include "ssh/remote_pty.h"
#include "gateway/setting_decls.h"
#include "base/task_owner.h"

namespace brinvel::commands {

namespace {

// The gateway as the tray's emergency stop sees it.
class TrayView final : public desktop::RemoteGatewayStatus {
 public:
  explicit TrayView(std::weak_ptr<gateway::Gateway> g) : g_(std::move(g)) {}
  std::optional<std::uint16_t> running_port() override {
    auto g = g_.lock();
    return g ? g->running_port() : std::nullopt;
  }
  bool take_and_stop(std::function<void()> stopped) override {
    auto g = g_.lock();
    return g && g->take_and_stop(std::move(stopped));
  }

 private:
  std::weak_ptr<gateway::Gateway> g_;
};

// A phone's profile switch goes through the same owner as the desktop's
// switch of that agent, for the "local" workspace: the owner of each agent's.
using DesktopProfileSwitch = Status<> (*)(shell::AppHandle* app, const db::Database& db,
                                          const std::optional<std::string>& id);
struct PhoneSwitchOwner {
  const agents::Agent* agent;
  DesktopProfileSwitch apply;
};
const PhoneSwitchOwner kPhoneSwitchOwners[] = {
    {&agents::kClaude,
     [](shell::AppHandle*, const db::Database& db, const std::optional<std::string>& id) -> Status<> {
       return api_profiles::switch_api_profile(db, id, std::nullopt, false, nullptr);
     }},
    {&agents::kGemini,
     [](shell::AppHandle*, const db::Database& db, const std::optional<std::string>& id) -> Status<> {
       return agent_config::switch_gemini_api_profile(db, id, std::nullopt);
     }},
    {&agents::kOpenCodeData,
     [](shell::AppHandle*, const db::Database& db, const std::optional<std::string>& id) -> Status<> {
       return agent_config::switch_opencode_api_profile(db, id, std::nullopt);
     }},
    {&agents::kCodex,
     [](shell::AppHandle* app, const db::Database& db, const std::optional<std::string>& id) -> Status<> {
       auto service = app->state().try_get<codex_config::CodexConfigService>();
       auto env = service ? service->env() : codex_config::Env{db};
       return codex_config::switch_codex_api_profile(env, id, std::nullopt);
     }},
};

gateway::ProfileSwitch profile_switch(shell::AppHandle* app, db::Database db) {
  return [app, db](const std::string& tool, const std::optional<std::string>& id) -> Status<> {
    for (const auto& owner : kPhoneSwitchOwners)
      if (owner.agent->id == tool) return owner.apply(app, db, id);
    return err("tool 必须是 claude-code / codex / gemini / opencode");
  };
}

Status<> register_gateway_state(StartupContext& c) {
  if (!c.storage) return err("远程网关: 缺少数据库状态");
  auto coord = std::make_shared<gateway::PairCoordinator>();
  c.app.state().manage(coord);
  shell::AppHandle* app = &c.app;
  gateway::GatewayDeps deps;
  deps.storage = c.storage;
  deps.emit = [app](const shell::SentEvent& sent) { (void)app->emit(sent); };
  deps.backend = [app] { return app->state().try_get<pty_backend::PtyBackend>(); };
  deps.remote = [app] { return app->state().try_get<ssh::RemotePtyManager>(); };
  deps.pairing = coord;
  deps.switch_profile = profile_switch(app, c.storage->db);
  deps.shells = [app] { return app->state().try_get<remote::RemoteShells>(); };
  deps.registry = [app] { return app->state().try_get<providers::ProviderRegistry>(); };
  deps.tools = [app] { return app->state().try_get<providers::ToolStore>(); };
  deps.remote_sessions = [app] { return app->state().try_get<sessions::RemoteHosts>(); };
  deps.on_running_changed = [app](bool running) { desktop::refresh_tray_remote_status(*app, running); };
  // A test driver that answers for the window itself sets how long a phone's
  // prompt or interrupt waits for that answer (BRINVEL_TEST_CHAT_BRIDGE_MS):
  // on a busy machine its answer may come after the few seconds a window gets.
  if (auto bridge_wait = platform::test_duration_override("BRINVEL_TEST_CHAT_BRIDGE_MS", 100, 3600 * 1000)) {
    deps.prompt_ack_timeout = *bridge_wait;
    deps.interrupt_ack_timeout = *bridge_wait;
  }
  auto g = std::make_shared<gateway::Gateway>(std::move(deps));
  c.app.state().manage(g);
  c.app.state().manage(std::shared_ptr<desktop::RemoteGatewayStatus>(std::make_shared<TrayView>(g)));
  return ok_unit();
}

// Phone uploads older than a week go, once per start, off the start's path.
Status<> clean_mobile_uploads(StartupContext& c) {
  if (!c.storage) return ok_unit();
  auto root = c.storage->data_dir / "mobile-uploads";
  try {
    tasks::spawn("mobile uploads cleanup", tasks::kNoWait, [root] { gateway::cleanup_mobile_uploads(root); });
  } catch (const std::system_error& e) {
    return err(std::string("[mobile-uploads] 无法启动清理线程: ") + e.what());
  }
  return ok_unit();
}

}  // namespace

Module gateway_module() {
  return Module{
      .name = "gateway",
      .commands = register_gateway_commands,
      .steps = {{Place::State, "phone gateway", register_gateway_state, true},
                {Place::Threads, "mobile uploads clean-up", clean_mobile_uploads, false}},
      .jobs = {},
      .exits = {{"phone gateway",
                 [](shell::AppHandle& app) {
                   if (auto g = app.state().try_get<gateway::Gateway>()) (void)g->stop();
                 }}},
      .settings = {gateway::kGatewaySettings},
      .events = {gateway::kGatewayEvents},
  };
}

}  // namespace brinvel::commands
