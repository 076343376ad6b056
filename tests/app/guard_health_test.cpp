/*
 * Checks the two sources of evidence about a frozen window: the guard around command routing,
 * which refuses some callers and times what runs, and the monitor that reports on the page's
 * heartbeat. The guard tests send calls through a router built by GuardFixture, where time moves
 * only when a command moves it, and then read the logs. The health tests place a DiagState in the
 * headless app's state, set its last heartbeat in the past and run single monitor passes by hand.
 * The guard clock and the terminal probe are hooks that outlive a test's objects, so whoever
 * installs one has to reset it.
 */
#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "startup/health.h"
#include "platform/lifecycle.h"
#include "base/runtime.h"
#include "commands/dispatcher.h"
#include "commands/invoke_guard.h"
#include "context/app_config.h"
#include "headless/headless_app.h"
#include "commands/plugins.h"
#include "support.h"

namespace brinvel::app {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;
using commands::Caller;
using commands::Invocation;
using commands::Reply;

// A router over a small table with an injectable clock: "wait" advances the
// clock by the milliseconds it is given while it holds the main thread.
struct GuardFixture {
  // The order of these members matters: the router is built from the dispatcher and the plugin
  // host, and those from the table and the app. Reverse destruction takes each one down before the
  // things it was built from.
  testing::TestHome home;
  shell::HeadlessApp app;
  commands::CommandTable table;
  // The guard's whole notion of time. It stands still unless "wait" adds to it, so elapsed times
  // can be compared exactly and no test sleeps.
  std::atomic<long long> now_ms{0};
  // What the guard reported from inside "wait", kept because the entry is gone again once the call
  // returns.
  std::optional<commands::InflightCommand> seen_inflight;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<commands::PluginHost> plugins;
  std::unique_ptr<commands::InvokeRouter> router;

  GuardFixture() {
    commands::set_guard_clock([this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); });
    table.add("wait", commands::Kind::Inline, commands::params(commands::Arg<long long>{"ms"}), [this](long long ms) {
      // The clock moves before the in-flight entry is read, so the entry's age already includes
      // the full wait.
      now_ms += ms;
      seen_inflight = commands::oldest_inflight_command();
      return ms;
    });
    // The results of these three do not matter; the tests only ask whether the command ran.
    table.add("list_sessions", commands::Kind::Inline, [] { return 1; });
    table.add("browser_toggle_devtools", commands::Kind::Inline, [] { return 2; });
    table.add("embed_driver_report", commands::Kind::Inline, [] { return 3; });
    dispatcher = std::make_unique<commands::Dispatcher>(table, app, Runtime::global());
    plugins = std::make_unique<commands::PluginHost>(app, Runtime::global(), home.dir / "stores");
    router = std::make_unique<commands::InvokeRouter>(*dispatcher, *plugins);
  }
  // The installed clock captures this fixture, so it must be taken out before now_ms goes away.
  ~GuardFixture() { commands::set_guard_clock({}); }

  Reply call(const std::string& label, const std::string& command, Json args = Json::object()) {
    std::optional<Reply> reply;
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    // The page address is the same for every label, so a different outcome comes from the label
    // and the command, not from the URL.
    inv.caller = Caller{label, label, "brinvel://localhost/index.html", true};
    // This captures the local reply by reference, so it has to run before route() returns. That
    // suits the inline commands used here; a call that has not answered by then comes back as the
    // "no reply" error.
    inv.respond = [&](Reply r) { reply = std::move(r); };
    router->route(std::move(inv));
    return reply.value_or(Reply::error("no reply"));
  }
};

