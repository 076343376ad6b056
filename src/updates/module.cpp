// The updater: its managed state (pending updates, the download, the
// installer) and its rows. The package cache lives in the application cache
// directory, one folder per further instance.
#include "base/log.h"
#include "updates/event_decls.h"
#include "app/instance.h"
#include "updates/module.h"
#include "platform/paths.h"
#include "updates/updater.h"
#include "updates/setting_decls.h"

namespace brinvel::commands {

namespace {

Status<> register_updater_state(StartupContext& c) {
  auto cache = platform::app_cache_dir();
  if (!cache) return err("拿不到应用缓存目录：no cache directory");
  auto folder = updates::update_cache_folder(*cache, c.instance ? c.instance->instance : std::nullopt);
  auto& app = c.app;
  auto emit = [&app](const updates::DlSnapshot& s) { (void)app.emit(updates::kProgressEvent, s); };
  auto settings = c.app.state().try_get<platform::SettingsStore>();
  auto installer = std::make_shared<updates::SystemInstaller>(*cache / "updates" / "staging");
  c.app.state().manage(std::make_shared<updates::Updater>(settings, folder, emit, installer));
  return ok_unit();
}

}  // namespace

Module updates_module() {
  return Module{
      .name = "updates",
      .commands = register_updates_commands,
      .steps = {{Place::State, "updater state", register_updater_state, true}},
      .jobs = {},
      .settings = {updates::kUpdatesSettings},
      .events = {updates::kUpdatesEvents},
  };
}

}  // namespace brinvel::commands
