// The desktop rows: keep-awake, the memory figures, and the notification
// channels with their test send and the dispatch of events. Sends run as
// tasks, off the window's thread, each bounded by its own time limits.
#include "commands/modules.h"
#include "desktop/keepawake.h"
#include "desktop/memory.h"
#include "desktop/notification_config.h"
#include "desktop/notification_dispatch.h"
#include "platform/app_state.h"
#include "platform/paths.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
using StateArg = State<AppState>;

// The keep-awake rows share one KeepAwakeState, looked up under the key "keepawake", and identify
// a holder by its sessionId. The rows here are inline, so a body runs on the thread that
// dispatches it and has to stay short: the router logs a call that takes 1000 ms or more.
void register_keepawake_and_memory(CommandTable& t) {
  t.add("acquire_keepawake", Kind::Inline,
        params(State<desktop::KeepAwakeState>{"keepawake"}, Arg<std::string>{"sessionId"}),
        [](desktop::KeepAwakeState& k, std::string id) { return k.acquire(id); });
  // Needs the same sessionId text that was given to acquire. The body returns nothing, so the
  // caller gets no value back.
  t.add("release_keepawake", Kind::Inline,
        params(State<desktop::KeepAwakeState>{"keepawake"}, Arg<std::string>{"sessionId"}),
        [](desktop::KeepAwakeState& k, std::string id) { k.release(id); });
  t.add("get_memory_info", Kind::Inline, [] { return desktop::read_memory_info(); });
  // Commit charge and page file are facilities of another operating system.
  t.add("get_commit_status", Kind::Inline, [] { return Json(nullptr); });
  // Answering null keeps the name in the table. Without the row, dispatch returns false and the
  // page gets a "not found" error instead of an empty result.
  t.add("get_pagefile_info", Kind::Inline, [] { return Json(nullptr); });
  // The threshold is 200 only when minMb is absent. A value that was sent is used as it is, so 50
  // stays 50 and an explicit 0 stays 0.
  t.add("list_reclaim_candidates", Kind::Inline, params(Arg<std::optional<std::uint64_t>>{"minMb"}),
        [](std::optional<std::uint64_t> min_mb) {
          // The data directory may be unavailable; the search then still runs, with an empty path
          // in its place.
          auto dir = platform::app_data_dir();
          return desktop::reclaim_candidates(desktop::read_processes(), min_mb.value_or(200),
                                             dir ? dir->string() : std::string());
        });
}

// Reading and editing the stored channels is inline, while the two rows that send are tasks.
void register_notifications(CommandTable& t) {
  t.add("list_notifications", Kind::Inline, params(StateArg{"state"}),
        [](AppState& s) { return desktop::list_notifications(s.db); });
  t.add("get_notification", Kind::Inline, params(StateArg{"state"}, Arg<std::int64_t>{"id"}),
        [](AppState& s, std::int64_t id) { return desktop::get_notification(s.db, id); });
  t.add("create_notification", Kind::Inline, params(StateArg{"state"}, Arg<desktop::CreateNotificationInput>{"input"}),
        [](AppState& s, desktop::CreateNotificationInput input) { return desktop::create_notification(s.db, input); });
  // The channel is chosen by the separate id argument; input carries the changes.
  t.add("update_notification", Kind::Inline,
        params(StateArg{"state"}, Arg<std::int64_t>{"id"}, Arg<desktop::UpdateNotificationInput>{"input"}),
        [](AppState& s, std::int64_t id, desktop::UpdateNotificationInput input) {
          return desktop::update_notification(s.db, id, input);
        });
  t.add("delete_notification", Kind::Inline, params(StateArg{"state"}, Arg<std::int64_t>{"id"}),
        [](AppState& s, std::int64_t id) { return desktop::delete_notification(s.db, id); });
  // The dispatcher moves the invocation into shared storage, so the payload stays alive after
  // dispatch has returned. An exception thrown by the send becomes an error reply.
  t.add("dispatch_notification", Kind::Task, params(StateArg{"state"}, Arg<desktop::NotificationPayload>{"payload"}),
        [](AppState& s, desktop::NotificationPayload payload) {
          return desktop::dispatch_notification_event(s.db, payload);
        });
  // The config comes whole from the call and is not looked up by id, as get_notification does.
  t.add("test_notification", Kind::Task, params(StateArg{"state"}, Arg<desktop::NotificationConfig>{"config"}),
        [](AppState& s, desktop::NotificationConfig config) { return desktop::test_notification(s.db, config); });
}

}  // namespace

// Register before calls are dispatched: a running task keeps a plain pointer to its table entry.
void register_desktop_commands(CommandTable& t) {
  register_keepawake_and_memory(t);
  register_notifications(t);
}

}  // namespace brinvel::commands
