// The real brinvel-watchdog supervising a fake main program (a script that
// counts its runs and may leave the shutdown flag): restart after an exit
// without the flag, stop after "graceful-exit", give up after fast crashes.
#include <signal.h>

#include <gtest/gtest.h>

#include "app/watchdog.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel::app {
namespace {

namespace stdfs = std::filesystem;
using brinvel::testing::read_lines;
using brinvel::testing::read_text;
using brinvel::testing::TempDir;
using brinvel::testing::write_script;

const std::string kWatchdog = std::string(BRINVEL_BIN_DIR) + "/brinvel-watchdog";

// Each test has its own directory, where the scripts leave their traces (count, seen) and the
// watchdog its dump directory; the tests judge the watchdog by these files and its exit status.
class WatchdogTest : public ::testing::Test {
 protected:
  // The fake main: counts its runs, notes what the watchdog gave it, and
  // writes the shutdown flag from run `graceful_from` on (0: never).
  void fake_main(int graceful_from, int exit_code) {
    // The run number lives in a file because each run is a new process. With graceful_from 3, runs
    // 1 and 2 exit without the flag and run 3 writes it; the exit code is the same in every run.
    write_script(dir / "main",
                 "#!/bin/sh\n"
                 "n=$(cat '" + (dir / "count").string() + "' 2>/dev/null || echo 0); n=$((n+1))\n"
                 "echo $n > '" + (dir / "count").string() + "'\n"
                 "echo \"$BRINVEL_SUPERVISED|$BRINVEL_MAIN_SHUTDOWN_FLAG|$BRINVEL_MAINTHREAD_HEALTH_FILE|$*\" >> '" +
                     (dir / "seen").string() + "'\n"
                 "if [ " + std::to_string(graceful_from) + " -gt 0 ] && [ $n -ge " + std::to_string(graceful_from) +
                     " ]; then printf graceful-exit > \"$BRINVEL_MAIN_SHUTDOWN_FLAG\"; fi\n"
                 "exit " + std::to_string(exit_code) + "\n");
  }
  Result<process::RunOutput> supervise(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--main", (dir / "main").string(), "--pty-host", (dir / "pty-host").string(),
                                     "--dump-dir", (dir / "dump").string(), "--restart-delay-ms", "20"};
    // The extra arguments go last, so a "--" among them can end the watchdog's own options without
    // swallowing the fixed ones.
    args.insert(args.end(), extra.begin(), extra.end());
    return process::run_child_with_timeout(process::Command(kWatchdog, args), 30);
  }
  // The leading zero keeps stoi from throwing on empty text: "" reads as 0 and "3\n" as 3.
  int runs() { return std::stoi("0" + read_text(dir / "count")); }
  std::string watchdog_log() { return read_text(dir / "dump/brinvel-watchdog.log"); }
  TempDir dir;
};

TEST_F(WatchdogTest, RestartsAfterAnExitWithoutTheFlag) {
  // Exit code 0 in every run shows that the missing flag, not a failure code, causes the restart.
  fake_main(/*graceful_from=*/3, /*exit_code=*/0);
  auto r = supervise({"--", "--instance=2"});
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->status.describe(), "exit status: 0");
  EXPECT_EQ(runs(), 3);
  auto flag = (dir / "dump/main-shutdown.flag").string();
  auto health = (dir / "dump/mainthread-health.txt").string();
  auto seen = read_lines(dir / "seen");
  ASSERT_EQ(seen.size(), 3u);
  // Fields are the supervised mark, the flag path, the health file path and the arguments. The
  // last one shows that "--" itself is not passed on, and that restarts get the same arguments as
  // the first run.
  for (auto& line : seen) EXPECT_EQ(line, "1|" + flag + "|" + health + "|--instance=2");
}

TEST_F(WatchdogTest, StopsAfterAGracefulExit) {
  fake_main(/*graceful_from=*/1, /*exit_code=*/0);
  auto r = supervise();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->status.describe(), "exit status: 0");
  EXPECT_EQ(runs(), 1);
  EXPECT_NE(watchdog_log().find("main ended in order"), std::string::npos) << watchdog_log();
}

TEST_F(WatchdogTest, AFlagLeftByAnEarlierRunDoesNotEndTheNextOne) {
  // A stale flag from a previous supervision must not pass for this run's.
  stdfs::create_directories(dir / "dump");
  brinvel::testing::write_text(dir / "dump/main-shutdown.flag", "graceful-exit");
  // Run 1 writes no flag of its own, so if the stale one counted, supervision would end with a
  // count of 1 instead of 2.
  fake_main(/*graceful_from=*/2, /*exit_code=*/0);
  auto r = supervise();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(runs(), 2);
}

TEST_F(WatchdogTest, GivesUpAfterRepeatedFastCrashes) {
  fake_main(/*graceful_from=*/0, /*exit_code=*/1);
  // The script ends far inside the 5000 ms window, so each run counts as a fast crash. The third
  // reaches the limit: it is still logged as 3/3, but no fourth run starts.
  auto r = supervise({"--fast-crash-ms", "5000", "--max-fast-crashes", "3"});
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->status.describe(), "exit status: 1");
  EXPECT_EQ(runs(), 3);
  auto log = watchdog_log();
  EXPECT_NE(log.find("main ended without the shutdown flag (exit status: 1), restart 3/3"), std::string::npos) << log;
  EXPECT_NE(log.find("too many fast crashes, giving up"), std::string::npos) << log;
}

