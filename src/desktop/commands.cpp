// The desktop rows: keep-awake, the memory figures, the tray menu, and the
// notification channels with their test send and the dispatch of events. Sends run as
// tasks, off the window's thread, each bounded by its own time limits.
#include "base/path_arg.h"
#include <unistd.h>

#include "desktop/module.h"
#include "desktop/keepawake.h"
#include "app/memory.h"
#include "desktop/notification_config.h"
#include "desktop/notification_dispatch.h"
#include "desktop/tray.h"
#include "desktop/webview_snapshot.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "platform/lifecycle.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
using StateArg = State<AppState>;

void register_keepawake_and_memory(CommandTable& t) {
  t.add("acquire_keepawake", Kind::Inline,
        params(State<desktop::KeepAwakeState>{"keepawake"}, Arg<std::string>{"sessionId"}),
        [](desktop::KeepAwakeState& k, std::string id) { return k.acquire(id); });
  t.add("release_keepawake", Kind::Inline,
        params(State<desktop::KeepAwakeState>{"keepawake"}, Arg<std::string>{"sessionId"}),
        [](desktop::KeepAwakeState& k, std::string id) { k.release(id); });
  t.add("get_memory_info", Kind::Inline, [] { return app::read_memory_info(); });
  // Commit charge and page file are facilities of another operating system.
  t.add("get_commit_status", Kind::Inline, [] { return Json(nullptr); });
  t.add("get_pagefile_info", Kind::Inline, [] { return Json(nullptr); });
  t.add("list_reclaim_candidates", Kind::Inline, params(Arg<std::optional<std::uint64_t>>{"minMb"}),
        [](std::optional<std::uint64_t> min_mb) {
          auto dir = platform::app_data_dir();
          return app::reclaim_candidates(app::read_processes(), min_mb.value_or(200),
                                             dir ? dir->string() : std::string(),
                                             static_cast<std::uint32_t>(::getpid()),
                                             static_cast<std::uint32_t>(::getuid()));
        });
}

void register_notifications(CommandTable& t) {
  t.add("list_notifications", Kind::Inline, params(StateArg{"state"}),
        [](AppState& s) { return desktop::list_notifications(s.db); });
  t.add("get_notification", Kind::Inline, params(StateArg{"state"}, Arg<std::int64_t>{"id"}),
        [](AppState& s, std::int64_t id) { return desktop::get_notification(s.db, id); });
  t.add("create_notification", Kind::Inline, params(StateArg{"state"}, Arg<desktop::CreateNotificationInput>{"input"}),
        [](AppState& s, desktop::CreateNotificationInput input) { return desktop::create_notification(s.db, input); });
  t.add("update_notification", Kind::Inline,
        params(StateArg{"state"}, Arg<std::int64_t>{"id"}, Arg<desktop::UpdateNotificationInput>{"input"}),
        [](AppState& s, std::int64_t id, desktop::UpdateNotificationInput input) {
          return desktop::update_notification(s.db, id, input);
        });
  t.add("delete_notification", Kind::Inline, params(StateArg{"state"}, Arg<std::int64_t>{"id"}),
        [](AppState& s, std::int64_t id) { return desktop::delete_notification(s.db, id); });
  t.add("dispatch_notification", Kind::Task, params(StateArg{"state"}, Arg<desktop::NotificationPayload>{"payload"}),
        [](AppState& s, desktop::NotificationPayload payload) {
          return desktop::dispatch_notification_event(s.db, payload);
        });
  t.add("test_notification", Kind::Task, params(StateArg{"state"}, Arg<desktop::NotificationConfig>{"config"}),
        [](AppState& s, desktop::NotificationConfig config) { return desktop::test_notification(s.db, config); });
}

// The interface keeps the tray's menu current; without a tray they change nothing.
void register_tray(CommandTable& t) {
  using desktop::RecentProjectMenuItem;
  using desktop::RecentSessionMenuItem;
  t.add("update_tray_recent_sessions", Kind::Inline, params(AppCtx{}, Arg<std::vector<RecentSessionMenuItem>>{"items"}),
        [](shell::AppHandle& app, std::vector<RecentSessionMenuItem> items) {
          desktop::update_tray_recent_sessions(app, items);
        });
  t.add("update_tray_recent_projects", Kind::Inline, params(AppCtx{}, Arg<std::vector<RecentProjectMenuItem>>{"items"}),
        [](shell::AppHandle& app, std::vector<RecentProjectMenuItem> items) {
          desktop::update_tray_recent_projects(app, items);
        });
  t.add("update_tray_active_provider", Kind::Inline, params(AppCtx{}, Arg<std::string>{"providerId"}),
        [](shell::AppHandle& app, std::string id) { desktop::set_tray_check_item(app, id); });
  t.add("update_tray_provider_installed", Kind::Inline, params(AppCtx{}, Arg<std::map<std::string, bool>>{"statuses"}),
        [](shell::AppHandle& app, std::map<std::string, bool> statuses) {
          desktop::update_tray_provider_installed(app, statuses);
        });
  t.add("update_tray_tooltip", Kind::Inline, params(AppCtx{}, Arg<std::string>{"text"}),
        [](shell::AppHandle& app, std::string text) { desktop::update_tray_tooltip(app, text); });
  // "Hide to tray" is offered only while this is true: a hidden window needs the icon to come back.
  t.add("tray_icon_shown", Kind::Inline, params(AppCtx{}), [](shell::AppHandle& app) {
    auto tray = app.state().try_get<desktop::TrayState>();
    return tray && tray->icon_shown();
  });
  t.add("rebuild_tray_menu", Kind::Inline,
        params(AppCtx{}, Arg<std::string>{"locale"}, Arg<std::string>{"activeProvider"}),
        [](shell::AppHandle& app, std::string locale, std::string active) {
          return desktop::rebuild_tray_menu_body(app, locale, active);
        });
}

// The snapshot serves the built-in browser's screenshot tools; the real-window
// test reaches it through this row, offered only under a test driver
// (BRINVEL_TEST_AUTOMATION=1). It waits on the main thread, so it runs as a task.
void register_snapshot_test_row(CommandTable& t) {
  t.add("debug_capture_webview_snapshot", Kind::Task,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<FilePath>{"path"},
               Arg<std::optional<desktop::SnapshotRect>>{"rect"}),
        [](shell::AppHandle& app, std::string label, std::string path, std::optional<desktop::SnapshotRect> rect) {
          return desktop::save_webview_snapshot(app, label, rect, path);
        });
}

}  // namespace

void register_desktop_commands(CommandTable& t) {
  if (platform::test_automation_enabled()) register_snapshot_test_row(t);
  register_keepawake_and_memory(t);
  register_tray(t);
  register_notifications(t);
}

}  // namespace brinvel::commands
