#include "app/close_handler.h"

#include <filesystem>

#include "app/lifecycle.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"

namespace brinvel::app {

namespace {
constexpr const char* kTarget = "brinvel_lib";
}

CloseDecision on_main_window_close(shell::AppHandle& app) {
  if (RESTART_REQUESTED.load()) {
    log::info(kTarget, "[close] RESTART_REQUESTED 命中，绕过 closeBehavior 直接 exit");
    app.exit(0);
    return CloseDecision::Allow;
  }
  std::string behavior = read_close_behavior(app);
  if (behavior == "quit") {
    app.exit(0);
    return CloseDecision::Allow;
  }
  if (behavior == "ask") {
    (void)app.emit("show-close-dialog", nullptr);
  } else if (auto main = app.get_window("main")) {
    (void)main->hide();  // a window that cannot be hidden stays; the close is still prevented
  }
  return CloseDecision::Prevent;
}

void on_app_exit(RunEvent event) {
  // Stopping the Codex app-server and the Claude chat processes belongs here,
  // on both events; those subsystems add their steps when they exist.
  if (event != RunEvent::ExitRequested) return;
  if (RESTART_REQUESTED.load()) {
    log::info(kTarget, "[shutdown] 托盘重启请求：跳过 shutdown flag，exit(0) 让 watchdog 重启");
    return;
  }
  if (!env::get_nonblank("BRINVEL_MAIN_SHUTDOWN_FLAG")) return;
  std::string path = *env::get("BRINVEL_MAIN_SHUTDOWN_FLAG");
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  Status<std::string> written = ok_unit();
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    written = err("目录不存在: " + parent.string());  // no directory is created for the flag
  } else {
    written = fs::write_file_atomic(path, "graceful-exit", {.backup = false});
  }
  if (written.ok()) log::info(kTarget, "[shutdown] 写入退出标志: " + path);
  else log::warn(kTarget, "[shutdown] 写入退出标志失败: " + path + " (" + written.error() + ")");
}

}  // namespace brinvel::app
