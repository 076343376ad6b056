#include "app/close_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/event_decls.h"
#include "platform/lifecycle.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_owner.h"

namespace brinvel::app {

MainWindowEvents::MainWindowEvents(shell::AppHandle& app, std::shared_ptr<WindowStateCell> cell, WindowMinSize min,
                                   std::function<Clock::time_point()> clock)
    : app_(app), cell_(std::move(cell)), min_(min), clock_(std::move(clock)) {
  // The first focus gain always refreshes.
  last_refresh_ = now() - std::chrono::seconds(60);
}

bool MainWindowEvents::on_close_requested() {
  if (platform::RESTART_REQUESTED.load()) {
    log::info("brinvel_lib", "[close] RESTART_REQUESTED 命中，绕过 closeBehavior 直接 exit");
    app_.exit(0);
    return false;
  }
  std::string behavior = platform::read_close_behavior(app_);
  if (behavior == "quit") {
    // Asks first while shells run; the window stays until the answer.
    platform::request_quit(app_);
    return true;
  }
  if (behavior == "ask") {
    (void)app_.emit(platform::kShowCloseDialog, {.quit = false});
  } else if (auto w = app_.get_window("main")) {
    (void)w->hide();
  }
  return true;
}

void MainWindowEvents::set_focus_refresh(std::function<void()> refresh) {
  std::lock_guard lk(focus_mu_);
  refresh_ = std::move(refresh);
}

void MainWindowEvents::on_focus_changed(bool focused) {
  if (!focused) return;
  std::function<void()> refresh;
  {
    std::lock_guard lk(focus_mu_);
    auto t = now();
    if (t - last_refresh_ < std::chrono::seconds(5)) return;
    last_refresh_ = t;
    refresh = refresh_;
  }
  if (refresh) refresh();
}

void MainWindowEvents::on_geometry_changed(std::optional<shell::Size> new_inner, std::optional<double> scale) {
  auto w = app_.get_window("main");
  if (!w || !cell_) return;
  record_main_window_state(*w, *cell_, min_, new_inner, scale);
}

void write_shutdown_flag() {
  auto raw = env::get("BRINVEL_MAIN_SHUTDOWN_FLAG");
  if (!raw || !env::get_nonblank("BRINVEL_MAIN_SHUTDOWN_FLAG")) return;
  const std::string& path = *raw;
  // The watchdog owns the directory; the flag is written in place, never into
  // a directory created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  int e = errno;
  if (ok) {
    static constexpr char kFlag[] = "graceful-exit";
    ok = ::write(fd, kFlag, sizeof kFlag - 1) == static_cast<ssize_t>(sizeof kFlag - 1);
    e = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      e = errno;
    }
  }
  if (ok) log::info("brinvel_lib", "[shutdown] 写入退出标志: " + path);
  else
    log::warn("brinvel_lib", "[shutdown] 写入退出标志失败: " + path + " (" +
                                 AppError::io_message(std::error_code(e, std::generic_category())) + ")");
}

void on_app_exit(shell::AppHandle& app, RunEvent event) {
  // The subsystems' children (the Codex app-server, the Claude Code chat
  // processes) end with the program.
  if (auto steps = app.state().try_get<platform::ExitSteps>()) steps->run_all();
  // The loop has ended: the long work is asked to stop and joined, each task
  // waited for no longer than its own limit (the children it waited on are
  // stopped by the steps above).
  if (event == RunEvent::Exit) (void)tasks::owner().shutdown();
  if (event != RunEvent::ExitRequested) return;
  if (platform::RESTART_REQUESTED.load()) {
    log::info("brinvel_lib", "[shutdown] 托盘重启请求：跳过 shutdown flag，exit(0) 让 watchdog 重启");
    tasks::spawn("restart exit", tasks::kNoWait, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::_Exit(0);
    });
    return;
  }
  write_shutdown_flag();
}

}  // namespace brinvel::app
