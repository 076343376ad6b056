#pragma once
// The PATH every agent, npm, install script and version probe runs with: the
// login shell's PATH, then this process's PATH, then well-known bin
// directories, the newest Node.js version managers' bins and npm's global
// prefix, without duplicates. Built once per process and cached, because an
// interactive login shell is slow to start.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace brinvel::providers {

std::string build_enhanced_path();
// The command with PATH set to the enhanced PATH; everything else is inherited.
process::Command& apply_enhanced_path(process::Command& cmd);
// Empties the cache so the next build probes again (after installs, on a full re-detection).
void invalidate_enhanced_path_cache();

// Version probes: the trimmed standard output of a command that exited 0
// ("unknown" when it printed nothing), none on any failure or at the limit.
std::optional<std::string> run_detect_command_with_timeout(const process::Command& cmd, std::uint64_t seconds);
// The same, telling a command that ran out of time (it started, so it is
// there, but gave no answer yet) from one that failed or could not start.
struct DetectOutcome {
  std::optional<std::string> out;
  bool timed_out = false;
};
DetectOutcome run_detect_command(const process::Command& cmd, std::uint64_t seconds);
// The untrimmed standard output of a command that exited 0.
std::optional<std::string> run_cli_command_with_timeout(const process::Command& cmd, std::uint64_t seconds);

std::optional<std::string> first_nonempty_line(std::string_view text);
std::string extract_version_token(std::string_view text);
// The version shown to users and stored, from a --version output.
std::optional<std::string> parse_cli_version(std::string_view text);

struct PathEntry {
  std::string entry;
  bool exists = false;
};
// Walks the pieces of a ":"-separated list from `pos`, skipping empty ones.
std::optional<PathEntry> path_entry_with_exists(std::string_view list, size_t& pos);

// The two newest version directories under `dir` (+ "/" + suffix when not empty).
std::vector<std::string> newest_version_bin_dirs(const std::string& dir, const std::string& suffix);
void append_unique_path_entry(std::string_view entry, std::string& path, std::set<std::string>& seen);
std::optional<std::string> user_home_dir();
size_t count_path_entries(std::string_view path);

}  // namespace brinvel::providers
