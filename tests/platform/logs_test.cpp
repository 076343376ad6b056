// The log directory rules, the line and time-stamp format, the renewal of the
// start-up log, the forensics log's rotation by size and the panic log.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <chrono>
#include <functional>
#include <csignal>
#include <regex>

#include "platform/logs.h"
#include "base/testing.h"

namespace brinvel::app {
namespace {

using brinvel::testing::EnvGuard;
using brinvel::testing::read_lines;
using brinvel::testing::read_text;
using brinvel::testing::TempDir;
using brinvel::testing::write_text;

// Used with regex_match, so the whole text has to be a stamp, with exactly three decimals.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
// Group 1 is the message after the stamp.
const std::regex kStampedLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*))");

// Gives an empty string when the user has no password entry or the entry names no home.
std::string passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Message part of every stamped line; an unstamped line fails the test.
std::vector<std::string> messages(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (auto& line : read_lines(file)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kStampedLine)) << "unstamped line: " << line;
    // After a failed match m is empty, so the raw line goes in and the entries keep their number
    // and order.
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

// Each row sets up the three variables for one rule. The order they show is BRINVEL_LOG_DIR, then
// XDG_DATA_HOME, then HOME, then the password database. A blank value passes on to the next rule,
// and only BRINVEL_LOG_DIR is trimmed and used without a subdirectory.
TEST(ResolveLogDir, FirstMatchingRuleWins) {
  const std::string pw_home = passwd_home();
  struct Case {
    const char* what;
    std::optional<std::string> log_dir, xdg, home;
    std::string expected;
  } cases[] = {
      {"BRINVEL_LOG_DIR trimmed, no subdirectory", std::string("  /var/tmp/x  "), std::string("/data"),
       std::string("/h"), "/var/tmp/x"},
      {"blank BRINVEL_LOG_DIR falls through to home", std::string("   "), std::nullopt, std::string("/h"),
       "/h/.local/share/com.quendal.tauri/logs"},
      {"BRINVEL_LOG_DIR that is not UTF-8 counts as unset", std::string("/bad\xff"), std::nullopt, std::string("/h"),
       "/h/.local/share/com.quendal.tauri/logs"},
      {"XDG_DATA_HOME", std::nullopt, std::string("/data"), std::string("/h"), "/data/com.quendal.tauri/logs"},
      {"XDG_DATA_HOME is used untrimmed", std::nullopt, std::string(" /data "), std::string("/h"),
       " /data /com.quendal.tauri/logs"},
      {"blank XDG_DATA_HOME falls through to home", std::nullopt, std::string(" \t"), std::string("/h"),
       "/h/.local/share/com.quendal.tauri/logs"},
      {"empty HOME uses the password database", std::nullopt, std::nullopt, std::string(""),
       pw_home + "/.local/share/com.quendal.tauri/logs"},
      {"unset HOME uses the password database", std::nullopt, std::nullopt, std::nullopt,
       pw_home + "/.local/share/com.quendal.tauri/logs"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    // Each of the three variables is either set or unset in every round, so neither the caller's
    // environment nor the row before can decide the result.
    if (c.log_dir) env.set("BRINVEL_LOG_DIR", *c.log_dir);
    else env.unset("BRINVEL_LOG_DIR");
    if (c.xdg) env.set("XDG_DATA_HOME", *c.xdg);
    else env.unset("XDG_DATA_HOME");
    if (c.home) env.set("HOME", *c.home);
    else env.unset("HOME");
    EXPECT_EQ(platform::resolve_log_dir().string(), c.expected);
  }
}

// Without any home (HOME unset and no password entry) the logs go to the
// temporary directory itself. Needs a user id without an entry: root can
// take one in a child process.
TEST(ResolveLogDir, WithoutAHomeTheTemporaryDirectoryItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
  struct Case {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {{std::string("/var/tmp/brinvel-t"), "/var/tmp/brinvel-t"}, {std::nullopt, "/tmp"}};
  for (auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Giving up root cannot be undone within the process, so a child does it and sends the
    // resolved path back through the pipe.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::unsetenv("BRINVEL_LOG_DIR");
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("HOME");
      if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
      else ::unsetenv("TMPDIR");
      // Counts down from a high id until one has no password entry, since a fixed id might be
      // taken on some machine.
      uid_t nobody = 4000000000u;
      while (::getpwuid(nobody)) --nobody;
      // Has to come before the path is resolved, or root's own password entry would supply a home.
      // Exit code 2 makes the status check in the parent fail.
      if (::setuid(nobody) != 0) ::_exit(2);
      auto dir = platform::resolve_log_dir().string();
      (void)!::write(fds[1], dir.data(), dir.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    // Reads until end of file. That arrives only because the parent has closed its own write end
    // and the child's copy closes when it exits.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(LocalTimestamp, IsLocalTimeWithThreeDecimals) {
  // The two clock readings bracket the call, so the stamp has to fall between them, with one
  // second of slack at the lower end.
  auto before = std::time(nullptr);
  auto ts = platform::local_timestamp();
  auto after = std::time(nullptr);
  ASSERT_TRUE(std::regex_match(ts, kStamp)) << ts;
  std::tm tm{};
  // strptime stops before the decimals, which the format leaves out, so the comparison is in whole
  // seconds.
  ASSERT_NE(::strptime(ts.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  // A negative value lets mktime work out whether daylight saving applies; the zero from the
  // initialiser would claim that it does not and could shift the result by an hour.
  tm.tm_isdst = -1;
  auto parsed = std::mktime(&tm);
  EXPECT_GE(parsed, before - 1);
  EXPECT_LE(parsed, after);
}

// Points the log directory at a folder two levels down that does not exist yet, so the code under
// test has to create it. env is declared after dir and is therefore destroyed before it.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("BRINVEL_LOG_DIR", (dir / "nested/logs").string()); }
  std::filesystem::path logs() { return dir / "nested/logs"; }
  TempDir dir;
  EnvGuard env;
};

TEST_F(LogFilesTest, StartupLinesAreStampedAndCreateTheDirectory) {
  platform::append_startup_log("第一行");
  // An entry gets one stamp however many lines it has, so "lines" stands unstamped in the file.
  // That is why this test reads the raw text instead of calling messages().
  platform::append_startup_log("two\nlines");
  auto text = read_text(logs() / platform::kStartupLog);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^\[([^\]]+)\] 第一行\n\[([^\]]+)\] two\nlines\n$)")))
      << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kStamp));
  EXPECT_TRUE(std::regex_match(m[2].str(), kStamp));
}

