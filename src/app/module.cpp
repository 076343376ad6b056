// The application core: window and system rows, instances, diagnostics,
// guidance, pasted images; the diagnostics state, the profile import and the
// main window's restore and handlers. The start-up adjustments of the agents'
// files go through the API profiles, above this folder: their module runs
// them, listed right after this one (api_profiles/module.cpp).
#include "app/close_handler.h"
#include "platform/event_decls.h"
#include "app/instance.h"
#include "app/instance_import.h"
#include "app/oauth_refresh.h"
#include "app/window_geometry.h"
#include "app/module.h"
#include "platform/lifecycle.h"
#include "platform/settings_store.h"
#include "app/setting_decls.h"

namespace brinvel::commands {

namespace {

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

void register_app_commands(CommandTable& t) {
  register_app_local_env_commands(t);
  register_app_diagnostics_commands(t);
  register_app_instance_commands(t);
  register_app_window_commands(t);
  register_app_guidance_commands(t);
  register_app_clipboard_commands(t);
  register_app_agent_changes_commands(t);
}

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
      .settings = {app::kAppSettings},
      .events = {platform::kLifecycleEvents},
  };
}

}  // namespace brinvel::commands
