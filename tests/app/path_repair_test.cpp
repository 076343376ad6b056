// PATH from the login shell, with fake login shells: scripts named by SHELL
// that print what a real shell's rc files and `env` would.
#include <gtest/gtest.h>

#include "platform/logs.h"
#include "app/path_repair.h"
#include "base/log.h"
#include "base/children_path.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel::app {
namespace {

using brinvel::testing::EnvGuard;
using brinvel::testing::read_text;
using brinvel::testing::TempDir;
using brinvel::testing::write_script;

const std::string M = kShellEnvMarker;

class PathRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    env.set("HOME", home().string()).set("BRINVEL_LOG_DIR", (dir / "logs").string());
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
  }
  void TearDown() override { process::publish_children_path(std::nullopt); }
  // The PATH a child of this program gets, as its own output.
  static std::string child_path() {
    auto r = process::run_child_with_timeout(process::Command("/bin/sh", {"-c", "printf '%s' \"$PATH\""}), 30);
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    return r.ok() ? r->out : std::string();
  }
  std::string startup_log() { return read_text(dir / "logs" / platform::kStartupLog); }
  std::filesystem::path home() { return dir / "home"; }
  // A fake login shell that runs the given shell text.
  void fake_shell(const std::string& body) {
    write_script(dir / "fake-shell", "#!/bin/sh\n" + body + "\n");
    env.set("SHELL", (dir / "fake-shell").string());
  }
  TempDir dir;
  EnvGuard env;
};

TEST_F(PathRepairTest, CommandTextPrintsTheEnvironmentBetweenMarkers) {
  EXPECT_EQ(login_shell_command_text(),
            "echo -n \"_SHELL_ENV_DELIMITER_\"; env; echo -n \"_SHELL_ENV_DELIMITER_\"; exit");
}

TEST_F(PathRepairTest, OutputOfTheLoginShell) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> path;
  } cases[] = {
      {"greeting before the first marker is ignored",
       "Welcome!\nPATH=/from/greeting\n" + M + "HOME=/h\nPATH=/a:/b\nSHLVL=1\n" + M, std::string("/a:/b")},
      {"one marker only: the rest is the environment", "motd\n" + M + "X=1\nPATH=/only\n", std::string("/only")},
      {"split at the first '=' only", M + "PATH=/a:/b=c\n" + M, std::string("/a:/b=c")},
      {"no PATH line", M + "HOME=/h\nLANG=C\n" + M, std::nullopt},
      {"the last PATH line wins", M + "PATH=/first\nPATH=/second\n" + M, std::string("/second")},
      {"what follows the second marker is ignored", M + "PATH=/inside\n" + M + "PATH=/after\n",
       std::string("/inside")},
      // dash sets "_" to the last argument of the previous command: the marker.
      {"a marker inside the environment does not end it", M + "HOME=/h\n_=" + M + "\nPATH=/after/underscore\n" + M,
       std::string("/after/underscore")},
      {"escape and control sequences are removed",
       M + "\x1b]0;user@host\x07\x1b[1;32mPATH=/esc/bin\x1b[0m\r\nTERM=x\n" + M, std::string("/esc/bin")},
      {"lines without '=' and other names are ignored", M + "garbage\nMYPATH=/no\nPATHX=/no\n\n" + M, std::nullopt},
      {"an empty PATH value is a value", M + "PATH=\n" + M, std::string("")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_shell_env_output(c.output);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r.value(), c.path);
  }
  auto none = parse_shell_env_output("no markers here\nPATH=/x\n");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text().shown(words_for_test()), "invalid output from shell echo: no markers here\nPATH=/x\n");
}