TEST_F(LogFilesTest, ForensicsLogRotatesOnlyAboveItsLimit) {
  std::filesystem::create_directories(logs());
  auto file = logs() / platform::kForensicsLog;
  auto old = logs() / platform::kForensicsOldLog;

  // Exactly 524288 bytes is still within the limit: the entry is appended and no old log appears.
  write_text(file, std::string(524288, 'a'));
  platform::write_forensics_log("at the limit");
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_GT(std::filesystem::file_size(file), 524288u);

  // An old log already exists here, so the rotation has to replace it. Its size afterwards is the
  // 524289 bytes of the rotated file, not the few of "older run".
  write_text(old, "older run");
  write_text(file, std::string(524289, 'b'));
  platform::write_forensics_log("one byte over");
  ASSERT_TRUE(std::filesystem::exists(old));
  EXPECT_EQ(std::filesystem::file_size(old), 524289u);
  // The new file holds this one entry; any left-over 'b' would show up as an unstamped line.
  EXPECT_EQ(messages(file), std::vector<std::string>{"one byte over"});
}

TEST_F(LogFilesTest, RunErrorAndPanicEntries) {
  // A run error goes to the panic log alone, while a panic goes to both logs. The start-up log
  // checked at the end therefore holds one line, without the source position.
  platform::write_run_error("no display");
  platform::record_panic("index out of bounds", "src/x.cpp", 12, 7);
  auto panic = read_text(logs() / platform::kPanicLog);
  std::regex expected(R"(^\[[^\]]+\] RUN ERROR: no display\n\[[^\]]+\] PANIC: index out of bounds\n  at src/x\.cpp:12:7\n$)");
  EXPECT_TRUE(std::regex_match(panic, expected)) << panic;
  EXPECT_EQ(messages(logs() / platform::kStartupLog), std::vector<std::string>{"PANIC: index out of bounds"});
}

