// The real desktop program started where it cannot open a window, and asked
// for its help and version: one message, an exit code the watchdog does not
// restart on, and no restart loop (counted in the logs it leaves).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "base/process.h"
#include "base/testing.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"

namespace brinvel::app {
namespace {

namespace stdfs = std::filesystem;
using brinvel::testing::read_text;
using brinvel::testing::TempDir;

const stdfs::path kBinDir = BRINVEL_BIN_DIR;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class StartWithoutWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(kBinDir / "brinvel")) {
      const char* skip = std::getenv("BRINVEL_SKIP_PEERS");
      if (skip && std::string(",").append(skip).append(",").find(",window,") != std::string::npos)
        GTEST_SKIP() << "skipped on request (BRINVEL_SKIP_PEERS contains window): the GTK program is not built";
      FAIL() << (kBinDir / "brinvel").string() << " is not built; set BRINVEL_SKIP_PEERS=window to skip";
    }
    stdfs::create_directories(dir / "home");
  }
  process::RunOutput run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra) {
    process::Command cmd((kBinDir / "brinvel").string(), std::move(args));
    cmd.env = {{"DISPLAY", std::nullopt},        {"WAYLAND_DISPLAY", std::nullopt},
               {"BRINVEL_NO_WATCHDOG", std::nullopt}, {"BRINVEL_SUPERVISED", std::nullopt},
               {"BRINVEL_LOG_DIR", logs().string()},  {"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "data").string()}};
    for (auto& [k, v] : extra) cmd.env[k] = v;
    process::RunOptions opt;
    opt.timeout = std::chrono::seconds(120);
    auto r = process::run(cmd, opt);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : process::RunOutput{};
  }
  stdfs::path logs() { return dir / "logs"; }
  std::string watchdog_log() { return read_text(logs() / "brinvel-watchdog.log"); }
  TempDir dir;
};

TEST_F(StartWithoutWindowTest, HelpAndVersionPrintAndExitBeforeAnyHandOver) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--help"}, "Usage: brinvel"},
      {{"-h"}, "Usage: brinvel"},
      {{"--version"}, "brinvel 6.0.3\n"},
      {{"--instance=2", "-V"}, "brinvel 6.0.3\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args, {});
    EXPECT_EQ(r.status.describe(), "exit status: 0");
    EXPECT_TRUE(r.out.starts_with(c.expected)) << r.out;
    EXPECT_EQ(r.err, "");
    // Nothing started: no watchdog, no log of a run.
    EXPECT_FALSE(stdfs::exists(logs() / "brinvel-watchdog.log"));
    EXPECT_FALSE(stdfs::exists(logs() / platform::kStartupLog));
  }
}

TEST_F(StartWithoutWindowTest, NoDisplayNamedSaysWhyOnceAndExitsWithoutTheWatchdog) {
  auto r = run({}, {});
  ASSERT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, platform::kExitCannotStart);
  EXPECT_EQ(count(r.err, "应用启动失败: "), 1u) << r.err;
  EXPECT_NE(r.err.find("DISPLAY"), std::string::npos) << r.err;
  EXPECT_EQ(count(read_text(logs() / platform::kPanicLog), "RUN ERROR: "), 1u);
  EXPECT_FALSE(stdfs::exists(logs() / "brinvel-watchdog.log"));
}

TEST_F(StartWithoutWindowTest, OutputNobodyReadsAnyMoreDoesNotEndTheProgram) {
  // Its output is a pipe whose reader has gone (a launcher that exited): the
  // message fails to write, and the program still ends with its own code.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  std::string bin = (kBinDir / "brinvel").string();
  std::vector<std::string> env_text = {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                       "BRINVEL_LOG_DIR=" + logs().string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    char* argv[] = {bin.data(), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), platform::kExitCannotStart);
  EXPECT_EQ(count(read_text(logs() / platform::kPanicLog), "RUN ERROR: "), 1u);
}

TEST_F(StartWithoutWindowTest, ADisplayThatCannotBeOpenedEndsTheSupervisionAtOnce) {
  // A display is named but nothing answers there: the start goes through the
  // real watchdog beside the program, whose one run fails to open a window.
  auto r = run({}, {{"DISPLAY", ":4097"}});
  ASSERT_TRUE(r.status.exited);
  // Depending on how fast the failure is, the first process has handed over
  // (0) or saw the watchdog end with the failure's code.
  EXPECT_TRUE(r.status.code == 0 || r.status.code == platform::kExitCannotStart) << r.status.describe();
  // The watchdog may outlive the first process by a moment.
  ASSERT_TRUE(brinvel::testing::wait_until(
      [&] { return watchdog_log().find("not restarting") != std::string::npos; }, std::chrono::seconds(60)))
      << watchdog_log();
  EXPECT_LE(count(r.err, "应用启动失败: "), 1u) << r.err;
  auto wd = watchdog_log();
  EXPECT_EQ(count(wd, "started main pid="), 1u) << wd;
  EXPECT_EQ(count(wd, "not restarting"), 1u) << wd;
  EXPECT_EQ(count(wd, "restart 1/"), 0u) << wd;
  EXPECT_EQ(count(read_text(logs() / platform::kPanicLog), "RUN ERROR: "), 1u);
}

}  // namespace
}  // namespace brinvel::app
