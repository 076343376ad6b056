// Memory figures and reclaim candidates read from a fixture /proc tree.
#include "desktop/memory.h"

#include <gtest/gtest.h>

#include "support.h"

namespace brinvel::desktoptest {
namespace {

struct Proc {
  std::uint32_t pid, ppid;
  std::string name;
  std::uint64_t rss_kb;
  std::vector<std::string> args;
};

void write_proc(const stdfs::path& root, const std::vector<Proc>& procs, const std::string& meminfo) {
  testing::write_text(root / "meminfo", meminfo);
  testing::write_text(root / "self", "not a process");
  for (const auto& p : procs) {
    auto d = root / std::to_string(p.pid);
    stdfs::create_directories(d);
    testing::write_text(d / "status", "Name:\t" + p.name + "\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t" +
                                          std::to_string(p.ppid) + "\nVmRSS:\t  " + std::to_string(p.rss_kb) + " kB\n");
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
    auto m = desktop::read_memory_info(root.path());
    EXPECT_EQ(m.total_memory, c.total);
    EXPECT_EQ(m.available_memory, c.available);
    EXPECT_DOUBLE_EQ(m.usage_percent, c.percent);
  }
}

TEST(ReclaimCandidates, GroupsOwnTreeShellAndThreshold) {
  testing::TempDir root;
  const std::string data_dir = "/home/u/.local/share/com.quendal.tauri";
  write_proc(root.path(),
             {
                 {1, 0, "systemd", 10 * MiB, {"/sbin/init"}},
                 {10, 1, "explorer.exe", 400 * MiB, {}},
                 {11, 1, "explorer.exe", 100 * MiB, {}},
                 {20, 10, "Code.EXE", 140 * MiB, {}},
                 {21, 20, "node", 60 * MiB, {}},
                 {30, 1, "brinvel.exe", 90 * MiB, {}},
                 {31, 30, "brinvel-pty-host.exe", 20 * MiB, {}},
                 {32, 31, "bash", 5 * MiB, {}},
                 {40, 1, "WebKitWebProcess", 300 * MiB, {"x", "--user-data-dir=" + data_dir + "/EBWebView"}},
                 {50, 1, "svchost.exe", 900 * MiB, {}},
                 {60, 1, "firefox", 100 * MiB + 512, {}},
                 {61, 60, "firefox-child", 50 * MiB, {}},
             },
             "MemTotal: 1 kB\n");
  auto procs = desktop::read_processes(root.path());
  ASSERT_EQ(procs.size(), 12u);
  auto r = desktop::reclaim_candidates(procs, 0, data_dir);
  EXPECT_EQ(r.ownProcessCount, 3u);
  EXPECT_EQ(r.ownCommitMb, 90u + 20 + 5 + 300);
  ASSERT_TRUE(r.shell);
  EXPECT_EQ(r.shell->count, 2u);
  EXPECT_EQ(r.shell->commitMb, 500u);
  EXPECT_EQ(r.shell->estimatedFreeMb, 0u);
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].name, "Code");
  EXPECT_TRUE(r.groups[0].risky);
  EXPECT_EQ(r.groups[0].commitMb, 200u);
  EXPECT_EQ(r.groups[0].pids, (std::vector<std::uint32_t>{20, 21}));
  EXPECT_EQ(r.groups[1].name, "systemd");  // the whole tree under init is one group
  EXPECT_EQ(r.groups[1].pids, (std::vector<std::uint32_t>{1, 60, 61}));
  EXPECT_EQ(r.groups[1].commitMb, 10u + 100 + 50);
  for (const auto& g : r.groups) EXPECT_EQ(g.blockedCount, g.count);

  // 200 is the default threshold and a group of exactly 200 stays.
  auto at_200 = desktop::reclaim_candidates(procs, 200, data_dir);
  ASSERT_EQ(at_200.groups.size(), 1u);
  EXPECT_EQ(at_200.groups[0].name, "Code");
  EXPECT_TRUE(desktop::reclaim_candidates(procs, 201, data_dir).groups.empty());
  // Without a data directory the web view is a process like any other.
  auto no_dir = desktop::reclaim_candidates(procs, 0, "");
  EXPECT_EQ(no_dir.ownCommitMb, 115u);
  EXPECT_EQ(no_dir.groups[0].name, "systemd");
  EXPECT_EQ(no_dir.groups[0].commitMb, 460u);
}

TEST(ReclaimCandidates, LinuxNamesSeedNoOwnTree) {
  testing::TempDir root;
  write_proc(root.path(), {{5, 0, "brinvel", 100 * MiB, {}}, {6, 5, "brinvel-pty-host", 10 * MiB, {}}}, "");
  auto r = desktop::reclaim_candidates(desktop::read_processes(root.path()), 0, "");
  EXPECT_EQ(r.ownProcessCount, 0u);
  EXPECT_FALSE(r.shell);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].name, "brinvel");
  EXPECT_EQ(r.groups[0].count, 2u);
}

}  // namespace
}  // namespace brinvel::desktoptest
