// One application window: a GtkWindow holding one WebKit web view.
#include <malloc.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "app/close_handler.h"
#include "app/gpu.h"
#include "platform/logs.h"
#include "base/log.h"
#include "base/text.h"
#include "context/page_message.h"
#include "context/permissions.h"
#include "window/voice_desktop.h"
#include "window/gtk_shell.h"
#include "window/main_thread.h"
#include "window/reply_streams.h"

namespace brinvel::gtk {

namespace {

constexpr const char* kTarget = "brinvel_lib::shell";
constexpr const char* kHandlerName = "brinvel";

// Signal handlers get a weak reference: WebKit may keep a web view (and so
// its signals) alive after the window object is gone.
using WeakWindow = std::weak_ptr<GtkShellWindow>;
std::shared_ptr<GtkShellWindow> lock(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }
void free_weak(gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); }

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<GtkShellWindow>& w,
             GConnectFlags flags = GConnectFlags(0)) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new WeakWindow(w), free_weak, flags);
}

GdkRGBA rgba_of(std::uint32_t v) {
  return GdkRGBA{((v >> 24) & 0xFF) / 255.0, ((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0,
                 (v & 0xFF) / 255.0};
}

// Application pages are addressed relative to the application protocol.
std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos || text::starts_with(url, "about:")) return url;
  std::string rest = url;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return std::string(context::kAppOrigin) + "/" + rest;
}

// Whether the machine has a GPU that WebKit's compositor could draw with (a
// DRM render node this user may open). Without one, Mesa composites every
// layer on the CPU: each scrolling area and layer of the page then holds its
// tiles twice, as pictures and as software textures, and is drawn no faster
// than the plain painting path draws the same pixels.
bool has_gpu_render_node() {
  static const bool found = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      const std::string name = entry.path().filename().string();
      if (text::starts_with(name, "renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
    }
    log::info(kTarget, "[shell] 没有可用的 GPU 渲染节点：页面不经合成直接绘制");
    return false;
  }();
  return found;
}

// A moment of a window's start for the benchmark (BRINVEL_BENCH=1).
void bench_window_mark(const std::string& label, const char* what) {
  char line[160];
  std::snprintf(line, sizeof line, "[bench] window=%s %s ms_since_process_start=%.1f", label.c_str(), what,
                ms_since_process_start());
  std::fprintf(stderr, "%s\n", line);
  platform::append_startup_log(line);
}

// What the start freed (the interface's files decompressed for the page,
// the replies to its first calls, the buffers of the modules' worker
// threads) stays in the C library's heaps, one for each thread that
// allocated, until it is given back: a few seconds after the main page has
// loaded, once its first calls are answered, the free pages of every heap go
// back to the system.
constexpr guint kStartMemoryReleaseDelayS = 3;

gboolean release_start_memory(gpointer) {
  malloc_trim(0);
  if (bench_enabled()) bench_window_mark("main", "start-memory-released");
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkApp& app, const shell::WindowOptions& options)
    : app_(app), label_(options.label), token_(new_bridge_token()) {}

std::shared_ptr<GtkShellWindow> GtkShellWindow::create(GtkApp& app, const shell::WindowOptions& options) {
  std::shared_ptr<GtkShellWindow> w(new GtkShellWindow(app, options));
  w->build(options);
  return w;
}

