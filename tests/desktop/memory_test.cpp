// Memory figures and reclaim candidates read from a fixture /proc tree.
#include "app/memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "base/testing.h"
#include "support.h"

namespace brinvel::desktoptest {
namespace {

struct Proc {
  std::uint32_t pid, ppid;
  std::string name;
  std::uint64_t rss_kb;
  std::vector<std::string> args;
  std::uint32_t uid = 1000;
};

void write_proc(const stdfs::path& root, const std::vector<Proc>& procs, const std::string& meminfo) {
  testing::write_text(root / "meminfo", meminfo);
  testing::write_text(root / "self", "not a process");
  for (const auto& p : procs) {
    auto d = root / std::to_string(p.pid);
    stdfs::create_directories(d);
    testing::write_text(d / "status", "Name:\t" + p.name + "\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t" +
                                          std::to_string(p.ppid) + "\nUid:\t" + std::to_string(p.uid) + "\t" +
                                          std::to_string(p.uid) + "\t0\t0\nVmRSS:\t  " + std::to_string(p.rss_kb) + " kB\n");
    std::string cmdline;
    for (const auto& a : p.args) cmdline += a + std::string(1, '\0');
    testing::write_text(d / "cmdline", cmdline);
  }
}

constexpr std::uint64_t MiB = 1024;  // in kB

TEST(MemoryInfo, FromMeminfo) {
  struct Case {
    std::string meminfo;
    std::uint64_t total, available;
    double percent;
  };
  const std::vector<Case> cases = {
      {"MemTotal:  1000 kB\nMemFree: 1 kB\nMemAvailable:   250 kB\n", 1024000, 256000, 75.0},
      {"MemTotal:  1000 kB\nMemAvailable:  4000 kB\n", 1024000, 1024000, 0.0},
      {"MemTotal:  0 kB\nMemAvailable: 0 kB\n", 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    write_proc(root.path(), {}, c.meminfo);
    auto m = app::read_memory_info(root.path());
    EXPECT_EQ(m.total_memory, c.total);
    EXPECT_EQ(m.available_memory, c.available);
    EXPECT_DOUBLE_EQ(m.usage_percent, c.percent);
  }
}

// A desktop session's table: the program (pid 30, the "self" of the call)
// with its children, its pty host started beside it by the watchdog, a web
// view of its data directory, programs started from the session's shell,
// kernel threads, and another user's process.
TEST(ReclaimCandidates, GroupsBelowTheSessionAndKeepsTheWorkbenchOut) {
  testing::TempDir root;
  const std::string data_dir = "/home/u/.local/share/com.quendal.tauri";
  write_proc(root.path(),
             {
                 {1, 0, "systemd", 10 * MiB, {"/sbin/init"}, 0},
                 {2, 0, "kthreadd", 0, {}, 0},
                 {3, 2, "kworker/0:1", 300 * MiB, {}, 0},
                 {9, 1, "systemd", 12 * MiB, {"/lib/systemd/systemd", "--user"}},
                 {10, 9, "gnome-shell", 400 * MiB, {"/usr/bin/gnome-shell"}},
                 {20, 10, "code", 140 * MiB, {"/usr/share/code/code"}},
                 {21, 20, "code", 60 * MiB, {"/usr/share/code/code", "--type=renderer"}},
                 {29, 9, "brinvel-watchdo", 4 * MiB, {"/opt/brinvel/brinvel-watchdog", "--main"}},
                 {30, 29, "brinvel", 90 * MiB, {"/opt/brinvel/brinvel"}},
                 {31, 29, "brinvel-pty-hos", 20 * MiB, {"/opt/brinvel/brinvel-pty-host", "--id", "x"}},
                 {32, 31, "bash", 5 * MiB, {"-bash"}},
                 {33, 30, "node", 70 * MiB, {"node", "server.js"}},
                 {40, 30, "WebKitWebProces", 300 * MiB, {"x", "--user-data-dir=" + data_dir + "/EBWebView"}},
                 {60, 9, "firefox-esr", 100 * MiB + 512, {"/usr/lib/firefox-esr/firefox-esr"}},
                 {61, 60, "Isolated Web Co", 110 * MiB, {"/usr/lib/firefox-esr/firefox-esr", "-contentproc"}},
                 {70, 1, "postgres", 500 * MiB, {"/usr/lib/postgresql/15/bin/postgres"}, 106},
             },
             "MemTotal: 1 kB\n");
  auto procs = app::read_processes(root.path());
  ASSERT_EQ(procs.size(), 16u);
  EXPECT_EQ(procs[0].uid, 0u);
  auto r = app::reclaim_candidates(procs, 0, data_dir, 30, 1000);
  // The watchdog's tree holds the program, the pty host and theirs.
  EXPECT_EQ(r.ownProcessCount, 6u);
  EXPECT_EQ(r.ownCommitMb, 4u + 90 + 20 + 5 + 70 + 300);
  EXPECT_FALSE(r.shell);
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].name, "firefox-esr");
  EXPECT_FALSE(r.groups[0].risky);
  EXPECT_EQ(r.groups[0].pids, (std::vector<std::uint32_t>{60, 61}));
  EXPECT_EQ(r.groups[0].commitMb, 210u);
  EXPECT_EQ(r.groups[1].name, "code");
  EXPECT_TRUE(r.groups[1].risky);
  EXPECT_EQ(r.groups[1].pids, (std::vector<std::uint32_t>{20, 21}));
  EXPECT_EQ(r.groups[1].commitMb, 200u);
  for (const auto& g : r.groups) {
    EXPECT_EQ(g.blockedCount, g.count);
    EXPECT_EQ(g.workingSetMb, g.commitMb);
  }

