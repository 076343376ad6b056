// Events to channels: the switches, subscriptions, failure isolation, the
// e-mail that replaces the desktop notice, and the desktop notice's text.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "database/settings.h"
#include "desktop/notification_dispatch.h"
#include "support.h"
#include "database/setting_rows.h"

namespace brinvel::desktoptest {
namespace {

using namespace desktop;

// Checks which channels an event reaches, whether the desktop notice appears, and how its text is
// built. The first test replaces both the sender and the notifier with recorders, so the choice of
// receivers is seen without any network. The second leaves the sender unset and delivers over HTTP
// to a local webhook process, where one channel fails. The last calls the two text functions
// directly, without a database.
struct RecordingNotifier : DesktopNotifier {
  std::vector<std::pair<std::string, std::string>> shown;
  void show(const std::string& t, const std::string& b) override { shown.emplace_back(t, b); }
};

// An unset desktop leaves the choice to the stored switches; true asks for the notice even when
// they are off. The elapsed value "-" means no duration and is left out of the notice.
NotificationPayload event(std::string name, std::optional<bool> desktop = std::nullopt) {
  NotificationPayload p;
  p.event = std::move(name);
  p.provider = "Codex";
  p.session_title = "s";
  p.project_path = "/p";
  p.elapsed = "-";
  p.message_preview = "m";
  p.desktop = desktop;
  return p;
}

// The channel is named after its provider, so the names recorded in the sent list tell which
// providers were reached.
std::int64_t add(const db::Database& d, std::string kind, std::vector<std::string> events, bool enabled = true,
                 std::string url = "https://h/x") {
  CreateNotificationInput in;
  in.name = kind;
  in.provider = std::move(kind);
  in.webhook_url = std::move(url);
  in.secret = in.provider == "email" ? std::optional<std::string>("pw") : std::nullopt;
  in.events = std::move(events);
  in.enabled = enabled;
  return create_notification(d, in).value().id;
}

TEST(Dispatch, SwitchesSubscriptionsAndTheDesktopNotice) {
  struct Case {
    std::string name;
    std::optional<std::string> enabled, desktop;
    NotificationPayload payload;
    std::vector<std::string> sent;  // channel names, in order
    bool shown;
  };
  // With notifications on and no desktop switch stored, the notice depends on the e-mail channel.
  // For session_error only generic receives, so the notice is shown; for quota_low e-mail is among
  // the receivers, so it is not. A test event ignores subscriptions.
  const std::vector<Case> cases = {
      {"no switches stored", std::nullopt, std::nullopt, event("answer_done"), {}, false},
      {"channels without desktop", "true", "false", event("answer_done"), {"slack"}, false},
      {"capitalised True is off", "True", std::nullopt, event("answer_done"), {}, false},
      {"payload asks for desktop", "false", "false", event("answer_done", true), {}, true},
      {"test goes everywhere", "true", std::nullopt, event("test"), {"slack", "email", "generic"}, false},
      {"no e-mail among the receivers", "true", std::nullopt, event("session_error"), {"generic"}, true},
      {"email and slack deliver", "true", std::nullopt, event("quota_low"), {"slack", "email"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb t;
    add(t.db, "slack", {"answer_done", "quota_low"});
    add(t.db, "email", {"quota_low"}, true, "smtp://a@b.c@h");
    add(t.db, "generic", {"session_error"});
    // Disabled but subscribed to every event the others use; it is in no expected list, not even
    // for the test event.
    add(t.db, "feishu", {"answer_done", "quota_low", "session_error"}, false);
    if (c.enabled) {
      ASSERT_TRUE(db::store_setting(t.db, "notifications_enabled", *c.enabled).ok());
    }
    if (c.desktop) {
      ASSERT_TRUE(db::store_setting(t.db, "notifications_desktop", *c.desktop).ok());
    }
    std::vector<std::string> sent;
    auto notifier = std::make_shared<RecordingNotifier>();
    DispatchDeps deps;
    deps.notifier = notifier;
    // Each send succeeds here, so the returned count must equal the number of receivers.
    deps.send = [&](const NotificationConfig& ch, const NotificationPayload&) -> Result<std::uint16_t> {
      sent.push_back(ch.name);
      return std::uint16_t(ch.provider == "email" ? 250 : 200);
    };
    auto n = dispatch_notification_event(t.db, c.payload, deps);
    ASSERT_TRUE(n.ok()) << n.error().text().shown(words_for_test());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(*n, c.sent.size());
    EXPECT_EQ(!notifier->shown.empty(), c.shown);
  }
}

TEST(Dispatch, AFailingChannelNeverStopsTheOthers) {
  auto webhook = Peer::start({"python3", (kFixtures / "webhook_standin.py").string(), ""});
  ASSERT_TRUE(webhook);
  std::string base = "http://127.0.0.1:" + webhook->first_line();
  TestDb t;
  // The failing channel is created first, so the second is reached only if dispatch goes on after
  // the error.
  add(t.db, "slack", {"answer_done"}, true, base + "/status404");
  add(t.db, "slack", {"answer_done"}, true, base + "/slack");
  ASSERT_TRUE(db::store_setting(t.db, "notifications_enabled", "true").ok());
  std::mutex mu;
  std::vector<std::string> warnings;
  int sink = log::add_sink([&](log::Level level, std::string_view target, std::string_view m) {
    std::lock_guard lock(mu);
    if (level == log::Level::Warn && target == kNotifyTarget) warnings.emplace_back(m);
  });
  DispatchDeps deps;
  deps.notifier = std::make_shared<RecordingNotifier>();
  auto n = dispatch_notification_event(t.db, event("answer_done"), deps);
  // The sink holds references to mu and warnings. It is removed before the first ASSERT that could
  // return early and leave it registered with those locals gone.
  log::remove_sink(sink);
  ASSERT_TRUE(n.ok()) << n.error().text().shown(words_for_test());
  // Only successful deliveries are counted: two channels were tried and one got through.
  EXPECT_EQ(*n, 1u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[通知] 发送失败 (id=1 provider=slack): HTTP 404: ", 0), 0u) << warnings[0];
  EXPECT_EQ(parse_json(http_get(base + "/last")).value()["path"], "/slack");
}

TEST(DesktopNotice, TitleAndBody) {
  auto long_title = event("answer_done");
  long_title.session_title = "abcdefghijklmnopqrst";
  long_title.elapsed = "2m";
  long_title.message_preview = "preview";
  EXPECT_EQ(desktop_title(long_title), "回答完成 · Codex");
  // The 20-letter title is cut to its first 16 letters plus an ellipsis.
  EXPECT_EQ(desktop_body(long_title), "abcdefghijklmnop\u2026 · 2m\npreview");
  long_title.elapsed = "-";
  EXPECT_EQ(desktop_body(long_title), "abcdefghijklmnop\u2026\npreview");
  auto quota = event("quota_low");
  quota.provider = " ";
  quota.message_preview = "快用完了";
  // A blank provider drops the separator along with the name.
  EXPECT_EQ(desktop_title(quota), "额度即将用完");
  EXPECT_EQ(desktop_body(quota), "快用完了");
  quota.message_preview = "";
  // With no preview to show, the body falls back to the session title and project path.
  EXPECT_EQ(desktop_body(quota), "s · /p");
  auto long_preview = event("session_error");
  long_preview.message_preview = std::string(200, 'x');
  // The 200-character preview is cut to 180 plus an ellipsis, while the one-letter title stays
  // whole.
  EXPECT_EQ(desktop_body(long_preview), "s\n" + std::string(180, 'x') + "\u2026");
}

}  // namespace
}  // namespace brinvel::desktoptest
