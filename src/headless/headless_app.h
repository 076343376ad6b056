#pragma once
// A window shell without a display: windows are records of their state,
// events are kept for inspection. Tests and command-line runs use it.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/app_handle.h"

namespace brinvel::shell {

class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(WindowOptions o);
  std::string label() const override { return options_.label; }
  // The options the window was created with.
  const WindowOptions& options() const { return options_; }
  ShellStatus show() override;
  ShellStatus hide() override;
  ShellStatus set_focus() override;
  ShellStatus minimize() override;
  ShellStatus unminimize() override;
  ShellStatus maximize() override;
  ShellStatus unmaximize() override;
  ShellStatus set_always_on_top(bool on) override;
  ShellStatus start_dragging() override;
  ShellStatus close() override;
  ShellStatus destroy() override;
  ShellStatus set_title(const std::string& title) override;
  ShellStatus set_size(Size s) override;
  ShellStatus set_position(Position p) override;
  ShellResult<bool> is_visible() override;
  ShellResult<bool> was_shown() override;
  ShellResult<bool> is_minimized() override;
  ShellResult<bool> is_maximized() override;
  ShellResult<bool> is_focused() override;
  ShellResult<bool> is_always_on_top() override;
  ShellResult<Size> inner_size() override;
  ShellResult<Position> outer_position() override;
  ShellResult<double> scale_factor() override;
  ShellStatus eval(const std::string& script) override;
  ShellResult<bool> is_fullscreen() override;
  ShellResult<Size> outer_size() override;
  ShellStatus center() override;
  ShellResult<std::optional<Monitor>> current_monitor() override;
  ShellResult<std::optional<Monitor>> primary_monitor() override;
  ShellResult<std::vector<Monitor>> available_monitors() override;

  // The displays the window can be on (none by default) and which is primary.
  // The window keeps its place in physical pixels; logical values are those
  // divided by the scale of the monitor it is on.
  void set_monitors(std::vector<Monitor> monitors, size_t primary = 0);
  void set_fullscreen(bool on);
  struct PhysicalBounds {
    double x, y, width, height;
  };
  PhysicalBounds physical_bounds() const;

  // What tests look at.
  struct Snapshot {
    bool visible, minimized, maximized, focused, always_on_top, destroyed, close_requested;
    int drags;
    Size size;
    std::string title;
  };
  Snapshot snapshot() const;
  std::vector<std::string> evaluated_scripts() const;

 private:
  ShellStatus alive() const;
  mutable std::mutex mu_;
  WindowOptions options_;
  bool visible_, shown_, minimized_ = false, maximized_, focused_ = false, on_top_, destroyed_ = false, close_requested_ = false;
  int drags_ = 0;
  double scale_locked() const;
  const Monitor* monitor_at_locked() const;
  Size phys_size_;
  Position phys_pos_{};
  bool fullscreen_ = false;
  std::vector<Monitor> monitors_;
  size_t primary_ = 0;
  std::vector<std::string> scripts_;
};

struct EmittedEvent {
  std::string target;  // empty: every window
  std::string event;
  Json payload;
};

class HeadlessApp : public AppHandle {
 public:
  // Registers the child web views (HeadlessChildViews) as managed state.
  HeadlessApp();
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  ShellResult<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  void exit(int code) override;
  void restart() override;
  void run_on_main(std::function<void()> work) override { work(); }
  ShellResult<std::optional<std::vector<std::string>>> file_dialog(const FileDialogOptions& options) override;
  ShellResult<bool> message_dialog(const std::string& title, const std::string& message, MessageKind kind,
                                   bool ask) override;

  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
  std::vector<EmittedEvent> events() const;
  // Called with every event emitted from now on, on the emitting thread,
  // outside the shell's lock: a command-line runner streams events out as they
  // happen instead of reading them at the end. Events handed to a listener are
  // not also kept in events(), so a long conversation of streamed answers does
  // not grow the shell's memory.
  using EventListener = std::function<void(const EmittedEvent&)>;
  void set_event_listener(EventListener listener);
  std::optional<int> exit_code() const;
  bool restart_requested() const;
  // Waits until exit() is called or the time passes.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 protected:
  ShellStatus send_event(std::optional<std::string_view> label, std::string_view event, const Json& payload) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  std::shared_ptr<const EventListener> listener_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  ShellStatus record(EmittedEvent e);
};

}  // namespace brinvel::shell