TEST_F(WatchdogTest, SlowCrashesAreRestartedWithoutGivingUp) {
  // Every run lasts longer than the fast-crash window, so the count starts over.
  fake_main(/*graceful_from=*/4, /*exit_code=*/1);
  // With a limit of 1, a single run counted as fast would end the supervision at once. Reaching
  // run 4 therefore proves that a window of 0 ms counts none of them. The final status is 0
  // although the script exits with 1, since the flag decides.
  auto r = supervise({"--fast-crash-ms", "0", "--max-fast-crashes", "1"});
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->status.describe(), "exit status: 0");
  EXPECT_EQ(runs(), 4);
}

TEST(WatchdogUsage, BadCommandLinesAreRefusedWithTheUsage) {
  // In order: no options, required ones missing, an option without its value, a value that is no
  // number, a limit of zero, and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--main", "/x"},
      {"--main", "/x", "--pty-host", "/p", "--dump-dir"},
      {"--main", "/x", "--pty-host", "/p", "--dump-dir", "/d", "--restart-delay-ms", "soon"},
      {"--main", "/x", "--pty-host", "/p", "--dump-dir", "/d", "--max-fast-crashes", "0"},
      {"--main", "/x", "--pty-host", "/p", "--dump-dir", "/d", "--unknown"},
  };
  for (auto& args : bad) {
    auto r = process::run_child_with_timeout(process::Command(kWatchdog, args), 10);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->status.describe(), "exit status: 2");
    // rfind with position 0 can match only at the start, so this checks that the error output
    // begins with the usage text.
    EXPECT_EQ(r->err.rfind("usage: brinvel-watchdog --main PATH --pty-host PATH --dump-dir DIR", 0), 0u) << r->err;
    EXPECT_NE(r->err.find("--fast-crash-ms N"), std::string::npos);
    EXPECT_NE(r->err.find("--restart-delay-ms N"), std::string::npos);
  }
}

TEST(WatchdogArgs, ParsesTimingOptionsAndProgramArguments) {
  std::vector<std::string> args = {"brinvel-watchdog", "--main", "/opt/b/brinvel", "--pty-host", "/opt/b/brinvel-pty-host",
                                   "--dump-dir", "/logs", "--fast-crash-ms", "1500", "--restart-delay-ms", "0",
                                   "--max-fast-crashes", "7", "--", "--instance", "3"};
  std::vector<char*> argv;
  // argv points into the strings of args, which therefore has to stay unchanged until parsing is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  auto o = parse_watchdog_args(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->main_exe, "/opt/b/brinvel");
  EXPECT_EQ(o->pty_host, "/opt/b/brinvel-pty-host");
  EXPECT_EQ(o->dump_dir, "/logs");
  EXPECT_EQ(o->fast_crash, std::chrono::milliseconds(1500));
  // A delay of zero is valid, unlike a crash limit of zero, which the usage test above expects to
  // be refused.
  EXPECT_EQ(o->restart_delay, std::chrono::milliseconds(0));
  EXPECT_EQ(o->max_fast_crashes, 7);
  EXPECT_EQ(o->main_args, (std::vector<std::string>{"--instance", "3"}));
}

}  // namespace
}  // namespace brinvel::app

namespace brinvel::app {
namespace {

// The pty host is started once, handed to every run of the program, survives
// its crashes and ends with the supervision.
TEST_F(WatchdogTest, KeepsOnePtyHostAcrossRestartsAndStopsItAtTheEnd) {
  // exec replaces the shell with sleep under the same process id, so the id written to host-pid is
  // that of the process that keeps running. Arguments are appended, one line per start.
  write_script(dir / "pty-host",
               "#!/bin/sh\n"
               "echo \"$*\" >> '" + (dir / "host-args").string() + "'\n"
               "echo $$ > '" + (dir / "host-pid").string() + "'\n"
               "exec sleep 60\n");
  // Runs 1 and 2 fail without the flag to force two restarts; run 3 writes it and ends the
  // supervision, though it also exits with 1.
  write_script(dir / "main",
               "#!/bin/sh\n"
               "n=$(cat '" + (dir / "count").string() + "' 2>/dev/null || echo 0); n=$((n+1))\n"
               "echo $n > '" + (dir / "count").string() + "'\n"
               "echo \"$BRINVEL_PTY_HOST_AUTO|$BRINVEL_PTY_HOST_ENDPOINT_ID\" >> '" + (dir / "seen").string() + "'\n"
               "if [ $n -ge 3 ]; then printf graceful-exit > \"$BRINVEL_MAIN_SHUTDOWN_FLAG\"; fi\n"
               "exit 1\n");
  auto r = supervise();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(runs(), 3);
  auto host_args = read_lines(dir / "host-args");
  // One line means one start, although the main program ran three times.
  ASSERT_EQ(host_args.size(), 1u) << watchdog_log();
  ASSERT_EQ(host_args[0].rfind("--id wd", 0), 0u) << host_args[0];
  // Skips the five characters of "--id ", so "--id wd7" gives "wd7". The rest of the line is taken
  // as the id, so a further argument to the host would break the comparison below.
  std::string id = host_args[0].substr(5);
  for (auto& line : read_lines(dir / "seen")) EXPECT_EQ(line, "1|" + id);
  int host_pid = std::stoi(read_text(dir / "host-pid"));
  // Signal 0 delivers nothing and only tests whether the process exists. An ended process that
  // nobody has reaped still exists in this sense, so the host must be both stopped and reaped.
  EXPECT_NE(::kill(host_pid, 0), 0) << "the pty host outlived the supervision";
}

}  // namespace
}  // namespace brinvel::app
