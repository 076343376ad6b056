// Tabs on the headless shell: the registry's order, active tab and pruning,
// placement of the active and parked views, the close and pin rules, the host
// window's end turning live tabs dormant, and the URL notes.
#include "browser/tabs.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "browser/automation.h"
#include "browser/devices.h"
#include "browser/monitor.h"
#include "browser/devtools_probe.h"
#include "browser/url.h"
#include "browser/windows.h"
#include "database/interface_language.h"
#include "database/settings.h"
#include "platform/app_state.h"
#include "headless/child_views.h"
#include "headless/headless_app.h"
#include "ssh/pool.h"
#include "ssh/socks.h"
#include "database/setting_rows.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;

struct Tabs : ::testing::Test {
  shell::HeadlessApp app;
  shell::HeadlessChildViews& views = static_cast<shell::HeadlessChildViews&>(*app.state().try_get<shell::ChildViews>());
  void SetUp() override {
    reset_browser_tabs_for_tests();
    reset_panel_records_for_tests();
    set_host_wait_for_tests(2, std::chrono::milliseconds(1));
    // No page answers here: the mobile probe is left out.
    set_mobile_probe_for_tests(0, std::chrono::milliseconds(1));
    shell::WindowOptions o;
    o.label = kHostWindow;
    o.width = 800;
    o.height = 600;
    ASSERT_TRUE(app.create_window(o).ok());
  }
  std::string add(const std::string& url, AddTabArgs a = {}) {
    a.url = url;
    a.forceProxy = false;  // no probes in these tests
    auto r = browser_add_tab(app, nullptr, a);
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    return r.ok() ? *r : std::string();
  }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (auto& t : snapshot_browser_tabs(app).tabs) out.push_back(t.childLabel);
    return out;
  }
  std::optional<std::string> active() { return snapshot_browser_tabs(app).active; }
  size_t count(const std::string& event) {
    size_t n = 0;
    for (auto& e : app.events()) n += e.event == event;
    return n;
  }
};

