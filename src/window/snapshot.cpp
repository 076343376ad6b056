// Snapshots of web views through WebKitGTK, cut and encoded by cairo on the
// main thread; the core waits for the answer with its time limit.
#include <cairo.h>

#include <string>

#include "desktop/webview_snapshot.h"
#include "window/child_views.h"
#include "window/gtk_shell.h"
#include "window/main_thread.h"
#include "window/snapshot.h"

namespace brinvel::gtk {

namespace {

using Reply = desktop::WebviewSnapshotter::Reply;

// Turns a request for a picture of a labelled web view into PNG bytes, delivered through a
// callback. post_capture queues the lookup on the main thread and returns at once; WebKit later
// calls on_snapshot there, which hands the surface to picture_of and passes the PNG or an error to
// the reply. The Job carries the reply and the rectangle through these steps and changes owner on
// the way: the queued closure first, then WebKit's callback data, then on_snapshot, which frees
// it.
struct Job {
  Reply reply;
  std::optional<desktop::SnapshotRect> rect;
};

// Cairo hands over the PNG in pieces, so each call appends to the string behind closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

Result<std::string> encode_png(cairo_surface_t* surface) {
  std::string png;
  cairo_status_t st = cairo_surface_write_to_png_stream(surface, append_png, &png);
  if (st != CAIRO_STATUS_SUCCESS) return err(std::string("位图转 PNG 失败: ") + cairo_status_to_string(st));
  return png;
}

// The snapshot as PNG, cut to the rectangle when one is given.
Result<std::string> picture_of(cairo_surface_t* snapshot, const std::optional<desktop::SnapshotRect>& rect) {
  if (cairo_surface_get_type(snapshot) != CAIRO_SURFACE_TYPE_IMAGE)
    return err("截图结果不是位图 Surface（无法转 PNG）");
  // Cairo reports failure through an object's status and not by a null pointer, hence the status
  // checks after each step here.
  if (cairo_surface_status(snapshot) != CAIRO_STATUS_SUCCESS)
    return err(std::string("截图结果不可用: ") + cairo_status_to_string(cairo_surface_status(snapshot)));
  if (!rect) return encode_png(snapshot);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(snapshot, &sx, &sy);
  sx = desktop::snapshot_scale(sx);
  sy = desktop::snapshot_scale(sy);
  // An error here returns before the crop exists and before the snapshot's scale is changed, so
  // nothing needs undoing.
  TRY_ASSIGN(auto size, desktop::snapshot_crop_size(*rect, sx, sy));
  cairo_surface_t* crop = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.first, size.second);
  if (cairo_surface_status(crop) != CAIRO_STATUS_SUCCESS) {
    std::string e = cairo_status_to_string(cairo_surface_status(crop));
    cairo_surface_destroy(crop);
    return err("创建裁剪位图失败: " + e);
  }
  // The crop works in device pixels: the snapshot's own scale is set aside
  // so that one source pixel lands on one crop pixel.
  double own_sx = 1, own_sy = 1;
  // Read again because sx and sy went through snapshot_scale; the restore below needs the
  // surface's own values.
  cairo_surface_get_device_scale(snapshot, &own_sx, &own_sy);
  cairo_surface_set_device_scale(snapshot, 1, 1);
  cairo_t* cr = cairo_create(crop);
  // Each branch below replaces this value; none returns early, so the cleanup and the scale
  // restore run on every path.
  Result<std::string> out = err(std::string("裁剪绘制失败"));
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    out = err(std::string("创建 cairo 上下文失败: ") + cairo_status_to_string(cairo_status(cr)));
  } else {
    // The negative offset moves the rectangle's corner to the crop's origin: with x = 10, y = 20
    // and both scales 2, snapshot pixel (20, 40) lands on crop pixel (0, 0).
    cairo_set_source_surface(cr, snapshot, -rect->x * sx, -rect->y * sy);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      out = err(std::string("设置裁剪源失败: ") + cairo_status_to_string(cairo_status(cr)));
    } else {
      cairo_paint(cr);
      if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        out = err(std::string("裁剪绘制失败: ") + cairo_status_to_string(cairo_status(cr)));
      } else {
        cairo_surface_flush(crop);
        out = encode_png(crop);
      }
    }
  }
  cairo_destroy(cr);
  cairo_surface_set_device_scale(snapshot, own_sx, own_sy);
  cairo_surface_destroy(crop);
  return out;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Job released to WebKit, so it is freed on both the failure and the success
  // path.
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string message = error ? error->message : "?";
    if (error) g_error_free(error);
    job->reply(err("WebKitGTK 截图失败: " + message));
    return;
  }
  auto picture = picture_of(surface, job->rect);
  cairo_surface_destroy(surface);
  job->reply(std::move(picture));
}

class GtkSnapshotter : public desktop::WebviewSnapshotter {
 public:
  explicit GtkSnapshotter(GtkApp& app) : app_(app) {}
  Status<> post_capture(const std::string& label, std::optional<desktop::SnapshotRect> rect,
                        desktop::SnapshotRegion region, Reply reply) override {
    if (loop_ended()) return err("the event loop has ended");
    // Shared because the closure becomes a std::function, which must be copyable; the pointer also
    // lets the reply be moved out of a const capture.
    auto job = std::make_shared<Job>(Job{std::move(reply), rect});
    post_to_main([this, label, job, region] {
      auto w = app_.get_window(label);
      WebKitWebView* view = w ? static_cast<GtkShellWindow&>(*w).web_view() : nullptr;
      // A browser tab is a web view of its own over a window.
      if (!view)
        if (auto tabs = app_.state().try_get<shell::ChildViews>()) view = gtk_child_web_view(*tabs, label);
      if (!view) return;  // the job ends without a reply: the web view is gone
      // WebKit's C callback takes a plain pointer, so the reply moves into a Job that on_snapshot
      // will own.
      auto* owned = new Job{std::move(job->reply), job->rect};
      webkit_web_view_get_snapshot(view,
                                   region == desktop::SnapshotRegion::FullDocument ? WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT
                                                                                   : WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                   WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, owned);
    });
    // Success only means the request was queued; the picture or a capture error comes through the
    // reply.
    return ok_unit();
  }

 private:
  GtkApp& app_;
};

}  // namespace

std::shared_ptr<desktop::WebviewSnapshotter> make_gtk_snapshotter(GtkApp& app) {
  return std::make_shared<GtkSnapshotter>(app);
}

}  // namespace brinvel::gtk
