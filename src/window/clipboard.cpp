// GTK's CLIPBOARD selection. Every call happens on the main thread; the
// caller's blocking-pool thread waits for the answer of the clipboard's owner
// (this program or another one) and treats an owner that does not answer in
// time as an occupied clipboard, which the core tries again. A caller on the
// main thread itself (voice input's inline rows) reads through GTK's waits.
#include "window/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <string>

#include "window/main_thread.h"

namespace brinvel::gtk {
namespace {

using workspace::ClipboardFailure;
using workspace::ClipResult;
using workspace::RgbaImage;

constexpr auto kOwnerAnswer = std::chrono::milliseconds(1500);

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

ClipboardFailure gone() { return {ClipboardFailure::Other, "窗口已关闭"}; }
ClipboardFailure slow() { return {ClipboardFailure::Occupied, "剪贴板的持有者没有应答"}; }

// Hands an asynchronous GTK request to the main thread and waits for its answer.
template <class T>
ClipResult<T> ask(std::function<void(std::shared_ptr<std::promise<ClipResult<T>>>)> start) {
  auto promise = std::make_shared<std::promise<ClipResult<T>>>();
  auto future = promise->get_future();
  if (loop_ended()) return gone();
  post_to_main([promise, start] { start(promise); });
  if (future.wait_for(kOwnerAnswer) != std::future_status::ready) return slow();
  return future.get();
}

RgbaImage rgba_of(GdkPixbuf* source) {
  GdkPixbuf* pb = gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                   : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  RgbaImage img;
  img.width = static_cast<std::uint64_t>(gdk_pixbuf_get_width(pb));
  img.height = static_cast<std::uint64_t>(gdk_pixbuf_get_height(pb));
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  img.pixels.reserve(img.width * img.height * 4);
  for (std::uint64_t y = 0; y < img.height; ++y)
    img.pixels.append(reinterpret_cast<const char*>(px + y * static_cast<std::uint64_t>(stride)), img.width * 4);
  g_object_unref(pb);
  return img;
}

class GtkClipboardService : public workspace::ClipboardService {
 public:
  ClipResult<std::string> read_text() override {
    // A caller on the main thread (an inline row) cannot wait for the loop it
    // holds up; GTK's own wait runs the loop while the owner answers.
    if (on_main_thread()) {
      gchar* text = gtk_clipboard_wait_for_text(clipboard());
      if (!text) return ClipboardFailure{ClipboardFailure::Unavailable, "剪贴板中没有文本"};
      std::string out(text);
      g_free(text);
      return out;
    }
    return ask<std::string>([](auto promise) {
      auto* held = new std::shared_ptr<std::promise<ClipResult<std::string>>>(promise);
      gtk_clipboard_request_text(
          clipboard(),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* p = static_cast<std::shared_ptr<std::promise<ClipResult<std::string>>>*>(data);
            if (text)
              (*p)->set_value(std::string(text));
            else
              (*p)->set_value(ClipboardFailure{ClipboardFailure::Unavailable, "剪贴板中没有文本"});
            delete p;
          },
          held);
    });
  }

  ClipResult<Unit> set_text(const std::string& text) override {
    ClipResult<Unit> out = gone();
    run_on_main_sync([&] {
      gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
      out = ok_unit();
    });
    return out;
  }

  ClipResult<RgbaImage> read_image() override {
    if (on_main_thread()) {
      GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard());
      if (!pixbuf) return ClipboardFailure{ClipboardFailure::Unavailable, "剪贴板中没有图片"};
      RgbaImage img = rgba_of(pixbuf);
      g_object_unref(pixbuf);
      return img;
    }
    return ask<RgbaImage>([](auto promise) {
      auto* held = new std::shared_ptr<std::promise<ClipResult<RgbaImage>>>(promise);
      gtk_clipboard_request_image(
          clipboard(),
          [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
            auto* p = static_cast<std::shared_ptr<std::promise<ClipResult<RgbaImage>>>*>(data);
            if (pixbuf)
              (*p)->set_value(rgba_of(pixbuf));
            else
              (*p)->set_value(ClipboardFailure{ClipboardFailure::Unavailable, "剪贴板中没有图片"});
            delete p;
          },
          held);
    });
  }

  ClipResult<Unit> set_image(const RgbaImage& image) override {
    ClipResult<Unit> out = gone();
    run_on_main_sync([&] {
      GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
      GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
      g_bytes_unref(bytes);
      if (!pb) {
        out = ClipboardFailure{ClipboardFailure::Other, "无法建立图片"};
        return;
      }
      gtk_clipboard_set_image(clipboard(), pb);
      g_object_unref(pb);
      out = ok_unit();
    });
    return out;
  }
};

}  // namespace

std::shared_ptr<workspace::ClipboardService> make_gtk_clipboard() { return std::make_shared<GtkClipboardService>(); }

}  // namespace brinvel::gtk
