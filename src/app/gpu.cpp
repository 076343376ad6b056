#include "app/gpu.h"

#include <cstdlib>
#include <system_error>

#include "platform/logs.h"
#include "base/error.h"
#include "base/fs.h"

namespace brinvel::app {
namespace stdfs = std::filesystem;

std::optional<stdfs::path> gpu_flag_path() {
  // "/x/logs/" names the same directory as "/x/logs": its parent is "/x".
  auto dir = platform::resolve_log_dir().lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  auto parent = dir.parent_path();
  if (parent.empty() || dir == dir.root_path()) return std::nullopt;
  return parent / "disable_gpu.flag";
}

bool get_gpu_acceleration_disabled() {
  auto p = gpu_flag_path();
  if (!p) return false;
  std::error_code ec;
  return stdfs::exists(*p, ec);
}

Status<> set_gpu_acceleration_disabled(bool disabled) {
  auto p = gpu_flag_path();
  if (!p) return err("无法定位应用配置目录");
  std::error_code ec;
  if (disabled) {
    stdfs::create_directories(p->parent_path(), ec);
    if (ec) return err(AppError::io_message(ec));
    auto r = fs::write_file_atomic(*p, "--disable-gpu\n", {.backup = false});
    if (!r.ok()) return err(r.error());
    return ok_unit();
  }
  stdfs::remove(*p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(AppError::io_message(ec));
  return ok_unit();
}

void apply_gpu_switch() {
  if (!get_gpu_acceleration_disabled()) return;
  // WebKitGTK's own switch for software rendering; the other variable keeps
  // the name that diagnostics and child processes look for.
  ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--disable-gpu", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  platform::append_startup_log("「禁用 GPU 加速」已开启：本进程 WebView2 注入 --disable-gpu（软件渲染）");
}

}  // namespace brinvel::app
