/*
 * Keeps a window's geometry across runs by turning the live window into a small JSON record and
 * that record back into a rectangle. While the program runs, the recorder writes the latest state
 * into a mutex-guarded cell, and a periodic tick copies it out and stores it when it differs from
 * the last save. At start-up the record is parsed, matched to one of the present monitors, fitted
 * into its work area and applied. Saved sizes are logical, while offsets, monitor bounds and
 * computed rectangles are physical, so most steps multiply or divide by a scale factor. The reset
 * and the pull-back onto a monitor reuse the same conversions.
 */
#include "app/window_geometry.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/logs.h"
#include "base/log.h"
#include "base/runtime.h"
#include "context/app_config.h"

namespace brinvel::app {
namespace {

constexpr const char* kWindowGeometryTarget = "brinvel_lib";

// Numbers in log lines the way people read them: 2 rather than 2.0, 1.5 as 1.5.
std::string num(double v) {
  char buf[64];
  // to_chars writes no terminating zero, so the string is built from the range up to p.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, p);
}

// Casting a double outside the target's range is undefined, so the ends are caught first. The
// negated test also sends NaN to 0. The cast drops the fraction (1519.9 gives 1519), which is why
// callers wanting the nearest pixel round beforehand.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Rounds halves away from zero, so -2.5 gives -3, and saturates at the limits instead of
// overflowing in the cast.
std::int32_t round_i32(double v) {
  double r = std::round(v);
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Name and scale are left out: the caller tests the name separately, and a monitor whose scale
// alone has changed still matches.
bool same_place(const MonitorInfo& a, const MonitorRef& r) {
  return a.x == r.x && a.y == r.y && a.width == r.width && a.height == r.height;
}

// There is no handle to compare, so a monitor is recognised by name and bounds together. Two
// absent names count as equal.
bool same_monitor(const MonitorInfo& a, const shell::Monitor& m) {
  return a.name == m.name && a.x == m.x && a.y == m.y && a.width == m.width && a.height == m.height;
}

// The window shell speaks logical pixels; geometry here is physical.
shell::ShellStatus set_physical_position(shell::Window& w, double x, double y) {
  // An unreadable or zero factor becomes 1, which keeps the division defined. At a factor of 1.5,
  // physical x 300 is passed on as 200.
  auto f = w.scale_factor();
  double s = f.ok() && *f > 0 ? *f : 1.0;
  return w.set_position({x / s, y / s});
}

shell::ShellStatus set_physical_size(shell::Window& w, double width, double height) {
  auto f = w.scale_factor();
  double s = f.ok() && *f > 0 ? *f : 1.0;
  return w.set_size({width / s, height / s});
}

// The position goes first because the size call reads the scale factor again, after the move was
// requested. Failures are ignored, so a refused move does not prevent the resize.
void apply_rect(shell::Window& w, const WindowRect& r) {
  (void)set_physical_position(w, r.x, r.y);
  (void)set_physical_size(w, r.width, r.height);
}

}  // namespace

// The keys must stay equal to the field names in StateWire and MonitorRefWire, which read this
// text back.
std::string serialize_window_state(const MainWindowState& s) {
  Json j = Json::object();
  j["v"] = s.v;
  j["width"] = s.width;
  j["height"] = s.height;
  if (s.offset_x) j["offset_x"] = *s.offset_x;
  if (s.offset_y) j["offset_y"] = *s.offset_y;
  if (s.monitor) {
    Json m = Json::object();
    if (s.monitor->name) m["name"] = *s.monitor->name;
    m["x"] = s.monitor->x;
    m["y"] = s.monitor->y;
    m["width"] = s.monitor->width;
    m["height"] = s.monitor->height;
    m["scale"] = s.monitor->scale;
    j["monitor"] = std::move(m);
  }
  j["maximized"] = s.maximized;
  return j.dump();
}

namespace {
struct MonitorRefWire {
  std::optional<std::string> name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  static constexpr auto fields =
      std::make_tuple(field("name", &MonitorRefWire::name), field("x", &MonitorRefWire::x),
                      field("y", &MonitorRefWire::y), field("width", &MonitorRefWire::width),
                      field("height", &MonitorRefWire::height), field("scale", &MonitorRefWire::scale));
};
// v starts at 0 here, not at 3 as in MainWindowState, so a value left unset counts as an old
// version and is dropped on restore.
struct StateWire {
  std::uint32_t v = 0;
  double width = 0, height = 0;
  std::optional<std::int32_t> offset_x, offset_y;
  std::optional<MonitorRefWire> monitor;
  std::optional<bool> maximized;
  static constexpr auto fields = std::make_tuple(
      field("v", &StateWire::v), field("width", &StateWire::width), field("height", &StateWire::height),
      field("offset_x", &StateWire::offset_x), field("offset_y", &StateWire::offset_y),
      field("monitor", &StateWire::monitor), field("maximized", &StateWire::maximized));
};
}  // namespace

// The version is copied without being judged; restore_main_window_state refuses the old ones.
Result<MainWindowState> parse_window_state(std::string_view text) {
  TRY_ASSIGN(auto j, parse_json(text));
  TRY_ASSIGN(auto w, decode<StateWire>(j));
  MainWindowState s;
  s.v = w.v;
  s.width = w.width;
  s.height = w.height;
  s.offset_x = w.offset_x;
  s.offset_y = w.offset_y;
  // Filled by position, so the order must follow the declaration of MonitorRef.
  if (w.monitor) s.monitor = MonitorRef{w.monitor->name, w.monitor->x, w.monitor->y, w.monitor->width, w.monitor->height, w.monitor->scale};
  s.maximized = w.maximized.value_or(false);
  return s;
}

WindowRect fit_window_to_monitor(const MonitorInfo& m, std::optional<std::pair<std::int32_t, std::int32_t>> position,
                                 std::uint32_t width, std::uint32_t height) {
  // 64-bit arithmetic lets a signed corner and an unsigned 32-bit extent be added without
  // wrapping.
  std::int64_t ax = m.x, ay = m.y, aw = m.width, ah = m.height;
  // A work area with a zero side counts as unknown, and the full monitor bounds are used instead.
  if (m.work_width != 0 && m.work_height != 0) {
    ax = m.work_x;
    ay = m.work_y;
    aw = m.work_width;
    ah = m.work_height;
  }
  aw = std::max<std::int64_t>(aw, 1);
  ah = std::max<std::int64_t>(ah, 1);
  // The size ends up between 1 and the area's extent. That keeps the upper bound of the clamps
  // below from falling under the lower one, which std::clamp requires.
  std::int64_t w = width == 0 ? 1 : std::min<std::int64_t>(width, aw);
  std::int64_t h = height == 0 ? 1 : std::min<std::int64_t>(height, ah);
  std::int64_t x, y;
  if (position) {
    // In an area from 0 to 1920, a window 800 wide may start at 1120 at the latest, so a position
    // of 1500 becomes 1120.
    x = std::clamp<std::int64_t>(position->first, ax, ax + aw - w);
    y = std::clamp<std::int64_t>(position->second, ay, ay + ah - h);
  } else {
    x = ax + (aw - w) / 2;
    y = ay + (ah - h) / 2;
  }
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::uint32_t>(w),
          static_cast<std::uint32_t>(h)};
}

std::optional<WindowPlacement> choose_placement(const MainWindowState& s, const std::vector<MonitorInfo>& monitors) {
  if (monitors.empty()) return std::nullopt;
  const MonitorInfo* chosen = nullptr;
  bool matched = false;
  if (s.monitor) {
    const auto& r = *s.monitor;
    // Name and place together are tried first, so that of two monitors with the same name the one
    // in the recorded place wins. The name alone comes next, for a monitor that was rearranged or
    // changed resolution.
    if (r.name) {
      for (const auto& m : monitors)
        if (m.name == r.name && same_place(m, r)) { chosen = &m; break; }
      if (!chosen)
        for (const auto& m : monitors)
          if (m.name == r.name) { chosen = &m; break; }
    }
    // Reached when the record has no name or no monitor bears it; a monitor with the same bounds
    // then stands in.
    if (!chosen)
      for (const auto& m : monitors)
        if (same_place(m, r)) { chosen = &m; break; }
    matched = chosen != nullptr;
  }
  if (!chosen) {
    for (const auto& m : monitors)
      if (m.primary) { chosen = &m; break; }
    if (!chosen) chosen = &monitors.front();
  }
  // Uses the monitor's present scale, not the recorded one, so the logical size survives a scale
  // change: 1520 at 1.25 gives 1900 physical pixels.
  auto pw = clamp_u32(std::round(s.width * chosen->scale));
  auto ph = clamp_u32(std::round(s.height * chosen->scale));
  std::optional<std::pair<std::int32_t, std::int32_t>> pos;
  // Offsets mean something only on the recorded monitor; on a fallback the position stays empty
  // and the window is centred. With an offset of 100, a monitor now at x -1920 gives -1820.
  if (matched && s.offset_x && s.offset_y)
    pos = std::make_pair(static_cast<std::int32_t>(chosen->x + *s.offset_x), static_cast<std::int32_t>(chosen->y + *s.offset_y));
  WindowPlacement p;
  p.monitor = *chosen;
  p.scale = chosen->scale;
  p.rect = fit_window_to_monitor(*chosen, pos, pw, ph);
  p.matched = matched;
  return p;
}

MonitorInfo to_monitor_info(const shell::Monitor& m, const std::optional<shell::Monitor>& primary) {
  MonitorInfo i;
  i.name = m.name;
  i.scale = m.scale;
  i.x = m.x;
  i.y = m.y;
  i.width = m.width;
  i.height = m.height;
  i.work_x = m.work_x;
  i.work_y = m.work_y;
  i.work_width = m.work_width;
  i.work_height = m.work_height;
  // Must follow the assignments of name and bounds, since same_monitor reads them from i.
  i.primary = primary && same_monitor(i, *primary);
  return i;
}

Result<std::vector<MonitorInfo>> monitor_list(shell::Window& w) {
  auto primary = w.primary_monitor();
  // A failed query for the primary only leaves every entry unmarked, and choose_placement then
  // falls back to the first monitor. A failed listing is returned as an error.
  std::optional<shell::Monitor> p = primary.ok() ? *primary : std::nullopt;
  TRY_ASSIGN(auto all, w.available_monitors());
  std::vector<MonitorInfo> out;
  for (const auto& m : all) out.push_back(to_monitor_info(m, p));
  return out;
}

void restore_main_window_state(shell::Window& window, platform::SettingsStore* store) {
  if (!store) return;
  auto stored = store->get(kMainWindowStateKey);
  if (!stored.ok() || !*stored) return;
  auto parsed = parse_window_state(**stored);
  if (!parsed.ok()) {
    log::warn(kWindowGeometryTarget, "[window-state] 解析失败，回退默认尺寸: " + parsed.error().text());
    return;
  }
  const auto& s = *parsed;
  if (s.v < 3) {
    log::warn(kWindowGeometryTarget, "[window-state] 丢弃旧版本记录 v" + std::to_string(s.v) +
                                         "（物理像素语义，混合 DPI 多屏下无法安全解读），回退默认尺寸");
    return;
  }
  if (s.maximized) {
    (void)window.maximize();
    platform::append_startup_log("窗口几何: 还原为最大化");
    return;
  }
  auto monitors = monitor_list(window);
  std::optional<WindowPlacement> placement;
  // A failed listing and an empty one both leave placement unset and end in the same branch below.
  if (monitors.ok()) placement = choose_placement(s, *monitors);
  if (!placement) {
    platform::append_startup_log("窗口几何: 取不到显示器信息，保持默认尺寸");
    return;
  }
  apply_rect(window, placement->rect);

  // A window that lands on a monitor of another scale than the one chosen
  // (the window manager may place it differently) is sized for that monitor.
  std::string note;
  auto current = window.current_monitor();
  auto fresh = monitor_list(window);
  if (current.ok() && *current && fresh.ok()) {
    for (const auto& m : *fresh) {
      if (!same_monitor(m, **current)) continue;
      // The tolerance keeps floating-point noise from triggering a second resize.
      if (std::fabs(m.scale - placement->scale) > 1e-6) {
        // A list of one forces the choice onto this monitor. A window 1000 logical pixels wide,
        // first sized for scale 1, becomes 1500 physical pixels at 1.5. Unless this is the
        // recorded monitor, it is also centred.
        if (auto again = choose_placement(s, {m})) {
          apply_rect(window, again->rect);
          note = "；实际落在缩放 " + num(m.scale) + " 的屏上，已按该屏重算为 " + std::to_string(again->rect.width) + "x" +
                 std::to_string(again->rect.height);
        }
      }
      break;
    }
  }
  // Refers to the first placement; a recalculated size appears only in note.
  const auto& r = placement->rect;
  platform::append_startup_log("窗口几何: 还原 逻辑 " + num(s.width) + "x" + num(s.height) + " → 物理 " + std::to_string(r.width) +
                     "x" + std::to_string(r.height) + " @ (" + std::to_string(r.x) + "," + std::to_string(r.y) +
                     ")，屏 " + placement->monitor.name.value_or("<未命名>") +
                     (placement->matched ? "" : "（上次那块屏不在了，落主屏居中）") + note);
}

namespace {
// Null when no configured window is labelled "main"; both callers then use their built-in sizes.
const shell::WindowOptions* configured_main() {
  for (const auto& w : context::application_config().windows)
    if (w.label == "main") return &w;
  return nullptr;
}
}  // namespace

WindowMinSize main_window_min_size() {
  WindowMinSize m;
  if (auto w = configured_main()) {
    // Each dimension falls back separately, so a configuration may set just one of them.
    m.width = w->min_width.value_or(900);
    m.height = w->min_height.value_or(600);
  }
  return m;
}

std::pair<std::uint32_t, std::uint32_t> default_main_window_size() {
  if (auto w = configured_main()) return {clamp_u32(w->width), clamp_u32(w->height)};
  return {1520, 880};
}

void record_main_window_state(shell::Window& window, WindowStateCell& cell, const WindowMinSize& min,
                              std::optional<shell::Size> new_inner, std::optional<double> scale) {
  if (!scale) {
    auto f = window.scale_factor();
    if (!f.ok()) return;
    scale = *f;
  }
  if (!new_inner) {
    auto s = window.inner_size();
    if (!s.ok()) return;
    // inner_size is logical while an event carries physical pixels. Multiplying here brings both
    // to one unit before the common division below.
    new_inner = shell::Size{s->width * *scale, s->height * *scale};
  }
  auto minimized = window.is_minimized();
  // A minimized window's geometry is not worth restoring, so the cell keeps what it had.
  if (minimized.ok() && *minimized) return;
  auto maximized = window.is_maximized();
  if (maximized.ok() && *maximized) {
    // The last normal geometry stays, so that un-maximizing after a restart
    // has somewhere to go.
    std::lock_guard lk(cell.mu);
    // With nothing recorded yet, this yields a state of width 0 that is marked maximized;
    // save_window_state_tick accepts that combination.
    MainWindowState s = cell.state.value_or(MainWindowState{});
    s.maximized = true;
    cell.state = s;
    return;
  }
  double lw = new_inner->width / *scale;
  double lh = new_inner->height / *scale;
  // One logical pixel of slack absorbs rounding: with a minimum of 900, a width of 899.2 is
  // recorded and 898.5 is ignored.
  if (lw + 1 < min.width || lh + 1 < min.height) return;

  // Starting from a fresh state also clears the maximized flag. If the monitor or position cannot
  // be read, the size is still kept, and a restore centres it on the fallback monitor.
  MainWindowState s;
  s.width = lw;
  s.height = lh;
  auto mon = window.current_monitor();
  auto pos = window.outer_position();
  if (mon.ok() && *mon && pos.ok()) {
    const auto& m = **mon;
    s.monitor = MonitorRef{m.name, m.x, m.y, m.width, m.height, m.scale};
    // A logical x of 1380 at scale 1.5 is 2070 physical; on a monitor starting at 1920 the offset
    // is 150.
    s.offset_x = round_i32(pos->x * *scale) - m.x;
    s.offset_y = round_i32(pos->y * *scale) - m.y;
  }
  // Locked only after the window queries are done, so the saver never waits on them.
  std::lock_guard lk(cell.mu);
  cell.state = s;
}

bool save_window_state_tick(WindowStateCell& cell, platform::SettingsStore& store, std::optional<MainWindowState>& last_saved) {
  std::optional<MainWindowState> current;
  {
    std::lock_guard lk(cell.mu);
    // Copied out so that the lock is not held during the store write, which would block the
    // recorder.
    current = cell.state;
  }
  if (!current) return false;
  // A width that is not positive is useful only with the maximized flag, whose restore does not
  // need a size.
  if (!current->maximized && !(current->width > 0)) return false;
  if (last_saved && *last_saved == *current) return false;
  auto stored = store.set(kMainWindowStateKey, serialize_window_state(*current));
  if (!stored.ok()) {
    log::warn(kWindowGeometryTarget, "[window-state] 保存失败: " + stored.error().text());
    return false;
  }
  // Set only after a successful write, so a failed save is tried again on the next tick.
  last_saved = current;
  return true;
}

void start_main_window_state_saver(std::shared_ptr<WindowStateCell> cell, std::shared_ptr<platform::SettingsStore> store) {
  // Starts empty, so the first usable state is written. The task shares ownership of it, the cell
  // and the store, which keeps all three alive between ticks.
  auto last = std::make_shared<std::optional<MainWindowState>>();
  constexpr std::chrono::milliseconds kTick{800};
  (void)Runtime::global().spawn_every(kTick, kTick, [cell = std::move(cell), store = std::move(store), last] {
    (void)save_window_state_tick(*cell, *store, *last);
  });
}

DefaultWindowGeometry get_default_window_geometry() {
  auto [w, h] = default_main_window_size();
  auto m = main_window_min_size();
  return {w, h, clamp_u32(m.width), clamp_u32(m.height)};
}

Result<EnsureVisibleResult> ensure_window_visible(shell::Window& w) {
  TRY_ASSIGN(auto pos, w.outer_position());
  TRY_ASSIGN(bool fullscreen, w.is_fullscreen());
  TRY_ASSIGN(bool maximized, w.is_maximized());
  TRY_ASSIGN(double scale, w.scale_factor());
  std::int32_t x = round_i32(pos.x * scale), y = round_i32(pos.y * scale);
  // A fullscreen or maximized window is left alone, and its present position is reported in
  // physical pixels.
  if (fullscreen || maximized) return EnsureVisibleResult{false, x, y};
  TRY_ASSIGN(auto size, w.outer_size());
  std::int64_t ww = std::llround(size.width * scale), wh = std::llround(size.height * scale);
  TRY_ASSIGN(auto current, w.current_monitor());
  std::optional<shell::Monitor> mon = current;
  if (!mon) {
    TRY_ASSIGN(auto primary, w.primary_monitor());
    mon = primary;
  }
  if (!mon) return err(std::string("未检测到可用显示器"));
  // Works on one axis. A window that starts before the monitor, or is at least as large as it, is
  // aligned to the start; otherwise its far edge is pulled in. On an extent of 1920 with size 800,
  // 1500 becomes 1120 and -50 becomes 0.
  auto place = [](std::int64_t v, std::int64_t start, std::int64_t extent, std::int64_t size) -> std::int64_t {
    if (extent > size && v >= start) return std::min(v, start + extent - size);
    return start;
  };
  std::int64_t nx = place(x, mon->x, mon->width, ww);
  std::int64_t ny = place(y, mon->y, mon->height, wh);
  if (nx == x && ny == y) return EnsureVisibleResult{false, x, y};
  TRY(set_physical_position(w, static_cast<double>(nx), static_cast<double>(ny)));
  return EnsureVisibleResult{true, static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny)};
}