TEST(InvokeGuard, RefusesBrowserPagesAndPanels) {
  GuardFixture f;
  struct Case {
    const char* label;
    const char* command;
    std::optional<std::string> error;  // nullopt: the command runs
  };
  // Each restricted label has a command that still runs beside the refused ones, and list_sessions
  // runs from "main", so a refusal depends on the pairing of caller and command.
  const std::vector<Case> cases = {
      {"extbrowser-1", "list_sessions", std::string("preview window blocked command: list_sessions")},
      {"extbrowser-1", "browser_toggle_devtools", std::nullopt},
      {"embed-a", "list_sessions", std::string("embed panel blocked command: list_sessions")},
      // Here the panel is its own window, which holds no plugin right at all:
      // the rights check answers before the panel guard.
      {"embed-a", "plugin:store|get", std::string("Command plugin:store|get not allowed by ACL")},
      {"embed-a", "embed_driver_report", std::nullopt},
      {"main", "list_sessions", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.label, c.command);
    if (c.error) {
      EXPECT_EQ(r.type, Reply::Type::Error) << c.label << " " << c.command;
      EXPECT_EQ(r.body, *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << c.label << " " << c.command << ": " << r.body;
    }
  }
  // A refused command never reaches the dispatcher, so it is not recorded.
  EXPECT_EQ(f.home.startup_log().find("SLOW-CMD"), std::string::npos);
}

TEST(InvokeGuard, RecordsTheCommandHoldingTheMainThread) {
  GuardFixture f;
  EXPECT_EQ(commands::oldest_inflight_command(), std::nullopt);
  ASSERT_TRUE(f.call("main", "wait", {{"ms", 250}}).ok());
  ASSERT_TRUE(f.seen_inflight);
  EXPECT_EQ(f.seen_inflight->name, "wait");
  EXPECT_EQ(f.seen_inflight->elapsed_ms, 250);
  EXPECT_EQ(commands::oldest_inflight_command(), std::nullopt);  // popped after the call
}

TEST(InvokeGuard, LogsCommandsThatHeldTheMainThreadForASecond) {
  GuardFixture f;
  // The clock keeps its value between calls: the first runs from 0 to 900 and the second from 900
  // to 2400. The second is logged as 1500ms, so it is the length of one call that counts, not the
  // clock's reading.
  ASSERT_TRUE(f.call("main", "wait", {{"ms", 900}}).ok());
  EXPECT_EQ(f.home.startup_log().find("SLOW-CMD"), std::string::npos);
  ASSERT_TRUE(f.call("main", "wait", {{"ms", 1500}}).ok());
  auto line = testing::last_line_with(f.home.logs / "brinvel-startup.log", "SLOW-CMD");
  EXPECT_NE(line.find("] [SLOW-CMD] wait 占用主线程 1500ms"), std::string::npos) << line;
  auto forensic = testing::last_line_with(f.home.logs / "brinvel-forensics.log", "SLOW-CMD");
  EXPECT_NE(forensic.find("[SLOW-CMD] wait 占用主线程 1500ms"), std::string::npos);
}

TEST(Health, HangSuspicionNamesTheCommandInFlight) {
  platform::DiagState d;
  // Without a first heartbeat there is no silence to measure, so even a command that has run for
  // 11 seconds raises no suspicion.
  EXPECT_EQ(startup::hang_suspect_line(&d, commands::InflightCommand{"get_db_size", 11000}, d.heartbeat_age_secs()), std::nullopt);  // no heartbeat yet
  EXPECT_EQ(startup::hang_suspect_line(nullptr, std::nullopt, 12), std::nullopt);
  // An age of 9 seconds stays quiet and 12 is reported; the limit lies between the two.
  d.last_heartbeat_secs = platform::unix_now_secs() - 9;
  EXPECT_EQ(startup::hang_suspect_line(&d, std::nullopt, d.heartbeat_age_secs()), std::nullopt);
  d.last_heartbeat_secs = platform::unix_now_secs() - 12;
  // The same silence gives two readings: a command in flight is named as what occupies the main
  // thread, and with none the line points to the page or the WebView process.
  EXPECT_EQ(startup::hang_suspect_line(&d, commands::InflightCommand{"get_db_size", 11000}, d.heartbeat_age_secs()),
            "[HANG-SUSPECT] fe_hb_age=12s 主线程正在执行 command=get_db_size 已运行 11000ms");
  EXPECT_EQ(startup::hang_suspect_line(&d, std::nullopt, d.heartbeat_age_secs()),
            "[HANG-SUSPECT] fe_hb_age=12s 主线程当前无 invoke 在派发（怀疑前端 JS 卡 / WebView 进程级阻塞）");
}

TEST(Health, HeartbeatPassWritesItsLines) {
  testing::TestHome home;
  shell::HeadlessApp app;
  // With neither a window nor a DiagState the pass still writes its line, using placeholder words
  // for what it could not find.
  startup::heartbeat_monitor_pass(app);
  EXPECT_NE(home.startup_log().find("[HEARTBEAT] win=unknown diag_state=unavailable pty=unavailable"), std::string::npos);

  (void)app.create_window(context::main_window_definition());  // hidden at creation
  // A DiagState that has had no heartbeat reads as count 0 and age 0s, which must not be taken for
  // a hang.
  auto diag = std::make_shared<platform::DiagState>();
  app.state().manage(diag);
  startup::heartbeat_monitor_pass(app);
  EXPECT_NE(home.startup_log().find("[HEARTBEAT] win=hidden uptime=0s fe_hb_count=0 fe_hb_age=0s pty=unavailable"),
            std::string::npos);
  EXPECT_EQ(home.startup_log().find("HANG-SUSPECT"), std::string::npos);

  (void)app.get_window("main")->show();
  // One beat is counted, then its time is moved back 30 seconds, which gives fe_hb_count=1 with
  // fe_hb_age=30s and brings on the suspicion line.
  diag->heartbeat();
  diag->last_heartbeat_secs = platform::unix_now_secs() - 30;
  platform::set_heartbeat_terminal_probe([] { return std::string("pty=2"); });
  startup::heartbeat_monitor_pass(app);
  // Taken out again at once, or passes in later tests would go on reporting pty=2.
  platform::set_heartbeat_terminal_probe({});
  EXPECT_NE(home.startup_log().find("[HEARTBEAT] win=visible uptime=0s fe_hb_count=1 fe_hb_age=30s pty=2"),
            std::string::npos);
  EXPECT_NE(read_text(home.logs / "brinvel-forensics.log").find("[HANG-SUSPECT] fe_hb_age=30s"), std::string::npos);
}

// A main window whose visibility query waits for a main thread that hangs
// until the test lets it go.
class HangingWindow : public shell::HeadlessWindow {
 public:
  using HeadlessWindow::HeadlessWindow;
  // The predicate covers both a spurious wake-up and a release that came before the wait. Once
  // released, the real answer of the base class is returned.
  shell::ShellResult<bool> is_visible() override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    return HeadlessWindow::is_visible();
  }
  // The flag is set under the lock so that a waiter cannot miss it between its check and its
  // sleep. It is never set back, so later queries go straight through.
  void release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

class HangingApp : public shell::HeadlessApp {
 public:
  // Hands out the hanging window as "main" without create_window() having been called, and null
  // for other labels.
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    return label == "main" ? window : nullptr;
  }
  std::shared_ptr<HangingWindow> window = std::make_shared<HangingWindow>(context::main_window_definition());
};

