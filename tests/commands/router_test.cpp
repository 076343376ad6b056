// The road of a web view's call: browser pages and embedded panels, outside
// origins, the plugin rights of each window, the in-flight record and the
// slow-command line.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/logs.h"
#include "commands/harness.h"
#include "commands/modules.h"

namespace brinvel::commands {
namespace {

using testing::caller;
using testing::describe;
using testing::DispatchHarness;
using testing::kLocalUrl;

// Sends calls along a web view's road and compares the described reply, "json ..." or "error ...",
// with fixed text. The fixture fills a table with small bodies, most of which answer with their
// own name and raise a shared counter, so a test can tell a call that ran from one refused on the
// way. SetUp adds the rows and declared events first, and only then makes the harness ready. The
// permission table asks the rule function directly, without any window; the other tests go through
// the router, and several also look at window flags, recorded events or log files for side
// effects.
const std::string kRemote = "https://example.com/page";

// GoogleTest builds a new fixture for each TEST_F, so the counter starts at zero and the log
// directory is a new one. The checks for an absent log line lean on that.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::WindowOptions o;
    o.label = "extbrowser-1";
    (void)h.app.create_window(o);
    o.label = "mystery";
    (void)h.app.create_window(o);
    auto& t = h.table;
    // Each body keeps the name pointer, not a copy of the text, so the name must outlive the
    // table; the string literals below do. The counter is atomic because a Task body may run on
    // another thread.
    auto count = [this](const char* name) { return [this, name] { calls.fetch_add(1); return std::string(name); }; };
    t.add("list_sessions", Kind::Inline, count("list_sessions"));
    t.add("browser_toggle_devtools", Kind::Inline, count("browser_toggle_devtools"));
    t.add("embed_driver_report", Kind::Inline, count("embed_driver_report"));
    t.add("embed_design_pick", Kind::Task, count("embed_design_pick"));
    t.add("slow_inline", Kind::Inline, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1050));
      return true;
    });
    t.add("slow_task", Kind::Task, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1050));
      return true;
    });
    // Runs while its own call is in the record, so it sees itself from the inside. With an empty
    // record it would answer "-", and the in-flight test would fail.
    t.add("who_is_inflight", Kind::Inline, [] {
      auto f = oldest_inflight_command();
      return f ? f->name : std::string("-");
    });
    // The events the modules declare, as the program's start gives them.
    for (const auto& m : all_modules())
      for (const auto& list : m.events)
        for (const auto& e : list) h.declared_events.emplace(e.name);
    h.ready();
    env.set("BRINVEL_LOG_DIR", logs.path().string());
  }

  std::string startup_log() { return testing::read_text(logs / platform::kStartupLog); }
  std::string forensics_log() { return testing::read_text(logs / platform::kForensicsLog); }

  DispatchHarness h;
  std::atomic<int> calls{0};
  testing::TempDir logs;
  testing::EnvGuard env;
};

