/*
 * Keeps windows and the application shell as in-memory records, so shell calls change fields
 * instead of a screen. The app owns the windows by label and hands them out as shared pointers;
 * each window guards its own state with its own mutex. Calls on a window first check that it has
 * not been destroyed, then read or change its record. Emitted events go either to a listener or
 * into a stored list, and an exit request sets a code that wakes whoever waits for it.
 */
#include "headless/headless_app.h"

#include <algorithm>

#include "headless/child_views.h"

namespace brinvel::shell {

// With no monitors known yet the scale counts as 1, so the requested logical size and position are
// taken over as physical pixels unchanged.
HeadlessWindow::HeadlessWindow(WindowOptions o)
    : options_(std::move(o)),
      visible_(options_.visible),
      shown_(options_.visible),
      maximized_(options_.maximized),
      on_top_(options_.always_on_top),
      phys_size_{options_.width, options_.height},
      phys_pos_{options_.x.value_or(0), options_.y.value_or(0)} {}

// Only the window's top-left corner decides. The right and bottom edges are exclusive: a monitor
// at x 0 with width 1920 holds 1919 but not 1920, so side-by-side monitors never both match. The
// pointer leads into `monitors_`, so use it only while `mu_` is held.
const Monitor* HeadlessWindow::monitor_at_locked() const {
  for (const auto& m : monitors_) {
    if (phys_pos_.x >= m.x && phys_pos_.x < static_cast<double>(m.x) + m.width && phys_pos_.y >= m.y &&
        phys_pos_.y < static_cast<double>(m.y) + m.height)
      return &m;
  }
  return nullptr;
}

double HeadlessWindow::scale_locked() const {
  auto m = monitor_at_locked();
  return m ? m->scale : 1.0;
}

// Reads `destroyed_` without locking; callers must already hold `mu_`.
ShellStatus HeadlessWindow::alive() const {
  if (destroyed_) return err("window `" + options_.label + "` has been destroyed");
  return ok_unit();
}

// The body runs under the lock and only on a live window. A comma inside braces would split the
// macro argument, which is why callers wrap `Size{...}` and `Position{...}` in parentheses.
#define HEADLESS_OP(body)      \
  std::lock_guard lk(mu_);     \
  if (auto a = alive(); !a.ok()) return a; \
  body;                        \
  return ok_unit()

// `shown_` stays true after a later `hide()`, so `was_shown()` tells whether the window was ever
// visible.
ShellStatus HeadlessWindow::show() { HEADLESS_OP(visible_ = shown_ = true); }
ShellStatus HeadlessWindow::hide() { HEADLESS_OP(visible_ = false; focused_ = false); }
// A hidden window does not gain focus, yet the call still succeeds.
ShellStatus HeadlessWindow::set_focus() { HEADLESS_OP(focused_ = visible_); }
ShellStatus HeadlessWindow::minimize() { HEADLESS_OP(minimized_ = true; focused_ = false); }
ShellStatus HeadlessWindow::unminimize() { HEADLESS_OP(minimized_ = false); }
ShellStatus HeadlessWindow::maximize() { HEADLESS_OP(maximized_ = true); }
ShellStatus HeadlessWindow::unmaximize() { HEADLESS_OP(maximized_ = false); }
ShellStatus HeadlessWindow::set_always_on_top(bool on) { HEADLESS_OP(on_top_ = on); }
ShellStatus HeadlessWindow::start_dragging() { HEADLESS_OP(++drags_); }
// Only notes the request; the window keeps working until `destroy()`.
ShellStatus HeadlessWindow::close() { HEADLESS_OP(close_requested_ = true); }
ShellStatus HeadlessWindow::destroy() { HEADLESS_OP(destroyed_ = true; visible_ = false); }
ShellStatus HeadlessWindow::set_title(const std::string& t) { HEADLESS_OP(options_.title = t); }
// Logical to physical: 800x600 on a monitor of scale 2 is stored as 1600x1200, and `inner_size()`
// divides it back.
ShellStatus HeadlessWindow::set_size(Size s) {
  HEADLESS_OP(double f = scale_locked(); phys_size_ = (Size{s.width * f, s.height * f}));
}
// The scale is that of the monitor the window is on before the move.
ShellStatus HeadlessWindow::set_position(Position p) {
  HEADLESS_OP(double f = scale_locked(); phys_pos_ = (Position{p.x * f, p.y * f}));
}
ShellStatus HeadlessWindow::center() {
  std::lock_guard lk(mu_);
  if (auto a = alive(); !a.ok()) return a;
  const Monitor* m = monitor_at_locked();
  // Off every monitor, the primary one is used, its index clamped to the last entry. The empty
  // check must come first, since `size() - 1` would wrap around on an empty list.
  if (!m && !monitors_.empty()) m = &monitors_[std::min(primary_, monitors_.size() - 1)];
  if (!m) return err(std::string("no monitor to centre on"));
  // Works in physical pixels: a work area 1920 wide starting at 0 and a window 800 wide give x =
  // 560. A window larger than the work area starts before its edge.
  phys_pos_ = {m->work_x + (static_cast<double>(m->work_width) - phys_size_.width) / 2,
               m->work_y + (static_cast<double>(m->work_height) - phys_size_.height) / 2};
  return ok_unit();
}
ShellStatus HeadlessWindow::eval(const std::string& script) { HEADLESS_OP(scripts_.push_back(script)); }
#undef HEADLESS_OP

// The error is wrapped again because these methods return a different result type than `alive()`.
#define HEADLESS_QUERY(expr)   \
  std::lock_guard lk(mu_);     \
  if (auto a = alive(); !a.ok()) return err(a.error()); \
  return expr

ShellResult<bool> HeadlessWindow::is_visible() { HEADLESS_QUERY(visible_); }
ShellResult<bool> HeadlessWindow::was_shown() { HEADLESS_QUERY(shown_); }
ShellResult<bool> HeadlessWindow::is_minimized() { HEADLESS_QUERY(minimized_); }
ShellResult<bool> HeadlessWindow::is_maximized() { HEADLESS_QUERY(maximized_); }
ShellResult<bool> HeadlessWindow::is_focused() { HEADLESS_QUERY(focused_); }
ShellResult<bool> HeadlessWindow::is_always_on_top() { HEADLESS_QUERY(on_top_); }
ShellResult<Size> HeadlessWindow::inner_size() {
  HEADLESS_QUERY((Size{phys_size_.width / scale_locked(), phys_size_.height / scale_locked()}));
}
ShellResult<Size> HeadlessWindow::outer_size() {
  HEADLESS_QUERY((Size{phys_size_.width / scale_locked(), phys_size_.height / scale_locked()}));
}
ShellResult<Position> HeadlessWindow::outer_position() {
  HEADLESS_QUERY((Position{phys_pos_.x / scale_locked(), phys_pos_.y / scale_locked()}));
}
ShellResult<double> HeadlessWindow::scale_factor() { HEADLESS_QUERY(scale_locked()); }
ShellResult<bool> HeadlessWindow::is_fullscreen() { HEADLESS_QUERY(fullscreen_); }
// Being on no monitor is a success with an empty optional; only a destroyed window gives an error.
ShellResult<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  std::lock_guard lk(mu_);
  if (auto a = alive(); !a.ok()) return err(a.error());
  auto m = monitor_at_locked();
  return m ? std::optional<Monitor>(*m) : std::nullopt;
}
ShellResult<std::optional<Monitor>> HeadlessWindow::primary_monitor() {
  std::lock_guard lk(mu_);
  if (auto a = alive(); !a.ok()) return err(a.error());
  if (monitors_.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitors_[std::min(primary_, monitors_.size() - 1)]);
}
ShellResult<std::vector<Monitor>> HeadlessWindow::available_monitors() { HEADLESS_QUERY(monitors_); }
#undef HEADLESS_QUERY

