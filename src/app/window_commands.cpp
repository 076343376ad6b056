// Commands of the main window's geometry: back to the default size, the
// default and minimum sizes, and pulling a window back onto its monitor.
#include "platform/settings_store.h"
#include "app/window_geometry.h"
#include "app/module.h"

namespace brinvel::commands {

void register_app_window_commands(CommandTable& t) {
  t.add("reset_main_window_size", Kind::Inline, params(State<platform::SettingsStore>{"state"}, AppCtx{}),
        [](platform::SettingsStore& store, shell::AppHandle& app) { return app::reset_main_window_size(app, &store); });
  t.add("get_default_window_geometry", Kind::Inline, params(AppCtx{}),
        [](shell::AppHandle&) { return app::get_default_window_geometry(); });
  t.add("ensure_window_visible", Kind::Inline, params(WindowCtx{}),
        [](std::shared_ptr<shell::Window> w) { return app::ensure_window_visible(*w); });
}

}  // namespace brinvel::commands
