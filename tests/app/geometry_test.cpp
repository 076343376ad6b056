/*
 * Covers the life of the main window's saved geometry: writing it as JSON, fitting it to a
 * monitor, restoring it, recording changes, and the commands that pull the window back or reset
 * it. Records hold the size in logical units and the offset in physical pixels from the monitor's
 * corner, so a restore multiplies only the size by the scale. Recording fills a WindowStateCell,
 * and a separate tick writes that cell to the settings store when it has changed. The window tests
 * set their monitors on a headless window and compare physical bounds, and some also read the line
 * left in the startup log.
 */
#include <gtest/gtest.h>

#include "app/window_geometry.h"
#include "context/app_config.h"
#include "headless/headless_app.h"
#include "support.h"

namespace brinvel::app {
namespace {

// The work area starts at the monitor's corner and loses a strip of 40 pixels at the bottom unless
// told otherwise. A monitor 1200 high thus offers 1160, which the centring sums below rely on.
shell::Monitor monitor(std::optional<std::string> name, int x, int y, unsigned w, unsigned h, double scale,
                       unsigned panel = 40) {
  return shell::Monitor{std::move(name), x, y, w, h, x, y, w, h - panel, scale};
}

struct GeometryFixture {
  // Declared first, so it is built before the app and destroyed after it, and log lines written in
  // between land in this home.
  testing::TestHome home;
  shell::HeadlessApp app;
  std::shared_ptr<shell::HeadlessWindow> main;
  std::shared_ptr<platform::MemorySettingsStore> store = std::make_shared<platform::MemorySettingsStore>();
  GeometryFixture() {
    (void)app.create_window(context::main_window_definition());
    main = app.headless_window("main");
  }
  void saved(const std::string& json) { (void)store->set(kMainWindowStateKey, json); }
  // Returns the last geometry line of the log, or an empty string when none was written.
  std::string geometry_line() const { return testing::last_line_with(home.logs / "brinvel-startup.log", "窗口几何"); }
};

TEST(WindowStateRecord, SerialisesCompactlyInFieldOrder) {
  MainWindowState s;
  s.width = 1280;
  s.height = 800.5;
  s.offset_x = 10;
  s.offset_y = -5;
  s.monitor = MonitorRef{std::string("DP-1"), 1920, 0, 2560, 1440, 2};
  // Whole numbers in floating-point fields keep their ".0", while offsets and monitor pixels are
  // integers. Text equality fixes both this and the order of the fields.
  EXPECT_EQ(serialize_window_state(s),
            R"({"v":3,"width":1280.0,"height":800.5,"offset_x":10,"offset_y":-5,)"
            R"("monitor":{"name":"DP-1","x":1920,"y":0,"width":2560,"height":1440,"scale":2.0},"maximized":false})");
  auto back = parse_window_state(serialize_window_state(s));
  ASSERT_TRUE(back.ok()) << back.error().text().shown(words_for_test());
  EXPECT_EQ(*back, s);

  MainWindowState bare;
  bare.maximized = true;
  // Unset offsets and an unset monitor are left out altogether and not written as null.
  EXPECT_EQ(serialize_window_state(bare), R"({"v":3,"width":0.0,"height":0.0,"maximized":true})");
  // A record that lacks required fields is refused, not filled up with defaults, so a damaged one
  // cannot restore a window of zero width.
  EXPECT_FALSE(parse_window_state(R"({"v":3,"height":1})").ok());
}

// The size is cut to the area first and the position is then limited to what is left. For 1000x600
// in 1920x1040 the centre is (460, 220) and the furthest corner is (920, 440), which is where the
// wish for (1500, 900) ends. A size of 0 is raised to 1.
TEST(WindowFit, KeepsTheWindowInsideTheWorkArea) {
  MonitorInfo m;
  m.x = 0, m.y = 0, m.width = 1920, m.height = 1080, m.work_x = 0, m.work_y = 0, m.work_width = 1920, m.work_height = 1040;
  struct Case {
    std::optional<std::pair<int, int>> pos;
    unsigned w, h;
    WindowRect expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1000, 600, {460, 220, 1000, 600}},          // centred
      {std::make_pair(1500, 900), 1000, 600, {920, 440, 1000, 600}},  // pulled back in
      {std::make_pair(-300, -20), 800, 600, {0, 0, 800, 600}},
      {std::nullopt, 4000, 3000, {0, 0, 1920, 1040}},            // larger than the area
      {std::nullopt, 0, 0, {959, 519, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_window_to_monitor(m, c.pos, c.w, c.h), c.expected);
  MonitorInfo no_work = m;
  no_work.work_width = 0;  // a shell without work areas: the full monitor counts
  // The height of 1080 survives and y is 0 because the full monitor is used; a work area of 1040
  // would have cut it.
  EXPECT_EQ(fit_window_to_monitor(no_work, std::nullopt, 1000, 1080), (WindowRect{460, 0, 1000, 1080}));
}

TEST(WindowRestore, MonitorThatIsGoneFallsBackToThePrimaryCentred) {
  GeometryFixture f;
  // Saved on a 4K monitor at scale 2 to the right; now only a laptop panel at 1.25 exists.
  f.main->set_monitors({monitor(std::string("eDP-1"), 0, 0, 1920, 1200, 1.25)});
  f.saved(R"({"v":3,"width":1280.0,"height":800.0,"offset_x":100,"offset_y":50,)"
          R"("monitor":{"name":"DP-2","x":1920,"y":0,"width":3840,"height":2160,"scale":2.0},"maximized":false})");
  restore_main_window_state(*f.main, f.store.get());
  auto b = f.main->physical_bounds();
  // The logical size takes the scale of the monitor it lands on: 1280 x 1.25 = 1600 and 800 x 1.25
  // = 1000. The recorded scale of 2 and the recorded offset play no part.
  EXPECT_EQ(b.width, 1600);
  EXPECT_EQ(b.height, 1000);
  EXPECT_EQ(b.x, (1920 - 1600) / 2);
  EXPECT_EQ(b.y, (1160 - 1000) / 2);
  // Compared from the marker onward, so whatever the log puts in front of it does not matter.
  EXPECT_EQ(f.geometry_line().substr(f.geometry_line().find("窗口几何")),
            "窗口几何: 还原 逻辑 1280x800 → 物理 1600x1000 @ (160,80)，屏 eDP-1（上次那块屏不在了，落主屏居中）");
}

TEST(WindowRestore, SameMonitorKeepsTheOffsetAndScalesTheSize) {
  GeometryFixture f;
  f.main->set_monitors({monitor(std::string("eDP-1"), 0, 0, 1920, 1200, 1.0),
                        monitor(std::string("DP-2"), 1920, 0, 3840, 2160, 2.0)});
  f.saved(R"({"v":3,"width":1280.0,"height":800.0,"offset_x":100,"offset_y":50,)"
          R"("monitor":{"name":"DP-2","x":1920,"y":0,"width":3840,"height":2160,"scale":2.0},"maximized":false})");
  restore_main_window_state(*f.main, f.store.get());
  auto b = f.main->physical_bounds();
  // The monitor's corner at 1920 plus the offset of 100. The offset is in physical pixels and is
  // not multiplied by the scale of 2, unlike the size, which doubles.
  EXPECT_EQ(b.x, 2020);
  EXPECT_EQ(b.y, 50);
  EXPECT_EQ(b.width, 2560);
  EXPECT_EQ(b.height, 1600);
  // The logical size the interface sees is the recorded one.
  EXPECT_EQ(f.main->snapshot().size.width, 1280);
}

TEST(WindowRestore, OffsetsOutsideTheMonitorArePulledIn) {
  GeometryFixture f;
  f.main->set_monitors({monitor(std::string("DP-1"), 0, 0, 1920, 1080, 1.0)});
  f.saved(R"({"v":3,"width":1000.0,"height":700.0,"offset_x":1700,"offset_y":900,)"
          R"("monitor":{"name":"DP-1","x":0,"y":0,"width":1920,"height":1080,"scale":1.0},"maximized":false})");
  restore_main_window_state(*f.main, f.store.get());
  auto b = f.main->physical_bounds();
  // The saved corner would put the right edge at 1700 + 1000 = 2700. The furthest fitting corner
  // is 1920 - 1000 = 920 across and 1040 - 700 = 340 down.
  EXPECT_EQ(b.x, 920);
  EXPECT_EQ(b.y, 340);
}

TEST(WindowRestore, RecordsThatCannotBeUsedLeaveTheConfiguredSize) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool with_monitors;
    std::string log_line;  // "" when nothing is logged
  };
  const std::vector<Case> cases = {
      {"no record", std::nullopt, true, ""},
      {"old version", std::string(R"({"v":2,"width":3000.0,"height":2000.0,"maximized":false})"), true, ""},
      {"not JSON", std::string("{"), true, ""},
      {"no monitors", std::string(R"({"v":3,"width":1000.0,"height":700.0,"maximized":false})"), false,
       "窗口几何: 取不到显示器信息，保持默认尺寸"},
  };
  for (const auto& c : cases) {
    // Every row gets a new home and log, so a line from an earlier row cannot be mistaken for this
    // one's.
    GeometryFixture f;
    if (c.with_monitors) f.main->set_monitors({monitor(std::string("DP-1"), 0, 0, 1920, 1080, 1.0)});
    if (c.stored) f.saved(*c.stored);
    restore_main_window_state(*f.main, f.store.get());
    auto b = f.main->physical_bounds();
    // 1540x880 is the size from the window definition at scale 1. The old record asks for
    // 3000x2000, so applying it by mistake would show.
    EXPECT_EQ(b.width, 1540) << c.name;
    EXPECT_EQ(b.height, 880) << c.name;
    auto line = f.geometry_line();
    if (c.log_line.empty()) {
      EXPECT_EQ(line, "") << c.name;
    } else {
      EXPECT_NE(line.find(c.log_line), std::string::npos) << c.name;
    }
  }
}

TEST(WindowRestore, MaximizedRecordOnlyMaximizes) {
  GeometryFixture f;
  f.main->set_monitors({monitor(std::string("DP-1"), 0, 0, 1920, 1080, 1.0)});
  f.saved(R"({"v":3,"width":1000.0,"height":700.0,"maximized":true})");
  restore_main_window_state(*f.main, f.store.get());
  EXPECT_TRUE(f.main->snapshot().maximized);
  // The recorded 1000x700 is not applied underneath, so the normal bounds are still the configured
  // ones.
  EXPECT_EQ(f.main->physical_bounds().width, 1540);
  EXPECT_NE(f.geometry_line().find("窗口几何: 还原为最大化"), std::string::npos);
}

TEST(WindowRecorder, RecordsLogicalSizeMonitorAndOffset) {
  GeometryFixture f;
  f.main->set_monitors({monitor(std::string("DP-1"), 0, 0, 1920, 1080, 1.0),
                        monitor(std::string("DP-2"), 1920, 0, 3840, 2160, 2.0)});
  WindowStateCell cell;
  (void)f.main->set_position({1060, 10});  // on DP-1 at scale 1
  (void)f.main->set_size({1200, 800});
  // The pair is the smallest logical size worth recording. A smaller reading is ignored, so that a
  // passing odd size cannot replace a good record.
  record_main_window_state(*f.main, cell, {900, 600});
  ASSERT_TRUE(cell.state);
  EXPECT_EQ(cell.state->width, 1200);
  EXPECT_EQ(cell.state->offset_x, 1060);
  // The window spans 1060 to 2260 and so crosses onto DP-2 at 1920, but it belongs to DP-1, where
  // its corner and 860 of its 1200 pixels lie.
  EXPECT_EQ(cell.state->monitor->name, "DP-1");

  // Too small in one dimension: the previous record stays.
  auto before = *cell.state;
  // Here size and scale are passed in and take the place of the window's own. A width of 898 is
  // two below the minimum, one more than the slack allows.
  record_main_window_state(*f.main, cell, {900, 600}, shell::Size{898, 800}, 1.0);
  EXPECT_EQ(*cell.state, before);
  record_main_window_state(*f.main, cell, {900, 600}, shell::Size{899.5, 800}, 1.0);  // within the pixel of slack
  EXPECT_EQ(cell.state->width, 899.5);

  // Maximizing keeps the last normal size.
  (void)f.main->maximize();
  record_main_window_state(*f.main, cell, {900, 600});
  EXPECT_TRUE(cell.state->maximized);
  // Only the flag changes. With the normal size kept, leaving the maximized state after a restart
  // can still return to it.
  EXPECT_EQ(cell.state->width, 899.5);

  // Minimized: nothing.
  (void)f.main->unmaximize();
  (void)f.main->minimize();
  // The record still says maximized, as nothing was recorded after the window left that state. The
  // minimized call must leave even that alone, although its size of 1500x900 would be usable.
  auto kept = *cell.state;
  record_main_window_state(*f.main, cell, {900, 600}, shell::Size{1500, 900}, 1.0);
  EXPECT_EQ(*cell.state, kept);
}

TEST(WindowSaver, SavesOnlyChangedUsableRecords) {
  platform::MemorySettingsStore store;
  WindowStateCell cell;
  // Holds the record saved last, and the tick updates it on each save. Comparing with it keeps a
  // periodic call from writing the same text again and again.
  std::optional<MainWindowState> last;
  EXPECT_FALSE(save_window_state_tick(cell, store, last));  // empty
  cell.state = MainWindowState{};
  EXPECT_FALSE(save_window_state_tick(cell, store, last));  // width 0, not maximized
  cell.state->width = 1000;
  cell.state->height = 700;
  EXPECT_TRUE(save_window_state_tick(cell, store, last));
  EXPECT_EQ(*store.get(kMainWindowStateKey).value(), serialize_window_state(*cell.state));
  EXPECT_FALSE(save_window_state_tick(cell, store, last));  // unchanged
  // Size and flag stay the same, so this shows that a change of monitor alone is enough for a
  // save.
  cell.state->monitor = MonitorRef{std::string("DP-1"), 0, 0, 1920, 1080, 1.5};
  EXPECT_TRUE(save_window_state_tick(cell, store, last));
}

TEST(WindowCommands, EnsureVisiblePullsTheWindowBack) {
  GeometryFixture f;
  f.main->set_monitors({monitor(std::string("DP-1"), 0, 0, 1920, 1080, 1.0)});
  (void)f.main->set_size({800, 600});
  (void)f.main->set_position({1420, 100});  // 300 px past the right edge
  auto r = ensure_window_visible(*f.main);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(r->moved);
  // The right edge stood at 1420 + 800 = 2220, so x drops by 300 to 1920 - 800 = 1120. The
  // vertical position already fits and is kept.
  EXPECT_EQ(r->x, 1120);
  EXPECT_EQ(r->y, 100);
  EXPECT_EQ(f.main->physical_bounds().x, 1120);
  auto again = ensure_window_visible(*f.main);
  // A second call finds nothing to do, so the command can be repeated without shifting the window.
  EXPECT_FALSE(again->moved);

  (void)f.main->set_position({1700, 100});
  (void)f.main->maximize();
  auto maxed = ensure_window_visible(*f.main);
  EXPECT_FALSE(maxed->moved);
  // At 1700 a normal window of this width would be moved. A maximized one is left alone, and its
  // position is only reported.
  EXPECT_EQ(maxed->x, 1700);

  GeometryFixture none;
  auto err = ensure_window_visible(*none.main);
  EXPECT_EQ(err.ok() ? "" : err.error().text().shown(words_for_test()), "未检测到可用显示器");
}

TEST(WindowCommands, ResetRestoresTheDefaultSizeAndForgetsTheRecord) {
  GeometryFixture f;
  f.main->set_monitors({monitor(std::string("DP-1"), 0, 0, 3840, 2160, 2.0)});
  (void)f.main->maximize();
  // A stored record is needed here, or the check that the reset removes it would prove nothing.
  f.saved(R"({"v":3,"width":1000.0,"height":700.0,"maximized":false})");
  auto r = reset_main_window_size(f.app, f.store.get());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  // The answer is in logical units, while the window itself becomes 1540 x 2 = 3080 physical
  // pixels wide and is centred with 380 on either side.
  EXPECT_EQ((*r)[0], 1540u);
  EXPECT_EQ((*r)[1], 880u);
  EXPECT_FALSE(f.main->snapshot().maximized);
  auto b = f.main->physical_bounds();
  EXPECT_EQ(b.width, 3080);
  EXPECT_EQ(b.x, (3840 - 3080) / 2);
  // Without removing the record, the next start would bring the old size back.
  EXPECT_FALSE(f.store->get(kMainWindowStateKey).value());
  EXPECT_FALSE(f.store->remove(kMainWindowStateKey).value());  // deleted once

  // An app without a main window gets an error in words, which the interface can show.
  shell::HeadlessApp empty;
  auto missing = reset_main_window_size(empty, f.store.get());
  EXPECT_EQ(missing.ok() ? "" : missing.error().text().shown(words_for_test()), "主窗口不存在");
  auto g = get_default_window_geometry();
  EXPECT_EQ(Json(g).dump(), R"({"width":1540,"height":880,"minWidth":900,"minHeight":600})");
}

}  // namespace
}  // namespace brinvel::app