// Agents found on the PATH the program was started with stay found when the
// login shell builds a PATH of its own.
TEST_F(PathRepairTest, TheLaunchPathIsMergedAfterTheLoginShells) {
  struct Case {
    const char* what;
    const char* login;
    const char* launch;
    const char* merged;
  } cases[] = {
      {"launch entries the shell lacks are appended", "/home/u/.nvm/bin:/usr/bin", "/opt/agents/bin:/usr/bin",
       "/home/u/.nvm/bin:/usr/bin:/opt/agents/bin"},
      {"the shell's order wins for shared entries", "/usr/bin:/usr/local/bin", "/usr/local/bin:/usr/bin",
       "/usr/bin:/usr/local/bin"},
      {"a trailing slash or blanks make no new entry", "/usr/bin/:/bin", " /usr/bin:/bin/:/sbin", "/usr/bin/:/bin:/sbin"},
      {"empty entries are dropped", "::/a:", ":/b::", "/a:/b"},
      {"an empty login PATH keeps the launch PATH", "", "/x:/y", "/x:/y"},
      {"repeats inside one list go too", "/a:/a", "/a", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_path_lists(c.login, c.launch), c.merged);
  }
  // A real repair: the launch PATH's own directory survives the shell's PATH.
  env.set("PATH", "/opt/launch/bin:/usr/bin:/bin");
  fake_shell("printf '" + M + "PATH=/home/u/.local/bin:/usr/bin:/bin\\n" + M + "'");
  auto r = repair_path_from_login_shell();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(child_path(), "/home/u/.local/bin:/usr/bin:/bin:/opt/launch/bin");
}

TEST_F(PathRepairTest, FakeShellGetsTheCommandAndReportsPath) {
  // The fake records how it was started, then prints like a real shell would.
  fake_shell("printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$DISABLE_AUTO_UPDATE\" \"$(pwd -P)\" > '" +
             (dir / "how").string() + "'\n" + "printf 'Last login: today\\n" + M + "PATH=/a:/b=c\\nX=y\\n" + M + "'");
  auto r = repair_path_from_login_shell();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  // The shell's entries first, then the launch PATH's that it lacks.
  const std::string merged = "/a:/b=c:/usr/local/bin:/usr/bin:/bin";
  EXPECT_EQ(r.value(), std::optional<std::string>(merged));
  // Children get it; the process's own environment, which other threads
  // read, stays as it was.
  EXPECT_EQ(child_path(), merged);
  EXPECT_EQ(process::effective_env("PATH"), std::optional<std::string>(merged));
  EXPECT_STREQ(std::getenv("PATH"), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(read_text(dir / "how"), "2\n-ilc\n" + login_shell_command_text() + "\ntrue\n" +
                                        std::filesystem::canonical(home()).string() + "\n");
}

TEST_F(PathRepairTest, NoPathLineLeavesPathAndStillSucceeds) {
  fake_shell("printf '" + M + "HOME=/h\\n" + M + "'");
  auto r = repair_path_from_login_shell();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_FALSE(r.value().has_value());
  EXPECT_EQ(child_path(), "/usr/local/bin:/usr/bin:/bin");
  apply_path_repair_outcome(r);
  EXPECT_NE(read_text(dir / "logs" / platform::kStartupLog).find("] PATH 已从登录 shell 修复\n"), std::string::npos);
}

TEST_F(PathRepairTest, AFailingShellIsLoggedAndPathKept) {
  fake_shell("echo 'PATH=/should/not/apply'; echo boom >&2; exit 1");
  std::vector<std::string> warnings;
  int sink = log::add_sink([&](log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Warn && target == "brinvel_lib") warnings.emplace_back(message);
  });
  auto r = repair_path_from_login_shell();
  apply_path_repair_outcome(r);
  log::remove_sink(sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "failed to run shell echo: boom\n");
  EXPECT_EQ(child_path(), "/usr/local/bin:/usr/bin:/bin");
  auto text = read_text(dir / "logs" / platform::kStartupLog);
  EXPECT_NE(text.find("failed to run shell echo: boom"), std::string::npos) << text;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("failed to run shell echo: boom"), std::string::npos);
}

TEST_F(PathRepairTest, MissingShellAndMarkerlessOutputFail) {
  env.set("SHELL", (dir / "no-such-shell").string());
  auto missing = read_login_shell_path();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "No such file or directory (os error 2)");

  fake_shell("echo 'just a greeting'");
  auto r = read_login_shell_path();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "invalid output from shell echo: just a greeting\n");
}