Result<std::array<std::uint32_t, 2>> reset_main_window_size(shell::AppHandle& app, platform::SettingsStore* store) {
  auto [w, h] = default_main_window_size();
  auto window = app.get_window("main");
  if (!window) return err(std::string("主窗口不存在"));
  // Leaves the maximized state first so that the size set below applies to a normal window; a
  // failure here does not stop the reset.
  if (auto m = window->is_maximized(); m.ok() && *m) (void)window->unmaximize();

  std::optional<MonitorInfo> mon;
  auto current = window->current_monitor();
  auto list = monitor_list(*window);
  if (current.ok() && *current && list.ok()) {
    for (const auto& m : *list)
      if (same_monitor(m, **current)) { mon = m; break; }
  }
  std::array<std::uint32_t, 2> reported{w, h};
  if (mon) {
    auto pw = std::max<std::uint32_t>(1, clamp_u32(std::round(w * mon->scale)));
    auto ph = std::max<std::uint32_t>(1, clamp_u32(std::round(h * mon->scale)));
    auto r = fit_window_to_monitor(*mon, std::nullopt, pw, ph);
    if (auto s = set_physical_size(*window, r.width, r.height); !s.ok()) return err("设置窗口大小失败: " + s.error().text());
    if (auto s = set_physical_position(*window, r.x, r.y); !s.ok()) return err("设置窗口位置失败: " + s.error().text());
    // Reports the size after fitting, back in logical pixels. A default of 1520x880 at scale 1.5
    // asks for 2280x1320; a 1920x1080 work area cuts that to 1920x1080, reported as 1280x720.
    reported = {clamp_u32(std::round(r.width / mon->scale)), clamp_u32(std::round(r.height / mon->scale))};
  } else {
    // Without a known monitor there is nothing to fit against, so the logical size goes straight
    // to the shell, which also does the centring.
    if (auto s = window->set_size({static_cast<double>(w), static_cast<double>(h)}); !s.ok())
      return err("设置窗口大小失败: " + s.error().text());
    if (auto s = window->center(); !s.ok()) return err("窗口居中失败: " + s.error().text());
  }
  // The window already has its new size by now, so an error from here on concerns only the saved
  // record.
  if (!store) return AppError::database("设置存储不可用");
  if (auto d = store->remove(kMainWindowStateKey); !d.ok()) return d.error();
  log::info(kWindowGeometryTarget, "[window-state] 已还原默认窗口大小 " + std::to_string(reported[0]) + "x" +
                                       std::to_string(reported[1]) + " 并清除保存的几何");
  return reported;
}

}  // namespace brinvel::app
