#pragma once
// The figures of the memory view: the machine's memory from /proc/meminfo and
// the running programs grouped by application as candidates for closing. The
// /proc root is a parameter so that a fixture tree stands in for the system.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::app {

struct MemoryInfo {
  std::uint64_t available_memory = 0;
  std::uint64_t total_memory = 0;
  double usage_percent = 0;
  static constexpr auto fields = std::make_tuple(field("available_memory", &MemoryInfo::available_memory),
                                                 field("total_memory", &MemoryInfo::total_memory),
                                                 field("usage_percent", &MemoryInfo::usage_percent));
};

struct ProcessGroup {
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t commitMb = 0;
  std::uint64_t workingSetMb = 0;
  std::vector<std::uint32_t> pids;
  std::vector<std::string> windowTitles;
  std::uint64_t blockedCount = 0;
  bool risky = false;
  static constexpr auto fields =
      std::make_tuple(field("name", &ProcessGroup::name), field("count", &ProcessGroup::count),
                      field("commitMb", &ProcessGroup::commitMb), field("workingSetMb", &ProcessGroup::workingSetMb),
                      field("pids", &ProcessGroup::pids), field("windowTitles", &ProcessGroup::windowTitles),
                      field("blockedCount", &ProcessGroup::blockedCount), field("risky", &ProcessGroup::risky));
};

struct RestartableShell {
  std::uint64_t count = 0;
  std::uint64_t commitMb = 0;
  std::uint64_t estimatedFreeMb = 0;
  static constexpr auto fields =
      std::make_tuple(field("count", &RestartableShell::count), field("commitMb", &RestartableShell::commitMb),
                      field("estimatedFreeMb", &RestartableShell::estimatedFreeMb));
};

struct ReclaimCandidates {
  std::vector<ProcessGroup> groups;
  std::uint64_t ownCommitMb = 0;
  std::uint64_t ownProcessCount = 0;
  std::optional<RestartableShell> shell;
  static constexpr auto fields = std::make_tuple(
      field("groups", &ReclaimCandidates::groups), field("ownCommitMb", &ReclaimCandidates::ownCommitMb),
      field("ownProcessCount", &ReclaimCandidates::ownProcessCount), field("shell", &ReclaimCandidates::shell));
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::optional<std::uint32_t> uid;  // the real user id
  std::string name;
  std::vector<std::string> args;
  std::uint64_t resident_bytes = 0;
};

// Total and available memory from `<proc_root>/meminfo`; zeros when unreadable.
MemoryInfo read_memory_info(const std::filesystem::path& proc_root = "/proc");
// Every process under the root with its parent, name, arguments and resident memory.
std::vector<ProcessEntry> read_processes(const std::filesystem::path& proc_root = "/proc");
// The grouping over a process list. The workbench's own processes (this
// program, `self_pid`, and everything under it, and the processes of the
// workbench's executables with theirs) count as its own; so do web views
// whose "--user-data-dir" argument lies in `data_dir` (empty: none).
// Never offered: pid 1, kernel threads, the service managers and session
// programs, and processes of users other than `uid` (none: any user).
ReclaimCandidates reclaim_candidates(const std::vector<ProcessEntry>& processes, std::uint64_t min_mb,
                                     const std::string& data_dir, std::uint32_t self_pid,
                                     std::optional<std::uint32_t> uid);

struct CloseResult {
  std::uint64_t closed = 0;
  std::vector<std::uint32_t> survivors;
  static constexpr auto fields =
      std::make_tuple(field("closed", &CloseResult::closed), field("survivors", &CloseResult::survivors));
};
// Ends the chosen processes: SIGTERM, and SIGKILL for those still running
// after `grace`. The processes that would never be offered (see above, with
// this user) and the workbench's own are left alone. `closed` counts the
// processes that ended; `survivors` lists those still running, refused ones
// included. Ids of processes already gone count in neither.
CloseResult close_processes(const std::vector<std::uint32_t>& pids, std::uint32_t self_pid,
                            std::chrono::milliseconds grace = std::chrono::seconds(3),
                            const std::filesystem::path& proc_root = "/proc");

}  // namespace brinvel::app