// Skips the `alive()` check on purpose of use: `HeadlessApp` reads the `destroyed` flag from here.
// The values are positional and must follow the field order of `Snapshot`.
HeadlessWindow::Snapshot HeadlessWindow::snapshot() const {
  std::lock_guard lk(mu_);
  double f = scale_locked();
  return {visible_,  minimized_, maximized_, focused_, on_top_, destroyed_, close_requested_, drags_,
          Size{phys_size_.width / f, phys_size_.height / f}, options_.title};
}

// Physical bounds stay put, so logical values can change: a width of 800 reads as 400 once the
// window is on a monitor of scale 2.
void HeadlessWindow::set_monitors(std::vector<Monitor> monitors, size_t primary) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(monitors);
  primary_ = primary;
}

void HeadlessWindow::set_fullscreen(bool on) {
  std::lock_guard lk(mu_);
  fullscreen_ = on;
}

HeadlessWindow::PhysicalBounds HeadlessWindow::physical_bounds() const {
  std::lock_guard lk(mu_);
  return {phys_pos_.x, phys_pos_.y, phys_size_.width, phys_size_.height};
}

std::vector<std::string> HeadlessWindow::evaluated_scripts() const {
  std::lock_guard lk(mu_);
  return scripts_;
}

HeadlessApp::HeadlessApp() { state().manage<ChildViews>(std::make_shared<HeadlessChildViews>(*this)); }

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) { return headless_window(label); }

