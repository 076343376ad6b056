// Child processes: the blocking capture with its fixed limit, the run with a
// time limit and its texts, environment overlay, working directory, standard
// input, output larger than a pipe holds, and time-outs that reach the
// child's own children.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/children_path.h"
#include "base/piped_child.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/testing.h"

namespace brinvel::process {
namespace {

using brinvel::testing::TempDir;

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

// Reads a pid a child wrote, and ends that process group when the test is done.
struct PidFileKiller {
  std::filesystem::path file;
  ~PidFileKiller() {
    auto text = brinvel::testing::read_text(file);
    if (text.empty()) return;
    pid_t pid = static_cast<pid_t>(std::stol(text));
    if (pid > 1) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
};

TEST(SpawnCaptureOutput, DistinguishesEmptyOutputFromNoOutput) {
  struct Case {
    const char* what;
    Command cmd;
    std::optional<std::string> expected;
  } cases[] = {
      {"exits at once, prints nothing", sh("exit 0"), std::string()},
      {"non-zero exit still yields its output", sh("echo partial; exit 4"), std::string("partial\n")},
      {"standard error is not captured", sh("echo out; echo err >&2"), std::string("out\n")},
      {"invalid UTF-8 is replaced", sh(R"(printf 'a\377\376b')"), std::string("a\xEF\xBF\xBD\xEF\xBF\xBD" "b")},
      {"missing program by path", Command("/nonexistent/brinvel-no-such-program"), std::nullopt},
      {"missing program by name", Command("brinvel-no-such-program-anywhere"), std::nullopt},
      {"a directory is no program", Command("/"), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spawn_capture_output(c.cmd), c.expected);
  }
}

TEST(SpawnCaptureOutput, OutputLargerThanAPipeDoesNotDeadlock) {
  auto out = spawn_capture_output(sh("head -c 1048576 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1048576u);
  EXPECT_EQ(out->find_first_not_of('a'), std::string::npos);
}

TEST(RunChildWithTimeout, ANonZeroExitIsASuccessfulRun) {
  auto r = run_child_with_timeout(sh("echo to-out; echo to-err >&2; exit 3"), 10);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->out, "to-out\n");
  EXPECT_EQ(r->err, "to-err\n");
  EXPECT_EQ(r->status.describe(), "exit status: 3");
}

TEST(RunChildWithTimeout, AMissingProgramFailsToStart) {
  for (const char* program : {"/nonexistent/brinvel-no-such-program", "brinvel-no-such-program-anywhere"}) {
    auto r = run_child_with_timeout(Command(program), 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::StartFailed) << program;
    EXPECT_EQ(r.error().text().shown(words_for_test()), "No such file or directory (os error 2)") << program;
  }
}

TEST(RunChildWithTimeout, AChildThatEndsOnTermIsASuccessWithItsSignal) {
  auto r = run_child_with_timeout(sh("echo started; exec sleep 30"), 1);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_EQ(r->status.describe(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(r->out, "started\n");
}

// The one slow case: the limit of 1 s, then 8 s of grace, then the time-out.
TEST(RunChildWithTimeout, AChildThatIgnoresTermTimesOutNamingTheCallersLimit) {
  TempDir dir;
  PidFileKiller killer{dir / "pid"};
  auto script = "trap '' TERM; echo $$ > '" + (dir / "pid").string() + "'; sleep 30";
  auto r = run_child_with_timeout(sh(script), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::TimedOut);
  EXPECT_EQ(r.error().code(), "INTERNAL");
  EXPECT_NE(r.error().text().shown(words_for_test()).find(" 1 s"), std::string::npos) << r.error().text().shown(words_for_test());
  // No signal beyond TERM: the child is still there, left to end on its own.
  auto pid = static_cast<pid_t>(std::stol(brinvel::testing::read_text(dir / "pid")));
  EXPECT_TRUE(brinvel::testing::process_alive(pid));
}

// Callers word a program that was never started and one that overran its
// limit differently, so the two must arrive as different kinds, not as texts.
TEST(RunChildWithTimeout, FailuresAreToldApartByKind) {
  TempDir dir;
  PidFileKiller killer{dir / "pid"};
  struct Case {
    const char* name;
    Command cmd;
    AppError::Kind kind;
  };
  const Case cases[] = {
      {"missing program", Command("/nonexistent/brinvel-no-such-program"), AppError::Kind::StartFailed},
      {"not executable", Command(dir.path().string()), AppError::Kind::StartFailed},
      {"ignores TERM", sh("trap '' TERM; echo $$ > '" + (dir / "pid").string() + "'; sleep 30"),
       AppError::Kind::TimedOut},
  };
  for (const auto& c : cases) {
    auto r = run_child_with_timeout(c.cmd, 1);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().text().shown(words_for_test());
  }
}

TEST(RunChildWithTimeout, EnvironmentOverlayAndWorkingDirectory) {
  TempDir dir;
  brinvel::testing::EnvGuard env;
  env.set("BRINVEL_TEST_INHERITED", "inherited");
  env.set("BRINVEL_TEST_REMOVED", "should vanish");
  Command cmd = sh(R"(printf '%s|%s|%s|' "$BRINVEL_TEST_SET" "$BRINVEL_TEST_INHERITED" "${BRINVEL_TEST_REMOVED-unset}"; pwd -P)");
  cmd.env["BRINVEL_TEST_SET"] = "a b=c";
  cmd.env["BRINVEL_TEST_REMOVED"] = std::nullopt;
  cmd.cwd = dir.path();
  auto r = run_child_with_timeout(cmd, 10);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->out, "a b=c|inherited|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");

  Command bare = sh(R"(printf '%s' "${BRINVEL_TEST_INHERITED-unset}")");
  bare.clear_env = true;
  auto b = run_child_with_timeout(bare, 10);
  ASSERT_TRUE(b.ok()) << b.error().text().shown(words_for_test());
  EXPECT_EQ(b->out, "unset");
}

// execve takes each argument and variable up to its first NUL, and a child
// reads a variable's name up to its first "=": such a command is refused in
// words by every way a child starts, and nothing runs. A name the kernel
// passes whole (dots, dashes) and a value holding "=" reach the child as given.
TEST(RunChildWithTimeout, WhatTheKernelWouldCutOrSplitIsRefusedBeforeAnyStart) {
  TempDir dir;
  const std::string marker = (dir / "ran").string();
  auto touching = [&] { return Command("/bin/sh", {"-c", "touch '" + marker + "'"}); };
  struct Case {
    const char* name;
    Command cmd;
    const char* said;
  };
  std::vector<Case> cases = {
      {"argument holding NUL", touching(), "第 3 个参数含 NUL 字节，程序只会收到它之前的部分，未执行"},
      {"program holding NUL", touching(), "要运行的程序名含 NUL 字节，系统只会收到它之前的部分，未执行"},
      {"name holding =", touching(), "环境变量名「LD_PRELOAD=/tmp/x.so X」为空或含 = 或 NUL，程序会把它读成另一个变量，未执行"},
      {"empty name", touching(), "环境变量名「」为空或含 = 或 NUL，程序会把它读成另一个变量，未执行"},
      {"name holding NUL", touching(), "环境变量名「A\\0B」为空或含 = 或 NUL，程序会把它读成另一个变量，未执行"},
      {"value holding NUL", touching(), "环境变量 TOKEN 的值含 NUL 字节，程序只会收到它之前的部分，未执行"},
  };
  cases[0].cmd.args.push_back(std::string("a\0b", 3));
  cases[1].cmd.program = std::string("/bin/sh\0x", 9);
  cases[2].cmd.env["LD_PRELOAD=/tmp/x.so X"] = "1";
  cases[3].cmd.env[""] = "1";
  cases[4].cmd.env[std::string("A\0B", 3)] = "1";
  cases[5].cmd.env["TOKEN"] = std::string("secret\0rest", 11);
  for (const auto& c : cases) {
    auto ran = run_child_with_timeout(c.cmd, 10);
    ASSERT_FALSE(ran.ok()) << c.name;
    EXPECT_EQ(ran.error().kind(), AppError::Kind::StartFailed) << c.name;
    EXPECT_EQ(ran.error().text().shown(words_for_test()), c.said) << c.name;
    auto piped = spawn_piped(c.cmd);
    ASSERT_FALSE(piped.ok()) << c.name;
    EXPECT_EQ(piped.error().kind(), AppError::Kind::StartFailed) << c.name;
    EXPECT_EQ(piped.error().text().shown(words_for_test()), c.said) << c.name;
    EXPECT_EQ(std::string(c.said).find("secret"), std::string::npos) << c.name;
  }
  std::vector<std::string> detached = {"/bin/sh", "-c", "touch '" + marker + "'", std::string("a\0b", 3)};
  auto d = start_detached(detached);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text().shown(words_for_test()), "第 3 个参数含 NUL 字节，程序只会收到它之前的部分，未执行");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused command ran";

  Command whole("/usr/bin/env");
  whole.env["A.B-C"] = "x=y";
  auto r = run_child_with_timeout(whole, 10);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_NE(("\n" + r->out).find("\nA.B-C=x=y\n"), std::string::npos) << "A.B-C did not reach the child whole";
}

TEST(RunChildWithTimeout, AVariableKeptFromChildrenReachesOnlyACommandThatSetsIt) {
  brinvel::testing::EnvGuard env;
  env.set("BRINVEL_TEST_OWN", "mine");
  env.set("BRINVEL_TEST_SHARED", "shared");
  keep_from_children({"BRINVEL_TEST_OWN"});
  struct Forget {
    ~Forget() { keep_from_children({}); }
  } forget;
  const char* script = R"(printf '%s|%s' "${BRINVEL_TEST_OWN-unset}" "$BRINVEL_TEST_SHARED")";
  auto plain = run_child_with_timeout(sh(script), 10);
  ASSERT_TRUE(plain.ok()) << plain.error().text().shown(words_for_test());
  EXPECT_EQ(plain->out, "unset|shared");
  Command asked = sh(script);
  asked.env["BRINVEL_TEST_OWN"] = "given";
  auto given = run_child_with_timeout(asked, 10);
  ASSERT_TRUE(given.ok()) << given.error().text().shown(words_for_test());
  EXPECT_EQ(given->out, "given|shared");
}

TEST(RunChildWithTimeout, LargeOutputOnBothStreams) {
  auto r = run_child_with_timeout(sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"), 20);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

TEST(Run, StandardInputIsDeliveredWhateverItsSize) {
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"small", "hello\n"},
      {"larger than a pipe, while the child writes as much back", std::string(1 << 20, 'x')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions opt;
    opt.stdin_data = c.input;
    auto r = run(Command("cat"), opt);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->out.size(), c.input.size());
    EXPECT_TRUE(r->out == c.input);
  }
  // Without data, standard input is the null device: the child sees its end at once.
  auto r = run(Command("cat"), RunOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
}

TEST(Run, AChildThatDoesNotReadItsInputDoesNotHurtTheCaller) {
  RunOptions opt;
  opt.stdin_data = std::string(1 << 20, 'y');
  auto r = run(sh("exit 0"), opt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->status.success());
}

TEST(WriteToChild, AReaderThatHasGoneAwayGivesEpipeAndTheProcessLives) {
  // Without the signal held, this write would end the test program.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(write_to_child(fds[1], std::string(100000, 'x')), EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the raised signal must not stay pending";
  ::close(fds[1]);

  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(write_to_child(fds[1], "line\n"), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Run, ATimeOutEndsTheChildsOwnChildrenToo) {
  TempDir dir;
  PidFileKiller killer{dir / "pid"};
  RunOptions opt;
  opt.timeout = std::chrono::milliseconds(300);
  opt.grace = std::chrono::milliseconds(300);
  // The grandchild ignores TERM and holds the output pipe open after its
  // parent ended, so only the kill after the grace period ends the run.
  auto r = run(sh("(trap '' TERM; exec sleep 30) & echo $! > '" + (dir / "pid").string() + "'; echo waiting; wait"),
               opt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RunFailure::TimedOut);
  EXPECT_EQ(r.error().partial.out, "waiting\n");
  auto grandchild = static_cast<pid_t>(std::stol(brinvel::testing::read_text(dir / "pid")));
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return !brinvel::testing::process_alive(grandchild); },
                                           std::chrono::milliseconds(3000)));
}

// A child runs in a session of its own: no controlling terminal it could ask
// on (git for a user name, ssh for a password wait on /dev/tty until their
// limit when the program was started from a terminal), and its own process
// group, which the time-out above ends.
TEST(Run, AChildLeadsASessionOfItsOwn) {
  auto r = run(sh(R"(read -r pid comm state ppid group session rest < /proc/$$/stat; echo "$pid $group $session")"), {});
  ASSERT_TRUE(r.ok());
  std::istringstream ids(r.value().out);
  long pid = 0, group = 0, session = 0;
  ids >> pid >> group >> session;
  ASSERT_GT(pid, 1) << r.value().out;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

// A process the child left running with its pipes (a hook's background job,
// a daemon) holds nothing up: the run ends with the child and answers what
// the child wrote, and the process it left goes on.
TEST(Run, AProcessTheChildLeftBehindDoesNotHoldTheRun) {
  TempDir dir;
  PidFileKiller killer{dir / "pid"};
  RunOptions opt;
  opt.timeout = std::chrono::seconds(60);
  auto r = run(sh("tail -f /dev/null & echo $! > '" + (dir / "pid").string() + "'; echo done; echo said >&2"), opt);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error().kind);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->err, "said\n");
  auto left = static_cast<pid_t>(std::stol(brinvel::testing::read_text(dir / "pid")));
  EXPECT_TRUE(brinvel::testing::process_alive(left));
}

// The children's PATH that start-up publishes once the login shell has told it.
class ChildrenPathTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("PATH", "/inherited/bin:/usr/bin:/bin"); }
  void TearDown() override {
    publish_children_path(std::nullopt);
    set_inherited_overlay(saved_overlay);
  }
  static std::string child_path(Command cmd = sh(R"(printf '%s' "$PATH")")) {
    auto r = run_child_with_timeout(cmd, 10);
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    return r.ok() ? r->out : std::string();
  }
  brinvel::testing::EnvGuard env;
  EnvOverlay saved_overlay = inherited_overlay();
};

