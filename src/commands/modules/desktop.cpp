// Desktop integration: keep-awake as managed state (released at exit, and by
// the system with the process), the desktop notifier that dispatches reach
// without a handle of their own, and the rows.
#include "commands/modules.h"
#include "desktop/dbus_desktop.h"
#include "desktop/keepawake.h"
#include "desktop/notification_dispatch.h"
#include "platform/lifecycle.h"

namespace brinvel::commands {

namespace {

Status<> register_desktop_state(StartupContext& c) {
  auto keepawake = std::make_shared<desktop::KeepAwakeState>(desktop::make_desktop_keepawake());
  c.app.state().manage(keepawake);
  std::weak_ptr<desktop::KeepAwakeState> weak = keepawake;
  platform::exit_steps(c.app).add("keep-awake", [weak] {
    if (auto k = weak.lock()) k->release_all();
  });
  desktop::install_desktop_notifier(desktop::make_dbus_notifier());
  return ok_unit();
}

}  // namespace

Module desktop_module() {
  return Module{
      .name = "desktop",
      .commands = register_desktop_commands,
      .steps = {{Place::State, "desktop state", register_desktop_state, true}},
      .jobs = {},
  };
}

}  // namespace brinvel::commands