// Takes the app's lock, then the window's inside `snapshot()`; keep that order. Destroyed windows
// stay in the map but are treated as absent.
std::shared_ptr<HeadlessWindow> HeadlessApp::headless_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->snapshot().destroyed) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<Window>> HeadlessApp::windows() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [k, w] : windows_)
    if (!w->snapshot().destroyed) out.push_back(w);
  return out;
}

ShellResult<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowOptions& options) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(options.label);
  // A destroyed window's label may be reused; the new window replaces its map entry, while earlier
  // holders keep the old object.
  if (it != windows_.end() && !it->second->snapshot().destroyed)
    return err("a window with the label `" + options.label + "` already exists");
  auto w = std::make_shared<HeadlessWindow>(options);
  windows_[options.label] = w;
  return std::shared_ptr<Window>(w);
}

ShellStatus HeadlessApp::send_event(std::optional<std::string_view> label, std::string_view event,
                                    const Json& payload) {
  return record({std::string(label.value_or("")), std::string(event), payload});
}

ShellStatus HeadlessApp::record(EmittedEvent e) {
  std::shared_ptr<const EventListener> listener;
  {
    std::lock_guard lk(mu_);
    // The copied pointer keeps the listener alive through the call even if another thread replaces
    // it meanwhile.
    listener = listener_;
    if (!listener) events_.push_back(e);
  }
  // Outside the lock: a listener may ask the shell for anything.
  if (listener) (*listener)(e);
  return ok_unit();
}

void HeadlessApp::set_event_listener(EventListener listener) {
  std::lock_guard lk(mu_);
  // An empty function becomes a null pointer, which makes `record()` store events again.
  listener_ = listener ? std::make_shared<const EventListener>(std::move(listener)) : nullptr;
}

void HeadlessApp::exit(int code) {
  {
    std::lock_guard lk(mu_);
    // The first code wins: `exit(3)` followed by `exit(0)` leaves 3.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

void HeadlessApp::restart() {
  {
    std::lock_guard lk(mu_);
    restart_ = true;
    // A restart also counts as an exit, with code 0 unless one was already set.
    if (!exit_code_) exit_code_ = 0;
  }
  cv_.notify_all();
}

ShellResult<std::optional<std::vector<std::string>>> HeadlessApp::file_dialog(const FileDialogOptions&) {
  return err(std::string("没有图形界面，无法打开文件对话框"));
}

ShellResult<bool> HeadlessApp::message_dialog(const std::string&, const std::string&, MessageKind, bool) {
  return err(std::string("没有图形界面，无法显示对话框"));
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lk(mu_);
  return exit_code_;
}

bool HeadlessApp::restart_requested() const {
  std::lock_guard lk(mu_);
  return restart_;
}

std::optional<int> HeadlessApp::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate makes an exit requested before the wait return at once and ignores spurious
  // wakeups; on timeout the result is empty.
  cv_.wait_for(lk, timeout, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

}  // namespace brinvel::shell
