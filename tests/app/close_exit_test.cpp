/*
 * Checks how a close of the main window, a quit request and an orderly exit end, using the
 * headless shell. The window tests build a fresh app, put a settings store into its state for the
 * close handler to read, and then call the handler or the platform function directly. The outcome
 * is read back from the app as its exit code, its emitted events and the window's visibility. The
 * terminal probe and the restart flag belong to the whole process, so a test that sets one puts it
 * back before it ends.
 */
#include <gtest/gtest.h>

#include "app/close_handler.h"
#include "platform/lifecycle.h"
#include "platform/settings_store.h"
#include "context/app_config.h"
#include "headless/headless_app.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::read_text;
using testing::write_text;

// A store whose reads fail, as a database that cannot be reached.
class FailingStore : public platform::SettingsStore {
 protected:
  // An error differs from an unset value, which is a success holding nullopt. The close handler
  // has to end at asking for both.
  Result<std::optional<std::string>> get_text(std::string_view) override { return AppError::database("locked"); }
  Status<> set_text(std::string_view, std::string_view) override { return AppError::database("locked"); }
  Result<bool> remove_text(std::string_view) override { return AppError::database("locked"); }
};

struct CloseCase {
  const char* name;
  std::optional<std::string> behavior;  // nullopt: unset
  bool failing_store;
  // The close is held back in all six rows, even for quit: there the app exits through its own
  // request with code 0 and does not rely on the window closing.
  bool expect_prevented, expect_exit, expect_dialog, expect_hidden;
};

TEST(CloseHandler, AppliesTheChosenBehaviour) {
  const std::vector<CloseCase> cases = {
      // No terminal runs (no probe installed): the quit is not asked about.
      {"quit", std::string("quit"), false, true, true, false, false},
      {"ask", std::string("ask"), false, true, false, true, false},
      {"unset means ask", std::nullopt, false, true, false, true, false},
      {"unreadable means ask", std::nullopt, true, true, false, true, false},
      {"tray hides", std::string("tray"), false, true, false, false, true},
      {"any other text hides", std::string("minimize"), false, true, false, false, true},
  };
  for (const auto& c : cases) {
    shell::HeadlessApp app;
    (void)app.create_window(context::main_window_definition());
    // The window is shown before the close, so that finding it invisible afterwards is the
    // handler's doing.
    auto main = app.headless_window("main");
    (void)main->show();
    if (c.failing_store) {
      app.state().manage<platform::SettingsStore>(std::make_shared<FailingStore>());
    } else {
      auto store = std::make_shared<platform::MemorySettingsStore>();
      // The unset row leaves the store empty, which is not the same as storing an empty text.
      if (c.behavior) (void)store->set(platform::kCloseBehaviorSetting, *c.behavior);
      app.state().manage<platform::SettingsStore>(store);
    }
    MainWindowEvents events(app, std::make_shared<WindowStateCell>(), {});
    EXPECT_EQ(events.on_close_requested(), c.expect_prevented) << c.name;
    EXPECT_EQ(app.exit_code().has_value(), c.expect_exit) << c.name;
    if (c.expect_exit) {
      EXPECT_EQ(app.exit_code(), 0) << c.name;
    }
    bool dialog = false;
    // The payload tells two questions apart: quit false comes from closing the window, quit true
    // from a quit while terminals run.
    for (auto& e : app.events()) dialog |= e.event == "show-close-dialog" && e.payload == Json{{"quit", false}};
    EXPECT_EQ(dialog, c.expect_dialog) << c.name;
    EXPECT_EQ(!main->snapshot().visible, c.expect_hidden) << c.name;
  }
}

// The user's own quit asks only while terminals run (or their number cannot
// be told this instant); the answer is left to the interface.
TEST(RequestQuit, AsksOnlyWhileTerminalsRun) {
  struct Case {
    const char* name;
    std::optional<std::size_t> running;
    bool with_window;
    bool expect_exit;
  };
  // An unknown count is treated like running terminals, since quitting could end work. Without a
  // window nobody could answer, so that quit goes through although two terminals run.
  const std::vector<Case> cases = {
      {"none running", std::size_t{0}, true, true},
      {"two running", std::size_t{2}, true, false},
      {"count busy", std::nullopt, true, false},
      {"no window to ask in", std::size_t{2}, false, true},
  };
  for (const auto& c : cases) {
    shell::HeadlessApp app;
    if (c.with_window) (void)app.create_window(context::main_window_definition());
    // The probe refers to this row's case by reference, so it is removed right after the request
    // and cannot outlive the row or answer for a later test.
    platform::set_running_terminals_probe([&] { return c.running; });
    platform::request_quit(app);
    platform::set_running_terminals_probe({});
    EXPECT_EQ(app.exit_code().has_value(), c.expect_exit) << c.name;
    bool asked = false;
    for (auto& e : app.events()) asked |= e.event == "show-close-dialog" && e.payload == Json{{"quit", true}};
    EXPECT_EQ(asked, !c.expect_exit) << c.name;
    if (!c.expect_exit) {
      EXPECT_TRUE(app.headless_window("main")->snapshot().visible) << c.name << ": the window comes forward to ask";
    }
  }
}