// The wording of a refusal shows which rule answered. An application command from a browser window
// or a panel gets the guard's own message even on an outside page, so the guard speaks before the
// origin rule. For a plugin call from a panel it is the other way round: the outside page meets
// the ACL message, and our own page gets as far as the panel guard. The third argument of caller,
// a web view label beside the window's, is what makes the caller a panel.
TEST_F(RouterTest, BrowserPagesAndPanelsAreRefusedApplicationCommands) {
  struct Case {
    Caller who;
    std::string command;
    std::string expected;
    bool reaches_body;
  } cases[] = {
      {caller("extbrowser-1", kRemote), "list_sessions", "error preview window blocked command: list_sessions", false},
      {caller("extbrowser-1", kLocalUrl), "list_sessions", "error preview window blocked command: list_sessions",
       false},
      {caller("extbrowser-1", kRemote), "embed_driver_report",
       "error preview window blocked command: embed_driver_report", false},
      {caller("extbrowser-1", kRemote), "browser_toggle_devtools", "json \"browser_toggle_devtools\"", true},
      {caller("extbrowser-1", kLocalUrl), "browser_toggle_devtools", "json \"browser_toggle_devtools\"", true},
      {caller("main", kRemote, "embed-tab1"), "list_sessions", "error embed panel blocked command: list_sessions",
       false},
      {caller("main", kLocalUrl, "embed-tab1"), "list_sessions", "error embed panel blocked command: list_sessions",
       false},
      {caller("main", kRemote, "embed-tab1"), "browser_toggle_devtools",
       "error embed panel blocked command: browser_toggle_devtools", false},
      {caller("main", kRemote, "embed-tab1"), "embed_driver_report", "json \"embed_driver_report\"", true},
      {caller("main", kRemote, "embed-tab1"), "embed_design_pick", "json \"embed_design_pick\"", true},
      // A plugin call from a panel: an outside page holds no plugin right, and
      // the panel guard refuses it even on a page of our own.
      {caller("main", kRemote, "embed-tab1"), "plugin:event|emit",
       "error Command plugin:event|emit not allowed by ACL", false},
      {caller("main", kLocalUrl, "embed-tab1"), "plugin:event|emit",
       "error embed panel blocked command: plugin:event|emit", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.who.window_label + "/" + c.who.webview_label + " " + c.who.url + " " + c.command);
    // The counter runs on through the table, so each case is measured from its own start: the
    // second devtools case begins at 1 and must end at 2, while a refused case must leave the
    // number as it was.
    int before = calls.load();
    EXPECT_EQ(describe(h.route(c.command, Json{{"event", "x"}}, c.who)), c.expected);
    EXPECT_EQ(calls.load() - before, c.reaches_body ? 1 : 0);
  }
  // Each case carries an event argument, so an emit that slipped through would have left a record
  // here.
  EXPECT_TRUE(h.app.events().empty());
}

