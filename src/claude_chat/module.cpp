// The Claude Code chat: its rows, the chat service (whose chats in a turn
// keep the machine awake), the dangerous-command watcher with the refresh of
// an installed guard's script, the idle hibernation of chat processes and
// their end at exit.
#include "agents/paths.h"

#include "claude_chat/event_decls.h"
#include "agents/agent.h"
#include "agents/launch_env.h"
#include "base/log.h"
#include "claude_chat/danger_guard.h"
#include "claude_chat/service.h"
#include "claude_chat/module.h"
#include "desktop/keepawake.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "platform/settings_store.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/enhanced_path.h"
#include "providers/tool_store.h"
#include "claude_chat/setting_decls.h"

namespace brinvel::commands {

namespace {

std::shared_ptr<claude_chat::ClaudeStreamService> make_chat_service(shell::AppHandle& app) {
  claude_chat::ChatDeps deps;
  deps.app = &app;
  deps.number_setting = [&app](const db::Setting<std::int64_t>& declared) -> std::optional<std::int64_t> {
    auto store = platform::settings_store(app);
    auto v = store ? store->get(declared) : Result<std::optional<std::int64_t>>(std::nullopt);
    return v.ok() && *v ? *v : db::setting_value_of<std::int64_t>(std::nullopt, declared.decl());
  };
  deps.custom_path = [&app]() -> std::optional<std::string> {
    auto store = app.state().try_get<providers::ToolStore>();
    if (!store) return std::nullopt;
    auto v = store->get_cli_tool_custom_path(std::string(agents::kClaude.id));
    return v.ok() ? v.value() : std::nullopt;
  };
  deps.enhanced_path = [] { return providers::build_enhanced_path(); };
  // The outbound-proxy variables of the user's network settings; keys reach
  // Claude Code through its own settings files, never through this map.
  deps.agent_env = [&app] {
    auto launch = app.state().try_get<agents::LaunchEnvironment>();
    return launch ? launch->for_agent(agents::kClaude) : std::map<std::string, std::string>{};
  };
  auto dir = agents::claude_config_dir();
  if (dir.ok()) deps.claude_config_dir = dir.value();
  deps.pass_config_dir = agents::home_from_variable(agents::kClaude).has_value();
  return std::make_shared<claude_chat::ClaudeStreamService>(std::move(deps));
}

// Forwards the guard's requests to the interface, whether or not the guard is
// installed: one pass of the module's watcher job.
void forward_danger_requests(shell::AppHandle& app) {
  const auto dir = claude_chat::danger_guard_dir();
  claude_chat::danger_watch_pass(dir, [&app](const claude_chat::DangerRequest& request, const Json&) {
    (void)app.emit(claude_chat::kDangerEvent, request);
  });
}

}  // namespace

Module claude_chat_module() {
  return Module{
      .name = "claude code chat",
      .commands = register_claude_chat_commands,
      .steps = {{Place::State, "claude chat service",
                 [](StartupContext& c) {
                   auto svc = make_chat_service(c.app);
                   c.app.state().manage<claude_chat::ClaudeStreamService>(svc);
                   // A chat in the middle of a turn keeps the machine awake.
                   desktop::work_probes(c.app.state())->add([chats = std::weak_ptr(svc)]() -> std::size_t {
                     auto live = chats.lock();
                     if (!live) return 0;
                     std::size_t n = 0;
                     for (const auto& s : live->status(std::nullopt)) n += s.phase == "responding";
                     return n;
                   });
                   return ok_unit();
                 },
                 true},
                {Place::Threads, "dangerous-command guard script",
                 [](StartupContext& c) {
                   // An installed guard always runs this version's script; the
                   // command-line runner leaves the agents' files alone.
                   if (c.headless) return ok_unit();
                   if (auto dir = agents::claude_config_dir(); dir.ok())
                     claude_chat::refresh_danger_guard_script(dir.value());
                   return ok_unit();
                 },
                 true}},
      .jobs = {{"chat idle hibernation", claude_chat::kIdleCheckPeriod, claude_chat::kIdleCheckPeriod,
                [](shell::AppHandle& app) {
                  if (auto svc = app.state().try_get<claude_chat::ClaudeStreamService>()) svc->hibernate_idle();
                }},
               {"dangerous-command watcher", std::chrono::milliseconds(0), claude_chat::kDangerPollPeriod,
                forward_danger_requests}},
      .exits = {{"claude chat processes",
                 [](shell::AppHandle& app) {
                   if (auto svc = app.state().try_get<claude_chat::ClaudeStreamService>()) svc->kill_all();
                 }}},
      .settings = {claude_chat::kClaudeChatSettings},
      .events = {claude_chat::kClaudeChatEvents},
  };
}

}  // namespace brinvel::commands
