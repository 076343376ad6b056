// The close request of the main window and the exit hook the window shell
// calls, driven through the headless shell.
#include "app/close_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/lifecycle.h"
#include "base/fs.h"
#include "shell/headless/headless_app.h"

namespace brinvel::app {
namespace {

namespace stdfs = std::filesystem;

// Each test gets a new headless app holding one window labelled "main" and its own temporary
// folder. RESTART_REQUESTED and the environment outlive a test, so the flag is cleared on both
// sides and the variable is unset afterwards; otherwise one test's restart would change the next
// one's answer.
class CloseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RESTART_REQUESTED.store(false);
    auto w = app_.create_window(shell::WindowOptions{.label = "main"});
    ASSERT_TRUE(w.ok());
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/brinvel-close-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    RESTART_REQUESTED.store(false);
    ::unsetenv("BRINVEL_MAIN_SHUTDOWN_FLAG");
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  shell::HeadlessApp app_;
  stdfs::path dir_;
};

TEST_F(CloseFixture, DefaultBehaviourAsksTheInterfaceAndKeepsTheWindow) {
  EXPECT_EQ(on_main_window_close(app_), CloseDecision::Prevent);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "show-close-dialog");
  EXPECT_TRUE(events[0].target.empty());  // to every window
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_FALSE(app_.exit_code().has_value());
  EXPECT_TRUE(app_.headless_window("main")->snapshot().visible);
}

TEST_F(CloseFixture, APendingRestartExitsWithoutAsking) {
  RESTART_REQUESTED.store(true);
  // The pending restart turns the same request into Allow with exit code 0, and no dialog event
  // goes out.
  EXPECT_EQ(on_main_window_close(app_), CloseDecision::Allow);
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(CloseFixture, OrderlyExitLeavesTheShutdownFlag) {
  auto flag = dir_ / "main-shutdown.flag";
  // Old content is planted first so that both outcomes can be told apart: Exit must leave it,
  // ExitRequested must replace it. Writing it without a backup means a .bak file found below could
  // only come from the hook.
  fs::write_file_atomic(flag, "stale content", {.backup = false}).value();
  ::setenv("BRINVEL_MAIN_SHUTDOWN_FLAG", flag.c_str(), 1);
  on_app_exit(RunEvent::Exit);  // the exit itself writes nothing
  EXPECT_EQ(fs::read_file(flag).value(), "stale content");
  on_app_exit(RunEvent::ExitRequested);
  EXPECT_EQ(fs::read_file(flag).value(), "graceful-exit");
  EXPECT_FALSE(stdfs::exists(flag.string() + ".bak"));
}

TEST_F(CloseFixture, NoFlagForARestartABlankNameOrAMissingFolder) {
  auto flag = dir_ / "flag";
  ::setenv("BRINVEL_MAIN_SHUTDOWN_FLAG", flag.c_str(), 1);
  RESTART_REQUESTED.store(true);
  on_app_exit(RunEvent::ExitRequested);
  EXPECT_FALSE(stdfs::exists(flag));

  RESTART_REQUESTED.store(false);
  ::setenv("BRINVEL_MAIN_SHUTDOWN_FLAG", "   ", 1);
  on_app_exit(RunEvent::ExitRequested);
  // A blank name gives no path to look for, so the whole folder is checked. This also relies on
  // the restart step above having left nothing there.
  EXPECT_TRUE(stdfs::is_empty(dir_));

  auto nested = dir_ / "no-such-dir/flag";
  ::setenv("BRINVEL_MAIN_SHUTDOWN_FLAG", nested.c_str(), 1);
  on_app_exit(RunEvent::ExitRequested);
  EXPECT_FALSE(stdfs::exists(dir_ / "no-such-dir"));  // no directory is created for it
}

}  // namespace
}  // namespace brinvel::app