// The page's origin decides here, not the label: mystery is refused list_sessions on an outside
// page but runs it from our own in the next test. SetUp creates no preview-ext-main window; the
// label in the caller is enough for the rules to apply.
TEST_F(RouterTest, OutsidePagesMayOnlyReportToTheBrowserAutomation) {
  // A site shown in one of the application's windows (a preview) reaches no
  // application command but the two reports of the injected scripts.
  for (std::string window : {"main", "preview-ext-main", "mystery"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(describe(h.route("list_sessions", Json::object(), caller(window, kRemote))),
              "error Command list_sessions not allowed by ACL");
    EXPECT_EQ(describe(h.route("list_sessions", Json::object(), caller(window, "http://127.0.0.1:5173/"))),
              "error Command list_sessions not allowed by ACL");
    EXPECT_EQ(describe(h.route("embed_driver_report", Json::object(), caller(window, kRemote))),
              "json \"embed_driver_report\"");
    EXPECT_EQ(describe(h.route("embed_design_pick", Json::object(), caller(window, kRemote))),
              "json \"embed_design_pick\"");
  }
  // An address that only begins like our origin is not ours.
  EXPECT_EQ(describe(h.route("list_sessions", Json::object(),
                             caller("main", std::string(context::kAppOrigin) + ".evil.example/"))),
            "error Command list_sessions not allowed by ACL");
}

// The two sorts of command have opposite defaults for an unknown label: an application command
// from our own page runs, while a plugin command needs a right that the label has been granted.
TEST_F(RouterTest, AWindowOfUnknownLabelRunsApplicationCommandsButNoPluginCommand) {
  EXPECT_EQ(describe(h.route("list_sessions", Json::object(), caller("mystery"))), "json \"list_sessions\"");
  EXPECT_EQ(describe(h.route("plugin:window|minimize", Json::object(), caller("mystery"))),
            "error Command plugin:window|minimize not allowed by ACL");
  EXPECT_FALSE(h.app.headless_window("mystery")->snapshot().minimized);
}

// A window call has to pass two questions. Whether the window may use the command at all is
// answered with the ACL message; whether it may aim it at another window is answered with the
// reach message. From the browser window, set_size fails the first, while close with label main
// passes the first and fails the second.
TEST_F(RouterTest, PluginCallsThatAreGrantedReachThePlugin) {
  EXPECT_EQ(describe(h.route("plugin:window|minimize", Json::object(), caller("main"))), "json null");
  EXPECT_TRUE(h.app.headless_window("main")->snapshot().minimized);

  EXPECT_EQ(describe(h.route("plugin:window|toggle_maximize", Json::object(), caller("extbrowser-1", kRemote))),
            "json null");
  EXPECT_TRUE(h.app.headless_window("extbrowser-1")->snapshot().maximized);
  EXPECT_EQ(describe(h.route("plugin:window|set_size", Json{{"value", 1}}, caller("extbrowser-1", kRemote))),
            "error Command plugin:window|set_size not allowed by ACL");
  // A browser window drives itself only: the main window is out of its reach.
  EXPECT_EQ(describe(h.route("plugin:window|close", Json{{"label", "main"}}, caller("extbrowser-1", kRemote))),
            "error window extbrowser-1 may not reach window main");
  EXPECT_FALSE(h.app.headless_window("main")->snapshot().close_requested);
  EXPECT_EQ(describe(h.route("plugin:window|close", Json{{"label", "extbrowser-1"}}, caller("extbrowser-1", kRemote))),
            "json null");
  EXPECT_TRUE(h.app.headless_window("extbrowser-1")->snapshot().close_requested);
  // An application window may drive another one.
  EXPECT_EQ(describe(h.route("plugin:window|maximize", Json{{"label", "mystery"}}, caller("main"))), "json null");
  EXPECT_TRUE(h.app.headless_window("mystery")->snapshot().maximized);

  EXPECT_EQ(describe(h.route("plugin:event|emit", Json{{"event", "ping"}, {"payload", 1}}, caller("main"))),
            "json null");
  auto events = h.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "ping");
  // An event the program declares is sent by its declaration only: a page
  // sending one under its name, to every window or to one, is refused.
  ASSERT_FALSE(h.declared_events.empty());
  // One name is fixed and one comes from the modules' own declarations. Reading begin() needs a
  // set that is not empty, which the assertion above makes sure of.
  for (const std::string& declared : {std::string("tool-install-progress"), *h.declared_events.begin()})
    for (const char* command : {"plugin:event|emit", "plugin:event|emit_to"}) {
      SCOPED_TRACE(declared + " " + command);
      EXPECT_EQ(describe(h.route(command, Json{{"event", declared}, {"target", "main"}, {"payload", {{"stage", "nope"}}}},
                                 caller("main"))),
                "error 事件 " + declared + " 由程序声明，页面不能发出");
    }
  // Two names by two commands make four refused calls; the list must still hold the single ping
  // sent before them.
  EXPECT_EQ(h.app.events().size(), 1u);

  // The opener keeps to its URL scopes.
  EXPECT_EQ(describe(h.route("plugin:opener|open_url", Json{{"url", "ftp://example.com/x"}}, caller("main"))),
            "error Not allowed to open url ftp://example.com/x");
}

