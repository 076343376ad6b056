// The tray: the menu built per locale and agent, its pictures and slot labels,
// and what menu choices and the interface's commands do to the window, the
// events and the menu, against a host that records what it was asked.
#include "base/testing.h"
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include "platform/lifecycle.h"
#include "platform/paths.h"
#include "headless/headless_app.h"

namespace brinvel::desktoptest {
namespace {

using desktop::TrayGlyph;
using desktop::TrayItem;
using desktop::TrayMenu;

// Stands in for the platform's tray: it accepts each request and records it, so tests compare what
// the tray code asked for. The handlers kept from create() let a test play the user's clicks. The
// methods that record take the mutex, so requests arriving from different threads do not corrupt
// the lists.
struct RecordingHost : desktop::TrayHost {
  std::mutex mu;
  int creates = 0, menus = 0;
  std::vector<TrayItem> updates;
  // create() adds the first picture and set_icon_image() the later ones, so front() is the
  // starting icon and back() the one now shown.
  std::vector<std::string> images;
  std::string tooltip;
  Handlers handlers;
  bool present = true;
  bool refuse_create = false;
  Status<> create(const std::string& icon, const std::string& tip, const TrayMenu&, Handlers h) override {
    std::lock_guard lk(mu);
    // Refuses before anything is recorded: creates stays 0 and handlers stay empty.
    if (refuse_create) return err("no tray here");
    ++creates;
    images.push_back(icon);
    tooltip = tip;
    // Moving the handlers in is what makes TrayFixture::choose() and the left-click test possible.
    handlers = std::move(h);
    return ok_unit();
  }
  Status<> set_menu(const TrayMenu&) override {
    std::lock_guard lk(mu);
    ++menus;
    return ok_unit();
  }
  Status<> update_item(const TrayItem& item) override {
    std::lock_guard lk(mu);
    updates.push_back(item);
    return ok_unit();
  }
  Status<> set_icon_image(const std::string& icon) override {
    std::lock_guard lk(mu);
    images.push_back(icon);
    return ok_unit();
  }
  Status<> set_tooltip(const std::string& t) override {
    std::lock_guard lk(mu);
    tooltip = t;
    return ok_unit();
  }
  bool host_present() const override { return present; }
};

// Flattens the top level of a menu into comparable strings: "-" for a separator, the label in
// brackets for a submenu, the id for the rest. Submenus are not entered, so their children have to
// be checked through item_of().
std::vector<std::string> ids_of(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& it : menu)
    out.push_back(it.kind == TrayItem::Kind::Separator ? "-" : it.kind == TrayItem::Kind::Submenu ? "[" + it.label + "]" : it.id);
  return out;
}

// Returns a reference into the given menu, so the menu must outlive it; this is why tests keep
// tray()->menu() in a local variable first. A missing id throws, which gtest reports as a failure
// of that test instead of a null dereference.
const TrayItem& item_of(TrayMenu& menu, const std::string& id) {
  auto* it = desktop::find_tray_item(menu, id);
  if (!it) throw std::runtime_error("no item " + id);
  return *it;
}

TEST(TrayMenu, TextsFollowTheLocale) {
  struct Case {
    std::string locale, key, expected;
  };
  // "ZH-hk" shows that the language is matched without regard to case. French, Japanese and an
  // empty locale all fall back to English, and an unknown key comes back as its own text.
  const std::vector<Case> cases = {
      {"zh-CN", "quit", "退出"},
      {"ZH-hk", "show_window", "显示窗口"},
      {"zh", "no_recent_sessions", "\uFF08暂无会话\uFF09"},
      {"en-US", "new_session", "New Session\u2026"},
      {"fr", "remote_status_stopped", "Status: Stopped"},
      {"", "not_installed_suffix", " (not installed)"},
      {"ja", "instance", "Instance"},
      {"zh-CN", "no_such_key", "no_such_key"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::tray_text(c.key, c.locale), c.expected) << c.locale << " " << c.key;
  EXPECT_EQ(desktop::tray_provider_label("kimi-code"), "Kimi Code");
  EXPECT_EQ(desktop::tray_provider_label("vim"), "Unknown");
}

// Builds the model directly, without a host or an app, and checks order, labels, enabled flags and
// check marks for each combination of locale, active agent, installed map and instance number.
TEST(TrayMenu, BuiltPerLocaleAndAgent) {
  struct Case {
    std::string locale, active;
    std::map<std::string, bool> installed;
    std::optional<std::uint32_t> instance;
    std::vector<std::string> checked;  // ids checked after the build
    std::string title, gemini_label, new_session;
    bool gemini_enabled;
  };
  // An agent missing from the installed map counts as installed, so {} leaves Gemini enabled.
  // Gemini active but not installed gives no check mark, as does the agent "unknown"; pi being
  // absent does not disturb the check on opencode. The title gets its instance suffix only when a
  // number is given.
  const std::vector<Case> cases = {
      {"zh-CN", "claude-code", {}, std::nullopt, {"switch_provider:claude-code"}, "岚序 Brinvel v6.0.3", "Gemini",
       "新建会话\u2026  (Ctrl+N)", true},
      {"en-US", "gemini", {{"gemini", false}}, 3, {}, "岚序 Brinvel v6.0.3 \u00B7 Instance 3", "Gemini (not installed)",
       "New Session\u2026  (Ctrl+N)", false},
      {"zh-TW", "gemini", {{"gemini", false}}, 2, {}, "岚序 Brinvel v6.0.3 \u00B7 实例 2", "Gemini\uFF08未安装\uFF09",
       "新建会话\u2026  (Ctrl+N)", false},
      {"fr", "unknown", {}, std::nullopt, {}, "岚序 Brinvel v6.0.3", "Gemini", "New Session\u2026  (Ctrl+N)", true},
      {"en", "opencode", {{"pi", false}}, std::nullopt, {"switch_provider:opencode"}, "岚序 Brinvel v6.0.3", "Gemini",
       "New Session\u2026  (Ctrl+N)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.active);
    TrayMenu menu = desktop::build_tray_menu_model(
        {.version = "6.0.3", .instance = c.instance, .locale = c.locale, .active_provider = c.active, .installed = c.installed});
    // A case-sensitive prefix is enough here because the locales in the table are written in lower
    // case.
    bool zh = c.locale.rfind("zh", 0) == 0;
    // ids_of() prints submenus by label, so the expected entry has to be translated for the case's
    // locale.
    auto sub = [&](const char* key) { return "[" + desktop::tray_text(key, c.locale) + "]"; };
    EXPECT_EQ(ids_of(menu), (std::vector<std::string>{"tray_title", "-", "show_window", "hide_window", "-", "new_session",
                                                      sub("recent_sessions_submenu"), sub("recent_projects_submenu"),
                                                      sub("switch_provider_submenu"), sub("remote_submenu"), "-",
                                                      "open_settings", "check_update", "open_data_dir", "open_log_dir",
                                                      "-", "restart_app", "quit"}));
    EXPECT_EQ(item_of(menu, "tray_title").label, c.title);
    EXPECT_FALSE(item_of(menu, "tray_title").enabled);
    EXPECT_EQ(item_of(menu, "new_session").label, c.new_session);
    EXPECT_EQ(item_of(menu, "open_settings").label, zh ? "打开设置  (Ctrl+.)" : "Open Settings  (Ctrl+.)");
    EXPECT_EQ(item_of(menu, "switch_provider:gemini").label, c.gemini_label);
    EXPECT_EQ(item_of(menu, "switch_provider:gemini").enabled, c.gemini_enabled);
    // Collects every checked agent instead of testing the expected one alone, so a second check
    // mark would fail the comparison.
    std::vector<std::string> checked;
    for (const auto& tool : desktop::tray_tool_ids()) {
      const auto& it = item_of(menu, "switch_provider:" + tool);
      EXPECT_EQ(it.kind, TrayItem::Kind::Check);
      if (it.checked) checked.push_back(it.id);
    }
    EXPECT_EQ(checked, c.checked);
    // Five disabled session slots and eight project slots, empty labels in the language.
    for (int i = 0; i < 5; ++i) {
      const auto& slot = item_of(menu, "recent_session:" + std::to_string(i));
      EXPECT_FALSE(slot.enabled);
      EXPECT_EQ(slot.label, desktop::tray_text("no_recent_sessions", c.locale));
    }
    // The lookup reaches into submenus, so a null result here proves the slot does not exist:
    // sessions end at index 4 and projects at index 7.
    EXPECT_EQ(desktop::find_tray_item(menu, "recent_session:5"), nullptr);
    EXPECT_NE(desktop::find_tray_item(menu, "recent_project:7"), nullptr);
    EXPECT_EQ(desktop::find_tray_item(menu, "recent_project:8"), nullptr);
    const auto& emergency = item_of(menu, "emergency_stop_remote");
    EXPECT_EQ(emergency.label, desktop::tray_text("remote_emergency_stop", c.locale));
    // A freshly built menu shows the remote as stopped; the icon_changes count in
    // RemoteStatusRowFollowsTheGateway starts from this same glyph.
    EXPECT_EQ(item_of(menu, "remote_status_label").icon, TrayGlyph::RingGrey);
  }
}

TEST(TrayMenu, PicturesHaveTheirSizesAndTheGreenDot) {
  EXPECT_EQ(desktop::tray_glyph_rgba(TrayGlyph::Gear).size(), 1024u);
  EXPECT_NE(desktop::tray_glyph_rgba(TrayGlyph::Gear), desktop::tray_glyph_rgba(TrayGlyph::Power));
  std::string stopped = desktop::tray_icon_image(false), running = desktop::tray_icon_image(true);
  // 4096 bytes are 32 rows of 32 pixels at four bytes each, the layout that px() below relies on.
  ASSERT_EQ(stopped.size(), 4096u);
  ASSERT_EQ(running.size(), 4096u);
  // Cuts out the four bytes of one pixel: (25, 25) begins at (25 * 32 + 25) * 4 = 3300.
  auto px = [](const std::string& img, int x, int y) { return img.substr(static_cast<size_t>((y * 32 + x) * 4), 4); };
  EXPECT_EQ(px(running, 25, 25), std::string("\x50\xC8\x78\xFF", 4));
  // These points surround the dot's centre at (25, 25) or lie far from it. (20, 25) is five pixels
  // to the left and (21, 21) is on the diagonal, so together they keep the dot round and leave the
  // rest of the icon untouched.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{20, 25}, {31, 25}, {25, 20}, {25, 31}, {21, 21}, {0, 0}, {10, 10}})
    EXPECT_EQ(px(running, x, y), px(stopped, x, y)) << x << "," << y;
  int changed = 0;
  // Counts differing pixels, not bytes, by stepping four at a time and adding each comparison as 0
  // or 1.
  for (size_t i = 0; i < stopped.size(); i += 4) changed += stopped.substr(i, 4) != running.substr(i, 4);
  // A disc with a radius of five pixels covers about 79 (3.14 * 25); the bounds leave room for how
  // its edge is rounded.
  EXPECT_GT(changed, 60);
  EXPECT_LT(changed, 100);
}

TEST(TrayMenu, SlotLabels) {
  // 36 characters is the longest title kept whole. With 37 the label keeps 35 and adds an
  // ellipsis, so it is again 36 long.
  std::string s36(36, 'a'), s37(37, 'b');
  EXPECT_EQ(desktop::session_slot_label("   "), "(untitled)");
  EXPECT_EQ(desktop::session_slot_label("  fix bug \t"), "fix bug");
  EXPECT_EQ(desktop::session_slot_label(s36), s36);
  EXPECT_EQ(desktop::session_slot_label(s37), std::string(35, 'b') + "\u2026");
  // Characters, not bytes: 37 Chinese characters are cut to 35.
  std::string zh;
  for (int i = 0; i < 37; ++i) zh += "会";
  // This character takes three bytes in UTF-8, so 35 of them are the first 105 bytes; a cut
  // counted in bytes would give a different string.
  EXPECT_EQ(desktop::session_slot_label(zh), zh.substr(0, 35 * 3) + "\u2026");

  struct Case {
    std::string path, name, expected;
  };
  // The label is the name followed by the parent folder, with either kind of slash as separator. A
  // path with no named parent gives the name alone, and an empty name still keeps the parent part.
  // A parent of 60 characters is cut to 39 plus an ellipsis, 40 in all.
  const std::vector<Case> cases = {
      {"/home/me/work/shop", "shop", "shop  \u00B7  \u2026/work"},
      {"C:\\code\\app", "app", "app  \u00B7  \u2026/code"},
      {"app", "app", "app"},
      {"/app", "app", "app"},
      {"/home/u/work/app", "", "  \u00B7  \u2026/work"},
      {"/x/" + std::string(60, 'p') + "/n", "n", "n  \u00B7  \u2026/" + std::string(39, 'p') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::project_slot_label(c.path, c.name), c.expected) << c.path;
}

// A tray over the recording host in a headless shell with its main window.
struct TrayFixture : ::testing::Test {
  shell::HeadlessApp app;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<shell::HeadlessWindow> main;

  void SetUp() override {
    shell::WindowOptions o;
    o.label = "main";
    // Starts hidden, so a window seen visible later was shown by the action under test.
    o.visible = false;
    ASSERT_TRUE(app.create_window(o).ok());
    main = app.headless_window("main");
    // No instance number is passed, which makes this the main instance in the tooltip.
    ASSERT_TRUE(desktop::create_tray(app, host, std::nullopt).ok());
  }
  void TearDown() override {
    // Stops the periodic refresh before the fixture's members are destroyed. gtest runs TearDown
    // even after a fatal failure in SetUp, so the refresher may be missing and is checked first.
    if (auto r = app.state().try_get<desktop::TrayStatusRefresher>()) r->stop();
  }
  std::shared_ptr<desktop::TrayState> tray() { return app.state().try_get<desktop::TrayState>(); }
  // Filters the app's whole event history, keeping its order. Nothing in these tests clears that
  // history, so the counts add up over a test.
  std::vector<shell::EmittedEvent> events_named(const std::string& name) {
    std::vector<shell::EmittedEvent> out;
    for (auto& e : app.events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  // Calls the handler that create_tray gave the host, just as a real tray would on a menu click.
  void choose(const std::string& id) { host->handlers.on_menu(id); }
};

TEST_F(TrayFixture, StartsChineseWithClaudeCodeAndTheStartTooltip) {
  EXPECT_EQ(host->creates, 1);
  EXPECT_EQ(host->tooltip, "岚序 Brinvel [主实例]");
  // Uses front() because later status refreshes may append more pictures.
  EXPECT_EQ(host->images.front(), desktop::tray_icon_image(false));
  auto menu = tray()->menu();
  EXPECT_TRUE(item_of(menu, "switch_provider:claude-code").checked);
  EXPECT_EQ(item_of(menu, "quit").label, "退出");
  EXPECT_EQ(desktop::tray_start_tooltip(4), "岚序 Brinvel [实例 4]");
}

TEST_F(TrayFixture, SessionSlotsAndTheirChoices) {
  std::vector<desktop::RecentSessionMenuItem> items;
  // Seven sessions for five slots: the last two must be dropped, from the remembered ids as well.
  for (int i = 0; i < 7; ++i) items.push_back({"sid-" + std::to_string(i), "title " + std::to_string(i)});
  desktop::update_tray_recent_sessions(app, items);
  EXPECT_EQ(tray()->session_ids(), (std::vector<std::string>{"sid-0", "sid-1", "sid-2", "sid-3", "sid-4"}));

  // Ids that are not slot numbers, or past the remembered ones, change nothing.
  for (std::string id : {"recent_session:x", "recent_session:-1", "recent_session:5", "recent_session:"}) choose(id);
  // The window has been hidden since SetUp, so this shows that the bad ids did not even bring it
  // forward.
  EXPECT_FALSE(main->snapshot().visible);
  EXPECT_TRUE(events_named("tray:activate-session").empty());

  choose("recent_session:4");
  EXPECT_TRUE(main->snapshot().visible);
  auto activated = events_named("tray:activate-session");
  ASSERT_EQ(activated.size(), 1u);
  // The payload is the remembered session id at index 4, not the slot number or the title.
  EXPECT_EQ(activated[0].payload, Json("sid-4"));

  // An empty list disables the slots and forgets the ids.
  desktop::update_tray_recent_sessions(app, {});
  auto menu = tray()->menu();
  EXPECT_FALSE(item_of(menu, "recent_session:0").enabled);
  EXPECT_EQ(item_of(menu, "recent_session:0").label, "\uFF08暂无会话\uFF09");
  choose("recent_session:0");
  // Still the one event from the earlier choice: after the ids are forgotten, slot 0 leads
  // nowhere.
  EXPECT_EQ(events_named("tray:activate-session").size(), 1u);

  desktop::update_tray_recent_projects(app, {{"/home/me/work/shop", "shop"}});
  choose("recent_project:0");
  auto opened = events_named("tray:open-workspace");
  ASSERT_EQ(opened.size(), 1u);
  // The event carries the full path, while the menu shows only the shortened label.
  EXPECT_EQ(opened[0].payload, Json("/home/me/work/shop"));
  // The menu is fetched again because the local copy was taken before the projects were set, and
  // item_of() needs a variable, not a temporary.
  EXPECT_EQ(item_of(menu = tray()->menu(), "recent_project:0").label, "shop  \u00B7  \u2026/work");
}

// Runs each plain choice against a hidden window, recording which event it sends and whether it
// shows the window, then goes through hiding and quitting.
TEST_F(TrayFixture, ChoicesShowHideAndTellTheInterface) {
  struct Case {
    std::string id;
    std::optional<std::string> event;
    bool shows;
  };
  // A case without an event must send none at all. Copying the URL and the emergency stop send
  // theirs without bringing the window up.
  const std::vector<Case> cases = {
      {"new_session", "tray:new-session", true},     {"remote_start", "tray:start-remote", true},
      {"remote_show_qr", "tray:show-remote-qr", true}, {"open_settings", "tray:open-settings", true},
      {"check_update", "tray:check-update", true},   {"remote_copy_url", "tray:copy-remote-url", false},
      {"show_window", std::nullopt, true},           {"tray_title", std::nullopt, false},
      {"emergency_stop_remote", "remote:emergency-stopped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(main->hide().ok());
    // Events pile up over the loop, so each case compares against the count from just before its
    // own choice.
    size_t before = app.events().size();
    choose(c.id);
    EXPECT_EQ(main->snapshot().visible, c.shows);
    auto events = app.events();
    if (c.event) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().event, *c.event);
      EXPECT_TRUE(events.back().payload.is_null());
    } else {
      EXPECT_EQ(events.size(), before);
    }
  }
  choose("show_window");
  choose("hide_window");
  EXPECT_FALSE(main->snapshot().visible);
  EXPECT_FALSE(app.exit_code().has_value());
  // While a terminal runs, Quit brings the window forward and lets the
  // interface ask; with none it ends the program.
  platform::set_running_terminals_probe([] { return std::optional<std::size_t>(1); });
  choose("quit");
  EXPECT_FALSE(app.exit_code().has_value());
  EXPECT_TRUE(main->snapshot().visible);
  EXPECT_EQ(events_named("show-close-dialog").size(), 1u);
  // The probe is set through a free function, not on this fixture's app, so it is cleared here and
  // does not stay behind for later tests.
  platform::set_running_terminals_probe({});
  choose("quit");
  // An empty optional never equals 0, so this also proves that an exit was requested.
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(TrayFixture, SwitchingProviderChecksOnlyThatOne) {
  choose("switch_provider:codex");
  auto switched = events_named("tray:switch-provider");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].payload, Json("codex"));
  EXPECT_TRUE(main->snapshot().visible);
  auto menu = tray()->menu();
  // Goes through all agents, so the default check on claude-code must have been removed as well.
  for (const auto& tool : desktop::tray_tool_ids())
    EXPECT_EQ(item_of(menu, "switch_provider:" + tool).checked, tool == "codex") << tool;

  // An id that matches no agent clears every check mark instead of leaving the old one.
  desktop::set_tray_check_item(app, "nobody");
  menu = tray()->menu();
  for (const auto& tool : desktop::tray_tool_ids()) EXPECT_FALSE(item_of(menu, "switch_provider:" + tool).checked);
}

TEST_F(TrayFixture, InstalledStatusesRebuildOnlyOnChange) {
  desktop::set_tray_check_item(app, "codex");
  desktop::update_tray_provider_installed(app, {{"codex", true}, {"pi", true}});
  // Reporting both agents as installed equals the state they already had, so no menu was sent. The
  // menu passed to create() is not counted here either.
  EXPECT_EQ(host->menus, 0);
  // Only pi is named in this update; codex keeps its state and its check mark through the rebuild.
  desktop::update_tray_provider_installed(app, {{"pi", false}});
  EXPECT_EQ(host->menus, 1);
  auto menu = tray()->menu();
  EXPECT_TRUE(item_of(menu, "switch_provider:codex").checked);
  EXPECT_EQ(item_of(menu, "switch_provider:pi").label, "Pi\uFF08未安装\uFF09");
  EXPECT_FALSE(item_of(menu, "switch_provider:pi").enabled);

  // The checked agent uninstalled: none is checked after the rebuild.
  desktop::set_tray_check_item(app, "grok");
  desktop::update_tray_provider_installed(app, {{"grok", false}});
  // The count is cumulative: one rebuild for pi and one for grok.
  EXPECT_EQ(host->menus, 2);
  menu = tray()->menu();
  for (const auto& tool : desktop::tray_tool_ids()) EXPECT_FALSE(item_of(menu, "switch_provider:" + tool).checked) << tool;
}

TEST_F(TrayFixture, RebuildForAnotherLanguageKeepsRememberedSlots) {
  desktop::update_tray_recent_sessions(app, {{"s1", "one"}});
  ASSERT_TRUE(desktop::rebuild_tray_menu_body(app, "en-US", "gemini").ok());
  EXPECT_EQ(tray()->locale(), "en-US");
  auto menu = tray()->menu();
  EXPECT_EQ(item_of(menu, "quit").label, "Quit");
  EXPECT_TRUE(item_of(menu, "switch_provider:gemini").checked);
  // The rebuilt slot shows the placeholder again, while the remembered id checked below survives
  // the rebuild.
  EXPECT_EQ(item_of(menu, "recent_session:0").label, "(No recent sessions)");
  EXPECT_EQ(tray()->session_ids(), std::vector<std::string>{"s1"});
  // The rebuild ends with a refresh of the remote status.
  auto ticks = events_named("remote:status-tick");
  // Exactly one tick also means that creating the tray in SetUp sent none.
  ASSERT_EQ(ticks.size(), 1u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(ticks[0].payload.dump(), R"({"running":false,"port":null})");
}

TEST_F(TrayFixture, RemoteStatusRowFollowsTheGateway) {
  desktop::refresh_tray_remote_status(app, true);
  // Repeats the same state on purpose: every refresh sends a tick, but an unchanged status must
  // not swap the row's picture again.
  desktop::refresh_tray_remote_status(app, true);
  auto menu = tray()->menu();
  EXPECT_EQ(item_of(menu, "remote_status_label").label, "状态\uFF1A运行中");
  EXPECT_EQ(item_of(menu, "remote_status_label").icon, TrayGlyph::DotGreen);
  EXPECT_EQ(host->images.back(), desktop::tray_icon_image(true));
  auto ticks = events_named("remote:status-tick");
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1].payload["running"], true);
  EXPECT_TRUE(ticks[1].payload["port"].is_null());
  // The row's picture changes once over the two refreshes, and back once.
  auto icon_changes = [&] {
    int changes = 0;
    // Replays the recorded updates of the status row from the grey ring it was built with, and
    // counts only real transitions. Grey to green, then green again, gives 1; the later return to
    // grey gives 2.
    TrayGlyph shown = TrayGlyph::RingGrey;
    for (const auto& u : host->updates) {
      if (u.id != "remote_status_label") continue;
      changes += u.icon != shown;
      shown = u.icon;
    }
    return changes;
  };
  EXPECT_EQ(icon_changes(), 1);
  desktop::refresh_tray_remote_status(app, false);
  EXPECT_EQ(icon_changes(), 2);
  menu = tray()->menu();
  EXPECT_EQ(item_of(menu, "remote_status_label").icon, TrayGlyph::RingGrey);
  // The tray icon itself loses its green dot together with the row.
  EXPECT_EQ(host->images.back(), desktop::tray_icon_image(false));
}

TEST_F(TrayFixture, TooltipAndLeftClick) {
  desktop::update_tray_tooltip(app, "3 sessions working");
  EXPECT_EQ(host->tooltip, "3 sessions working");
  // The left click steps through three states: a hidden window is shown, a shown one is minimized,
  // and a minimized one is restored.
  host->handlers.on_left_click();
  EXPECT_TRUE(main->snapshot().visible);
  EXPECT_FALSE(main->snapshot().minimized);
  host->handlers.on_left_click();
  EXPECT_TRUE(main->snapshot().minimized);
  host->handlers.on_left_click();
  EXPECT_FALSE(main->snapshot().minimized);
}

// Hiding the main window is offered only while this holds: the icon is made
// and a tray host shows it.
TEST_F(TrayFixture, TheIconCountsAsShownOnlyWhileAHostShowsIt) {
  EXPECT_TRUE(tray()->icon_shown());
  // Only the host's answer changes, with no call into the tray in between, so icon_shown() has to
  // ask the host anew each time.
  host->present = false;
  EXPECT_FALSE(tray()->icon_shown());
  host->present = true;
  EXPECT_TRUE(tray()->icon_shown());
}

TEST(Tray, WithoutATrayTheCommandsDoNothing) {
  shell::HeadlessApp app;
  desktop::update_tray_recent_sessions(app, {{"a", "b"}});
  desktop::update_tray_provider_installed(app, {{"pi", false}});
  desktop::set_tray_check_item(app, "codex");
  desktop::update_tray_tooltip(app, "x");
  desktop::refresh_tray_remote_status(app, true);
  // With a tray present, every refresh sends a status tick; without a TrayState even that is
  // skipped.
  EXPECT_TRUE(app.events().empty());
  auto rebuilt = desktop::rebuild_tray_menu_body(app, "en", "codex");
  // Unlike the commands above, the rebuild returns a status, so the missing tray is reported to
  // the caller.
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().text().shown(), "TrayState 未初始化");
}

TEST(Tray, ARefusedIconLeavesNoTrayState) {
  shell::HeadlessApp app;
  auto host = std::make_shared<RecordingHost>();
  host->refuse_create = true;
  auto created = desktop::create_tray(app, host, 7);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text().shown(), "no tray here");
  // A failed create must leave no half-made tray behind, so the later rebuild gives the same error
  // as if none had been asked for.
  EXPECT_EQ(app.state().try_get<desktop::TrayState>(), nullptr);
  EXPECT_EQ(desktop::rebuild_tray_menu_body(app, "en", "codex").error().text().shown(), "TrayState 未初始化");
}

TEST(Tray, RefresherTicksUntilStopped) {
  // Declared before the refresher, so it outlives the callback that counts into it; atomic because
  // the ticks come while this thread is reading.
  std::atomic<int> calls{0};
  desktop::TrayStatusRefresher r([&] { ++calls; }, std::chrono::milliseconds(5));
  // Three ticks come in 15 ms on a quiet machine; the bound is a hang's.
  ASSERT_TRUE(testing::wait_until([&] { return calls.load() >= 3; }, std::chrono::seconds(120))) << calls.load();
  r.stop();
  EXPECT_FALSE(r.running());
  int after = calls.load();
  // At 5 ms a tick, about six would fall into this pause, so an unchanged count shows that stop()
  // ended them.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace brinvel::desktoptest
