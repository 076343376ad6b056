// The window operations of the interface's own title bars. Each acts on the
// calling window; the shell forwards the operation to its main thread.
#include "platform/lifecycle.h"
#include "platform/event_decls.h"
#include "app/module.h"

namespace brinvel::commands {

namespace {

struct NativeWindowState {
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  static constexpr auto fields = std::make_tuple(field("minimized", &NativeWindowState::minimized),
                                                 field("maximized", &NativeWindowState::maximized),
                                                 field("alwaysOnTop", &NativeWindowState::always_on_top));
};

using WindowPtr = std::shared_ptr<shell::Window>;

Result<bool> window_in_use(shell::AppHandle& app, shell::Window& w) {
  TRY_ASSIGN(bool visible, w.is_visible());
  TRY_ASSIGN(bool minimized, w.is_minimized());
  bool any_focused = false;
  for (auto& other : app.windows()) {
    auto f = other->is_focused();
    if (f.ok() && f.value()) {
      any_focused = true;
      break;
    }
  }
  return visible && !minimized && any_focused;
}

Status<> window_native_close(shell::AppHandle& app, shell::Window& w) {
  if (w.label() != "main") {
    TRY(w.destroy());
    return ok_unit();
  }
  std::string behavior = platform::read_close_behavior(app);
  if (behavior == "quit") {
    platform::request_quit(app);
    return ok_unit();
  }
  if (behavior == "ask") {
    auto r = app.emit(platform::kShowCloseDialog, {.quit = false});
    if (!r.ok()) return err("发送关闭确认事件失败: " + r.error().text());
    return ok_unit();
  }
  TRY(w.hide());
  return ok_unit();
}

// The page's start-up show. The core shows the main window as soon as it can,
// and shows it again 5 s after the start if nothing has; on a busy machine
// the page comes later than both, when the user may already have hidden the
// window through the tray. So a window shown before is left as it is, shown
// or hidden; only one never shown is shown and focused. Answers whether the
// window has been shown.
Result<bool> window_show_at_start(shell::Window& w) {
  TRY_ASSIGN(bool shown, w.was_shown());
  if (shown) return true;
  TRY(w.show());
  TRY(w.set_focus());
  TRY_ASSIGN(bool now, w.was_shown());
  return now;
}

}  // namespace

void register_window_native_commands(CommandTable& t) {
  t.add("window_dispatch_healthy", Kind::Task, params(WindowCtx{}), [](WindowPtr) { return true; });
  t.add("window_native_minimize", Kind::Task, params(WindowCtx{}), [](WindowPtr w) { return w->minimize(); });
  t.add("window_native_toggle_maximize", Kind::Task, params(WindowCtx{}), [](WindowPtr w) -> Status<> {
    TRY_ASSIGN(bool maximized, w->is_maximized());
    TRY(maximized ? w->unmaximize() : w->maximize());
    return ok_unit();
  });
  t.add("window_native_set_always_on_top", Kind::Task, params(WindowCtx{}, Arg<bool>{"value"}),
        [](WindowPtr w, bool value) { return w->set_always_on_top(value); });
  t.add("window_native_close", Kind::Task, params(AppCtx{}, WindowCtx{}),
        [](shell::AppHandle& app, WindowPtr w) { return window_native_close(app, *w); });
  t.add("window_show_at_start", Kind::Task, params(WindowCtx{}), [](WindowPtr w) { return window_show_at_start(*w); });
  t.add("window_native_start_drag", Kind::Task, params(WindowCtx{}), [](WindowPtr w) { return w->start_dragging(); });
  t.add("window_native_state", Kind::Task, params(WindowCtx{}), [](WindowPtr w) -> Result<NativeWindowState> {
    NativeWindowState s;
    TRY_ASSIGN(s.minimized, w->is_minimized());
    TRY_ASSIGN(s.maximized, w->is_maximized());
    TRY_ASSIGN(s.always_on_top, w->is_always_on_top());
    return s;
  });
  t.add("window_in_use", Kind::Task, params(AppCtx{}, WindowCtx{}),
        [](shell::AppHandle& app, WindowPtr w) { return window_in_use(app, *w); });
  t.add("ensure_webview_focus", Kind::Task, params(AppCtx{}, WindowCtx{}), [](shell::AppHandle&, WindowPtr) { return false; });
  t.add("sink_keyboard_focus_to_webview_host", Kind::Task, params(WindowCtx{}), [](WindowPtr) { return false; });
}

}  // namespace brinvel::commands
