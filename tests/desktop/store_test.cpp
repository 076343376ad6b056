// Notification channels in sessions.db: validation order, defaults, the
// sealed e-mail password and its mask, and partial updates.
#include <gtest/gtest.h>

#include "database/secrets.h"
#include "desktop/notification_config.h"
#include "support.h"

namespace brinvel::desktoptest {
namespace {

using namespace desktop;

// Runs the channel store's create, read, update and delete calls, each test on a TestDb of its
// own. input() gives a valid channel that a test then spoils or extends. Reading through the store
// shows an e-mail password only as a mask, so raw_secret() queries the column itself and the tests
// decrypt what they find there. Updates are partial: a field left unset keeps its stored value,
// which is why several tests set one field at a time.
CreateNotificationInput input(std::string provider, std::string name = "n", std::string url = "https://h/x") {
  CreateNotificationInput in;
  in.name = std::move(name);
  in.provider = std::move(provider);
  in.webhook_url = std::move(url);
  in.events = {"answer_done"};
  return in;
}

// A NULL column comes back as "<null>", which keeps it apart from the empty string that a cleared
// password leaves. The connection is held only until the function returns.
std::string raw_secret(const db::Database& d, std::int64_t id) {
  auto c = db::lock_conn(d.conn).value();
  return c->query_text("SELECT secret FROM notification_configs WHERE id = ?1", id).value().value_or("<null>");
}

TEST(NotificationStore, CreateRefusalsComeInOrder) {
  TestDb t;
  struct Case {
    CreateNotificationInput in;
    std::string error;
  };
  // The first case has an unknown provider and an empty name, and the provider error wins, so that
  // check runs first. Provider names are case-sensitive: "dingtalk" is accepted further down.
  const std::vector<Case> cases = {
      {input("DingTalk", ""), "未知的 provider: DingTalk"},
      {input("slack", "  "), "名称不能为空"},
      {input("slack", "n", " "), "Webhook URL 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = create_notification(t.db, c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.error);
  }
  // A refused channel must leave no row behind.
  EXPECT_TRUE(list_notifications(t.db).value().empty());
}

TEST(NotificationStore, ThresholdDefaultsAndMinimum) {
  TestDb t;
  // On creation, values under 30 are raised to 30 and a missing one becomes 600.
  const std::vector<std::pair<std::optional<int>, int>> cases = {{5, 30}, {30, 30}, {31, 31}, {std::nullopt, 600}};
  for (auto [given, stored] : cases) {
    auto in = input("generic");
    in.long_running_threshold = given;
    auto c = create_notification(t.db, in);
    ASSERT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
    EXPECT_EQ(c->long_running_threshold, stored);
    EXPECT_TRUE(c->enabled);
  }
  auto first = list_notifications(t.db).value().front();
  UpdateNotificationInput up;
  // The minimum belongs to creation alone; an update stores 5 as given.
  up.long_running_threshold = 5;
  ASSERT_TRUE(update_notification(t.db, first.id, up).ok());
  EXPECT_EQ(get_notification(t.db, first.id).value()->long_running_threshold, 5);
}

TEST(NotificationStore, EmailPasswordIsSealedAndMasked) {
  TestDb t;
  auto in = input("email", "mail", "smtp://a@b.c@h");
  // The blanks around the password are trimmed before it is sealed, so it decrypts to "pw".
  in.secret = " pw ";
  auto created = create_notification(t.db, in).value();
  // The created record carries the sealed text itself, unlike the two reads below, which give the
  // mask.
  EXPECT_EQ(created.secret.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(db::decrypt_secret(raw_secret(t.db, created.id)).value(), "pw");
  EXPECT_EQ(get_notification(t.db, created.id).value()->secret, kSecretMask);
  EXPECT_EQ(list_notifications(t.db).value().front().secret, kSecretMask);

  // The mask sent back keeps the password; a new one is sealed; empty removes it.
  UpdateNotificationInput keep;
  keep.secret = std::string(kSecretMask);
  keep.name = "renamed";
  ASSERT_TRUE(update_notification(t.db, created.id, keep).ok());
  EXPECT_EQ(db::decrypt_secret(raw_secret(t.db, created.id)).value(), "pw");
  UpdateNotificationInput fresh;
  fresh.secret = "new";
  ASSERT_TRUE(update_notification(t.db, created.id, fresh).ok());
  EXPECT_EQ(db::decrypt_secret(raw_secret(t.db, created.id)).value(), "new");
  UpdateNotificationInput sealed_again;
  // Text that is already sealed is stored as it is. Sealing it a second time would make one
  // decryption return the sealed text instead of "new".
  sealed_again.secret = raw_secret(t.db, created.id);
  ASSERT_TRUE(update_notification(t.db, created.id, sealed_again).ok());
  EXPECT_EQ(db::decrypt_secret(raw_secret(t.db, created.id)).value(), "new");
  UpdateNotificationInput cleared;
  // An empty string is a value and clears the password, unlike an unset field. With nothing
  // stored, reading gives an empty string and no mask.
  cleared.secret = "";
  ASSERT_TRUE(update_notification(t.db, created.id, cleared).ok());
  EXPECT_EQ(raw_secret(t.db, created.id), "");
  EXPECT_EQ(get_notification(t.db, created.id).value()->secret, "");
}

// Secrets of other providers are stored and shown as given; only the email provider seals and
// masks them.
TEST(NotificationStore, WebhookSecretsStayPlainAndKindChangesFollowTheRules) {
  TestDb t;
  auto in = input("generic");
  in.secret = "k";
  auto g = create_notification(t.db, in).value();
  EXPECT_EQ(g.secret, "k");
  EXPECT_EQ(get_notification(t.db, g.id).value()->secret, "k");

  auto d = create_notification(t.db,
                               [] {
                                 auto i = input("dingtalk");
                                 i.secret = "old";
                                 return i;
                               }())
               .value();
  // Changing only the provider does not touch the secret, so the old plain text stays in the
  // column.
  UpdateNotificationInput to_email_without_password;
  to_email_without_password.provider = "email";
  ASSERT_TRUE(update_notification(t.db, d.id, to_email_without_password).ok());
  EXPECT_EQ(raw_secret(t.db, d.id), "old");
  // This update names no provider, so whether to seal has to be decided from the stored row, which
  // is email by now.
  UpdateNotificationInput password_only;
  password_only.secret = "pw";
  ASSERT_TRUE(update_notification(t.db, d.id, password_only).ok());
  EXPECT_EQ(db::decrypt_secret(raw_secret(t.db, d.id)).value(), "pw");

  UpdateNotificationInput bad;
  bad.provider = "Email";
  EXPECT_EQ(update_notification(t.db, d.id, bad).error().text().shown(words_for_test()), "未知的 provider: Email");
  // Updating an id that doesn't exist succeeds without changing anything.
  EXPECT_TRUE(update_notification(t.db, 9999, password_only).ok());
}

TEST(NotificationStore, EmptyUpdateDeleteAndDamagedEvents) {
  TestDb t;
  auto c = create_notification(t.db, input("slack")).value();
  {
    // The block gives the connection back before the store needs it again. 'then' is a marker that
    // any real write to updated_at would replace, and 'nope' is not valid JSON.
    auto conn = db::lock_conn(t.db.conn).value();
    ASSERT_TRUE(
        conn->execute("UPDATE notification_configs SET updated_at = 'then', events = 'nope' WHERE id = ?1", c.id).ok());
  }
  // With no field set nothing is written, not even the time of change, so the marker survives.
  ASSERT_TRUE(update_notification(t.db, c.id, UpdateNotificationInput{}).ok());
  auto row = get_notification(t.db, c.id).value();
  EXPECT_EQ(row->updated_at, "then");
  // Events that can't be parsed are read as the two defaults instead of failing the whole read.
  EXPECT_EQ(row->events, (std::vector<std::string>{"answer_done", "session_error"}));
  // The result tells whether a row was removed, so a second delete gives false and is no error.
  EXPECT_TRUE(delete_notification(t.db, c.id).value());
  EXPECT_FALSE(delete_notification(t.db, c.id).value());
  EXPECT_FALSE(get_notification(t.db, c.id).value().has_value());
}

}  // namespace
}  // namespace brinvel::desktoptest
