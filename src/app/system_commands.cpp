// Commands of the process itself: the GPU switch, the heartbeat and diagnostic
// lines of the interface, the restart, the forced close of the processes the
// memory view offers, the commands whose work exists only on other desktop
// platforms and answer here with what applies, and whether a directory
// exists (dialogs ask before they start something in it).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/path_arg.h"
#include "app/gpu.h"
#include "app/memory.h"
#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "app/module.h"

namespace brinvel::commands {

namespace {

struct WebviewRuntimeState {
  std::optional<std::string> baseline_version;
  std::optional<std::string> current_version;
  bool changed = false;
  bool supported = false;
  static constexpr auto fields =
      std::make_tuple(field("baseline_version", &WebviewRuntimeState::baseline_version),
                      field("current_version", &WebviewRuntimeState::current_version),
                      field("changed", &WebviewRuntimeState::changed), field("supported", &WebviewRuntimeState::supported));
};


struct MacPermissionStatus {
  bool applicable = false;
  std::optional<bool> fullDiskAccess;
  std::optional<std::string> osVersion;
  static constexpr auto fields = std::make_tuple(field("applicable", &MacPermissionStatus::applicable),
                                                 field("fullDiskAccess", &MacPermissionStatus::fullDiskAccess),
                                                 field("osVersion", &MacPermissionStatus::osVersion));
};

// Holds the calling thread (in the window shell: the main thread) for `millis`
// milliseconds. It exists so that the real-window test can hang the main
// thread on purpose and watch the heartbeat monitor report it; it is offered
// only under a test driver (BRINVEL_TEST_AUTOMATION=1), never in a normal run.
constexpr std::uint32_t kMaxBlockMillis = 60000;
void register_test_automation_commands(CommandTable& t) {
  t.add("debug_block_main_thread", Kind::Inline, params(Arg<std::uint32_t>{"millis"}),
        [](std::uint32_t millis) -> Status<> {
          if (millis > kMaxBlockMillis)
            return err("millis must be at most " + std::to_string(kMaxBlockMillis) + ", got " + std::to_string(millis));
          std::this_thread::sleep_for(std::chrono::milliseconds(millis));
          return ok_unit();
        });
}

// This platform has no web-view runtime whose version could change under a
// running program, so no baseline is ever recorded.
WebviewRuntimeState webview_runtime_snapshot() { return {}; }

}  // namespace

void register_system_commands(CommandTable& t) {
  t.add("frontend_heartbeat", Kind::Inline, params(State<platform::DiagState>{"diag"}),
        [](platform::DiagState& d) { d.heartbeat(); });
  t.add("log_diagnostic_event", Kind::Inline, params(Arg<std::string>{"event"}),
        [](std::string event) { platform::append_startup_log("[FE] " + event); });
  t.add("check_webview_runtime", Kind::Inline, [] { return webview_runtime_snapshot(); });
  // What this program answers: the interface asks it before offering a view.
  t.add("list_commands", Kind::Inline, params(TableCtx{}), [](const CommandTable& table) { return table.describe(); });
  t.add("restart_app", Kind::Inline, params(AppCtx{}), [](shell::AppHandle& app) { platform::restart_app_from_tray(app); });
  t.add("get_macos_permission_status", Kind::Inline, [] { return MacPermissionStatus{}; });
  t.add("open_macos_full_disk_access_settings", Kind::Inline, []() -> Status<> {
    return err("「完全磁盘访问」是 macOS 专有权限，当前平台无需配置");
  });
  t.add("open_performance_options", Kind::Task, []() -> Status<> { return err("仅 Windows 支持"); });
  t.add("close_processes_forcefully", Kind::Task, params(Arg<std::vector<std::uint32_t>>{"pids"}),
        [](std::vector<std::uint32_t> pids) -> Result<app::CloseResult> {
          if (pids.empty()) return err("没有指定要结束的进程");
          return app::close_processes(pids, static_cast<std::uint32_t>(::getpid()));
        });
  t.add("restart_windows_shell", Kind::Task, []() -> Status<> { return err("仅 Windows 支持重启资源管理器"); });
  t.add("trim_webview_memory", Kind::Task, []() -> Status<> { return err("仅 Windows 支持"); });
  t.add("get_gpu_acceleration_disabled", Kind::Inline, [] { return app::get_gpu_acceleration_disabled(); });
  t.add("set_gpu_acceleration_disabled", Kind::Inline, params(Arg<bool>{"disabled"}),
        [](bool disabled) { return app::set_gpu_acceleration_disabled(disabled); });
  // A blank path names no folder (false); a NUL or a relative path is refused.
  t.add("check_directory_exists", Kind::Inline, params(Arg<std::optional<BlankOr<AnyPath>>>{"path"}),
        [](const std::optional<BlankOr<AnyPath>>& given) {
          const auto path = cleared_or(given);
          std::error_code ec;
          return path && std::filesystem::is_directory(*path, ec);
        });
  // What a typed path names, so a field that wants a folder can say "that is
  // a file" instead of "there is no folder": "folder", "file", "missing" or
  // "other" (a device, a socket); a link is judged by where it leads.
  t.add("local_path_kind", Kind::Inline, params(Arg<AnyPath>{"path"}), [](const AnyPath& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path.value, ec);
    if (ec || !std::filesystem::exists(status)) return std::string("missing");
    if (std::filesystem::is_directory(status)) return std::string("folder");
    if (std::filesystem::is_regular_file(status)) return std::string("file");
    return std::string("other");
  });
  if (platform::test_automation_enabled()) register_test_automation_commands(t);
}

}  // namespace brinvel::commands
