// The program's life as separate processes: two instances side by side, the
// watchdog restarting a killed program, a restart handed to the watchdog, and
// an orderly quit that ends the supervision.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "support.h"

namespace brinvel::app {
namespace {

using namespace std::chrono_literals;
using testing::last_line_with;
using testing::read_text;
namespace stdfs = std::filesystem;

// Finds the pid on the nth ready line, counting from 1. The file is read afresh on each call, so
// it can be polled while the child still writes. With ready lines for pids 100 and 200, nth 2
// gives 200 and nth 3 gives nullopt.
std::optional<int> ready_pid(const stdfs::path& out, int nth) {
  std::istringstream in(read_text(out));
  std::string line;
  int seen = 0;
  std::regex re("ready pid=([0-9]+)");
  while (std::getline(in, line)) {
    std::smatch m;
    // The counter moves only on matching lines, because && skips it otherwise.
    if (std::regex_search(line, m, re) && ++seen == nth) return std::stoi(m[1]);
  }
  return std::nullopt;
}

// Counts lines, not occurrences: a line holding the needle twice adds 1.
int count_lines(const stdfs::path& out, const std::string& needle) {
  std::istringstream in(read_text(out));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

struct RunFixture {
  testing::TestHome home;
  // The programs run as other processes, so commands reach them through this file, whose path they
  // get in BRINVEL_TEST_CONTROL.
  stdfs::path control = home.dir / "control";
  // Returns a fresh map each time, so a test can add or erase entries without affecting another
  // child. Runs are unsupervised unless the test erases BRINVEL_NO_WATCHDOG.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home.string()},
            {"BRINVEL_LOG_DIR", home.logs.string()},
            {"BRINVEL_TEST_CONTROL", control.string()},
            {"BRINVEL_NO_WATCHDOG", "1"}};
  }
  void send(const std::string& cmd) const { testing::write_text(control, cmd); }
};

// Both children share one home directory. The first must report ready before the second starts,
// since the order decides who becomes the default instance and who gets number 2.
TEST(ProgramRun, TwoInstancesRunSideBySideWithSeparateData) {
  RunFixture f;
  auto a = testing::start_child("app", f.env(), f.home.dir / "a.out");
  ASSERT_TRUE(a.wait_output("ready", 20s)) << read_text(f.home.dir / "a.out");
  auto b = testing::start_child("app", f.env(), f.home.dir / "b.out");
  ASSERT_TRUE(b.wait_output("ready", 20s)) << read_text(f.home.dir / "b.out");
  auto la = last_line_with(f.home.dir / "a.out", "ready");
  auto lb = last_line_with(f.home.dir / "b.out", "ready");
  EXPECT_NE(la.find("instance=default dir=" + f.home.data_dir().string() + " locked=1"), std::string::npos) << la;
  EXPECT_NE(lb.find("instance=2 dir=" + (f.home.data_dir() / "instance-2").string() + " locked=1"), std::string::npos)
      << lb;
  EXPECT_TRUE(stdfs::is_directory(f.home.home / ".claude-instance-2"));
  // Nothing is written into an agent's files before the person allowed it.
  EXPECT_FALSE(stdfs::exists(f.home.home / ".claude-instance-2/.brinvel-claude-session-recorder.js"));
  a.kill_now();
  b.kill_now();
}

TEST(ProgramRun, QuitWritesTheShutdownFlagAndExitsZero) {
  RunFixture f;
  auto env = f.env();
  env["BRINVEL_TEST_CLOSE_BEHAVIOR"] = "quit";
  // The test names the flag file itself because no watchdog is there to do so.
  env["BRINVEL_MAIN_SHUTDOWN_FLAG"] = (f.home.dir / "flag").string();
  auto a = testing::start_child("app", env, f.home.dir / "a.out");
  ASSERT_TRUE(a.wait_output("ready", 20s));
  f.send("close");
  // Waiting for the exit comes first; only then is the flag's content final.
  EXPECT_EQ(a.wait(20s), 0);
  EXPECT_EQ(read_text(f.home.dir / "flag"), "graceful-exit");
}

TEST(ProgramRun, AskKeepsTheProgramRunning) {
  RunFixture f;
  auto a = testing::start_child("app", f.env(), f.home.dir / "a.out");
  ASSERT_TRUE(a.wait_output("ready", 20s));
  f.send("close");
  ASSERT_TRUE(a.wait_output("close prevented=1", 20s));
  // The wait gives nullopt when the time runs out. The line above has already shown that the close
  // was handled, so this is not just a program that has yet to see the command.
  EXPECT_EQ(a.wait(300ms), std::nullopt);  // still running
  a.kill_now();
}

TEST(ProgramRun, WatchdogRestartsAKilledProgramAndStopsAfterAQuit) {
  RunFixture f;
  auto env = f.env();
  env.erase("BRINVEL_NO_WATCHDOG");
  env["BRINVEL_TEST_CLOSE_BEHAVIOR"] = "quit";
  // The test binary plays the main program: --main points back at it, and BRINVEL_APPCORE_CHILD,
  // inherited through the watchdog, makes every start of it run as "app".
  auto wd = testing::start_program(std::string(BRINVEL_BIN_DIR) + "/brinvel-watchdog",
                                   {"--main", testing::self_exe(), "--pty-host",
                                    std::string(BRINVEL_BIN_DIR) + "/brinvel-pty-host", "--dump-dir",
                                    f.home.logs.string()},
                                   [&] {
                                     auto e = env;
                                     e["BRINVEL_APPCORE_CHILD"] = "app";
                                     return e;
                                   }(),
                                   f.home.dir / "main.out");
  // The first program and its successor both write to this one file, which is why the tests wait
  // for the nth ready line.
  auto out = f.home.dir / "main.out";
  ASSERT_TRUE(testing::wait_until([&] { return ready_pid(out, 1).has_value(); }, 30s)) << read_text(out);
  auto first = *ready_pid(out, 1);
  EXPECT_NE(last_line_with(out, "ready").find("instance=default"), std::string::npos);

  // A crash (kill -9): the watchdog starts the program again, as the same instance.
  ::kill(first, SIGKILL);
  // The first ready line is still in the file, so only a second one proves a restart.
  ASSERT_TRUE(testing::wait_until([&] { return ready_pid(out, 2).has_value(); }, 30s)) << read_text(out);
  auto second = *ready_pid(out, 2);
  EXPECT_NE(second, first);
  EXPECT_NE(last_line_with(out, "ready").find("instance=default"), std::string::npos);

  // An orderly quit leaves the shutdown flag: the watchdog ends with the program.
  f.send("close");
  EXPECT_EQ(wd.wait(30s), 0);
  // Still 2 after the watchdog has ended: the quit did not bring a third start.
  EXPECT_EQ(count_lines(out, "ready pid="), 2);
  EXPECT_NE(read_text(f.home.logs / "brinvel-watchdog.log").find("main ended in order"), std::string::npos);
}

// A restart ends the program on purpose yet must be followed by a new start, so it has to leave no
// shutdown flag; with one, the watchdog would end as it does after a quit.
TEST(ProgramRun, RestartUnderTheWatchdogSkipsTheFlagAndComesBack) {
  RunFixture f;
  auto env = f.env();
  env.erase("BRINVEL_NO_WATCHDOG");
  env["BRINVEL_TEST_CLOSE_BEHAVIOR"] = "quit";
  env["BRINVEL_TEST_PTY_VIA_RPC"] = "1";
  env["BRINVEL_APPCORE_CHILD"] = "app";
  auto wd = testing::start_program(std::string(BRINVEL_BIN_DIR) + "/brinvel-watchdog",
                                   {"--main", testing::self_exe(), "--pty-host",
                                    std::string(BRINVEL_BIN_DIR) + "/brinvel-pty-host", "--dump-dir",
                                    f.home.logs.string()},
                                   env, f.home.dir / "main.out");
  auto out = f.home.dir / "main.out";
  ASSERT_TRUE(testing::wait_until([&] { return ready_pid(out, 1).has_value(); }, 30s)) << read_text(out);
  f.send("restart");
  ASSERT_TRUE(testing::wait_until([&] { return ready_pid(out, 2).has_value(); }, 30s)) << read_text(out);
  EXPECT_NE(read_text(out).find("restart_app reply=null"), std::string::npos);
  // Checked before the close below, since an orderly quit does leave a flag.
  EXPECT_FALSE(stdfs::exists(f.home.logs / "main-shutdown.flag"));
  f.send("close");
  // The restarted program is still supervised: its quit ends the watchdog too, with code 0.
  EXPECT_EQ(wd.wait(30s), 0);
}

}  // namespace
}  // namespace brinvel::app
