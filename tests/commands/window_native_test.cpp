// The title-bar commands of the interface, acting on the calling window of
// the headless shell.
#include <gtest/gtest.h>

#include "commands/harness.h"

namespace brinvel::commands {
namespace {

using testing::caller;
using testing::describe;
using testing::DispatchHarness;

// Calls the title-bar and focus commands as one window or another and checks the headless windows
// afterwards. The harness brings the window `main`, and `SetUp` adds `workspace-1`, so a test can
// tell the calling window from a bystander. A command learns its window from the caller that
// `call` attaches, not from its arguments. Results are read in two ways: the reply as text, and a
// `snapshot()` of the window, which is a copy and has to be taken anew after each change.
class WindowNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::WindowOptions o;
    o.label = "workspace-1";
    (void)h.app.create_window(o);
    h.served = &command_table();
    h.ready();
  }
  std::shared_ptr<shell::HeadlessWindow> win(const std::string& label) { return h.app.headless_window(label); }
  // Calls as `main` unless a test names another window.
  Reply call(const std::string& command, const std::string& window = "main", Json args = Json::object()) {
    return h.dispatch(command, std::move(args), caller(window));
  }
  DispatchHarness h;
};

TEST_F(WindowNativeTest, EveryRowRunsAsATask) {
  for (const char* name : {"window_native_minimize", "window_native_toggle_maximize", "window_native_start_drag",
                           "window_native_set_always_on_top", "window_native_state", "window_in_use",
                           "window_native_close", "window_show_at_start", "window_dispatch_healthy", "ensure_webview_focus",
                           "sink_keyboard_focus_to_webview_host"}) {
    auto* e = command_table().find(name);
    // Ends the test on a missing row, before the next line reads through the pointer.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->kind, Kind::Task) << name;
  }
}

TEST_F(WindowNativeTest, OperationsActOnTheCallingWindowOnly) {
  EXPECT_EQ(describe(call("window_dispatch_healthy", "workspace-1")), "json true");
  EXPECT_EQ(describe(call("window_native_minimize", "workspace-1")), "json null");
  EXPECT_EQ(describe(call("window_native_start_drag", "workspace-1")), "json null");
  EXPECT_EQ(describe(call("window_native_set_always_on_top", "workspace-1", Json{{"value", true}})), "json null");
  auto ws = win("workspace-1")->snapshot();
  EXPECT_TRUE(ws.minimized);
  // Drags are counted, not flagged, so one call must start exactly one.
  EXPECT_EQ(ws.drags, 1);
  EXPECT_TRUE(ws.always_on_top);
  // The bystander: had a command fallen back to the main window, one of these three would have
  // changed.
  auto m = win("main")->snapshot();
  EXPECT_FALSE(m.minimized);
  EXPECT_EQ(m.drags, 0);
  EXPECT_FALSE(m.always_on_top);

  EXPECT_EQ(describe(call("window_native_state", "workspace-1")),
            R"(json {"minimized":true,"maximized":false,"alwaysOnTop":true})");
  EXPECT_EQ(describe(call("window_native_state", "main")),
            R"(json {"minimized":false,"maximized":false,"alwaysOnTop":false})");

  EXPECT_EQ(describe(call("window_native_set_always_on_top", "workspace-1", Json{{"value", false}})), "json null");
  EXPECT_FALSE(win("workspace-1")->snapshot().always_on_top);
  // A missing `value` is an error and is not taken as false, so a caller that forgets it cannot
  // silently drop the window from the top.
  EXPECT_EQ(describe(call("window_native_set_always_on_top", "workspace-1")),
            "error invalid args `value` for command `window_native_set_always_on_top`: command "
            "window_native_set_always_on_top missing required key value");
}

// The command takes no target state: it turns round whatever the window has now, so the second
// call has to undo the first.
TEST_F(WindowNativeTest, ToggleMaximizeTwiceRestoresTheWindow) {
  EXPECT_EQ(describe(call("window_native_toggle_maximize")), "json null");
  EXPECT_TRUE(win("main")->snapshot().maximized);
  EXPECT_EQ(describe(call("window_native_state")), R"(json {"minimized":false,"maximized":true,"alwaysOnTop":false})");
  EXPECT_EQ(describe(call("window_native_toggle_maximize")), "json null");
  EXPECT_FALSE(win("main")->snapshot().maximized);
}

