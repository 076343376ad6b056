// The quota monitor: its service (also the quota verdicts the profile
// rotation asks for), its rows, and the periodic round that probes the one
// account due the longest, two minutes after start and then every minute.
#include <filesystem>

#include "agents/agent.h"
#include "agents/proxy_env.h"
#include "codex_config/service.h"
#include "quota/module.h"
#include "database/settings.h"
#include "desktop/notification_dispatch.h"
#include "platform/app_state.h"
#include "providers/tool_store.h"
#include "quota/monitor.h"
#include "quota/setting_decls.h"

namespace brinvel::commands {
namespace {

quota::ProbeDeps probe_deps(shell::AppHandle& app, const db::Database& db, const std::string& tool_id) {
  quota::ProbeDeps d;
  auto settings = db::load_all_settings(db.read_conn);
  agents::SettingsList list = settings.ok() ? *settings : agents::SettingsList{};
  quota::apply_probe_settings(d, list);
  if (agents::get_proxy_setting(list, tool_id)) d.proxy = agents::load_network_proxy_settings(list);
  // Services of other modules are looked up when a probe runs, so the order
  // in which modules register them does not matter.
  d.codex_rate_limits = [&app]() -> Result<std::optional<codex_config::CodexRateLimits>> {
    auto svc = app.state().try_get<codex_config::CodexConfigService>();
    if (!svc) return AppError::other("Codex app-server 不可用");
    return codex_config::read_codex_rate_limits_appserver(svc->reader());
  };
  d.agy_custom_path = [&app]() -> std::optional<std::string> {
    auto store = app.state().try_get<providers::ToolStore>();
    if (!store) return std::nullopt;
    auto p = store->get_cli_tool_custom_path(std::string(agents::kAntigravity.id));
    if (!p.ok() || !*p || (*p)->empty()) return std::nullopt;
    return **p;
  };
  return d;
}

Status<> register_quota_service(StartupContext& c) {
  db::Database db = c.storage->db;
  auto& app = c.app;
  auto svc = std::make_shared<quota::QuotaService>(
      db, [&app, db](const std::string& tool) { return probe_deps(app, db, tool); },
      [db](const desktop::NotificationPayload& p) -> Status<> {
        auto r = desktop::dispatch_notification_event(db, p);
        if (!r.ok()) return r.error();
        return ok_unit();
      });
  c.app.state().manage(svc);
  c.app.state().manage(std::static_pointer_cast<api_profiles::QuotaVerdicts>(svc));
  c.app.state().manage(std::static_pointer_cast<api_profiles::ClaudeLoginRefresher>(svc));
  return ok_unit();
}

}  // namespace

Module quota_module() {
  return Module{
      .name = "quota",
      .commands = register_quota_commands,
      .steps = {{Place::State, "quota monitor", register_quota_service, true}},
      .jobs = {{"quota monitor", std::chrono::seconds(120), std::chrono::seconds(60),
                [](shell::AppHandle& app) {
                  if (auto q = app.state().try_get<quota::QuotaService>()) q->periodic_round();
                }}},
      .settings = {quota::kQuotaSettings},
  };
}

}  // namespace brinvel::commands