TEST_F(PathRepairTest, AHangingShellIsCutByTheTimeLimit) {
  auto pid_file = dir / "pid";
  fake_shell("echo $$ > '" + pid_file.string() + "'\nprintf '" + M + "PATH=/never\\n'\nsleep 30");
  auto r = read_login_shell_path(std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "login shell timed out after 300 ms");
  auto pid = static_cast<pid_t>(std::stol(read_text(pid_file)));
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return !brinvel::testing::process_alive(pid); },
                                           std::chrono::seconds(120)));
  EXPECT_EQ(child_path(), "/usr/local/bin:/usr/bin:/bin");
}

// The repair as start-up runs it: beside the window's start, children wait.
TEST_F(PathRepairTest, AChildStartedRightAwayGetsTheRepairedPath) {
  // A heavy start-up file: the shell takes a while before it prints.
  fake_shell("sleep 0.5\nprintf '" + M + "PATH=/from/login/shell:/usr/bin:/bin\\n" + M + "'");
  start_path_repair();
  // The shell is known now: changing SHELL and PATH later changes nothing.
  env.set("SHELL", "/no/such/shell").set("PATH", "/changed/afterwards");
  EXPECT_EQ(child_path(), "/from/login/shell:/usr/bin:/bin:/usr/local/bin");
  EXPECT_TRUE(brinvel::testing::wait_until(
      [&] { return startup_log().find("] PATH 已从登录 shell 修复\n") != std::string::npos; },
      std::chrono::seconds(120)))
      << startup_log();
  EXPECT_STREQ(std::getenv("PATH"), "/changed/afterwards");
}

TEST_F(PathRepairTest, AHangingStartUpFileHoldsChildrenOnlyUntilTheLimit) {
  auto pid_file = dir / "pid";
  fake_shell("echo $$ > '" + pid_file.string() + "'\nsleep 30\nprintf '" + M + "PATH=/never\\n" + M + "'");
  start_path_repair(std::chrono::milliseconds(300));
  // The child starts with the inherited PATH once the shell was cut off.
  EXPECT_EQ(child_path(), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_TRUE(brinvel::testing::wait_until(
      [&] {
        return startup_log().find("PATH 修复失败: login shell timed out after 300 ms") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << startup_log();
  auto pid = static_cast<pid_t>(std::stol(read_text(pid_file)));
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return !brinvel::testing::process_alive(pid); },
                                           std::chrono::seconds(120)));
}

TEST_F(PathRepairTest, AShellSlowerThanTheChildrensWaitStillRepairsLaterChildren) {
  // The shell answers only once the test lets it, well after the children's wait.
  auto release = dir / "release";
  fake_shell("while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nprintf '" + M +
             "PATH=/slow/login/bin:/usr/bin:/bin\\n" + M + "'");
  start_path_repair(std::chrono::seconds(300), std::chrono::milliseconds(200));
  // Started while the shell still runs: past the wait it gets the inherited PATH.
  EXPECT_EQ(child_path(), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(startup_log().find("PATH 修复失败"), std::string::npos) << startup_log();
  brinvel::testing::write_text(release, "");
  EXPECT_TRUE(brinvel::testing::wait_until(
      [&] { return startup_log().find("] PATH 已从登录 shell 修复\n") != std::string::npos; },
      std::chrono::seconds(120)))
      << startup_log();
  // Every child started after the shell answered gets its PATH.
  EXPECT_EQ(child_path(), "/slow/login/bin:/usr/bin:/bin:/usr/local/bin");
}

TEST_F(PathRepairTest, WithoutShellTheSystemShellIsUsed) {
  env.unset("SHELL");
  auto r = read_login_shell_path();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_TRUE(r.value().has_value());
  EXPECT_FALSE(r.value()->empty());
}

}  // namespace
}  // namespace brinvel::app
