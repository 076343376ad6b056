#pragma once
// A window as the core sees it. Every operation may be called from any
// thread; the shell forwards it to its main thread and waits for the answer.
// Failures carry the shell's own error text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::shell {

using ShellStatus = Status<>;
template <class T>
using ShellResult = Result<T>;

struct Size {
  double width = 0;
  double height = 0;
};
struct Position {
  double x = 0;
  double y = 0;
};

// A display as the shell reports it, in physical pixels: its position and
// full size, its work area (without panels and docks) and its scale factor.
struct Monitor {
  std::optional<std::string> name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
};

// How a window is created: the settings of a window definition.
struct WindowOptions {
  std::string label;
  std::string url = "index.html";  // relative: served from the embedded interface
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool resizable = true;
  bool shadow = true;
  bool maximized = false;
  // #RRGGBBAA painted before the page renders.
  std::optional<std::uint32_t> background_rgba;
  // The window takes the whole primary monitor (size and place above are ignored).
  bool cover_monitor = false;
  // Pointer events pass through the window to what lies below it.
  bool ignore_cursor = false;
  // The label of the window that owns this one (it stays above its owner and
  // goes with it); none, or an owner that does not exist: a window of its own.
  std::optional<std::string> owner;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual ShellStatus show() = 0;
  virtual ShellStatus hide() = 0;
  virtual ShellStatus set_focus() = 0;
  virtual ShellStatus minimize() = 0;
  virtual ShellStatus unminimize() = 0;
  virtual ShellStatus maximize() = 0;
  virtual ShellStatus unmaximize() = 0;
  virtual ShellStatus set_always_on_top(bool on) = 0;
  virtual ShellStatus start_dragging() = 0;
  // A close request: the program's close handler may prevent it.
  virtual ShellStatus close() = 0;
  // Destroys the window at once, without a close request.
  virtual ShellStatus destroy() = 0;
  virtual ShellStatus set_title(const std::string& title) = 0;
  virtual ShellStatus set_size(Size logical) = 0;
  virtual ShellStatus set_position(Position logical) = 0;

  virtual ShellResult<bool> is_visible() = 0;
  virtual ShellResult<bool> is_minimized() = 0;
  virtual ShellResult<bool> is_maximized() = 0;
  virtual ShellResult<bool> is_focused() = 0;
  virtual ShellResult<bool> is_always_on_top() = 0;
  virtual ShellResult<Size> inner_size() = 0;  // logical pixels
  virtual ShellResult<Position> outer_position() = 0;
  virtual ShellResult<double> scale_factor() = 0;
  // Whether the window has been on screen since it was created, hidden now
  // or not: one hidden after it was shown was hidden on purpose.
  virtual ShellResult<bool> was_shown() = 0;

  // Runs a script in the window's page without waiting for a value.
  virtual ShellStatus eval(const std::string& script) = 0;

  // Geometry beyond the basics, used by the main window's restore and the
  // visibility check. A shell that cannot answer says so.
  virtual ShellResult<bool> is_fullscreen() { return err(std::string("is_fullscreen is not supported by this shell")); }
  virtual ShellResult<Size> outer_size() { return err(std::string("outer_size is not supported by this shell")); }
  virtual ShellStatus center() { return err(std::string("center is not supported by this shell")); }
  // The monitor the window is on; nullopt when the shell cannot tell.
  virtual ShellResult<std::optional<Monitor>> current_monitor() {
    return err(std::string("current_monitor is not supported by this shell"));
  }
  virtual ShellResult<std::optional<Monitor>> primary_monitor() {
    return err(std::string("primary_monitor is not supported by this shell"));
  }
  virtual ShellResult<std::vector<Monitor>> available_monitors() {
    return err(std::string("available_monitors is not supported by this shell"));
  }
};

}  // namespace brinvel::shell