TEST_F(WindowNativeTest, WindowInUseNeedsVisibleUnminimizedAndSomeAppWindowFocused) {
  // `arrange` works on the windows as the steps before left them, and `expected` is the answer
  // after it. The order of the table therefore matters.
  struct Step {
    const char* what;
    std::function<void()> arrange;
    bool expected;
  } steps[] = {
      {"nothing focused (another program has the focus)", [] {}, false},
      {"main focused", [&] { (void)win("main")->set_focus(); }, true},
      {"another window of ours focused",
       [&] {
         (void)win("main")->hide();
         (void)win("main")->show();
         (void)win("workspace-1")->set_focus();
       },
       true},
      {"calling window minimized", [&] { (void)win("main")->minimize(); }, false},
      {"restored", [&] { (void)win("main")->unminimize(); }, true},
      {"calling window hidden", [&] { (void)win("main")->hide(); }, false},
  };
  // The third step hides and shows `main`, which costs it the focus, and then focuses
  // `workspace-1`. No later step sets the focus, so from there the answer turns on `main` alone:
  // false while minimized, true once restored, false when hidden.
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.arrange();
    EXPECT_EQ(describe(call("window_in_use")), s.expected ? "json true" : "json false");
  }
}

// The page's start-up show comes late on a busy machine: it shows a window
// never shown, and leaves alone one shown before, also when the user has
// hidden it since (through the tray, before the page had loaded).
TEST_F(WindowNativeTest, StartUpShowShowsOnlyAWindowNeverShown) {
  shell::WindowOptions o;
  o.label = "late";
  // Created invisible and not shown since, which is the one state in which the command shows and
  // focuses a window.
  o.visible = false;
  (void)h.app.create_window(o);
  EXPECT_FALSE(win("late")->snapshot().visible);
  EXPECT_EQ(describe(call("window_show_at_start", "late")), "json true");
  auto late = win("late")->snapshot();
  EXPECT_TRUE(late.visible);
  EXPECT_TRUE(late.focused);

  (void)win("main")->hide();
  // The answer is true although the window stays hidden, so it does not tell whether anything was
  // shown.
  EXPECT_EQ(describe(call("window_show_at_start", "main")), "json true");
  EXPECT_FALSE(win("main")->snapshot().visible);

  // A window on screen is not focused again: the user may be typing elsewhere by now.
  (void)win("late")->hide();
  (void)win("late")->show();
  // Hiding and showing must have dropped the focus first; otherwise the last check could not tell
  // a window left alone from one focused again.
  ASSERT_FALSE(win("late")->snapshot().focused);
  EXPECT_EQ(describe(call("window_show_at_start", "late")), "json true");
  EXPECT_FALSE(win("late")->snapshot().focused);
}

// A secondary window is destroyed at once, while closing the main one only sends an event to the
// interface and leaves the decision there.
TEST_F(WindowNativeTest, CloseDestroysASecondaryWindowAndAsksForTheMainOne) {
  EXPECT_EQ(describe(call("window_native_close", "workspace-1")), "json null");
  EXPECT_EQ(h.app.get_window("workspace-1"), nullptr);
  // No dialog is asked for here, and the empty list also makes the count of one below belong to
  // the main window's close alone.
  EXPECT_TRUE(h.app.events().empty());

  // With no setting the main window asks the interface and stays as it was.
  EXPECT_EQ(describe(call("window_native_close", "main")), "json null");
  auto events = h.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "show-close-dialog");
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(events[0].payload, (Json{{"quit", false}}));
  auto m = win("main")->snapshot();
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(m.destroyed);
  // Neither a pending close nor an exit code may be left behind, or the program would be ending
  // before the user had answered.
  EXPECT_FALSE(m.close_requested);
  EXPECT_FALSE(h.app.exit_code().has_value());
}

// In the headless shell both commands answer false, and the snapshots before and after show that
// they left focus and visibility alone.
TEST_F(WindowNativeTest, FocusCommandsDoNothingHere) {
  auto before = win("main")->snapshot();
  EXPECT_EQ(describe(call("ensure_webview_focus")), "json false");
  EXPECT_EQ(describe(call("sink_keyboard_focus_to_webview_host")), "json false");
  auto after = win("main")->snapshot();
  EXPECT_EQ(before.focused, after.focused);
  EXPECT_EQ(before.visible, after.visible);
}

// The calls still carry the label of the destroyed window. Each must fail, and `window_in_use` is
// among them: a window that is gone gives an error, not "json false".
TEST_F(WindowNativeTest, AWindowThatIsGoneFailsTheCommand) {
  (void)win("workspace-1")->destroy();
  for (const char* name : {"window_native_minimize", "window_native_state", "window_in_use", "window_native_close"}) {
    auto r = call(name, "workspace-1");
    // Only the kind of reply is fixed; the error's wording may change freely.
    EXPECT_EQ(r.type, Reply::Type::Error) << name << ": " << r.body;
  }
}

}  // namespace
}  // namespace brinvel::commands
