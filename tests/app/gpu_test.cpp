// The GPU switch: where its flag file lives, the two commands through the
// dispatcher, and what start-up does when the flag is there.
#include <gtest/gtest.h>

#include "app/gpu.h"
#include "platform/logs.h"
#include "base/testing.h"
#include "commands/harness.h"

namespace brinvel::app {
namespace {

using brinvel::testing::describe;
using brinvel::testing::EnvGuard;
using brinvel::testing::read_text;
using brinvel::testing::TempDir;

// The variable is trimmed and a trailing slash ignored before the parent is taken, so
// "/var/lib/brinvel/logs/" gives the same flag path as the form without the slash. The root has no
// parent, so "/" gives no path at all, while "/logs" still gives "/disable_gpu.flag".
TEST(GpuFlagPath, IsInTheParentOfTheLogDirectory) {
  struct Case {
    std::optional<std::string> log_dir;
    std::optional<std::string> expected;
  } cases[] = {
      {std::string("/logs"), std::string("/disable_gpu.flag")},
      {std::string("/var/lib/brinvel/logs"), std::string("/var/lib/brinvel/disable_gpu.flag")},
      {std::string("/var/lib/brinvel/logs/"), std::string("/var/lib/brinvel/disable_gpu.flag")},
      {std::string("  /srv/x/logs  "), std::string("/srv/x/disable_gpu.flag")},
      {std::string("/"), std::nullopt},
      {std::nullopt, std::string("/h/.local/share/com.quendal.tauri/disable_gpu.flag")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.log_dir.value_or("(unset)"));
    EnvGuard env;
    // With the log variable unset the path is built from HOME, so both of these are pinned; an
    // XDG_DATA_HOME taken from the machine running the tests could otherwise change the last case.
    env.set("HOME", "/h").unset("XDG_DATA_HOME");
    if (c.log_dir) env.set("BRINVEL_LOG_DIR", *c.log_dir);
    else env.unset("BRINVEL_LOG_DIR");
    auto p = gpu_flag_path();
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.expected);
  }
}

class GpuCommandsTest : public ::testing::Test {
 protected:
  // The logs sit two levels down in the temporary directory because the flag goes one level above
  // them: it lands at data/disable_gpu.flag, still inside what the test owns.
  void SetUp() override {
    env.set("BRINVEL_LOG_DIR", (dir / "data/logs").string());
    h.served = &commands::command_table();
    h.ready();
  }
  std::filesystem::path flag() { return dir / "data/disable_gpu.flag"; }
  // Destruction runs in reverse order: the harness first, then the environment guard, and last the
  // directory that the variable points into.
  TempDir dir;
  EnvGuard env;
  brinvel::testing::DispatchHarness h;
};

TEST_F(GpuCommandsTest, SetGetAndClearTheFlag) {
  EXPECT_EQ(describe(h.dispatch("get_gpu_acceleration_disabled")), "json false");
  EXPECT_EQ(describe(h.dispatch("set_gpu_acceleration_disabled", Json{{"disabled", true}})), "json null");
  EXPECT_EQ(describe(h.dispatch("get_gpu_acceleration_disabled")), "json true");
  // The file holds the browser argument with a newline, though start-up passes it on without one.
  EXPECT_EQ(read_text(flag()), "--disable-gpu\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data/disable_gpu.flag.bak"));

  // Setting it again replaces the file with the same content.
  EXPECT_EQ(describe(h.dispatch("set_gpu_acceleration_disabled", Json{{"disabled", true}})), "json null");
  EXPECT_EQ(read_text(flag()), "--disable-gpu\n");

  EXPECT_EQ(describe(h.dispatch("set_gpu_acceleration_disabled", Json{{"disabled", false}})), "json null");
  EXPECT_FALSE(std::filesystem::exists(flag()));
  EXPECT_EQ(describe(h.dispatch("get_gpu_acceleration_disabled")), "json false");
  // Clearing a flag that is not there succeeds and changes nothing.
  EXPECT_EQ(describe(h.dispatch("set_gpu_acceleration_disabled", Json{{"disabled", false}})), "json null");
  EXPECT_FALSE(std::filesystem::exists(flag()));
}

TEST_F(GpuCommandsTest, FailuresAndArgumentErrors) {
  EXPECT_EQ(describe(h.dispatch("set_gpu_acceleration_disabled", Json{{"disabled", "yes"}})),
            "error invalid args `disabled` for command `set_gpu_acceleration_disabled`: invalid type: string \"yes\", "
            "expected a boolean");

  // A log directory of "/" leaves no place for the flag. Setting reports that, but reading answers
  // false, so a caller that only asks gets no error.
  env.set("BRINVEL_LOG_DIR", "/");
  EXPECT_EQ(describe(h.dispatch("set_gpu_acceleration_disabled", Json{{"disabled", true}})),
            "error 无法定位应用配置目录");
  EXPECT_EQ(describe(h.dispatch("get_gpu_acceleration_disabled")), "json false");

  // The flag's directory cannot be created: a file stands in its place.
  brinvel::testing::write_text(dir / "blocker", "x");
  // The flag would go to blocker/disable_gpu.flag, and blocker is a regular file. Only the "(os
  // error " part of the message is matched, as the number and wording come from the system.
  env.set("BRINVEL_LOG_DIR", (dir / "blocker/logs").string());
  auto r = h.dispatch("set_gpu_acceleration_disabled", Json{{"disabled", true}});
  EXPECT_EQ(r.type, commands::Reply::Type::Error);
  EXPECT_NE(r.body.find("(os error "), std::string::npos) << r.body;
  EXPECT_EQ(read_text(dir / "blocker"), "x");
}

TEST_F(GpuCommandsTest, StartupAppliesThePresentFlag) {
  // Start from unset variables, so that a value inherited from the shell cannot pass for one set
  // by the code under test.
  env.unset("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS").unset("WEBKIT_DISABLE_COMPOSITING_MODE");
  apply_gpu_switch();
  EXPECT_EQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), nullptr);
  // Without the flag start-up is silent: the log file is not even created.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/logs" / platform::kStartupLog));

  ASSERT_TRUE(set_gpu_acceleration_disabled(true).ok());
  apply_gpu_switch();
  ASSERT_NE(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), nullptr);
  EXPECT_STREQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--disable-gpu");
  auto text = read_text(dir / "data/logs" / platform::kStartupLog);
  EXPECT_NE(text.find("] 「禁用 GPU 加速」已开启：本进程 WebView2 注入 --disable-gpu（软件渲染）\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace brinvel::app
