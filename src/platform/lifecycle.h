#pragma once
// Process-wide flags of the exit and restart road, and the diagnostics state
// the interface's heartbeat feeds.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

namespace brinvel::platform {

// The exit code of a start that cannot open a window (no display, a display
// that refuses the connection). Starting again would fail the same way, so
// the watchdog ends its supervision on this code instead of restarting.
inline constexpr int kExitCannotStart = 78;

// Set when a restart is handed to the watchdog; never cleared.
extern std::atomic<bool> RESTART_REQUESTED;
// Where this program's terminals run: the terminal subsystem's start-up
// registers it as managed state once it has chosen its backend.
struct TerminalHosting {
  bool in_pty_host = false;
};
// True when the terminals run in the pty host; false before the choice.
bool terminals_in_pty_host(shell::AppHandle& app);

// Under the watchdog with the terminals in the pty host, exit with code 0 and
// let the watchdog start the program again (the terminals survive); else the
// shell's own restart.
void restart_app_from_tray(shell::AppHandle& app);

// "ask" unless the user chose otherwise in the setting app.closeBehavior.
std::string read_close_behavior(shell::AppHandle& app);

// What leaving the program must stop (agent servers, chat processes), in the
// order the subsystems registered it. The exit handler runs each step once.
class ExitSteps {
 public:
  void add(std::string name, std::function<void()> step);
  void run_all();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};
// The application's exit steps (managed state, created on first use).
ExitSteps& exit_steps(shell::AppHandle& app);

struct DiagState {
  std::uint64_t start_secs = 0;
  std::atomic<std::uint64_t> last_heartbeat_secs{0};
  std::atomic<std::uint32_t> heartbeat_count{0};

  DiagState();
  std::uint64_t uptime_secs() const;
  std::uint64_t heartbeat_age_secs() const;
  void heartbeat();
};

std::uint64_t unix_now_secs();

// BRINVEL_TEST_AUTOMATION=1: the program runs under a test driver. Only then
// are test-only knobs read and test-only commands offered.
bool test_automation_enabled();

// A duration a test driver sets through the environment variable `name`, in
// whole milliseconds from min_ms to max_ms, so that a test of timed behaviour
// waits on a clock it chose instead of racing the program's own. nullopt
// outside test automation, when the variable is unset, or (logged) when its
// value is out of range; the caller then keeps its normal duration.
std::optional<std::chrono::milliseconds> test_duration_override(const char* name, long long min_ms,
                                                                long long max_ms);

// The terminal part of the heartbeat line ("pty=..."). The terminal subsystem
// installs its probe at start-up; without one the part reads "pty=unavailable".
void set_heartbeat_terminal_probe(std::function<std::string()> probe);
std::string heartbeat_terminal_part();

// How many terminals run now; the terminal subsystem installs it at start-up.
// nullopt when it cannot tell this instant.
void set_running_terminals_probe(std::function<std::optional<std::size_t>()> probe);

// The user's own quit (the tray's Quit, a close while the close behaviour is
// "quit"): ends the program at once when no terminal runs. Otherwise the
// shells would end with it unasked, so the main window comes forward and the
// interface asks, naming them ("show-close-dialog" with {"quit": true}); its
// answer quits or keeps the program.
void request_quit(shell::AppHandle& app);

}  // namespace brinvel::platform