// The quit setting takes the same path as the user's own quit. With one terminal running the close
// is held back, no exit code is set and the question carries quit true.
TEST(RequestQuit, TheQuitCloseBehaviourAsksWhileTerminalsRun) {
  platform::set_running_terminals_probe([] { return std::optional<std::size_t>(1); });
  shell::HeadlessApp app;
  (void)app.create_window(context::main_window_definition());
  auto store = std::make_shared<platform::MemorySettingsStore>();
  (void)store->set(platform::kCloseBehaviorSetting, "quit");
  app.state().manage<platform::SettingsStore>(store);
  MainWindowEvents events(app, std::make_shared<WindowStateCell>(), {});
  EXPECT_TRUE(events.on_close_requested());
  platform::set_running_terminals_probe({});
  EXPECT_FALSE(app.exit_code().has_value());
  // Counted and not just flagged, because a second dialog for the same close would also be wrong.
  int asked = 0;
  for (auto& e : app.events()) asked += e.event == "show-close-dialog" && e.payload == Json{{"quit", true}};
  EXPECT_EQ(asked, 1);
}

// The store the window writes through holds a typed write to its declaration
// as the database's write does: a number outside its range is refused with a
// sentence and the stored value stays.
TEST(SettingsStore, AWriteOutsideItsDeclarationIsRefused) {
  // The default is 3 and the range is 1 to 6. The test stores 4, then tries 0, just below the
  // range, and 99, far above it.
  static constexpr db::Setting<std::int64_t> kCount{"test.count", "test", db::SettingTravel::Synced, "3",
                                                   db::NumberRange{1, 6}};
  platform::MemorySettingsStore store;
  ASSERT_TRUE(store.set(kCount, std::int64_t{4}).ok());
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{99}}) {
    auto w = store.set(kCount, n);
    ASSERT_FALSE(w.ok()) << n;
    EXPECT_EQ(w.error().kind(), AppError::Kind::InvalidInput) << n;
    EXPECT_NE(w.error().text().shown(words_for_test()).find("应为 1 到 6 之间的整数"), std::string::npos) << n;
  }
  // A value of 4 shows that the refused writes neither replaced the stored number nor dropped it
  // back to the default of 3.
  EXPECT_EQ(store.get(kCount).value(), 4);
}

// With tray stored, an ordinary close would hide the window. During a restart the close must go
// through and the app must exit, or the old process would stay alive in the background.
TEST(CloseHandler, RestartRequestBypassesTheSetting) {
  shell::HeadlessApp app;
  (void)app.create_window(context::main_window_definition());
  auto store = std::make_shared<platform::MemorySettingsStore>();
  (void)store->set(platform::kCloseBehaviorSetting, "tray");
  app.state().manage<platform::SettingsStore>(store);
  MainWindowEvents events(app, nullptr, {});
  platform::RESTART_REQUESTED.store(true);
  bool prevented = events.on_close_requested();
  // Reset before the checks, so that a failed one cannot leave the flag set for later tests.
  platform::RESTART_REQUESTED.store(false);
  EXPECT_FALSE(prevented);
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(CloseHandler, FocusRefreshIsThrottledToOnceInFiveSeconds) {
  shell::HeadlessApp app;
  using Clock = MainWindowEvents::Clock;
  auto t = Clock::now();
  // The handler reads time through this function, and since it captures t by reference the test
  // moves the clock by changing t.
  MainWindowEvents events(app, nullptr, {}, [&] { return t; });
  int refreshes = 0;
  events.set_focus_refresh([&] { ++refreshes; });
  events.on_focus_changed(true);  // the first gain always refreshes
  EXPECT_EQ(refreshes, 1);
  t += std::chrono::seconds(3);
  events.on_focus_changed(true);
  EXPECT_EQ(refreshes, 1);
  events.on_focus_changed(false);  // losing focus never refreshes
  // Five seconds have now passed since the refresh at 0. The gain ignored at 3 seconds did not
  // restart the interval, or only two would have passed and this gain would be ignored too.
  t += std::chrono::seconds(2);
  events.on_focus_changed(true);
  EXPECT_EQ(refreshes, 2);
}

TEST(ShutdownFlag, WrittenOnAnOrderlyExitOnly) {
  testing::TempDir dir;
  auto flag = dir / "main-shutdown.flag";
  shell::HeadlessApp app;
  {
    testing::ScopedEnv env({{"BRINVEL_MAIN_SHUTDOWN_FLAG", flag.string()}});
    // Longer than "graceful-exit", so that a write which failed to cut the file short would leave
    // a visible tail.
    testing::write_text(flag, "old content that is longer");
    on_app_exit(app, RunEvent::Exit);  // the exit itself does not write
    EXPECT_EQ(read_text(flag), "old content that is longer");
    on_app_exit(app, RunEvent::ExitRequested);
    EXPECT_EQ(read_text(flag), "graceful-exit");
  }
  {
    // The old flag is removed first, so that a file found later could only be new. A value of
    // blanks counts as unset and must not become a file name in the working directory either.
    std::filesystem::remove(flag);
    testing::ScopedEnv env({{"BRINVEL_MAIN_SHUTDOWN_FLAG", std::string("   ")}});
    on_app_exit(app, RunEvent::ExitRequested);
    EXPECT_FALSE(std::filesystem::exists(flag));
    EXPECT_FALSE(std::filesystem::exists("   "));
  }
  {
    // No directory is created for the flag; the exit goes on.
    testing::ScopedEnv env({{"BRINVEL_MAIN_SHUTDOWN_FLAG", (dir / "missing/flag").string()}});
    on_app_exit(app, RunEvent::ExitRequested);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  }
}

}  // namespace
}  // namespace brinvel::app
