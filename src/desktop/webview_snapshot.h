#pragma once
// A PNG picture of what a web view of the program shows, optionally cut to a
// rectangle. The engine takes snapshots only on the window shell's main
// thread, so the shell's facility posts the job there and answers through a
// reply; the caller waits at most two minutes, so a page that blocks the main
// thread cannot hold it for ever. A busy machine takes many seconds to draw a
// snapshot, so the limit is a hang's, far above that. A shell without windows
// has no facility.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::desktop {

inline constexpr auto kSnapshotLimit = std::chrono::seconds(120);

// In the web view's logical (CSS) pixels, from the top left of the visible area.
struct SnapshotRect {
  double x = 0, y = 0, width = 0, height = 0;
  static constexpr auto fields = std::make_tuple(field("x", &SnapshotRect::x), field("y", &SnapshotRect::y),
                                                 field("width", &SnapshotRect::width),
                                                 field("height", &SnapshotRect::height));
};

// What the picture covers: the area shown now, or the whole document drawn
// at the view's width however far it reaches below.
enum class SnapshotRegion { Visible, FullDocument };

// The window shell's capture: posts the job for the web view to the main
// thread (or fails with the shell's text when it cannot) and calls `reply`
// once there with the PNG bytes or an error text. A job that ends without
// calling `reply` drops it; the waiting side then learns that.
class WebviewSnapshotter {
 public:
  virtual ~WebviewSnapshotter() = default;
  using Reply = std::function<void(Result<std::string>)>;
  virtual Status<> post_capture(const std::string& label, std::optional<SnapshotRect> rect, SnapshotRegion region,
                                Reply reply) = 0;
};

// The PNG bytes, or "预览目标不存在: {label}" (kind Gone), or a plain failure.
Result<std::string> capture_webview_snapshot(shell::AppHandle& app, const std::string& label,
                                             std::optional<SnapshotRect> rect,
                                             std::chrono::milliseconds limit = kSnapshotLimit,
                                             SnapshotRegion region = SnapshotRegion::Visible);

// The crop in device pixels: the size rounded half away from zero, clamped to
// 32-bit, NaN as 0; "裁剪区域尺寸为 0" when a side is below 1.
Result<std::pair<std::int32_t, std::int32_t>> snapshot_crop_size(const SnapshotRect& rect, double scale_x, double scale_y);
// A scale that is not above 0 counts as 1.
double snapshot_scale(double reported);

// Captures and writes the PNG to `path` atomically; the earlier file stays
// when the capture fails.
Status<> save_webview_snapshot(shell::AppHandle& app, const std::string& label, std::optional<SnapshotRect> rect,
                               const std::filesystem::path& path, std::chrono::milliseconds limit = kSnapshotLimit);

}  // namespace brinvel::desktop