TEST(Health, AHangingMainThreadDoesNotStopTheMonitor) {
  testing::TestHome home;
  HangingApp app;
  auto diag = std::make_shared<platform::DiagState>();
  app.state().manage(diag);
  diag->heartbeat();
  diag->last_heartbeat_secs = platform::unix_now_secs() - 12;

  // Two passes while the main thread hangs: both write their lines, the
  // window reads "unknown", and the second queues no further query.
  for (int pass = 0; pass < 2; ++pass) {
    // The 50 ms bound the pass, not the query: is_visible() stays blocked until release(), which
    // is why the query is still pending afterwards.
    startup::heartbeat_monitor_pass(app, 50ms);
    EXPECT_TRUE(startup::heartbeat_window_query_pending());
  }
  // Each pass's suspicion tells the age its heartbeat line told (12 s, or
  // 13 s when a second ends during the pass).
  auto log = home.startup_log();
  // Matches a heartbeat line only when the very next line is its suspicion, and captures the age
  // from both so that they can be compared.
  std::regex pass_lines(R"(\[HEARTBEAT\] win=unknown uptime=\d+s fe_hb_count=1 fe_hb_age=(\d+)s[^\n]*\n[^\n]*\[HANG-SUSPECT\] fe_hb_age=(\d+)s)");
  size_t passes = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), pass_lines); it != std::sregex_iterator(); ++it) {
    ++passes;
    EXPECT_EQ((*it)[1].str(), (*it)[2].str()) << log;
    EXPECT_TRUE((*it)[1].str() == "12" || (*it)[1].str() == "13") << log;
  }
  EXPECT_EQ(passes, 2u) << log;

  // The main thread comes back: the pending query ends and the next pass
  // reads the window again.
  app.window->release();
  // release() only wakes the blocked query, which then finishes in its own time, so the test polls
  // for the end before it asks for the window again.
  ASSERT_TRUE(testing::wait_until([] { return !startup::heartbeat_window_query_pending(); }, 10s));
  (void)app.window->show();
  EXPECT_EQ(startup::heartbeat_window_part(app), "visible");
}

