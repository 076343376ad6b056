#pragma once
// The supervisor that starts the program, and starts it again when it ends
// without saying it meant to.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brinvel::app {

struct WatchdogOptions {
  std::filesystem::path main_exe;
  std::filesystem::path pty_host;
  std::filesystem::path dump_dir;
  std::vector<std::string> main_args;
  // A run shorter than this counts as a fast crash.
  std::chrono::milliseconds fast_crash{10000};
  // This many fast crashes in a row end the supervision.
  int max_fast_crashes = 5;
  std::chrono::milliseconds restart_delay{1000};
  // A main thread held this long by one command is recorded as a hang.
  std::chrono::seconds hang_threshold{30};
};

// Parses "--main P --pty-host P --dump-dir P [--fast-crash-ms N]
// [--restart-delay-ms N] [--max-fast-crashes N] [-- ARGS...]"; nullopt on bad usage.
std::optional<WatchdogOptions> parse_watchdog_args(int argc, char** argv);

// Supervises until the program ends in order; returns the exit code to use.
int run_watchdog(const WatchdogOptions& options);

}  // namespace brinvel::app