  // 200 is the default threshold and a group of exactly 200 stays.
  auto at_200 = app::reclaim_candidates(procs, 200, data_dir, 30, 1000);
  EXPECT_EQ(at_200.groups.size(), 2u);
  EXPECT_EQ(app::reclaim_candidates(procs, 201, data_dir, 30, 1000).groups.size(), 1u);
  // Without a data directory the web view is the program's child all the same.
  EXPECT_EQ(app::reclaim_candidates(procs, 0, "", 30, 1000).ownCommitMb, r.ownCommitMb);
  // Any user: the other user's service is offered, still never pid 1 or the kernel's threads.
  auto any = app::reclaim_candidates(procs, 0, data_dir, 30, std::nullopt);
  ASSERT_EQ(any.groups.size(), 3u);
  EXPECT_EQ(any.groups[0].name, "postgres");
}

// The program found by its own id alone, under a name that is none of the
// workbench's (a renamed or wrapped binary): still its own, and so is what
// it started.
TEST(ReclaimCandidates, TheCallingProcessAndItsTreeAreOwn) {
  testing::TempDir root;
  write_proc(root.path(),
             {{1, 0, "init", 1, {"/sbin/init"}},
              {5, 1, "wrapper", 100 * MiB, {"./wrapper"}},
              {6, 5, "claude", 300 * MiB, {"node", "claude"}},
              {7, 1, "vim", 250 * MiB, {"vim"}}},
             "");
  auto r = app::reclaim_candidates(app::read_processes(root.path()), 0, "", 5, 1000);
  EXPECT_EQ(r.ownProcessCount, 2u);
  EXPECT_EQ(r.ownCommitMb, 400u);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].name, "vim");
  EXPECT_EQ(r.groups[0].pids, (std::vector<std::uint32_t>{7}));
}

pid_t start(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Whether the process ignores SIGTERM, as /proc tells it.
bool ignores_term(pid_t pid) {
  std::istringstream status(testing::read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

// Real processes: one that ends on SIGTERM, one that ignores it and is ended
// by SIGKILL after the grace period; pid 1 and the calling program itself are
// refused and reported as still running; an id that is gone counts nowhere.
TEST(CloseProcesses, EndsTheChosenAndReportsSurvivors) {
  pid_t polite = start("exec sleep 60");
  pid_t stubborn = start("trap '' TERM; exec sleep 60");
  pid_t gone = start("exit 0");
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  ::waitpid(gone, nullptr, 0);
  // The stubborn one ignores the signal once the kernel says so (the
  // disposition it set survives its exec); the bound is a hang's.
  ASSERT_TRUE(testing::wait_until([&] { return ignores_term(stubborn); }, std::chrono::seconds(120)));
  const auto self = static_cast<std::uint32_t>(::getpid());
  // "Self" here is another id, so that this test's own children are fair game.
  auto r = app::close_processes({static_cast<std::uint32_t>(polite), static_cast<std::uint32_t>(stubborn), 1,
                                     static_cast<std::uint32_t>(gone), static_cast<std::uint32_t>(polite)},
                                    0, std::chrono::milliseconds(500));
  EXPECT_EQ(r.closed, 2u);
  EXPECT_EQ(r.survivors, (std::vector<std::uint32_t>{1}));
  int status = 0;
  ASSERT_EQ(::waitpid(polite, &status, 0), polite);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The calling program and what it started are its own.
  pid_t child = start("exec sleep 60");
  auto own = app::close_processes({self, static_cast<std::uint32_t>(child)}, self, std::chrono::milliseconds(100));
  EXPECT_EQ(own.closed, 0u);
  EXPECT_EQ(own.survivors, (std::vector<std::uint32_t>{self, static_cast<std::uint32_t>(child)}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace brinvel::desktoptest