void GtkShellWindow::build(const shell::WindowOptions& o) {
  auto self = shared_from_this();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The window object keeps this record alive for as long as it exists.
  g_object_set_data_full(G_OBJECT(window_), "brinvel-window", new std::shared_ptr<GtkShellWindow>(self),
                         [](gpointer p) { delete static_cast<std::shared_ptr<GtkShellWindow>*>(p); });

  gtk_window_set_title(window_, o.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(std::lround(o.width)), static_cast<int>(std::lround(o.height)));
  GdkGeometry hints{};
  int mask = 0;
  if (o.min_width || o.min_height) {
    hints.min_width = static_cast<int>(std::lround(o.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(o.min_height.value_or(0)));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (o.max_width || o.max_height) {
    hints.max_width = static_cast<int>(std::lround(o.max_width.value_or(G_MAXSHORT)));
    hints.max_height = static_cast<int>(std::lround(o.max_height.value_or(G_MAXSHORT)));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window_, nullptr, &hints, GdkWindowHints(mask));
  gtk_window_set_decorated(window_, o.decorations);
  gtk_window_set_resizable(window_, o.resizable);
  gtk_window_set_keep_above(window_, o.always_on_top);
  on_top_ = o.always_on_top;
  gtk_window_set_skip_taskbar_hint(window_, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, o.skip_taskbar);
  gtk_window_set_focus_on_map(window_, o.focus);
  if (o.cover_monitor) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      gtk_window_set_default_size(window_, area.width, area.height);
      gtk_window_move(window_, area.x, area.y);
    }
  } else if (o.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  else if (o.x && o.y) gtk_window_move(window_, static_cast<int>(std::lround(*o.x)), static_cast<int>(std::lround(*o.y)));
  if (o.maximized) gtk_window_maximize(window_);
  if (o.owner) {
    auto owner = std::dynamic_pointer_cast<GtkShellWindow>(app_.get_window(*o.owner));
    if (GtkWindow* parent = owner ? owner->gtk_window() : nullptr) gtk_window_set_transient_for(window_, parent);
  }

  GdkRGBA background = rgba_of(o.background_rgba.value_or(0xFFFFFFFF));
  if (o.transparent) {
    // An RGBA visual lets the page's transparent areas show what is below.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    background.alpha = 0;
  }
  if (o.background_rgba || o.transparent) {
    // The window itself is painted in the colour too, so no white shows
    // before the web view has drawn.
    char css[160];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                  static_cast<int>(background.red * 255), static_cast<int>(background.green * 255),
                  static_cast<int>(background.blue * 255), background.alpha);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  // The window's own signals before anything can show it: every way onto the
  // screen (the show at creation below, a present, the page's own show)
  // passes through on_show, so a window shown once and hidden since (the
  // tray's hide) is known as such, and no later start-up show brings it back.
  connect(window_, "delete-event", on_delete, self);
  connect(window_, "destroy", on_destroy, self);
  connect(window_, "show", on_show, self);
  connect(window_, "window-state-event", on_state, self);
  connect(window_, "focus-in-event", on_focus_in, self);
  connect(window_, "focus-out-event", on_focus_out, self);
  connect(window_, "configure-event", on_configure, self);

  // A window shown from the start is put on screen before its view exists:
  // making the view starts WebKit's web process (a second or more on a busy
  // machine), and the loop that would let GTK draw runs only after that. The
  // X server paints the window's own background colour as soon as it maps.
  if (o.visible && !o.transparent) {
    gtk_widget_realize(GTK_WIDGET(window_));
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_))) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_set_background_rgba(gdk_window, &background);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (bench_enabled())
      std::fprintf(stderr, "[bench] window=%s shown-at-start ms_since_process_start=%.1f\n", label_.c_str(),
                   ms_since_process_start());
    gtk_widget_show(GTK_WIDGET(window_));
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
  }

  // The web view: the bridge script and its message channel live in the
  // user content manager of this view alone.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(), on_message, self);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  std::string script = bridge_script(label_, token_);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  // Under WebDriver the compositor stays on: the driver's screenshots wait
  // for a composited frame and never end on the plain painting path. The
  // see-through windows (the pet, the dictation overlay) keep it too: they
  // are small or short-lived, and their animations are what it is for.
  if (app::get_gpu_acceleration_disabled() || (!has_gpu_render_node() && !app_.automation() && !o.transparent))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                       ucm, "settings", settings, "is-controlled-by-automation",
                                       app_.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  webkit_web_view_set_background_color(view_, &background);
  allow_microphone_for_own_pages(view_);

  connect(view_, "button-press-event", on_button_press, self);
  connect(view_, "load-changed", on_load_changed, self);
  if (bench_enabled()) connect(view_, "draw", on_draw, self, G_CONNECT_AFTER);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (o.ignore_cursor) {
    // An empty input shape: clicks and motion reach the windows below.
    auto pass_through = +[](GtkWidget* widget, gpointer) {
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), none, 0, 0);
      cairo_region_destroy(none);
    };
    g_signal_connect(window_, "realize", G_CALLBACK(pass_through), nullptr);
  }
  webkit_web_view_load_uri(view_, page_address(o.url).c_str());
  if (o.visible) gtk_widget_show(GTK_WIDGET(window_));
}

