// The local translation proxies: their process-wide state (the port follows
// the instance), the hand-over to the Codex configuration that routes some
// providers through the Codex proxy, the warm-up for the active profile, and
// the stop at exit.
#include "agents/agent.h"
#include "api_profiles/store.h"
#include "app/instance.h"
#include "base/log.h"
#include "codex_config/config.h"
#include "codex_config/service.h"
#include "proxies/module.h"
#include "platform/lifecycle.h"
#include "proxies/anthropic_chat_proxy.h"
#include "proxies/claude_proxy.h"
#include "proxies/codex_proxy.h"
#include "platform/workspace.h"
#include "proxies/setting_decls.h"

namespace brinvel::commands {

namespace {

std::uint32_t instance_number(const StartupContext& c) {
  return c.instance && c.instance->instance ? *c.instance->instance : 0;
}

Status<> register_proxy_state(StartupContext& c) {
  auto codex = std::make_shared<proxies::CodexProxy>(proxies::codex_proxy_port(instance_number(c)));
  c.app.state().manage(codex);
  // Declared as a need: start-up places the Codex configuration first.
  auto service = c.app.state().try_get<codex_config::CodexConfigService>();
  if (!service) return err("Codex 配置服务未注册，Codex 代理无法交接");
  auto port = std::make_shared<codex_config::CodexProxyPort>();
  std::weak_ptr<proxies::CodexProxy> weak = codex;
  port->route_to = [weak](const std::string& upstream) -> Result<std::uint16_t> {
    auto p = weak.lock();
    if (!p) return err("Codex 代理已退出");
    return p->set_upstream(upstream);
  };
  port->port = [weak]() -> std::uint16_t {
    auto p = weak.lock();
    return p ? p->port() : codex_config::kDefaultCodexProxyPort;
  };
  service->set_proxy(std::move(port));
  return ok_unit();
}

// The first active API-key profile of Codex in the local workspace whose
// provider needs the proxy gets it started, so Codex works from the first turn.
Status<> warm_up_codex_proxy(StartupContext& c) {
  auto codex = c.app.state().try_get<proxies::CodexProxy>();
  if (!codex || !c.storage) return ok_unit();
  auto profiles = api_profiles::list_profiles_for_tool(c.storage->db, "local", std::string(agents::kCodex.id));
  if (!profiles.ok()) return ok_unit();
  for (const auto& p : *profiles) {
    if (!p.is_active || p.auth_type != "api_key" || platform::WorkspaceRef::parse(p.workspace_id).is_remote()) continue;
    if (!codex_config::classify_provider_base_url(p.base_url, p.provider, codex->port())) continue;
    if (auto r = proxies::ensure_codex_proxy(*codex, p.base_url); !r.ok())
      log::warn(proxies::kCodexProxyLog, "[codex-proxy] 启动预热失败: " + r.error().text());
    break;
  }
  return ok_unit();
}

}  // namespace

Module proxies_module() {
  return Module{
      .name = "proxies",
      .commands =
          [](CommandTable& t) {
            register_proxies_commands(t);
            register_proxies_claude_commands(t);
          },
      .steps = {{Place::State, "proxy state", register_proxy_state, true},
                {Place::State, "claude proxy state", register_claude_proxy_states, true},
                {Place::Threads, "claude proxies warm-up", warm_up_claude_proxies, true},
                {Place::Threads, "codex proxy warm-up", warm_up_codex_proxy, true}},
      .jobs = {},
      .exits = {{"codex proxy",
                 [](shell::AppHandle& app) {
                   if (auto p = app.state().try_get<proxies::CodexProxy>()) p->stop();
                 }},
                {"claude proxies",
                 [](shell::AppHandle& app) {
                   if (auto p = app.state().try_get<proxies::AnthropicChatProxy>()) p->stop();
                   if (auto p = app.state().try_get<proxies::ClaudeProxy>()) (void)p->stop();
                 }}},
      .provides = {service<proxies::CodexProxy>()},
      .needs = {service<codex_config::CodexConfigService>()},
      .settings = {proxies::kProxiesSettings},
  };
}

}  // namespace brinvel::commands
