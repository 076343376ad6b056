// Rows and start-up steps of the two proxies that answer Claude Code (the
// Anthropic-chat proxy and the Claude proxy) and of the take-over of Claude
// Code's settings by the Claude proxy.
#include "api_profiles/claude_files.h"
#include "api_profiles/store.h"
#include "app/instance.h"
#include "base/log.h"
#include "proxies/module.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "platform/settings_store.h"
#include "proxies/anthropic_chat_proxy.h"
#include "proxies/claude_proxy.h"
#include "proxies/takeover.h"
#include "platform/workspace.h"

namespace brinvel::commands {

namespace {

// Both proxies' ports are derived from this number; a context without an instance, or an instance
// without a number, counts as 0.
std::uint32_t instance_of(const StartupContext& c) {
  return c.instance && c.instance->instance ? *c.instance->instance : 0;
}

// The agents' launch environment, as the API profiles provide it.
const agents::LaunchEnvironment* launch_env(shell::AppHandle& app) {
  // The pointer owns nothing and may be null: it is good only while the app state holds the
  // object.
  return app.state().try_get<agents::LaunchEnvironment>().get();
}

}  // namespace

// Each row binds a command name to a lambda. The params list and the lambda's arguments match by
// position, so a change to one needs the same change in the other.
void register_proxies_claude_commands(CommandTable& t) {
  using platform::AppState;
  using proxies::AnthropicChatProxy;
  using proxies::ClaudeProxy;
  t.add("get_anthropic_chat_proxy_status", Kind::Inline, params(State<AnthropicChatProxy>{"anthropicChatProxy"}),
        [](AnthropicChatProxy& p) { return p.status(); });
  t.add("start_anthropic_chat_proxy", Kind::Inline, params(State<AnthropicChatProxy>{"anthropicChatProxy"}),
        [](AnthropicChatProxy& p) { return p.start(); });
  t.add("stop_anthropic_chat_proxy", Kind::Inline, params(State<AnthropicChatProxy>{"anthropicChatProxy"}),
        [](AnthropicChatProxy& p) { p.stop(); });
  t.add("get_claude_proxy_status", Kind::Inline, params(State<ClaudeProxy>{"claudeProxy"}),
        [](ClaudeProxy& p) { return p.status(); });
  t.add("start_claude_proxy", Kind::Inline,
        params(AppCtx{}, Arg<std::optional<std::string>>{"model"}, State<AppState>{"state"},
               State<ClaudeProxy>{"claudeProxy"}),
        [](shell::AppHandle& app, std::optional<std::string> model, AppState&, ClaudeProxy& p) {
          // A missing model goes in as "", which start turns into the default model. The nullopt
          // leaves a client token from an earlier start in place.
          return p.start(model.value_or(""), proxies::active_tools_http_proxy(launch_env(app)), std::nullopt);
        });
  t.add("stop_claude_proxy", Kind::Inline, params(State<ClaudeProxy>{"claudeProxy"}),
        [](ClaudeProxy& p) { return p.stop(); });
  t.add("enable_claude_codex_reuse", Kind::Inline,
        params(AppCtx{}, Arg<std::optional<std::string>>{"model"}, State<AppState>{"state"},
               State<ClaudeProxy>{"claudeProxy"}),
        [](shell::AppHandle& app, std::optional<std::string> model, AppState& s, ClaudeProxy& p) {
          // The model is passed on as an optional, so the take-over can still tell a missing one
          // from an empty one.
          return proxies::enable_claude_codex_reuse(s.db, p, model, launch_env(app));
        });
  t.add("disable_claude_codex_reuse", Kind::Inline, params(State<AppState>{"state"}, State<ClaudeProxy>{"claudeProxy"}),
        [](AppState& s, ClaudeProxy& p) { return proxies::disable_claude_codex_reuse(s.db, p); });
  t.add("get_claude_codex_reuse_status", Kind::Inline, params(State<ClaudeProxy>{"claudeProxy"}),
        [](ClaudeProxy& p) { return proxies::claude_codex_reuse_status(p); });
}

// Builds both proxies, hands them to the app state and then connects the API profiles to the chat
// proxy. The callbacks hold weak references only, so they do not prolong the life of the settings
// store or the proxy.
Status<> register_claude_proxy_states(StartupContext& c) {
  proxies::ClaudeProxyOptions options;
  std::weak_ptr<platform::SettingsStore> settings = platform::settings_store(c.app);
  // ClaudeProxy calls this for each Messages call, so a changed setting counts from the next one
  // without a restart. When the store is gone or the read fails, the proxy uses the upstream base
  // from its options.
  options.stored_upstream_base = [settings]() -> std::optional<std::string> {
    auto store = settings.lock();
    if (!store) return std::nullopt;
    auto value = store->get(proxies::kClaudeProxyUpstreamSetting);
    return value.ok() ? *value : std::nullopt;
  };
  auto claude = std::make_shared<proxies::ClaudeProxy>(
      proxies::proxy_port(proxies::kClaudeProxyBasePort, instance_of(c)), std::move(options));
  auto chat = std::make_shared<proxies::AnthropicChatProxy>(
      proxies::proxy_port(proxies::kAnthropicChatProxyBasePort, instance_of(c)));
  c.app.state().manage(claude);
  c.app.state().manage(chat);
  // Activating a Claude Code profile of a Chat Completions provider routes it
  // through the Anthropic-chat proxy; any other profile stops it.
  std::weak_ptr<proxies::AnthropicChatProxy> weak = chat;
  auto port = std::make_shared<api_profiles::AnthropicChatProxyPort>();
  // Once the proxy is gone no profile needs it, so the answer is false rather than an error.
  port->needed = [weak](const std::string& base, const std::string& provider) {
    auto p = weak.lock();
    return p && proxies::profile_needs_anthropic_chat_proxy(base, provider, p->port());
  };
  // The base URL is returned only after ensure has succeeded; its failure is passed on through
  // TRY, so the caller never gets an address with no proxy set up behind it.
  port->ensure = [weak](const std::string& base, const std::string& model, const std::string& key) -> Result<std::string> {
    auto p = weak.lock();
    if (!p) return err(std::string("协议转换代理已退出"));
    TRY(p->ensure(base, model, key));
    return p->base_url();
  };
  port->stop = [weak] {
    if (auto p = weak.lock()) p->stop();
  };
  // Comes last because the move leaves `port` empty: a further callback has to be set before this
  // line.
  api_profiles::set_anthropic_chat_proxy_port(std::move(port));
  return ok_unit();
}

// An active take-over gets its proxy back; the first active key profile of
// Claude Code that needs the Anthropic-chat proxy gets that one started.
Status<> warm_up_claude_proxies(StartupContext& c) {
  // Without storage the take-over is not restored either, and start-up still counts as successful.
  if (!c.storage) return ok_unit();
  if (auto claude = c.app.state().try_get<proxies::ClaudeProxy>())
    proxies::restore_claude_codex_reuse(*claude, launch_env(c.app));
  auto chat = c.app.state().try_get<proxies::AnthropicChatProxy>();
  if (!chat) return ok_unit();
  auto profiles = api_profiles::list_claude_code_profiles_local(c.storage->db);
  // A profile list that cannot be read skips the warm-up but does not fail the start-up.
  if (!profiles.ok()) return ok_unit();
  for (const auto& p : *profiles) {
    // Passes only active profiles of a local workspace that use an API key; an active key profile
    // of a remote workspace is skipped.
    if (!p.is_active || p.auth_type != "api_key" || platform::WorkspaceRef::parse(p.workspace_id).is_remote()) continue;
    if (!proxies::profile_needs_anthropic_chat_proxy(p.base_url, p.provider, chat->port())) continue;
    // A failure is only logged, so the app starts even when this proxy does not.
    if (auto r = chat->ensure(p.base_url, p.model, p.api_key); !r.ok())
      log::warn(proxies::kAnthropicChatProxyLog, "[anthropic-chat-proxy] 启动预热失败: " + r.error().text());
    // Stops at the first match even if ensure failed: with two matching profiles the second is
    // never tried, as there is one chat proxy and it is set up for one base, model and key.
    break;
  }
  return ok_unit();
}

}  // namespace brinvel::commands