// The period is shortened only for a test driver, and only to a sane value.
TEST(Health, HeartbeatPeriodKnobCountsOnlyUnderATestDriver) {
  struct Case {
    std::optional<std::string> automation, period;
    long long expected_ms;
  } cases[] = {
      {std::nullopt, std::nullopt, 15000},
      {std::nullopt, "500", 15000},  // a normal run ignores the knob
      {"0", "500", 15000},
      {"1", std::nullopt, 15000},
      {"1", "500", 500},
      {"1", " 1000 ", 1000},
      {"1", "100", 100},
      {"1", "15000", 15000},
      {"1", "99", 15000},
      {"1", "15001", 15000},
      {"1", "-500", 15000},
      {"1", "500ms", 15000},
      {"1", "", 15000},
      {"1", "99999999999999999999999", 15000},
  };
  // Values from 100 to 15000 count, both ends included. Anything else falls back to 15000 and is
  // not clamped: 99 does not become 100. Surrounding blanks are dropped, but a unit, an empty text
  // or a number too large to hold makes the value invalid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.automation.value_or("<unset>") + " / " + c.period.value_or("<unset>"));
    testing::ScopedEnv env({{"BRINVEL_TEST_AUTOMATION", c.automation}, {"BRINVEL_TEST_HEARTBEAT_MS", c.period}});
    EXPECT_EQ(startup::heartbeat_period().count(), c.expected_ms);
  }
}

TEST(Health, HealthFileLine) {
  // The fields are the Unix time, the running command's elapsed milliseconds and its name; "0 -"
  // fills the last two when nothing runs.
  EXPECT_EQ(startup::health_file_line(1700000000, std::nullopt), "1700000000 0 -\n");
  EXPECT_EQ(startup::health_file_line(5, commands::InflightCommand{"get_db_size", 31000}), "5 31000 get_db_size\n");
  testing::TempDir dir;
  startup::write_health_file(dir / "health.txt");
  auto text = read_text(dir / "health.txt");
  // The file starts with the current time, so only the rest of the line is compared.
  EXPECT_TRUE(text.ends_with(" 0 -\n")) << text;
  startup::write_health_file(dir / "missing/health.txt");  // the directory is not created
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Health, ShowFallbackShowsAndFocusesOnlyAMainWindowNeverShown) {
  struct Case {
    const char* name;
    bool shown_by_page;
    bool hidden_by_user;
    bool visible_after;
    bool focused_after;
    const char* log_line;
  };
  // In the first and third rows the window is hidden when the fallback runs, yet only the first is
  // shown. The decision therefore rests on whether it was ever shown, not on its present state.
  // The second row keeps focus away from a window the user has left.
  for (const Case& c : {Case{"never shown", false, false, true, true, "window.show() + set_focus() 已调用"},
                        Case{"already shown, user elsewhere", true, false, true, false, "兜底 5 秒到期，窗口已显示"},
                        Case{"shown, then hidden through the tray", true, true, false, false, "现由用户隐藏"}}) {
    SCOPED_TRACE(c.name);
    testing::TestHome home;
    shell::HeadlessApp app;
    (void)app.create_window(context::main_window_definition());
    // The page's show comes before the user's hide; the other way round the third case would end
    // with a visible window.
    if (c.shown_by_page) (void)app.get_window("main")->show();
    if (c.hidden_by_user) (void)app.get_window("main")->hide();
    startup::show_main_window_fallback(app);
    auto s = app.headless_window("main")->snapshot();
    EXPECT_EQ(s.visible, c.visible_after);
    EXPECT_EQ(s.focused, c.focused_after);
    EXPECT_NE(home.startup_log().find(c.log_line), std::string::npos) << home.startup_log();
  }
}

}  // namespace
}  // namespace brinvel::app