TEST_F(LogFilesTest, AnUncaughtExceptionIsRecordedAsAPanic) {
  // The hook is installed in a child because the exception must kill the process. The child
  // inherits BRINVEL_LOG_DIR, so the parent finds the files in its own logs().
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::freopen("/dev/null", "w", stderr);
    platform::install_panic_hook();
    // An exception that leaves a thread's function calls std::terminate, which ends the whole
    // process. The _exit(0) after it is reached only if the process survived, and then WIFSIGNALED
    // below is false.
    std::thread([] { throw std::runtime_error("worker blew up"); }).join();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto panic = read_text(logs() / platform::kPanicLog);
  EXPECT_NE(panic.find("] PANIC: uncaught exception: worker blew up\n"), std::string::npos) << panic;
  EXPECT_EQ(messages(logs() / platform::kStartupLog), std::vector<std::string>{"PANIC: uncaught exception: worker blew up"});
}

// Each crash runs in its own child, and the parent reads what the handler wrote. A signal has no
// source position, so the entry carries the placeholder <signal>:0:0.
TEST_F(LogFilesTest, FatalSignalsAreRecordedAndStillEndTheProcess) {
  struct Case {
    int sig;
    const char* description;
    std::function<void()> crash;
  } cases[] = {
      {SIGSEGV, "fatal signal 11 (SIGSEGV)", [] {
         volatile int* nowhere = nullptr;
         *nowhere = 1;
       }},
      {SIGABRT, "fatal signal 6 (SIGABRT)", [] { std::abort(); }},
      {SIGFPE, "fatal signal 8 (SIGFPE)", [] { ::raise(SIGFPE); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::error_code ec;
    // The expression below must match the whole panic log, so entries of the previous signal have
    // to be gone first.
    std::filesystem::remove_all(logs(), ec);
    auto before = std::time(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::freopen("/dev/null", "w", stderr);
      platform::install_panic_hook();
      c.crash();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The handler records and then lets the signal end the process.
    ASSERT_TRUE(WIFSIGNALED(status));
    // The process must end by the very signal that was raised; a handler that exits or aborts
    // instead would fail here for SIGSEGV and SIGFPE.
    EXPECT_EQ(WTERMSIG(status), c.sig);
    auto panic = read_text(logs() / platform::kPanicLog);
    std::smatch m;
    // The inner regex_replace escapes the parentheses, so "fatal signal 11 (SIGSEGV)" becomes
    // "fatal signal 11 \(SIGSEGV\)" and they match as text instead of forming a group. Group 1 is
    // the stamp without its decimals.
    std::regex expected(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3}\] PANIC: )" + std::regex_replace(
                            std::string(c.description), std::regex(R"([()])"), R"(\$&)") +
                        "\n  at <signal>:0:0\n$");
    ASSERT_TRUE(std::regex_match(panic, m, expected)) << panic;
    // The stamp is local time, as in every other line of the logs.
    std::tm tm{};
    ASSERT_NE(::strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    tm.tm_isdst = -1;
    auto stamped = std::mktime(&tm);
    EXPECT_GE(stamped, before - 1);
    // time() reads the kernel's coarse clock, which can still show the
    // second before the one the stamp's precise clock has reached.
    EXPECT_LE(stamped, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    EXPECT_EQ(messages(logs() / platform::kStartupLog), std::vector<std::string>{std::string("PANIC: ") + c.description});
  }
}

TEST_F(LogFilesTest, RenewalKeepsThePreviousRunAndWritesTheHeader) {
  // A variable that is not UTF-8 shows as unset; the logs are outside TMPDIR.
  env.set("HOME", "/home/\xff").set("TMPDIR", "/var/empty-tmp");
  // What the entry wrote before the first run renewed the log.
  platform::append_startup_log("[watchdog] 秒退（exit status: 1），判定不兼容 → 本进程不交接、自己启动");
  ::testing::internal::CaptureStderr();
  // The first renewal moves the watchdog line to the previous log and writes a header. The second
  // moves that header and "first run" there, replacing the watchdog line. Only one earlier run is
  // kept.
  platform::renew_startup_log();
  platform::append_startup_log("first run");
  platform::renew_startup_log();
  auto err = ::testing::internal::GetCapturedStderr();

  auto prev = messages(logs() / platform::kStartupPrevLog);
  ASSERT_FALSE(prev.empty());
  EXPECT_EQ(prev.front(), "=== Brinvel 启动 ===");
  EXPECT_EQ(prev.back(), "first run");
  EXPECT_EQ(std::count(prev.begin(), prev.end(), "[watchdog] 秒退（exit status: 1），判定不兼容 → 本进程不交接、自己启动"),
            0);

  // After the second renewal the start-up log holds just the fresh header.
  EXPECT_EQ(messages(logs() / platform::kStartupLog),
            (std::vector<std::string>{"=== Brinvel 启动 ===", "版本: 6.0.3", "日志目录: " + logs().string(),
                                      "HOME=(未设置) TMPDIR=/var/empty-tmp"}));
  EXPECT_EQ(err, "[brinvel] 日志目录: " + logs().string() + "\n[brinvel] 日志目录: " + logs().string() + "\n");
  // The forensics log is not renewed with the start-up log, so both launches leave their line in
  // it.
  EXPECT_EQ(messages(logs() / platform::kForensicsLog), (std::vector<std::string>{"=== 启动 v6.0.3 ===", "=== 启动 v6.0.3 ==="}));
}

TEST_F(LogFilesTest, TheWatchdogLineOfTheEntryEndsUpInThePreviousLog) {
  platform::append_startup_log("[watchdog] 存活确认通过 → 交接，本进程退出");
  ::testing::internal::CaptureStderr();
  // A single renewal, unlike the two in the test above, so the entry's line is still in the
  // previous log.
  platform::renew_startup_log();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages(logs() / platform::kStartupPrevLog), std::vector<std::string>{"[watchdog] 存活确认通过 → 交接，本进程退出"});
}

