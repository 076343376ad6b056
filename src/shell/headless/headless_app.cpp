/*
 * Stands in for a desktop shell by keeping window state, emitted events and the exit request in
 * memory, where a caller can read them back. Windows live in a map by label, and a destroyed one
 * stays there but is treated as absent until its label is reused. App and window each guard their
 * state with their own mutex; the app takes a window's lock while holding its own, so window code
 * must not call back into the app under its lock.
 */
#include "shell/headless/headless_app.h"

namespace brinvel::shell {

// The flags and size read options_, not o, which has been moved from; options_ must therefore stay
// declared before them in the class.
HeadlessWindow::HeadlessWindow(WindowOptions o)
    : options_(std::move(o)),
      visible_(options_.visible),
      maximized_(options_.maximized),
      on_top_(options_.always_on_top),
      size_{options_.width, options_.height} {}

// Takes no lock itself: the caller must already hold mu_.
ShellStatus HeadlessWindow::alive() const {
  if (destroyed_) return err("window `" + options_.label + "` has been destroyed");
  return ok_unit();
}

// The check and the body run under one lock, so a destroy cannot slip between them. A body with a
// comma outside parentheses would split into two macro arguments.
#define HEADLESS_OP(body)      \
  std::lock_guard lk(mu_);     \
  if (auto a = alive(); !a.ok()) return a; \
  body;                        \
  return ok_unit()

ShellStatus HeadlessWindow::show() { HEADLESS_OP(visible_ = true); }
ShellStatus HeadlessWindow::hide() { HEADLESS_OP(visible_ = false; focused_ = false); }
// Focusing a hidden window succeeds but leaves it unfocused, and a later show does not bring the
// focus back.
ShellStatus HeadlessWindow::set_focus() { HEADLESS_OP(focused_ = visible_); }
ShellStatus HeadlessWindow::minimize() { HEADLESS_OP(minimized_ = true; focused_ = false); }
ShellStatus HeadlessWindow::unminimize() { HEADLESS_OP(minimized_ = false); }
ShellStatus HeadlessWindow::maximize() { HEADLESS_OP(maximized_ = true); }
ShellStatus HeadlessWindow::unmaximize() { HEADLESS_OP(maximized_ = false); }
ShellStatus HeadlessWindow::set_always_on_top(bool on) { HEADLESS_OP(on_top_ = on); }
ShellStatus HeadlessWindow::start_dragging() { HEADLESS_OP(++drags_); }
// Only records the request; the window keeps working until destroy, after which operations and
// queries return the error from alive.
ShellStatus HeadlessWindow::close() { HEADLESS_OP(close_requested_ = true); }
ShellStatus HeadlessWindow::destroy() { HEADLESS_OP(destroyed_ = true; visible_ = false); }
ShellStatus HeadlessWindow::set_title(const std::string& t) { HEADLESS_OP(options_.title = t); }
ShellStatus HeadlessWindow::set_size(Size s) { HEADLESS_OP(size_ = s); }
ShellStatus HeadlessWindow::set_position(Position p) { HEADLESS_OP(pos_ = p); }
ShellStatus HeadlessWindow::eval(const std::string& script) { HEADLESS_OP(scripts_.push_back(script)); }
#undef HEADLESS_OP

// The error is wrapped again because these methods return a ShellResult of a value, not a
// ShellStatus.
#define HEADLESS_QUERY(expr)   \
  std::lock_guard lk(mu_);     \
  if (auto a = alive(); !a.ok()) return err(a.error()); \
  return expr

ShellResult<bool> HeadlessWindow::is_visible() { HEADLESS_QUERY(visible_); }
ShellResult<bool> HeadlessWindow::is_minimized() { HEADLESS_QUERY(minimized_); }
ShellResult<bool> HeadlessWindow::is_maximized() { HEADLESS_QUERY(maximized_); }
ShellResult<bool> HeadlessWindow::is_focused() { HEADLESS_QUERY(focused_); }
ShellResult<bool> HeadlessWindow::is_always_on_top() { HEADLESS_QUERY(on_top_); }
ShellResult<Size> HeadlessWindow::inner_size() { HEADLESS_QUERY(size_); }
ShellResult<Position> HeadlessWindow::outer_position() { HEADLESS_QUERY(pos_); }
ShellResult<double> HeadlessWindow::scale_factor() { HEADLESS_QUERY(1.0); }
#undef HEADLESS_QUERY

// Skips the alive check so that a destroyed window can still be inspected; the app's lookups rely
// on this.
HeadlessWindow::Snapshot HeadlessWindow::snapshot() const {
  std::lock_guard lk(mu_);
  return {visible_, minimized_, maximized_, focused_, on_top_, destroyed_, close_requested_, drags_, size_, options_.title};
}

std::vector<std::string> HeadlessWindow::evaluated_scripts() const {
  std::lock_guard lk(mu_);
  return scripts_;
}

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) { return headless_window(label); }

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
  // A destroyed window's label is free again: the new window replaces the map entry, while holders
  // of the old pointer keep the destroyed object.
  if (it != windows_.end() && !it->second->snapshot().destroyed)
    return err("a window with the label `" + options.label + "` already exists");
  auto w = std::make_shared<HeadlessWindow>(options);
  windows_[options.label] = w;
  return std::shared_ptr<Window>(w);
}

ShellStatus HeadlessApp::emit(std::string_view event, const Json& payload) {
  std::lock_guard lk(mu_);
  // An empty label marks an event meant for every window.
  events_.push_back({"", std::string(event), payload});
  return ok_unit();
}

ShellStatus HeadlessApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::lock_guard lk(mu_);
  // Recorded even when no window has this label.
  events_.push_back({std::string(label), std::string(event), payload});
  return ok_unit();
}

void HeadlessApp::exit(int code) {
  {
    std::lock_guard lk(mu_);
    // The first code wins: exit(3) followed by exit(0) leaves 3.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

void HeadlessApp::restart() {
  {
    std::lock_guard lk(mu_);
    restart_ = true;
    // A code set earlier is kept, so exit(3) and then restart gives 3 with the restart flag set.
    if (!exit_code_) exit_code_ = 0;
  }
  cv_.notify_all();
}

// Returns an error and not nullopt, which would mean that the user cancelled.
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
  // The predicate covers an exit requested before the wait as well as spurious wakeups; on timeout
  // the result is still empty.
  cv_.wait_for(lk, timeout, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

}  // namespace brinvel::shell
