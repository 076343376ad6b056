#include "startup/health.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/logs.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/task_owner.h"

namespace brinvel::startup {

std::string heartbeat_diag_part(const platform::DiagState* d, std::uint64_t age) {
  if (!d) return "diag_state=unavailable";
  return "uptime=" + std::to_string(d->uptime_secs()) + "s fe_hb_count=" + std::to_string(d->heartbeat_count.load()) +
         " fe_hb_age=" + std::to_string(age) + "s";
}

namespace {
// One visibility query handed to a helper thread. The helper owns its share
// of the answer, so a monitor that stopped waiting leaves nothing dangling.
struct VisibilityQuery {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
};
std::atomic<bool> g_query_pending{false};
}  // namespace

std::string heartbeat_window_part(shell::AppHandle& app, std::chrono::milliseconds limit) {
  auto w = app.get_window("main");
  if (!w) return "unknown";
  // The previous query is still stuck on the main thread: asking again would
  // only queue more work behind the hang.
  bool expected = false;
  if (!g_query_pending.compare_exchange_strong(expected, true)) return "unknown";
  auto q = std::make_shared<VisibilityQuery>();
  tasks::spawn("window visibility query", tasks::kNoWait, [q, w = std::move(w)] {
    auto v = w->is_visible();
    std::string part = !v.ok() ? "unknown" : *v ? "visible" : "hidden";
    {
      std::lock_guard lk(q->mu);
      q->answer = std::move(part);
    }
    g_query_pending.store(false);
    q->cv.notify_all();
  });
  std::unique_lock lk(q->mu);
  if (!q->cv.wait_for(lk, limit, [&] { return q->answer.has_value(); })) return "unknown";
  return *q->answer;
}

bool heartbeat_window_query_pending() { return g_query_pending.load(); }

std::optional<std::string> hang_suspect_line(const platform::DiagState* d,
                                             const std::optional<commands::InflightCommand>& inflight,
                                             std::uint64_t age) {
  if (!d || age <= 9) return std::nullopt;
  if (inflight)
    return "[HANG-SUSPECT] fe_hb_age=" + std::to_string(age) + "s 主线程正在执行 command=" + inflight->name + " 已运行 " +
           std::to_string(inflight->elapsed_ms) + "ms";
  return "[HANG-SUSPECT] fe_hb_age=" + std::to_string(age) +
         "s 主线程当前无 invoke 在派发（怀疑前端 JS 卡 / WebView 进程级阻塞）";
}

void heartbeat_monitor_pass(shell::AppHandle& app, std::chrono::milliseconds window_limit) {
  auto diag = app.state().try_get<platform::DiagState>();
  // The window part may wait; the age is read once after it, so both lines
  // of a pass tell the same age.
  auto window = heartbeat_window_part(app, window_limit);
  std::uint64_t age = diag ? diag->heartbeat_age_secs() : 0;
  platform::append_startup_log("[HEARTBEAT] win=" + window + " " + heartbeat_diag_part(diag.get(), age) + " " +
                               platform::heartbeat_terminal_part());
  if (auto line = hang_suspect_line(diag.get(), commands::oldest_inflight_command(), age)) {
    platform::append_startup_log(*line);
    platform::write_forensics_log(*line);
  }
}

std::chrono::milliseconds heartbeat_period() {
  return platform::test_duration_override("BRINVEL_TEST_HEARTBEAT_MS", 100, kHeartbeatPeriod.count())
      .value_or(kHeartbeatPeriod);
}

void start_heartbeat_monitor(shell::AppHandle& app) {
  // Asked to stop at the exit, the loop ends between passes: a pass under way
  // (its window query waits at most its own limit) is not waited for.
  tasks::spawn("heartbeat monitor", tasks::kNoWait, [&app, period = heartbeat_period()](std::stop_token stop) {
    while (tasks::sleep_for(stop, period)) heartbeat_monitor_pass(app);
  });
}

std::string health_file_line(std::uint64_t secs, const std::optional<commands::InflightCommand>& inflight) {
  long long ms = inflight ? inflight->elapsed_ms : 0;
  std::string name = inflight ? inflight->name : "-";
  return std::to_string(secs) + " " + std::to_string(ms) + " " + name + "\n";
}

void write_health_file(const std::filesystem::path& path) {
  // Replaced whole, so the watchdog never reads half a line; the directory is
  // the watchdog's and is not created here.
  std::error_code ec;
  if (!std::filesystem::is_directory(path.parent_path().empty() ? "." : path.parent_path(), ec)) return;
  (void)fs::write_file_atomic(path, health_file_line(platform::unix_now_secs(), commands::oldest_inflight_command()),
                              {.backup = false});
}

void start_mainthread_health_writer(std::filesystem::path path) {
  tasks::spawn("main-thread health writer", tasks::kNoWait, [path = std::move(path)](std::stop_token stop) {
    while (tasks::sleep_for(stop, std::chrono::seconds(5))) write_health_file(path);
  });
}

void show_main_window_fallback(shell::AppHandle& app) {
  auto w = app.get_window("main");
  // A window the page has shown is left alone: by now the user may be typing
  // in another program, and taking the keyboard back would send their keys
  // (or a dictation's paste) here.
  if (w) {
    if (auto shown = w->is_visible(); shown.ok() && shown.value()) {
      platform::append_startup_log("兜底 5 秒到期，窗口已显示");
      return;
    }
    // Shown by the page and hidden since (the tray's hide): the user's choice stays.
    if (auto shown = w->was_shown(); shown.ok() && shown.value()) {
      platform::append_startup_log("兜底 5 秒到期，窗口已显示过，现由用户隐藏");
      return;
    }
  }
  platform::append_startup_log("兜底 5 秒到期，强制显示窗口");
  if (w) {
    (void)w->show();
    (void)w->set_focus();
  }
  platform::append_startup_log("window.show() + set_focus() 已调用");
}

void start_show_main_window_fallback(shell::AppHandle& app) {
  tasks::spawn("show main window fallback", tasks::kNoWait, [&app](std::stop_token stop) {
    if (tasks::sleep_for(stop, std::chrono::seconds(5))) show_main_window_fallback(app);
  });
}

}  // namespace brinvel::startup
