#pragma once
// The main window's geometry: its size in logical pixels, the monitor it was
// on and its offset there are kept in the setting "app.mainWindowState" and
// brought back at start-up onto whatever monitors exist then (the primary one,
// centred, when the recorded monitor is gone).
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "app/setting_decls.h"

namespace brinvel::app {


struct MonitorRef {
  std::optional<std::string> name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool operator==(const MonitorRef&) const = default;
};

struct MainWindowState {
  std::uint32_t v = 3;
  double width = 0, height = 0;  // logical pixels
  std::optional<std::int32_t> offset_x, offset_y;  // physical pixels from the monitor's corner
  std::optional<MonitorRef> monitor;
  bool maximized = false;
  bool operator==(const MainWindowState&) const = default;
};

// Compact JSON, absent values left out.
std::string serialize_window_state(const MainWindowState& s);
Result<MainWindowState> parse_window_state(std::string_view text);

struct MonitorInfo {
  std::optional<std::string> name;
  double scale = 1.0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  bool primary = false;
};

struct WindowRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowPlacement {
  MonitorInfo monitor;
  double scale = 1.0;
  WindowRect rect;  // physical pixels
  bool matched = false;
};

// Keeps a window of the given physical size inside the monitor's work area;
// without a position it is centred there.
WindowRect fit_window_to_monitor(const MonitorInfo& m, std::optional<std::pair<std::int32_t, std::int32_t>> position,
                                 std::uint32_t width, std::uint32_t height);
// The recorded monitor when it still exists, else the primary one (matched false).
std::optional<WindowPlacement> choose_placement(const MainWindowState& s, const std::vector<MonitorInfo>& monitors);
MonitorInfo to_monitor_info(const shell::Monitor& m, const std::optional<shell::Monitor>& primary);
Result<std::vector<MonitorInfo>> monitor_list(shell::Window& w);

// Applies the saved state to the main window at start-up; its lines go to the start-up log.
void restore_main_window_state(shell::Window& window, platform::SettingsStore* store);

// The latest recorded state, shared by the recorder and the saver.
struct WindowStateCell {
  std::mutex mu;
  std::optional<MainWindowState> state;
};

struct WindowMinSize {
  double width = 900, height = 600;
};
// The configured minimum of "main" (900 x 600 when none).
WindowMinSize main_window_min_size();
// The configured size of "main" (1520 x 880 without a "main" window).
std::pair<std::uint32_t, std::uint32_t> default_main_window_size();

// Records the main window's geometry after a resize, move or scale change.
// new_inner: the physical inner size the event carried; scale: the factor it carried.
void record_main_window_state(shell::Window& window, WindowStateCell& cell, const WindowMinSize& min,
                              std::optional<shell::Size> new_inner = std::nullopt,
                              std::optional<double> scale = std::nullopt);

// One tick of the saver: stores the cell's state when it changed since the
// last save; returns whether it stored.
bool save_window_state_tick(WindowStateCell& cell, platform::SettingsStore& store, std::optional<MainWindowState>& last_saved);
// Ticks every 800 ms for the life of the process.
void start_main_window_state_saver(std::shared_ptr<WindowStateCell> cell, std::shared_ptr<platform::SettingsStore> store);

struct DefaultWindowGeometry {
  std::uint32_t width = 0, height = 0, minWidth = 0, minHeight = 0;
  static constexpr auto fields =
      std::make_tuple(field("width", &DefaultWindowGeometry::width), field("height", &DefaultWindowGeometry::height),
                      field("minWidth", &DefaultWindowGeometry::minWidth),
                      field("minHeight", &DefaultWindowGeometry::minHeight));
};
DefaultWindowGeometry get_default_window_geometry();

struct EnsureVisibleResult {
  bool moved = false;
  std::int32_t x = 0, y = 0;
  static constexpr auto fields = std::make_tuple(field("moved", &EnsureVisibleResult::moved),
                                                 field("x", &EnsureVisibleResult::x), field("y", &EnsureVisibleResult::y));
};
Result<EnsureVisibleResult> ensure_window_visible(shell::Window& window);

Result<std::array<std::uint32_t, 2>> reset_main_window_size(shell::AppHandle& app, platform::SettingsStore* store);

}  // namespace brinvel::app