// The locale the interface starts in: the variables in the C library's order
// for messages; none, "C" and "POSIX" give null (the interface keeps its default).
TEST_F(RouterTest, TheLocaleFollowsTheVariablesForMessages) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  // In the third row all three variables are set and LC_ALL wins: de_DE.UTF-8 loses the encoding
  // after the dot and its underscore becomes a hyphen, giving de-DE. In the second row LC_ALL is
  // unset, so LC_MESSAGES wins over LANG with zh-CN.
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", "json \"en-US\""},
      {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "json \"zh-CN\""},
      {"de_DE.UTF-8", "zh_CN.UTF-8", "en_US.UTF-8", "json \"de-DE\""},
      {"", "", "zh_TW.Big5", "json \"zh-TW\""},
      {nullptr, nullptr, "C", "json null"},
      {nullptr, nullptr, nullptr, "json null"},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    // Each row sets or clears all three variables, so neither the machine's own locale nor the row
    // before can decide the answer.
    for (auto [name, value] : {std::pair{"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}}) {
      if (value) env.set(name, value);
      else env.unset(name);
    }
    EXPECT_EQ(describe(h.route("plugin:os|locale", Json::object(), caller("main"))), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

// The directories the interface asks the path service for: the home
// directory pre-fills the directory fields, so an unserved call left them empty.
TEST_F(RouterTest, ThePathServiceResolvesBaseDirectories) {
  testing::EnvGuard env;
  env.set("HOME", "/home/ana");
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.unset("XDG_CACHE_HOME");
  struct Case {
    Json args;
    std::string expected;
  };
  // Number 21 answers with HOME and 3 with XDG_CONFIG_HOME; 2 falls back to .cache under HOME
  // because XDG_CACHE_HOME is unset above. A missing number is treated as 0 and refused, as 99 is.
  // A path is joined to the base only if it is relative and does not climb out, so work/shop
  // passes while ../bob and /etc each get their own error.
  const Case cases[] = {
      {Json{{"directory", 21}}, "json \"/home/ana\""},
      {Json{{"directory", 21}, {"path", "work/shop"}}, "json \"/home/ana/work/shop\""},
      {Json{{"directory", 3}}, "json \"/cfg\""},
      {Json{{"directory", 2}}, "json \"/home/ana/.cache\""},
      {Json{{"directory", 99}}, "error unknown base directory 99"},
      {Json::object(), "error unknown base directory 0"},
      {Json{{"directory", 21}, {"path", "../bob"}}, "error path must stay inside the base directory: ../bob"},
      {Json{{"directory", 21}, {"path", "/etc"}}, "error path must be relative to the base directory: /etc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(h.route("plugin:path|resolve_directory", c.args, caller("main"))), c.expected) << c.args.dump();
}

// The rights of each window and page over the plugin commands.
TEST(PluginPermissions, TableOfWindowsPagesAndCommands) {
  // The label picks the set of rights, and the page's address has to fit as well: extbrowser-1 may
  // minimize from an http or https page but not from a file address, and main is refused on an
  // outside page the minimize it is granted on our own.
  struct Case {
    const char* window;
    std::string url;
    const char* key;
    bool allowed;
  } cases[] = {
      {"main", kLocalUrl, "plugin:updater|check", true},
      {"main", kLocalUrl, "plugin:store|set", true},
      {"main", kLocalUrl, "plugin:window|set_size", true},
      {"main", kLocalUrl, "plugin:window|is_maximized", true},
      {"main", kLocalUrl, "plugin:webview|create_webview_window", true},
      {"main", kLocalUrl, "plugin:shell|open", true},
      {"main", kLocalUrl, "plugin:os|platform", true},
      {"main", kLocalUrl, "plugin:process|restart", true},
      {"main", kLocalUrl, "plugin:opener|open_path", true},
      {"session-42", kLocalUrl, "plugin:updater|check", true},
      {"voice-overlay", kLocalUrl, "plugin:store|set", true},
      {"workspace-a", kLocalUrl, "plugin:dialog|open", true},
      {"preview-ext-main", kLocalUrl, "plugin:window|close", true},
      // Refused from every window.
      {"main", kLocalUrl, "plugin:global-shortcut|register", false},
      {"session-1", kLocalUrl, "plugin:global-shortcut|unregister_all", false},
      {"extbrowser-1", kRemote, "plugin:global-shortcut|register", false},
      {"main", kLocalUrl, "plugin:window|set_fullscreen", false},
      {"main", kLocalUrl, "plugin:window|unmaximize", false},
      {"main", kLocalUrl, "plugin:window|center", false},
      {"main", kLocalUrl, "plugin:webview|set_webview_zoom", false},
      {"main", kLocalUrl, "plugin:webview|set_webview_focus", false},
      {"main", kLocalUrl, "plugin:os|hostname", false},
      {"main", kLocalUrl, "plugin:shell|execute", false},
      {"main", kLocalUrl, "plugin:shell|spawn", false},
      {"main", kLocalUrl, "plugin:app|app_hide", false},
      {"workspace-a", kLocalUrl, "plugin:window|set_fullscreen", false},
      // Browser windows: the four window commands only, from their pages or ours.
      {"extbrowser-1", kRemote, "plugin:window|close", true},
      {"extbrowser-1", kRemote, "plugin:window|minimize", true},
      {"extbrowser-1", kRemote, "plugin:window|start_dragging", true},
      {"extbrowser-1", kRemote, "plugin:window|toggle_maximize", true},
      {"extbrowser-1", "http://example.com/", "plugin:window|minimize", true},
      {"extbrowser-1", kLocalUrl, "plugin:window|close", true},
      {"extbrowser-1", kRemote, "plugin:window|set_size", false},
      {"extbrowser-1", kLocalUrl, "plugin:window|set_size", false},
      {"extbrowser-1", kRemote, "plugin:event|emit", false},
      {"extbrowser-1", kLocalUrl, "plugin:store|get", false},
      {"extbrowser-1", "file:///etc/passwd", "plugin:window|minimize", false},
      // Outside pages elsewhere and unknown windows hold nothing.
      {"main", kRemote, "plugin:window|minimize", false},
      {"main", kRemote, "plugin:event|listen", false},
      {"mystery", kLocalUrl, "plugin:window|minimize", false},
      {"mystery", kLocalUrl, "plugin:event|listen", false},
      // Malformed keys.
      {"main", kLocalUrl, "plugin:window", false},
      {"main", kLocalUrl, "plugin:nosuch|thing", false},
      {"main", kLocalUrl, "window|minimize", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.url + " " + c.key);
    // The function takes the key first, then window and page, while a row lists window, page and
    // key. Key and window are both plain C strings, so swapping them would still compile.
    EXPECT_EQ(context::check_plugin_command(c.key, c.window, c.url).allowed, c.allowed);
  }
}

TEST(PluginPermissions, RefusalsThroughTheRouterNameTheFullKey) {
  DispatchHarness h;
  for (std::string key : {"plugin:global-shortcut|register", "plugin:window|set_fullscreen",
                          "plugin:window|unmaximize", "plugin:window|center", "plugin:os|hostname",
                          "plugin:shell|execute"}) {
    EXPECT_EQ(describe(h.route(key, Json::object(), caller("main"))), "error Command " + key + " not allowed by ACL");
  }
  EXPECT_FALSE(h.app.headless_window("main")->snapshot().maximized);
}

// The body reports from inside its run and the second check looks after route has returned.
// Together they pin both ends of the record: the entry is there while the body runs and gone by
// the time the caller has its reply.
TEST_F(RouterTest, InflightRecordHoldsTheRunningCommandOnly) {
  EXPECT_EQ(describe(h.route("who_is_inflight")), "json \"who_is_inflight\"");
  EXPECT_FALSE(oldest_inflight_command().has_value());
}

// The absent-mark checks must come before slow_inline, whose line would otherwise be found by
// them. slow_task sleeps the same 1050 ms, so the kind of row is what keeps it out of the logs.
TEST_F(RouterTest, SlowInlineCommandIsLoggedAndFastOnesAreNot) {
  EXPECT_EQ(describe(h.route("list_sessions")), "json \"list_sessions\"");
  EXPECT_EQ(startup_log().find("[SLOW-CMD]"), std::string::npos);

  // A task leaves the main thread at once, however long its body runs.
  EXPECT_EQ(describe(h.route("slow_task")), "json true");
  EXPECT_EQ(startup_log().find("[SLOW-CMD]"), std::string::npos);
  EXPECT_EQ(forensics_log().find("[SLOW-CMD]"), std::string::npos);

  EXPECT_EQ(describe(h.route("slow_inline")), "json true");
  for (const auto& text : {startup_log(), forensics_log()}) {
    // The match stops before the measured time, since that number differs from run to run; only
    // the closing "ms" is checked after it.
    auto at = text.find("] [SLOW-CMD] slow_inline 占用主线程 ");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts from the match to the end of its line. Without a newline, find gives npos, the count
    // becomes huge and substr stops at the end of the text.
    auto line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.size() - 2), "ms") << line;
  }
}

}  // namespace
}  // namespace brinvel::commands