// The warning depends on whether the log directory is TMPDIR itself or lies below it, with or
// without a trailing slash. The "nest" row is a prefix of "nested/logs" as text but not a parent
// folder, so a plain string comparison would warn wrongly.
TEST_F(LogFilesTest, LogsInsideTheTemporaryDirectoryAreWarnedAbout) {
  struct Case {
    std::string tmpdir;
    bool warned;
  } cases[] = {
      {dir.path().string(), true},
      {dir.path().string() + "/", true},
      {(dir / "nested/logs").string(), true},
      {(dir / "nest").string(), false},
      {"/nowhere-near", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    env.set("TMPDIR", c.tmpdir);
    ::testing::internal::CaptureStderr();
    platform::renew_startup_log();
    auto err = ::testing::internal::GetCapturedStderr();
    std::string warning = "警告：家目录解析失败，日志已降级写入临时目录（会被系统定期清理）：" + logs().string() +
                          "。可设环境变量 BRINVEL_LOG_DIR 指定一个固定位置。";
    auto lines = messages(logs() / platform::kStartupLog);
    // Each renewal starts a new log, so the count covers this round only; a warning written twice
    // would fail too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warned ? 1 : 0);
    EXPECT_EQ(err.find("[brinvel] " + warning + "\n") != std::string::npos, c.warned) << err;
  }
}

}  // namespace
}  // namespace brinvel::app