TEST_F(Tabs, EmptyRegistryAndMissingHost) {
  EXPECT_EQ(to_json(snapshot_browser_tabs(app)).dump(), R"({"tabs":[],"active":null})");
  (void)app.get_window(kHostWindow)->destroy();
  auto r = browser_add_tab(app, nullptr, AddTabArgs{"http://127.0.0.1:1/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "会话浏览器宿主窗未就绪");
}

TEST_F(Tabs, AddPlacesActiveAndParksTheOthers) {
  auto a = add("http://127.0.0.1:9/a");
  auto b = add("localhost:9/b");
  EXPECT_NE(a, b);
  EXPECT_EQ(order(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(active(), b);
  auto va = views.view(a), vb = views.view(b);
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(vb->url, "http://localhost:9/b");  // typed text without a scheme: a loopback host is http
  EXPECT_EQ(vb->bounds.x, 0);
  EXPECT_EQ(vb->bounds.y, 70);
  EXPECT_EQ(vb->bounds.width, 800);
  EXPECT_EQ(vb->bounds.height, 530);
  EXPECT_EQ(va->bounds.x, -10000);
  EXPECT_EQ(va->bounds.y, -10000);
  // The scripts every tab page starts with: the label global among them.
  ASSERT_EQ(vb->options.init_scripts.size(), 3u);
  EXPECT_NE(vb->options.init_scripts[1].find("'" + b + "'"), std::string::npos);
  EXPECT_NE(vb->options.init_scripts[2].find("__brinvelMon"), std::string::npos);
  EXPECT_FALSE(vb->options.proxy.has_value());
  EXPECT_FALSE(vb->options.user_agent.has_value());  // the engine's own
  // A tab that opens as a phone presents the phone's user agent from its first request.
  AddTabArgs phone;
  phone.forceChildLabel = "embed-phone";
  put_device_mode("embed-phone", device_mode_from_preset("pixel8"));
  add("http://127.0.0.1:9/p", phone);
  ASSERT_TRUE(views.view("embed-phone"));
  EXPECT_EQ(views.view("embed-phone")->options.user_agent, find_device_preset("pixel8")->user_agent);
  ASSERT_TRUE(browser_close_tab(app, "embed-phone", false).ok());

  ASSERT_TRUE(browser_activate_tab(app, nullptr, a).ok());
  EXPECT_EQ(views.view(a)->bounds.x, 0);
  EXPECT_EQ(views.view(b)->bounds.x, -10000);
  EXPECT_EQ(active(), a);
}

TEST_F(Tabs, BlankBackgroundAndForcedLabels) {
  auto blank = add("   ");
  auto snap = snapshot_browser_tabs(app);
  ASSERT_EQ(snap.tabs.size(), 1u);
  EXPECT_TRUE(snap.tabs[0].blank);
  EXPECT_EQ(snap.tabs[0].url, "");
  EXPECT_FALSE(views.view(blank).has_value());
  // Loading an address gives the blank tab its first web view.
  ASSERT_TRUE(browser_load_url(app, nullptr, blank, "http://127.0.0.1:9/x").ok());
  EXPECT_TRUE(views.view(blank).has_value());
  EXPECT_FALSE(snapshot_browser_tabs(app).tabs[0].blank);

  AddTabArgs bg;
  bg.background = true;
  auto back = add("http://127.0.0.1:9/bg", bg);
  EXPECT_EQ(active(), back);
  EXPECT_EQ(views.view(back)->focused, 0);

  AddTabArgs bad;
  bad.url = "http://127.0.0.1:9/";
  bad.forceChildLabel = "panel-1";
  auto r = browser_add_tab(app, nullptr, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "拒绝操作非嵌入面板: panel-1（只允许 embed-* 前缀）");
}

TEST_F(Tabs, CloseChoosesTheLeftNeighbourAndClosesTheHostLast) {
  auto a = add("http://127.0.0.1:9/1"), b = add("http://127.0.0.1:9/2"), c = add("http://127.0.0.1:9/3");
  ASSERT_TRUE(browser_activate_tab(app, nullptr, b).ok());
  ASSERT_TRUE(browser_close_tab(app, b, std::nullopt).ok());
  EXPECT_EQ(active(), a);
  EXPECT_FALSE(views.view(b).has_value());
  ASSERT_TRUE(browser_close_tab(app, a, std::nullopt).ok());
  EXPECT_EQ(active(), c);  // the first tab closed: the new first
  ASSERT_TRUE(browser_close_tab(app, "embed-none", std::nullopt).ok());  // no such tab: nothing changes
  EXPECT_EQ(order(), (std::vector<std::string>{c}));
  ASSERT_TRUE(browser_close_tab(app, c, std::nullopt).ok());
  EXPECT_EQ(to_json(snapshot_browser_tabs(app)).dump(), R"({"tabs":[],"active":null})");
  EXPECT_TRUE(app.headless_window(kHostWindow)->snapshot().close_requested);
}

// A window a page opens becomes a tab of the program, owned and answering as
// its opener does, in front of the strip; a tab told to refuse pop-ups
// refuses them. Either way its opener's record lists it.
TEST_F(Tabs, PopUpsBecomeTabsOrAreRefusedByTheOpenersPolicy) {
  views.on_popup(shell::PopupHandlers{
      [this](const shell::PopupRequest& r) { return popup_tab_options(app, r); },
      [this](const shell::PopupRequest& r, const std::string& label) { popup_tab_opened(app, r, label); }});
  AddTabArgs owned;
  owned.ownerSessionId = "s1";
  auto a = add("http://127.0.0.1:9/opener", owned);
  auto other = add("http://127.0.0.1:9/other");
  ASSERT_TRUE(browser_handle_dialog_body(app, a, false, std::string("typed")).ok());
  auto popup = views.open_popup(a, "http://127.0.0.1:9/opened");
  ASSERT_TRUE(popup);
  EXPECT_EQ(order(), (std::vector<std::string>{a, other, *popup}));
  EXPECT_EQ(active(), popup);
  EXPECT_EQ(views.view(*popup)->bounds.x, 0);
  EXPECT_EQ(views.view(other)->bounds.x, -10000);
  ASSERT_EQ(views.view(*popup)->options.init_scripts.size(), 3u);
  EXPECT_NE(views.view(*popup)->options.init_scripts[1].find("'" + *popup + "'"), std::string::npos);
  EXPECT_EQ(panel_ownership(*popup)->owner, std::optional<std::string>("s1"));
  EXPECT_FALSE(views.view(*popup)->dialog_policy.accept);
  EXPECT_EQ(views.view(*popup)->dialog_policy.prompt_text, std::optional<std::string>("typed"));
  EXPECT_EQ(count("browser://tabs-changed"), 3u);

  // Refused from now on, for the page shown and the next ones.
  auto told = browser_handle_dialog_body(app, a, true, std::nullopt, false);
  ASSERT_TRUE(told.ok());
  EXPECT_EQ((*told)["openPopups"], false);
  EXPECT_FALSE(views.open_popup(a, "http://127.0.0.1:9/refused"));
  // A dialog answer given later leaves the pop-up policy as it was.
  ASSERT_TRUE(browser_handle_dialog_body(app, a, true, std::nullopt).ok());
  EXPECT_FALSE(views.open_popup(a, ""));
  EXPECT_EQ(order(), (std::vector<std::string>{a, other, *popup}));
  auto popups = panel_record(a)->popups;
  ASSERT_EQ(popups.size(), 3u);
  for (auto& p : popups) p.erase("ts");
  EXPECT_EQ(popups[0].dump(), R"({"label":")" + *popup + R"(","opened":true,"url":"http://127.0.0.1:9/opened"})");
  EXPECT_EQ(popups[1].dump(), R"({"label":null,"opened":false,"url":"http://127.0.0.1:9/refused"})");
  EXPECT_EQ(popups[2].dump(), R"({"label":null,"opened":false,"url":""})");
  // The pop-up's own pages may open pop-ups, as its opener's could when it opened.
  EXPECT_TRUE(panel_popups_allowed(*popup));
  ASSERT_TRUE(browser_close_tab(app, *popup, false).ok());
  EXPECT_EQ(order(), (std::vector<std::string>{a, other}));
}

TEST_F(Tabs, PinningIsAStableSort) {
  auto a = add("http://127.0.0.1:9/1"), b = add("http://127.0.0.1:9/2"), c = add("http://127.0.0.1:9/3");
  ASSERT_TRUE(browser_pin_tab(app, c, true).ok());
  EXPECT_EQ(order(), (std::vector<std::string>{c, a, b}));
  ASSERT_TRUE(browser_pin_tab(app, c, false).ok());
  EXPECT_EQ(order(), (std::vector<std::string>{c, a, b}));
  auto r = browser_pin_tab(app, "embed-none", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "tab 不存在: embed-none");
}

TEST_F(Tabs, VanishedViewsArePrunedAndTheHostsEndMakesTabsDormant) {
  auto a = add("http://127.0.0.1:9/1"), b = add("http://127.0.0.1:9/2");
  views.drop(b);
  EXPECT_EQ(order(), (std::vector<std::string>{a}));
  EXPECT_EQ(active(), a);

  auto c = add("http://127.0.0.1:9/3");
  auto blank = add("");
  // The hook the browser module gives the shell at start-up.
  views.on_host_closed([this](const std::string& host) {
    if (host == kHostWindow) on_host_window_closed(app);
  });
  views.host_closed(kHostWindow);
  auto snap = snapshot_browser_tabs(app);
  ASSERT_EQ(snap.tabs.size(), 3u);
  EXPECT_TRUE(snap.tabs[0].dormant);
  EXPECT_TRUE(snap.tabs[1].dormant);
  EXPECT_TRUE(snap.tabs[2].blank);
  EXPECT_FALSE(snap.tabs[2].dormant);
  // A new host window; activating a dormant tab wakes it at its address.
  shell::WindowOptions o;
  o.label = kHostWindow;
  ASSERT_TRUE(app.create_window(o).ok());
  ASSERT_TRUE(browser_activate_tab(app, nullptr, c).ok());
  ASSERT_TRUE(views.view(c).has_value());
  EXPECT_EQ(views.view(c)->url, "http://127.0.0.1:9/3");
  EXPECT_FALSE(snapshot_browser_tabs(app).tabs[1].dormant);
  (void)blank;
}

TEST_F(Tabs, UrlNotesAnnounceEachAddressOnce) {
  auto a = add("http://127.0.0.1:9/1");
  size_t urls = count("embed://url"), changes = count("browser://tabs-changed");
  note_tab_url(app, a, "http://127.0.0.1:9/next");
  note_tab_url(app, a, "http://127.0.0.1:9/next");
  note_tab_url(app, a, "");
  EXPECT_EQ(count("embed://url"), urls + 1);
  EXPECT_EQ(count("browser://tabs-changed"), changes + 1);
  EXPECT_EQ(snapshot_browser_tabs(app).tabs[0].url, "http://127.0.0.1:9/next");
  note_tab_url(app, "embed-other", "http://127.0.0.1:9/x");
  EXPECT_EQ(count("embed://url"), urls + 2);
  EXPECT_EQ(count("browser://tabs-changed"), changes + 1);
}

TEST_F(Tabs, OwnershipIsResetOnRegistration) {
  AddTabArgs owned;
  owned.ownerSessionId = "s1";
  auto a = add("http://127.0.0.1:9/1", owned);
  ASSERT_TRUE(panel_ownership(a));
  EXPECT_EQ(panel_ownership(a)->owner, "s1");
  register_browser_tab(a, std::nullopt);
  EXPECT_FALSE(panel_ownership(a)->owner.has_value());
  ASSERT_TRUE(browser_close_tab(app, a, false).ok());
  EXPECT_FALSE(panel_ownership(a).has_value());
}

TEST_F(Tabs, TunnelTabsNeedTheSshPool) {
  AddTabArgs a;
  a.url = "http://127.0.0.1:5173/";
  a.remoteHostId = "host-1";
  auto r = browser_add_tab(app, nullptr, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "SSH 连接池不可用，无法为标签页开隧道");
  EXPECT_TRUE(snapshot_browser_tabs(app).tabs.empty());
}

TEST_F(Tabs, TunnelTabsShareTheirHostsProxyAndSlot) {
  ASSERT_TRUE(app.state().manage<ssh::SshConnectionPool>(ssh::SshConnectionPool::create(false)));
  auto through = [&](const std::string& host, const std::string& url = "http://localhost:5173/") {
    AddTabArgs a;
    a.url = url;
    a.remoteHostId = host;
    return browser_add_tab(app, nullptr, a);
  };
  auto a1 = through("tunnel-a");
  auto a2 = through("tunnel-a", "");  // a blank tunnel tab gets its tunnel at once
  ASSERT_TRUE(a1.ok() && a2.ok()) << (a1.ok() ? a2.error().text().shown(words_for_test()) : a1.error().text().shown(words_for_test()));
  auto t1 = tab_tunnel(*a1), t2 = tab_tunnel(*a2);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->port, t2->port);
  EXPECT_EQ(t1->slot, 0);
  EXPECT_EQ(t2->slot, 0);
  EXPECT_EQ(ssh::socks_listener_port("tunnel-a"), t1->port);
  // The web view browses through the listener, loopback included, in the slot's own data.
  auto v = views.view(*a1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->options.proxy, "socks5://127.0.0.1:" + std::to_string(t1->port));
  EXPECT_TRUE(v->options.proxy_loopback);
  EXPECT_TRUE(v->options.data_dir.ends_with("preview-cdp-embed-tunnel-0")) << v->options.data_dir;
  EXPECT_EQ(snapshot_browser_tabs(app).tabs[0].tunnelHost, "tunnel-a");
  // A blank tunnel tab keeps its tunnel when it loads an address.
  ASSERT_TRUE(browser_load_url(app, nullptr, *a2, "http://127.0.0.1:3000/").ok());
  EXPECT_EQ(views.view(*a2)->options.proxy, v->options.proxy);

  // Four hosts at most; a fifth is refused, one of the four still gets tabs.
  std::vector<std::string> others;
  for (auto host : {"tunnel-b", "tunnel-c", "tunnel-d"}) {
    auto t = through(host);
    ASSERT_TRUE(t.ok()) << t.error().text().shown(words_for_test());
    others.push_back(*t);
  }
  EXPECT_EQ(tab_tunnel(others[2])->slot, 3);
  auto fifth = through("tunnel-e");
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().text().shown(words_for_test()), "同时最多 4 台远程主机开隧道标签页，已用满。关掉其它主机的隧道标签页再试。");
  auto again = through("tunnel-b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(tab_tunnel(*again)->slot, 1);

  // Closing one of a host's tabs keeps its slot; closing the last frees it.
  ASSERT_TRUE(browser_close_tab(app, *a1, false).ok());
  EXPECT_FALSE(tab_tunnel(*a1));
  EXPECT_FALSE(through("tunnel-e").ok());
  ASSERT_TRUE(browser_close_tab(app, *a2, false).ok());
  auto e = through("tunnel-e");
  ASSERT_TRUE(e.ok()) << e.error().text().shown(words_for_test());
  EXPECT_EQ(tab_tunnel(*e)->slot, 0);
  // The first host comes back with its old listener in the lowest free slot.
  ASSERT_TRUE(browser_close_tab(app, others[1], false).ok());
  auto back = through("tunnel-a");
  ASSERT_TRUE(back.ok()) << back.error().text().shown(words_for_test());
  EXPECT_EQ(tab_tunnel(*back)->slot, 2);
  EXPECT_EQ(tab_tunnel(*back)->port, t1->port);
}

TEST_F(Tabs, TheMenuWindowBelongsToTheHostWindow) {
  EXPECT_EQ(browser_tab_menu_show(app, 1, 2, 3, 4).error().text().shown(words_for_test()), "菜单窗不存在");
  ASSERT_TRUE(ensure_tab_menu_window(app).ok());
  auto menu = std::static_pointer_cast<shell::HeadlessWindow>(app.get_window(kMenuWindow));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->options().owner, std::optional<std::string>(kHostWindow));
  EXPECT_FALSE(menu->options().visible);
  ASSERT_TRUE(browser_tab_menu(app, TabMenuPayload{"embed-ext-7"}).ok());
  // A label outside the tabs is refused and the staged payload stays.
  EXPECT_FALSE(browser_tab_menu(app, TabMenuPayload{"main"}).ok());
  EXPECT_EQ(browser_tab_menu_payload()->childLabel, "embed-ext-7");
  // Without the host window the menu is a window of its own.
  (void)menu->destroy();
  (void)app.get_window(kHostWindow)->destroy();
  ASSERT_TRUE(ensure_tab_menu_window(app).ok());
  auto alone = std::static_pointer_cast<shell::HeadlessWindow>(app.get_window(kMenuWindow));
  EXPECT_FALSE(alone->options().owner);
}

// The probe answers, fails and reports in the interface's language: Chinese
// without a stored choice (or without a program state), English when the
// window stored "en". Its view leaves once the report is written, and no
// agent sees it meanwhile; without a main window on screen nothing happens.
TEST(EmbedSpike, PlacesItsViewReportsThatNoDevtoolsPortAnswersAndLeaves) {
  struct Case {
    const char* tag;  // the stored interface language; null: no program state
    const char* nowhere;
    const char* answer_head;
    const char* taken;
    const char* report_head;
    const char* report_why;
  };
  const Case cases[] = {
      {nullptr, "主窗不在屏幕上：没有放置测试视图，也没有探测端口、没有写报告。", "子 webview 已嵌入主窗右上角(",
       "add_child 失败: ", "连 CDP 9334 失败（子 webview 可能被迫共享主窗 environment、无独立端口）: ",
       "不开 DevTools 端口"},
      {"en", "The main window is not on screen: no test view was placed, no port probed and no report written.",
       "Test web view placed in the main window's top right corner (", "Adding the test view failed: ",
       "No answer from the DevTools port 9334 (", "opens no DevTools port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag ? c.tag : "no state");
    testing::TempDir tmp;
    testing::EnvGuard env;
    env.set("TMPDIR", tmp.path().string());
    shell::HeadlessApp app;
    if (c.tag) {
      auto state = std::make_shared<platform::AppState>();
      state->db = std::move(db::Database::open((tmp.path() / "sessions.db").string()).value());
      ASSERT_TRUE(db::store_setting(state->db, db::kInterfaceLanguageSetting.key(), c.tag).ok());
      app.state().manage(state);
    }
    auto& views = static_cast<shell::HeadlessChildViews&>(*app.state().try_get<shell::ChildViews>());
    auto report = tmp.path() / kSpikeReportFile;
    // No main window, or one that is not on screen: nothing placed, nothing promised.
    EXPECT_EQ(*embed_spike(app), c.nowhere);
    shell::WindowOptions hidden;
    hidden.label = "main";
    hidden.visible = false;
    ASSERT_TRUE(app.create_window(hidden).ok());
    EXPECT_EQ(*embed_spike(app), c.nowhere);
    EXPECT_FALSE(views.view(kSpikeLabel));
    (void)app.get_window("main")->destroy();
    // The probes placed here look (and close their views) long after the test.
    set_embed_spike_delay_for_tests(std::chrono::milliseconds(60000));
    for (auto [width, x] : {std::pair{1000.0, 524.0}, std::pair{400.0, 0.0}}) {
      shell::WindowOptions o;
      o.label = "main";
      o.width = width;
      o.height = 700;
      ASSERT_TRUE(app.create_window(o).ok());
      auto r = embed_spike(app);
      ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
      // The answer says where the view really is, where the report goes and that the view leaves.
      EXPECT_EQ(r->rfind(std::string(c.answer_head) + std::to_string(static_cast<int>(x)) + ",44 460×320)", 0), 0u) << *r;
      EXPECT_NE(r->find((tmp.path() / kSpikeReportFile).string()), std::string::npos) << *r;
      auto v = views.view(kSpikeLabel);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->options.host, "main");
      EXPECT_EQ(v->bounds.x, x);
      EXPECT_EQ(v->bounds.y, 44);
      EXPECT_EQ(v->bounds.width, 460);
      EXPECT_EQ(v->bounds.height, 320);
      // While it is there, it is no tab of the agents'.
      EXPECT_TRUE(list_embed_panel_labels(app).empty());
      // A second probe meanwhile finds its label taken.
      EXPECT_EQ(embed_spike(app).error().text().shown(words_for_test()), std::string(c.taken) + "a webview with label `embed-spike` already exists");
      ASSERT_TRUE(views.close(kSpikeLabel).ok());
      (void)app.get_window("main")->destroy();
    }
    // No DevTools port answers on this engine, and the report says why; then the view is gone.
    set_embed_spike_delay_for_tests(std::chrono::milliseconds(0));
    shell::WindowOptions o;
    o.label = "main";
    ASSERT_TRUE(app.create_window(o).ok());
    ASSERT_TRUE(embed_spike(app).ok());
    ASSERT_TRUE(testing::wait_until([&] { return fs::read_file(report).ok() && !views.view(kSpikeLabel); }));
    auto text = fs::read_file(report);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->rfind(c.report_head, 0), 0u) << *text;
    EXPECT_NE(text->find(c.report_why), std::string::npos) << *text;
  }
  set_embed_spike_delay_for_tests(std::chrono::milliseconds(3000));
}

TEST(ContentRect, DeviceFramesShrinkToFitAndStayBelowTheBar) {
  auto plain = content_rect({800, 130}, std::nullopt);
  EXPECT_EQ(plain.height, 80);  // a tiny host still gets 80
  auto portrait = content_rect({800, 600}, DeviceFrame{390, 844, false});
  EXPECT_NEAR(portrait.width, 390 * (530.0 / 844), 1e-9);
  EXPECT_NEAR(portrait.height, 530, 1e-9);
  EXPECT_NEAR(portrait.x, (800 - portrait.width) / 2, 1e-9);
  EXPECT_EQ(portrait.y, 70);
  auto landscape = content_rect({800, 600}, DeviceFrame{390, 844, true});
  EXPECT_NEAR(landscape.width, 800, 1e-9);
  EXPECT_NEAR(landscape.height, 390 * (800.0 / 844), 1e-9);
  EXPECT_EQ(landscape.x, 0);
  EXPECT_EQ(landscape.y, 78);
}

TEST(NormalizeUrl, TypedTextBecomesAnAddress) {
  struct Case {
    const char* in;
    const char* out;
    const char* error;
  };
  const Case cases[] = {
      {"example.com/a b", "https://example.com/a b", nullptr},
      // A dev server on this machine speaks plain http; a scheme typed is kept.
      {"localhost:4317", "http://localhost:4317/", nullptr},
      {"127.0.0.1:8080/app", "http://127.0.0.1:8080/app", nullptr},
      {"[::1]:3000", "http://[::1]:3000/", nullptr},
      {"app.localhost", "http://app.localhost/", nullptr},
      {"https://localhost:4317", "https://localhost:4317/", nullptr},
      {"127.example.com", "https://127.example.com/", nullptr},
      {"  HTTP://Example.COM", "http://example.com/", nullptr},
      {"ftp://files.example.com/x", "ftp://files.example.com/x", nullptr},
      {"/tmp/a b.html", "file:///tmp/a%20b.html", nullptr},
      {" About:blank", "about:blank", nullptr},
      {"example.com:8080", "https://example.com:8080/", nullptr},
      {"C:/x/y.html", nullptr, "无法把本地路径转为 file:// URL（需绝对路径）: C:/x/y.html"},
      {"   ", nullptr, "URL/路径为空"},
      {"http://", nullptr, "无效 URL http://: empty host"},
      {"exa mple.com", nullptr, "无效地址 exa mple.com: invalid domain character"},
      {"http://h:99999/", nullptr, "无效 URL http://h:99999/: invalid port number"},
  };
  for (const auto& c : cases) {
    auto r = normalize_browser_url(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text().shown(words_for_test()), c.error) << c.in;
    }
  }
}

TEST(ResolveReference, RelativeRules) {
  const char* page = "https://h.example/dir/page.html?q=1";
  EXPECT_EQ(resolve_reference(page, "img/a.png"), "https://h.example/dir/img/a.png");
  EXPECT_EQ(resolve_reference(page, "/x"), "https://h.example/x");
  EXPECT_EQ(resolve_reference(page, "../up.png"), "https://h.example/up.png");
  EXPECT_EQ(resolve_reference(page, "//cdn.example/i.png"), "https://cdn.example/i.png");
  EXPECT_EQ(resolve_reference(page, "http://other.example"), "http://other.example/");
  EXPECT_EQ(resolve_reference(page, "data:image/png;base64,AA"), "data:image/png;base64,AA");
  EXPECT_EQ(resolve_reference(page, "  "), std::nullopt);
}

}  // namespace
}  // namespace brinvel::browsertest
