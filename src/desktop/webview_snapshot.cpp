// Waiting for the shell's snapshot with a time limit, and the file it makes.
#include "desktop/webview_snapshot.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "shell/child_views.h"

namespace brinvel::desktop {

namespace {

// The reply channel: the job's sending end and the caller's waiting end. A
// sender dropped without a reply closes the channel; a reply after the
// caller has given up is dropped with it.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> value;
  bool closed = false;
};

struct Sender {
  std::shared_ptr<Channel> ch;
  bool sent = false;
  ~Sender() {
    if (sent || !ch) return;
    std::lock_guard lk(ch->mu);
    ch->closed = true;
    ch->cv.notify_all();
  }
  void send(Result<std::string> r) {
    std::lock_guard lk(ch->mu);
    if (sent) return;
    sent = true;
    ch->value = std::move(r);
    ch->cv.notify_all();
  }
};

std::int32_t round_side(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

double snapshot_scale(double reported) { return reported > 0 ? reported : 1.0; }

Result<std::pair<std::int32_t, std::int32_t>> snapshot_crop_size(const SnapshotRect& rect, double scale_x,
                                                                double scale_y) {
  std::int32_t w = round_side(rect.width * snapshot_scale(scale_x));
  std::int32_t h = round_side(rect.height * snapshot_scale(scale_y));
  if (w < 1 || h < 1) return err("裁剪区域尺寸为 0");
  return std::make_pair(w, h);
}

Result<std::string> capture_webview_snapshot(shell::AppHandle& app, const std::string& label,
                                             std::optional<SnapshotRect> rect, std::chrono::milliseconds limit,
                                             SnapshotRegion region) {
  // A window of the program, or a browser tab laid over one.
  auto tabs = app.state().try_get<shell::ChildViews>();
  if (!app.get_window(label) && !(tabs && tabs->exists(label))) return err(AppError::gone("预览目标不存在: " + label));
  auto snapshotter = app.state().try_get<WebviewSnapshotter>();
  if (!snapshotter) return err("向主线程派发截图任务失败: 这个运行没有窗口外壳，无法截图");
  auto channel = std::make_shared<Channel>();
  auto sender = std::make_shared<Sender>();
  sender->ch = channel;
  auto posted = snapshotter->post_capture(label, rect, region, [sender](Result<std::string> r) { sender->send(std::move(r)); });
  if (!posted.ok()) return err("向主线程派发截图任务失败: " + posted.error().text());
  sender.reset();  // the job alone holds the sending end now

  std::unique_lock lk(channel->mu);
  bool answered = channel->cv.wait_for(lk, limit, [&] { return channel->value.has_value() || channel->closed; });
  if (!answered) {
    return err("截图超时（" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
               "s）—— 页面主线程可能被卡住");
  }
  if (!channel->value) return err("截图任务未返回结果（webview 可能已销毁）");
  return std::move(*channel->value);
}

Status<> save_webview_snapshot(shell::AppHandle& app, const std::string& label, std::optional<SnapshotRect> rect,
                               const std::filesystem::path& path, std::chrono::milliseconds limit) {
  TRY_ASSIGN(auto png, capture_webview_snapshot(app, label, rect, limit));
  return fs::write_file_atomic(path, png);
}

}  // namespace brinvel::desktop
