// The entry's hand-over to the watchdog. The decision looks beside the running
// executable for its companions, so each case copies this test program into a
// fresh directory with fake companions (small scripts) and starts the copy as
// an entry probe: it runs only the decision, reports it and exits.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "startup/entry.h"
#include "platform/logs.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel::app {
namespace {

namespace stdfs = std::filesystem;
using brinvel::testing::read_lines;
using brinvel::testing::read_text;
using brinvel::testing::TempDir;
using brinvel::testing::write_script;

// Differs from 0, which reports a hand-over, and from the -1 that ProbeResult starts with, so a
// probe that never finished cannot pass for a decision.
constexpr int kRunHereCode = 3;

// Runs before any test when this program is started as the entry probe.
[[maybe_unused]] const bool kIsProbe = [] {
  // The variable holds the path of the report file. A normal test run lacks it, so the initializer
  // returns false and main goes on to the tests.
  const char* report = std::getenv("BRINVEL_TEST_ENTRY_PROBE");
  if (!report) return false;
  // This runs during static initialization, before main, so globals of other translation units may
  // not be constructed yet when the decision is made.
  auto decision = startup::decide_entry();
  bool handed = decision == startup::EntryDecision::HandedOver;
  brinvel::testing::write_text(report, handed ? "handed-over" : "run-here");
  // Ends the process on the spot, without static destructors or atexit handlers; main is never
  // reached, so the copy runs no tests.
  std::_Exit(handed ? 0 : kRunHereCode);
}();

struct ProbeResult {
  int exit_code = -1;
  std::string decision;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(bin());
    stdfs::create_directories(home());
    // A hard link keeps the copy cheap; another file system needs a real copy.
    std::error_code ec;
    stdfs::create_hard_link("/proc/self/exe", exe(), ec);
    if (ec || !stdfs::exists(exe())) {
      ec.clear();
      stdfs::copy_file(stdfs::read_symlink("/proc/self/exe"), exe(), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    reset_probe_env();
  }
  // An absent value and an empty one are different inputs here: with nullopt the hand-over tests
  // expect the watchdog to take over, while an empty BRINVEL_NO_WATCHDOG is expected to keep the
  // run here.
  void reset_probe_env() {
    probe_env.clear();
    probe_env["BRINVEL_NO_WATCHDOG"] = std::nullopt;
    probe_env["BRINVEL_SUPERVISED"] = std::nullopt;
    probe_env["BRINVEL_LOG_DIR"] = logs().string();
    probe_env["HOME"] = home().string();
  }
  void TearDown() override {
    // The fake watchdog of a hand-over keeps running: end it.
    auto pid_text = read_text(dir / "wd.pid");
    if (!pid_text.empty()) {
      pid_t pid = static_cast<pid_t>(std::stol(pid_text));
      // kill treats 0 and negative numbers as process groups or as every process it may signal,
      // and 1 is init, so only a larger pid is passed on.
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

  stdfs::path bin() { return dir / "bin"; }
  stdfs::path home() { return dir / "home"; }
  stdfs::path logs() { return dir / "logs"; }
  stdfs::path exe() { return bin() / "brinvel"; }

  void fake_pty_host() { write_script(bin() / "brinvel-pty-host", "#!/bin/sh\nexit 0\n"); }
  // A watchdog that records how it was started, then stays up.
  void staying_watchdog() {
    // The pid is written last, so once wd.pid has text, wd.cwd and wd.args are complete. exec
    // keeps the shell's pid, which makes $$ the pid of the sleep that TearDown kills, and the
    // redirections let go of the inherited streams.
    write_script(bin() / "brinvel-watchdog",
                 "#!/bin/sh\n"
                 "pwd -P > '" + (dir / "wd.cwd").string() + "'\n"
                 "printf '%s\\n' \"$@\" > '" + (dir / "wd.args").string() + "'\n"
                 "echo $$ > '" + (dir / "wd.pid").string() + "'\n"
                 "exec sleep 30 </dev/null >/dev/null 2>&1\n");
  }
  void crashing_watchdog() {
    // The marker is written before the exit, so a test can tell a watchdog that started and died
    // from one that was never started.
    write_script(bin() / "brinvel-watchdog",
                 "#!/bin/sh\necho started > '" + (dir / "wd.started").string() + "'\nexit 1\n");
  }
  bool watchdog_started() { return stdfs::exists(dir / "wd.started") || stdfs::exists(dir / "wd.pid"); }

  ProbeResult probe() {
    process::Command cmd(exe().string());
    cmd.env = probe_env;
    // Set on the command's own copy of the environment, so probe_env holds only what the test
    // arranged.
    cmd.env["BRINVEL_TEST_ENTRY_PROBE"] = (dir / "decision").string();
    process::RunOptions opt;
    opt.timeout = std::chrono::seconds(20);
    // The watchdog inherits the probe's streams; nothing here waits on them.
    opt.capture_stdout = false;
    opt.capture_stderr = false;
    auto r = process::run(cmd, opt);
    ProbeResult out;
    // A run that failed or did not exit normally leaves -1, which matches neither expected code.
    if (r.ok() && r->status.exited) out.exit_code = r->status.code;
    out.decision = read_text(dir / "decision");
    return out;
  }
  std::vector<std::string> startup_messages() {
    std::vector<std::string> out;
    for (auto& line : read_lines(logs() / platform::kStartupLog)) {
      // Cuts the leading bracketed stamp at the first "] " only, so a tag inside the message
      // survives: "[T] [watchdog] x" has it at index 2, and substr(4) gives "[watchdog] x".
      auto close = line.find("] ");
      EXPECT_EQ(line.rfind("[", 0), 0u) << line;
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
  }

  TempDir dir;
  std::map<std::string, std::optional<std::string>> probe_env;
};

TEST_F(EntryTest, SwitchesAndMissingCompanionsRunTheApplicationHere) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"BRINVEL_NO_WATCHDOG set to the empty text",
       [&] {
         // Both companions are in place, so the switch alone can account for the run staying here.
         fake_pty_host();
         staying_watchdog();
         probe_env["BRINVEL_NO_WATCHDOG"] = "";
       }},
      {"BRINVEL_SUPERVISED set",
       [&] {
         fake_pty_host();
         staying_watchdog();
         probe_env["BRINVEL_SUPERVISED"] = "1";
       }},
      {"the pty host is missing", [&] { staying_watchdog(); }},
      {"the watchdog is missing", [&] { fake_pty_host(); }},
      {"the watchdog cannot be started (not executable)",
       [&] {
         fake_pty_host();
         // The script is written first and loses its execute bits afterwards; the file still
         // exists, so this case differs from the missing watchdog.
         staying_watchdog();
         ::chmod((bin() / "brinvel-watchdog").c_str(), 0644);
       }},
      {"the pty host is a dangling link",
       [&] {
         staying_watchdog();
         // The link's target is never created. A check that follows links finds nothing, although
         // the directory entry is there.
         stdfs::create_symlink(dir / "nowhere", bin() / "brinvel-pty-host");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto r = probe();
    EXPECT_EQ(r.exit_code, kRunHereCode);
    EXPECT_EQ(r.decision, "run-here");
    EXPECT_FALSE(watchdog_started());
    // Nothing is logged on these roads.
    EXPECT_FALSE(stdfs::exists(logs() / platform::kStartupLog));
    std::error_code ec;
    // All cases share one directory. A leftover companion would change the next case or make
    // create_symlink throw, and an old decision file could be read as the new result. The
    // executable copy stays for reuse.
    for (const char* f : {"bin/brinvel-watchdog", "bin/brinvel-pty-host", "decision"}) stdfs::remove(dir / f, ec);
    reset_probe_env();
  }
}

TEST_F(EntryTest, AWatchdogThatExitsAtOnceIsNotHandedTheRun) {
  fake_pty_host();
  crashing_watchdog();
  auto r = probe();
  EXPECT_EQ(r.exit_code, kRunHereCode);
  EXPECT_EQ(r.decision, "run-here");
  EXPECT_TRUE(stdfs::exists(dir / "wd.started"));
  EXPECT_EQ(startup_messages(),
            std::vector<std::string>{"[watchdog] 秒退（exit status: 1），判定不兼容 → 本进程不交接、自己启动"});
}

TEST_F(EntryTest, AWatchdogAliveAfter300msTakesOver) {
  fake_pty_host();
  staying_watchdog();
  auto r = probe();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.decision, "handed-over");
  EXPECT_EQ(startup_messages(), std::vector<std::string>{"[watchdog] 存活确认通过 → 交接，本进程退出"});
  // The watchdog is a separate process that writes its files in its own time, so the probe's exit
  // does not mean they are there yet.
  ASSERT_TRUE(brinvel::testing::wait_until([&] { return !read_text(dir / "wd.pid").empty(); }));
  auto pid = static_cast<pid_t>(std::stol(read_text(dir / "wd.pid")));
  EXPECT_TRUE(brinvel::testing::process_alive(pid));
  EXPECT_EQ(read_lines(dir / "wd.args"),
            (std::vector<std::string>{"--main", exe().string(), "--pty-host", (bin() / "brinvel-pty-host").string(),
                                      "--dump-dir", logs().string()}));
  // pwd -P prints the path with links resolved and a newline, hence the canonical form and the
  // "\n".
  EXPECT_EQ(read_text(dir / "wd.cwd"), stdfs::canonical(home()).string() + "\n");
}

TEST_F(EntryTest, SupervisedThatIsNotUtf8CountsAsAbsent) {
  fake_pty_host();
  staying_watchdog();
  // The bytes 0xff and 0xfe never occur in UTF-8. The same variable set to "1" keeps the run here,
  // so the hand-over shows that this value is not counted.
  probe_env["BRINVEL_SUPERVISED"] = std::string("\xff\xfe");
  auto r = probe();
  EXPECT_EQ(r.decision, "handed-over");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(EntryTest, AHomeThatDoesNotExistStartsTheWatchdogBesideTheExecutable) {
  fake_pty_host();
  staying_watchdog();
  probe_env["HOME"] = (dir / "no-such-home").string();
  auto r = probe();
  EXPECT_EQ(r.decision, "handed-over");
  ASSERT_TRUE(brinvel::testing::wait_until([&] { return !read_text(dir / "wd.cwd").empty(); }));
  // With no home directory to start in, the expected working directory is the one holding the
  // executable copy.
  EXPECT_EQ(read_text(dir / "wd.cwd"), stdfs::canonical(bin()).string() + "\n");
}

}  // namespace
}  // namespace brinvel::app