TEST_F(ChildrenPathTest, WhatAChildGetsAndWhoWins) {
  struct Case {
    const char* what;
    std::optional<std::string> published, overlay, own;
    std::string seen;
  } cases[] = {
      {"nothing published: the inherited PATH", std::nullopt, std::nullopt, std::nullopt,
       "/inherited/bin:/usr/bin:/bin"},
      {"published replaces the inherited PATH", "/login/bin:/usr/bin:/bin", std::nullopt, std::nullopt,
       "/login/bin:/usr/bin:/bin"},
      {"the process-wide overlay wins over the published PATH", "/login/bin:/bin", "/overlay/bin:/bin", std::nullopt,
       "/overlay/bin:/bin"},
      {"the command's own PATH wins over both", "/login/bin:/bin", "/overlay/bin:/bin", "/own/bin:/bin",
       "/own/bin:/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish_children_path(c.published);
    set_inherited_overlay(c.overlay ? EnvOverlay{{"PATH", *c.overlay}} : EnvOverlay{});
    Command cmd = sh(R"(printf '%s' "$PATH")");
    if (c.own) cmd.env["PATH"] = *c.own;
    EXPECT_EQ(child_path(cmd), c.seen);
    if (!c.own) {
      EXPECT_EQ(effective_env("PATH"), std::optional<std::string>(c.seen));
    }
  }
  // The process's own environment is never changed for its children.
  EXPECT_STREQ(std::getenv("PATH"), "/inherited/bin:/usr/bin:/bin");
}

TEST_F(ChildrenPathTest, AProgramIsLookedUpOnThePublishedPath) {
  TempDir dir;
  brinvel::testing::write_script(dir / "only-on-login-path", "#!/bin/sh\necho found\n");
  Command cmd("only-on-login-path");
  EXPECT_FALSE(resolve_program(cmd).has_value());
  publish_children_path(dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(resolve_program(cmd), std::optional<std::filesystem::path>(dir / "only-on-login-path"));
  auto r = run_child_with_timeout(cmd, 10);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(r->out, "found\n");
}

TEST_F(ChildrenPathTest, AChildStartedWhilePendingWaitsForThePath) {
  defer_children_path(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  std::thread finder([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    publish_children_path("/late/login/bin:/usr/bin:/bin");
  });
  // Started at once: it must not run with the inherited PATH.
  EXPECT_EQ(child_path(), "/late/login/bin:/usr/bin:/bin");
  finder.join();
}

TEST_F(ChildrenPathTest, PastTheDeadlineChildrenStartWithTheInheritedPath) {
  // A finder that never reports holds nobody up beyond its deadline.
  defer_children_path(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(child_path(), "/inherited/bin:/usr/bin:/bin");
  EXPECT_EQ(children_path(), std::nullopt);
  // A command that names its PATH never waited in the first place.
  defer_children_path(std::chrono::steady_clock::now() + std::chrono::hours(1));
  Command own = sh(R"(printf '%s' "$PATH")");
  own.env["PATH"] = "/own/bin:/bin";
  EXPECT_EQ(child_path(own), "/own/bin:/bin");
}

TEST(ExitStatusText, WordsExitsAndSignals) {
  ExitStatus a;
  a.exited = true;
  a.code = 1;
  EXPECT_EQ(a.describe(), "exit status: 1");
  ExitStatus b;
  b.signal = SIGKILL;
  EXPECT_EQ(b.describe(), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace brinvel::process