std::string GtkShellWindow::page_url() const {
  if (destroyed_ || !view_) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void GtkShellWindow::dispatch_event(const std::string& event_json, const std::string& payload_json) {
  if (destroyed_ || !view_) return;
  // Events carry the program's data: only the application's own pages get them.
  if (!context::is_local_page(page_url())) return;
  std::string script = "window.__BRINVEL_DISPATCH__&&window.__BRINVEL_DISPATCH__(" + event_json + "," + payload_json + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

shell::ShellStatus GtkShellWindow::gone() const { return err("window `" + label_ + "` has been destroyed"); }

shell::ShellStatus GtkShellWindow::op(const std::function<void()>& work) {
  bool alive = false;
  bool ran = run_on_main_sync([&] {
    if (destroyed_) return;
    alive = true;
    work();
  });
  if (!ran) return err(std::string("the event loop has ended"));
  if (!alive) return gone();
  return ok_unit();
}

template <class T>
shell::ShellResult<T> GtkShellWindow::query(const std::function<T()>& work) {
  std::optional<T> out;
  bool ran = run_on_main_sync([&] {
    if (!destroyed_) out = work();
  });
  if (!ran) return err(std::string("the event loop has ended"));
  if (!out) return err(gone().error());
  return std::move(*out);
}

shell::ShellStatus GtkShellWindow::show() {
  return op([&] {
    // The page shows its window once it has started.
    if (bench_enabled() && !gtk_widget_get_visible(GTK_WIDGET(window_))) bench_window_mark(label_, "show-requested");
    gtk_widget_show(GTK_WIDGET(window_));
  });
}
shell::ShellStatus GtkShellWindow::hide() {
  // Without a tray icon a hidden main window would have no way back: it is
  // minimised instead, and stays in the task list.
  if (label_ == "main" && !app_.tray_shows_icon()) {
    log::info(kTarget, "[shell] 没有托盘可以找回主窗口，隐藏改为最小化");
    return minimize();
  }
  return op([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
}
shell::ShellStatus GtkShellWindow::set_focus() {
  return op([&] {
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  });
}
shell::ShellStatus GtkShellWindow::minimize() { return op([&] { gtk_window_iconify(window_); }); }
shell::ShellStatus GtkShellWindow::unminimize() { return op([&] { gtk_window_deiconify(window_); }); }
shell::ShellStatus GtkShellWindow::maximize() { return op([&] { gtk_window_maximize(window_); }); }
shell::ShellStatus GtkShellWindow::unmaximize() { return op([&] { gtk_window_unmaximize(window_); }); }
shell::ShellStatus GtkShellWindow::set_always_on_top(bool on) {
  return op([&] {
    gtk_window_set_keep_above(window_, on);
    on_top_ = on;
  });
}
shell::ShellStatus GtkShellWindow::start_dragging() {
  return op([&] {
    if (last_press_) {
      gtk_window_begin_move_drag(window_, last_press_->button, static_cast<int>(last_press_->x_root),
                                 static_cast<int>(last_press_->y_root), last_press_->time);
      return;
    }
    // No press seen yet: start from where the pointer is.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  });
}
shell::ShellStatus GtkShellWindow::close() { return op([&] { gtk_window_close(window_); }); }
shell::ShellStatus GtkShellWindow::destroy() { return op([&] { gtk_widget_destroy(GTK_WIDGET(window_)); }); }
shell::ShellStatus GtkShellWindow::set_title(const std::string& title) {
  return op([&] { gtk_window_set_title(window_, title.c_str()); });
}
shell::ShellStatus GtkShellWindow::set_size(shell::Size s) {
  return op([&] {
    gtk_window_resize(window_, std::max(1, static_cast<int>(std::lround(s.width))),
                      std::max(1, static_cast<int>(std::lround(s.height))));
  });
}
shell::ShellStatus GtkShellWindow::set_position(shell::Position p) {
  return op([&] { gtk_window_move(window_, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))); });
}
shell::ShellResult<bool> GtkShellWindow::is_visible() {
  return query<bool>([&] { return gtk_widget_get_visible(GTK_WIDGET(window_)) == TRUE; });
}
shell::ShellResult<bool> GtkShellWindow::was_shown() {
  return query<bool>([&] { return shown_; });
}
shell::ShellResult<bool> GtkShellWindow::is_minimized() {
  return query<bool>([&] { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}
shell::ShellResult<bool> GtkShellWindow::is_maximized() {
  return query<bool>([&] { return gtk_window_is_maximized(window_) == TRUE; });
}
shell::ShellResult<bool> GtkShellWindow::is_focused() {
  return query<bool>([&] { return gtk_window_is_active(window_) == TRUE; });
}
shell::ShellResult<bool> GtkShellWindow::is_always_on_top() { return query<bool>([&] { return on_top_; }); }
shell::ShellResult<shell::Size> GtkShellWindow::inner_size() {
  return query<shell::Size>([&] {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return shell::Size{double(w), double(h)};
  });
}
shell::ShellResult<shell::Position> GtkShellWindow::outer_position() {
  return query<shell::Position>([&] {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return shell::Position{double(x), double(y)};
  });
}
shell::ShellResult<double> GtkShellWindow::scale_factor() {
  return query<double>([&] { return double(gtk_widget_get_scale_factor(GTK_WIDGET(window_))); });
}
shell::ShellStatus GtkShellWindow::eval(const std::string& script) {
  return op([&] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// ---- signals -----------------------------------------------------------------

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = lock(data);
  if (!w || w->label_ != "main") return FALSE;  // other windows simply close
  // Setup registers the main window's event handler; before that a close is a close.
  auto events = w->app_.state().try_get<app::MainWindowEvents>();
  return events && events->on_close_requested() ? TRUE : FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto w = lock(data); w && w->label_ == "main")
    if (auto events = w->app_.state().try_get<app::MainWindowEvents>()) events->on_focus_changed(true);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto w = lock(data); w && w->label_ == "main")
    if (auto events = w->app_.state().try_get<app::MainWindowEvents>()) events->on_focus_changed(false);
  return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  if (auto w = lock(data); w && w->label_ == "main")
    if (auto events = w->app_.state().try_get<app::MainWindowEvents>()) events->on_geometry_changed();
  return FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto w = lock(data);
  if (!w || w->destroyed_.exchange(true)) return;
  w->app_.forget_window(w->label_, w.get());
}

void GtkShellWindow::on_show(GtkWidget*, gpointer data) {
  if (auto w = lock(data)) w->shown_ = true;
}

gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  if (auto w = lock(data)) {
    w->state_ = ev->new_window_state;
    if (ev->changed_mask & GDK_WINDOW_STATE_ABOVE) w->on_top_ = (ev->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  return FALSE;
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  if (auto w = lock(data); w && ev->type == GDK_BUTTON_PRESS)
    w->last_press_ = Press{static_cast<int>(ev->button), ev->x_root, ev->y_root, ev->time};
  return FALSE;  // the page gets the press as well
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto w = lock(data);
  if (!w) return;
  if (event == WEBKIT_LOAD_COMMITTED) w->committed_ = true;
  static bool start_memory_release_planned = false;
  if (event == WEBKIT_LOAD_FINISHED && w->label_ == "main" && !start_memory_release_planned) {
    start_memory_release_planned = true;
    g_timeout_add_seconds(kStartMemoryReleaseDelayS, release_start_memory, nullptr);
  }
  if (!bench_enabled()) return;
  const char* what = event == WEBKIT_LOAD_STARTED     ? "load-started"
                     : event == WEBKIT_LOAD_COMMITTED ? "load-committed"
                     : event == WEBKIT_LOAD_FINISHED  ? "load-finished"
                                                      : "load-redirected";
  char line[256];
  std::snprintf(line, sizeof line, "[bench] window=%s %s ms_since_process_start=%.1f uri=%s", w->label_.c_str(), what,
                ms_since_process_start(), webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
  std::fprintf(stderr, "%s\n", line);
  platform::append_startup_log(line);
}

gboolean GtkShellWindow::on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto w = lock(data);
  if (!w || w->first_paint_logged_ || !w->committed_) return FALSE;
  w->first_paint_logged_ = true;
  bench_window_mark(w->label_, "first-paint");
  return FALSE;
}

// ---- the page bridge ------------------------------------------------------------

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto w = lock(data);
  if (!w || w->destroyed_) {
    webkit_script_message_reply_return_error_message(reply, "the window is gone");
    return TRUE;
  }
  w->handle_message(value, reply);
  return TRUE;
}

void GtkShellWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (bench_enabled() && !first_message_logged_) {
    // The page's first call: from the load's commit to here is its own start.
    first_message_logged_ = true;
    bench_window_mark(label_, "first-message");
  }
  route_page_message(app_, value, reply, token_, commands::Caller{label_, label_, page_url(), true});
}

void route_page_message(GtkApp& app, JSCValue* value, WebKitScriptMessageReply* reply, const std::string& token,
                        commands::Caller caller) {
  const std::string label = caller.webview_label;
  auto refuse = [&](const FailureText& why) {
    log::warn(kTarget, "[bridge] 拒绝来自窗口 " + label + " 的消息: " + why);
    webkit_script_message_reply_return_error_message(reply, "invoke refused: the message did not come from the page bridge");
  };
  if (!jsc_value_is_string(value)) return refuse("not a string");
  char* raw = jsc_value_to_string(value);
  auto msg = context::parse_page_message(raw ? raw : "", token);
  g_free(raw);
  if (!msg.ok()) return refuse(msg.error().text());

  commands::Invocation inv;
  inv.command = std::move(msg->command);
  if (msg->bytes_base64) {
    gsize len = 0;
    guchar* data = g_base64_decode(msg->bytes_base64->c_str(), &len);
    inv.args = Json::binary(std::vector<std::uint8_t>(data, data + len));
    inv.bytes_payload = true;
    g_free(data);
  } else if (!msg->args.is_null()) {
    inv.args = std::move(msg->args);
  }
  inv.caller = std::move(caller);

  // The reply may come from any thread; it is handed back on the main thread.
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  auto pending = std::make_shared<std::atomic<bool>>(false);
  // For the start-up benchmark: when each of the page's calls came and when
  // its answer was handed back (the start view waits on the slowest).
  std::shared_ptr<const std::string> timed;
  double received_ms = 0;
  if (bench_enabled()) {
    timed = std::make_shared<const std::string>(label + " " + inv.command);
    received_ms = ms_since_process_start();
  }
  auto answer = [reply, js, timed, received_ms](std::string page_text) {
    auto text = std::make_shared<std::string>(std::move(page_text));
    post_to_main([reply, js, text, timed, received_ms] {
      if (timed)
        std::fprintf(stderr, "[bench] call=%s received=%.1f answered=%.1f\n", timed->c_str(), received_ms,
                     ms_since_process_start());
      JSCValue* v = jsc_value_new_string(js, text->c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  // A streamed reply answers the message with its stream's address at the
  // first piece; the page reads the rest from there. The pieces are JSON
  // text the row wrote, valid UTF-8 already.
  auto stream = std::make_shared<std::optional<ReplyStream>>();
  // A row run on the spot writes on this thread, through whose loop the page
  // would fetch the stream: its pieces could only fill the socket and wait.
  // They are kept and answered whole, as a gathered reply.
  auto kept = std::make_shared<std::string>();
  inv.stream_out = [answer, pending, stream, kept](std::string_view piece) {
    if (!*stream && on_main_thread()) {
      kept->append(piece);
      return true;
    }
    if (!*stream) {
      if (pending->exchange(true)) return false;
      if (auto opened = ReplyStream::open()) stream->emplace(std::move(*opened));
      if (!*stream) {
        answer("ethe reply could not be streamed to the page");
        return false;
      }
      answer("s" + std::string(kReplyStreamPath) + (*stream)->id());
    }
    return (*stream)->write(piece);
  };
  inv.respond = [answer, pending, stream, kept](commands::Reply r) {
    if (r.streamed && *stream) {
      (*stream)->finish(r.ok() ? std::nullopt : std::optional<std::string>(r.page_failure_text()));
      return;
    }
    // Kept pieces are the whole text; a failure drops the part written.
    if (r.streamed && r.ok()) r.body = std::move(*kept);
    if (pending->exchange(true)) return;  // answered already
    answer(text::lossy_utf8(encode_reply_for_page(r)));
  };
  app.route(std::move(inv));
}

std::string encode_reply_for_page(const commands::Reply& reply) {
  switch (reply.type) {
    case commands::Reply::Type::Json:
      return "j" + reply.body;
    case commands::Reply::Type::Bytes: {
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(reply.body.data()), reply.body.size());
      std::string out = std::string("b") + b64;
      g_free(b64);
      return out;
    }
    case commands::Reply::Type::Error:
      break;
  }
  // A failure crosses as {"code","message","data"}: the page words the kind
  // and the message in its own language (ui/src/ipc/invoke.ts).
  return "e" + reply.page_failure_text();
}

}  // namespace brinvel::gtk
