/*
 * Decides how the program restarts, quits and winds down, and keeps the clock figures behind its
 * diagnostics. Subsystems take part by registering callbacks: probes that report on terminals, and
 * exit steps that stop what they started. Both are taken out under a lock and called after it is
 * released, so a callback may register another without deadlock. A probe not yet installed has a
 * fixed fallback, so these functions work at any point of start-up.
 */
#include "platform/lifecycle.h"

#include <charconv>
#include <mutex>
#include <vector>

#include <chrono>

#include "platform/event_decls.h"
#include "platform/settings_store.h"
#include "base/env.h"
#include "base/log.h"

namespace brinvel::platform {

std::atomic<bool> RESTART_REQUESTED{false};

bool terminals_in_pty_host(shell::AppHandle& app) {
  auto hosting = app.state().try_get<TerminalHosting>();
  return hosting && hosting->in_pty_host;
}

void restart_app_from_tray(shell::AppHandle& app) {
  bool supervised = env::present("BRINVEL_SUPERVISED");
  bool via_rpc = terminals_in_pty_host(app);
  if (supervised && via_rpc) {
    log::info("brinvel_lib::tray", "[tray] 重启应用：监管中且 PTY 走 RPC，标记 RESTART_REQUESTED 让 watchdog 接管");
    // Stored before the exit begins, so code that runs during the exit already sees that a restart
    // is wanted.
    RESTART_REQUESTED.store(true);
    app.exit(0);
    return;
  }
  log::info("brinvel_lib::tray", std::string("[tray] 重启应用：supervised=") + (supervised ? "true" : "false") +
                                     " pty_via_rpc=" + (via_rpc ? "true" : "false"));
  app.restart();
}

std::string read_close_behavior(shell::AppHandle& app) {
  // No store, a failed read and an unset key all mean "ask", the interface's
  // own default.
  auto store = settings_store(app);
  if (!store) return "ask";
  auto v = store->get(kCloseBehaviorSetting);
  if (!v.ok() || !*v) return "ask";
  return **v;
}

std::uint64_t unix_now_secs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 would wrap to a huge unsigned number; it reads as 0 instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool test_automation_enabled() { return env::get("BRINVEL_TEST_AUTOMATION").value_or("") == "1"; }

std::optional<std::chrono::milliseconds> test_duration_override(const char* name, long long min_ms,
                                                                long long max_ms) {
  if (!test_automation_enabled()) return std::nullopt;
  auto text = env::get_nonblank(name);
  if (!text) return std::nullopt;
  long long ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // The whole text must be the number: "250" passes, while "250ms" stops early at "m" and is
  // refused. A number too large for long long is refused through ec.
  if (ec != std::errc() || end != text->data() + text->size() || ms < min_ms || ms > max_ms) {
    log::warn("brinvel_lib", std::string(name) + "=" + *text + " is not " + std::to_string(min_ms) + " to " +
                                 std::to_string(max_ms) + " ms; the normal duration stays");
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

DiagState::DiagState() : start_secs(unix_now_secs()) {}

std::uint64_t DiagState::uptime_secs() const {
  auto now = unix_now_secs();
  // This is wall-clock time, so a clock set back past the start gives 0 instead of an unsigned
  // wrap.
  return now > start_secs ? now - start_secs : 0;
}

std::uint64_t DiagState::heartbeat_age_secs() const {
  auto last = last_heartbeat_secs.load();
  // Zero stands for "no heartbeat yet" and also gives age 0; heartbeat_count tells that case from
  // a fresh heartbeat.
  if (last == 0) return 0;
  auto now = unix_now_secs();
  return now > last ? now - last : 0;
}

void DiagState::heartbeat() {
  last_heartbeat_secs.store(unix_now_secs());
  heartbeat_count.fetch_add(1);
}

namespace {
// Guards both probe slots, this one and the running-terminals one below.
std::mutex probe_mu;
std::function<std::string()>& probe_slot() {
  static std::function<std::string()> p;
  return p;
}
}  // namespace

void set_heartbeat_terminal_probe(std::function<std::string()> probe) {
  std::lock_guard lk(probe_mu);
  probe_slot() = std::move(probe);
}

std::string heartbeat_terminal_part() {
  std::function<std::string()> p;
  {
    std::lock_guard lk(probe_mu);
    p = probe_slot();
  }
  return p ? p() : "pty=unavailable";
}

namespace {
std::function<std::optional<std::size_t>()>& running_probe_slot() {
  static std::function<std::optional<std::size_t>()> p;
  return p;
}
}  // namespace

void set_running_terminals_probe(std::function<std::optional<std::size_t>()> probe) {
  std::lock_guard lk(probe_mu);
  running_probe_slot() = std::move(probe);
}

void request_quit(shell::AppHandle& app) {
  std::function<std::optional<std::size_t>()> probe;
  {
    std::lock_guard lk(probe_mu);
    probe = running_probe_slot();
  }
  // No probe counts as no terminals, so the program quits at once. A probe that returns nullopt
  // means the number is unknown, and that goes on to the question like a positive count.
  std::optional<std::size_t> running = probe ? probe() : std::optional<std::size_t>(0);
  auto main = app.get_window("main");
  // Without a main window there is nobody to ask, so the program quits even while terminals run.
  if ((running && *running == 0) || !main) {
    app.exit(0);
    return;
  }
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
  // Without a page to ask, asking would keep the program forever.
  if (!app.emit(kShowCloseDialog, {.quit = true}).ok()) app.exit(0);
}

}  // namespace brinvel::platform

namespace brinvel::platform {

void ExitSteps::add(std::string name, std::function<void()> step) {
  std::lock_guard lk(mu_);
  steps_.emplace_back(std::move(name), std::move(step));
}

void ExitSteps::run_all() {
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  {
    std::lock_guard lk(mu_);
    // Swapping empties the list under the lock, so a second call finds nothing to repeat. A step
    // added while these run waits for another call.
    steps.swap(steps_);
  }
  for (auto& [name, step] : steps) {
    // One failing step must not keep the others from stopping their children.
    try {
      step();
    } catch (const std::exception& e) {
      log::warn("brinvel_lib", "[shutdown] " + name + " 退出收尾失败: " + e.what());
    }
  }
}

ExitSteps& exit_steps(shell::AppHandle& app) {
  app.state().manage(std::make_shared<ExitSteps>());
  return *app.state().try_get<ExitSteps>();
}

}  // namespace brinvel::platform
