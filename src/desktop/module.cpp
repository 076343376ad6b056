// Desktop integration: keep-awake as managed state (released at exit, and by
// the system with the process) with the check that holds it while agents
// work (the terminals counted here, the other subsystems' sessions by the
// probes their modules add), the desktop notifier that dispatches reach
// without a handle of their own, the tray when the window shell offers one,
// and the rows.
#include "desktop/activation.h"
#include "desktop/dbus_desktop.h"
#include "desktop/keepawake.h"
#include "desktop/notification_dispatch.h"
#include "desktop/tray.h"
#include "app/instance.h"
#include "pty_backend/backend.h"
#include "base/log.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "desktop/module.h"
#include "desktop/event_decls.h"
#include "desktop/setting_decls.h"

namespace brinvel::commands {

namespace {

// A terminal works while its agent writes: a terminal of a session that has
// been silent this long is waiting for its user.
constexpr auto kTerminalQuietAfter = std::chrono::seconds(120);

std::size_t working_terminals(shell::AppHandle& app) {
  auto backend = app.state().try_get<pty_backend::PtyBackend>();
  if (!backend) return 0;
  std::size_t n = 0;
  for (const auto& t : backend->list_pty_with_session()) {
    if (!t.session_id) continue;
    auto quiet = backend->last_output_elapsed(t.id);
    if (quiet.ok() && *quiet < kTerminalQuietAfter) ++n;
  }
  return n;
}

Status<> register_desktop_state(StartupContext& c) {
  auto keepawake = std::make_shared<desktop::KeepAwakeState>(desktop::make_desktop_keepawake());
  c.app.state().manage(keepawake);
  auto& app = c.app;
  auto probes = desktop::work_probes(c.app.state());
  probes->add([&app] { return working_terminals(app); });
  c.app.state().manage(std::make_shared<desktop::AgentWorkKeepAwake>(
      keepawake, std::vector<desktop::AgentWorkKeepAwake::Probe>{[probes] { return probes->count(); }}));
  desktop::install_desktop_notifier(desktop::make_dbus_notifier());
  return ok_unit();
}

// The tray exists when the window shell offers one; a desktop without a tray,
// or one that refuses the icon, leaves the program running without it.
Status<> create_tray(StartupContext& c) {
  auto host = c.app.state().try_get<desktop::TrayHost>();
  if (!host) {
    platform::append_startup_log("[tray] 窗口外壳没有托盘，跳过");
    return ok_unit();
  }
  auto created = desktop::create_tray(c.app, host, c.instance ? c.instance->instance : std::nullopt);
  if (!created.ok()) {
    platform::append_startup_log("[tray] 创建托盘失败，继续启动: " + created.error().text());
    log::error(desktop::kTrayTarget, "[tray] 创建托盘失败，继续启动: " + created.error().text());
  }
  return ok_unit();
}

// A later start of the program asks the default instance to show its window
// (a hidden one included) instead of opening an empty instance of its own.
Status<> listen_for_later_starts(StartupContext& c) {
  if (!c.instance || c.instance->instance) return ok_unit();
  auto& app = c.app;
  auto listener = desktop::ActivationListener::start(desktop::activation_socket_path(c.instance->data_dir),
                                                     [&app] { desktop::show_main_window(app); });
  if (!listener.ok()) {
    // Without it a later start opens another instance, as it always could.
    platform::append_startup_log("[activation] 无法监听后续启动: " + listener.error().text());
    return ok_unit();
  }
  c.app.state().manage(std::shared_ptr<desktop::ActivationListener>(std::move(listener).value()));
  return ok_unit();
}

}  // namespace

Module desktop_module() {
  return Module{
      .name = "desktop",
      .commands = register_desktop_commands,
      .steps = {{Place::State, "desktop state", register_desktop_state, true},
                {Place::Tray, "tray", create_tray},
                {Place::MainWindow, "later starts show the window", listen_for_later_starts}},
      .jobs = {{"keep awake while agents work", std::chrono::seconds(15), std::chrono::seconds(15),
                [](shell::AppHandle& app) {
                  if (auto work = app.state().try_get<desktop::AgentWorkKeepAwake>()) work->check();
                }}},
      .exits = {{"later starts",
                 [](shell::AppHandle& app) {
                   if (auto l = app.state().try_get<desktop::ActivationListener>()) l->stop();
                 }},
                {"keep-awake",
                 [](shell::AppHandle& app) {
                   if (auto k = app.state().try_get<desktop::KeepAwakeState>()) k->release_all();
                 }}},
      .settings = {desktop::kDesktopSettings},
      .events = {desktop::kDesktopEvents},
  };
}

}  // namespace brinvel::commands
