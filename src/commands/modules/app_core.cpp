// The application core: window and system rows, instances, diagnostics,
// guidance; the start-up adjustments of the agents' files and the main
// window's restore and handlers.
#include "api_profiles/claude_files.h"
#include "agents/paths.h"
#include "api_profiles/claude_login.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "app/agent_repair.h"
#include "app/close_handler.h"
#include "app/instance.h"
#include "app/instance_import.h"
#include "app/oauth_profiles.h"
#include "app/oauth_refresh.h"
#include "app/window_geometry.h"
#include "base/log.h"
#include "app/module.h"
#include "database/settings.h"
#include "commands/modules.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "platform/settings_store.h"
#include "desktop/module.h"

namespace brinvel::commands {

namespace {

// Agent account and configuration adjustments, in their order; none can end the start.
Status<> adjust_agent_files(StartupContext& c) {
  const auto& dirs = c.instance->dirs;
  auto [claude_dir, claude_json] = claude_files(*c.instance);
  // Official-login backup to OAuth profile.
  app::migrate_official_backup(claude_dir, app::make_oauth_migration_services(c.storage->db, claude_json));
  app::rollback_unfinished_account_additions({claude_dir, claude_json, dirs.codex / "auth.json"});
  if (auto r = api_profiles::reconcile_oauth(c.storage->db); !r.ok())
    log::warn("brinvel_lib", "启动 reconcile_oauth 失败: " + r.error().text());
  // A switch killed half-way is finished before anything reads the active profile.
  (void)api_profiles::finish_interrupted_claude_switch(c.storage->db);
  // OAuth profiles against the credential vault.
  app::reconcile_oauth_profiles_with_vault(c.storage->db);
  // Codex login identity refresh: wired by the per-agent configuration subsystem.
  if (auto r = api_profiles::sync_claude_settings_proxy(c.storage->db); !r.ok())
    log::warn("brinvel_lib", "启动同步代理到 settings.json 失败: " + r.error().text());
  if (auto active = api_profiles::active_claude_code_profile(c.storage->db); !active.ok())
    log::warn("brinvel_lib::commands::api_config", "[local] backfill 预批准读取 active 档案失败: " + active.error().text());
  else if (*active)
    api_profiles::preapprove_claude_api_key(**active);
  if (c.instance->instance && app::heal_json_trailing_garbage(claude_json) == app::HealOutcome::Repaired)
    platform::append_startup_log("已自动修复损坏的 " + app::path_text(claude_json) + "（尾部垃圾型）");
  // Preferences in Claude Code's own files change only once the person allowed them.
  auto answer = db::get_setting(c.storage->db.read_conn, app::kAgentChangesSetting);
  if (answer.ok() && *answer == std::optional<std::string>(app::kAgentChangesAllowed)) {
    if (auto store = platform::settings_store(c.app)) apply_agent_changes_recorded(*c.instance, *store);
    else app::apply_agent_file_changes(claude_dir, claude_json);
  }
  return ok_unit();
}

// Geometry restore, the state saver, the instance's title and the window's event handler.
Status<> attach_main_window(StartupContext& c) {
  auto& window = *c.main_window;
  auto store = platform::settings_store(c.app);
  app::restore_main_window_state(window, store.get());
  auto cell = std::make_shared<app::WindowStateCell>();
  auto events = std::make_shared<app::MainWindowEvents>(c.app, cell, app::main_window_min_size());
  if (c.background && store) app::start_main_window_state_saver(cell, store);
  events->set_focus_refresh([&app = c.app] { app::refresh_oauth_on_focus(app); });
  // Window icon (the program's artwork): wired by the desktop integration subsystem.
  if (auto n = c.instance->instance) (void)window.set_title("岚序 Brinvel [实例 " + std::to_string(*n) + "]");
  c.app.state().manage(events);
  // Clipboard functions' application handle: wired by the workspace subsystem.
  return ok_unit();
}

}  // namespace

Module app_core_module() {
  return Module{
      .name = "application core",
      .commands =
          [](CommandTable& t) {
            register_window_native_commands(t);
            register_system_commands(t);
            register_app_commands(t);
          },
      .steps =
          {
              {Place::AgentFiles, "agent files", adjust_agent_files},
              {Place::State, "diagnostics state",
               [](StartupContext& c) {
                 c.app.state().manage(std::make_shared<platform::DiagState>());
                 return ok_unit();
               },
               true},
              {Place::State, "profile import",
               [](StartupContext& c) {
                 app::register_profile_import(c.app, c.storage->db);
                 return ok_unit();
               },
               true},
              {Place::MainWindow, "main window", attach_main_window},
          },
      .jobs = {},
  };
}

}  // namespace brinvel::commands
