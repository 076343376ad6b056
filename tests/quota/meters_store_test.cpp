// The meter record, the account-state rows, the notify log and the text
// helpers the rotation and the tools share.
#include <gtest/gtest.h>

#include "quota/meters.h"
#include "quota/monitor.h"
#include "quota/store.h"
#include "quota/support.h"

namespace brinvel::quota {
namespace {

using testing::QuotaFixture;

TEST(QuotaMeterJson, DefaultsOnReadAndBothFlagsOnWrite) {
  // The input leaves out the entitlement and the health flag, which read as limited and true. The
  // unknown field "extra" is no error.
  auto m = meter_from_json(Json::parse(R"({"id":"a","label":"A","kind":"window","usedPercent":12,"extra":1})"));
  ASSERT_TRUE(m.ok()) << m.error().text().shown(words_for_test());
  EXPECT_EQ(m->entitlement, Entitlement::Limited);
  EXPECT_TRUE(m->countsTowardHealth);
  // The defaults are written out in full, while "extra" and the unset optional fields are dropped.
  // 12 comes back as 12.0 because the percentage is held as a double.
  auto j = meter_to_json(*m);
  EXPECT_EQ(
      j.dump(),
      R"({"id":"a","label":"A","kind":"window","entitlement":"limited","usedPercent":12.0,"countsTowardHealth":true})");
  // Three inputs that must be refused: a key given twice in one object, a kind that is not known,
  // and a single object where an array is expected.
  EXPECT_FALSE(meters_from_text(R"([{"id":"a","id":"b","label":"A","kind":"window"}])").ok());
  EXPECT_FALSE(meters_from_text(R"([{"id":"a","label":"A","kind":"nope"}])").ok());
  EXPECT_FALSE(meters_from_text(R"({"id":"a"})").ok());
}

TEST(QuotaMeterJson, UsedPercentRule) {
  struct Case {
    Entitlement e;
    std::optional<double> used, remaining, want;
  };
  // Unlimited gives no percentage even with 95 on record. With only 30 remaining, used is 100 - 30
  // = 70. If both are given, the used value of 40 wins over the derived 70. With neither there is
  // no result.
  const Case cases[] = {{Entitlement::Unlimited, 95, std::nullopt, std::nullopt},
                        {Entitlement::Limited, std::nullopt, 30, 70},
                        {Entitlement::Limited, 40, 30, 40},
                        {Entitlement::Limited, std::nullopt, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    QuotaMeter m;
    m.entitlement = c.e;
    m.usedPercent = c.used;
    m.remainingPercent = c.remaining;
    EXPECT_EQ(used_percent(m), c.want);
  }
}

TEST(QuotaAccountKey, FormsOfTheKey) {
  // The address is trimmed and lower-cased, so different spellings share one key. A blank address
  // counts as missing and gives way to the profile id, and without either the key ends in
  // "profile:unknown".
  EXPECT_EQ(quota_account_key("claude-code", std::string("  Ann@X.Test "), std::nullopt), "claude-code:ann@x.test");
  EXPECT_EQ(quota_account_key("kimi-code", std::nullopt, std::nullopt), "kimi-code:profile:unknown");
  EXPECT_EQ(quota_account_key("codex", std::string("  "), std::string("p1")), "codex:profile:p1");
}

class QuotaStoreTest : public QuotaFixture {};

TEST_F(QuotaStoreTest, StateRoundTripsWithoutEmptyMetersText) {
  QuotaAccountState s;
  s.account_key = "codex:a@x";
  s.tool_id = "codex";
  s.error_kind = ErrorKind::RateLimited;
  ASSERT_TRUE(db_upsert_quota_account_state(database, s).ok());
  {
    // The guard lives only in this block, so the connection is released before the store functions
    // below use the same database.
    auto g = db::lock_conn(database.conn);
    ASSERT_TRUE(g.ok());
    auto raw = (*g)->query_text("SELECT meters FROM quota_account_state WHERE account_key = ?1", s.account_key);
    ASSERT_TRUE(raw.ok());
    // The query succeeds but has no value: a state without meters is stored as NULL, not as the
    // text of an empty array.
    EXPECT_FALSE(raw->has_value());
    // Puts in an error text that the store does not map to a kind. Reading the row must then give
    // no error kind instead of failing.
    ASSERT_TRUE((*g)->execute("UPDATE quota_account_state SET error_kind = 'timeout'").ok());
  }
  auto back = db_get_quota_account_state(database, s.account_key);
  // Two separate checks: the result says whether the read worked, the optional inside it whether a
  // row was found.
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_FALSE((*back)->error_kind.has_value());

  s.error_kind = ErrorKind::RateLimited;
  // The second upsert uses the same key, so it replaces the altered error text and the NULL meters
  // in the existing row.
  s.meters = {new_window_meter("codex:5h", "5 小时", 40, std::string("2030-01-01T00:00:00Z"))};
  ASSERT_TRUE(db_upsert_quota_account_state(database, s).ok());
  back = db_get_quota_account_state(database, s.account_key);
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ((*back)->error_kind, ErrorKind::RateLimited);
  ASSERT_EQ((*back)->meters.size(), 1u);
  EXPECT_EQ((*back)->meters[0].resetsAt, "2030-01-01T00:00:00Z");
}

TEST_F(QuotaStoreTest, UnreadableMetersReadAsNone) {
  QuotaAccountState s{"grok:g@x", "grok"};
  ASSERT_TRUE(db_upsert_quota_account_state(database, s).ok());
  {
    auto g = db::lock_conn(database.conn);
    // Broken JSON is written by direct SQL, since the store itself turns meters into text. The
    // damage must cost only the meters, not the whole row.
    ASSERT_TRUE((*g)->execute("UPDATE quota_account_state SET meters = '{broken'").ok());
  }
  auto back = db_get_quota_account_state(database, s.account_key);
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_TRUE((*back)->meters.empty());
}

TEST_F(QuotaStoreTest, DueOrderNotifyOnceDeletionAndExhaustion) {
  QuotaAccountState overdue{"codex:a", "codex"};
  overdue.next_probe_at = local_text(std::time(nullptr) - 3600);
  // This state has no next probe time, which counts as due and sorts ahead of any set time.
  QuotaAccountState never{"grok:b", "grok"};
  QuotaAccountState later{"kimi-code:c", "kimi-code"};
  later.next_probe_at = local_text(std::time(nullptr) + 3600);
  later.meters = {new_window_meter("kimi:usage", "x", 10, std::nullopt)};
  later.plan = "pro";
  later.consecutive_errors = 2;
  for (auto* s : {&overdue, &never, &later}) ASSERT_TRUE(db_upsert_quota_account_state(database, *s).ok());

  // Of the three rows two are due: grok:b without a time, then codex:a an hour late. The kimi-code
  // row lies an hour ahead and stays out.
  auto due = db_due_quota_states(database, local_text(std::time(nullptr)), 10);
  ASSERT_TRUE(due.ok());
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].account_key, "grok:b");
  EXPECT_EQ((*due)[1].account_key, "codex:a");

  auto first = quota_notify_once(database, "k", "low", "w", "m1");
  // The same account, kind, window and marker again: the first call reports true, the repeat
  // false, so a caller can send each notice once.
  auto second = quota_notify_once(database, "k", "low", "w", "m1");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);

  // An empty keep list deletes nothing, although both named tools have rows. Otherwise a discovery
  // that found no account would wipe every stored state.
  auto none = db_delete_quota_states_except(database, {}, {"codex", "grok"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  // Marking an existing row changes it in place: the plan, error count and meters survive, while
  // the probe time moves from an hour ahead to now, making the account due.
  ASSERT_TRUE(db_mark_quota_exhausted(database, "kimi-code:c", "kimi-code", std::nullopt, std::nullopt).ok());
  auto marked = db_get_quota_account_state(database, "kimi-code:c");
  ASSERT_TRUE(marked.ok() && *marked);
  EXPECT_TRUE((*marked)->exhausted_at.has_value());
  EXPECT_EQ((*marked)->plan, "pro");
  EXPECT_EQ((*marked)->consecutive_errors, 2);
  EXPECT_EQ((*marked)->meters.size(), 1u);
  ASSERT_TRUE((*marked)->next_probe_at.has_value());
  EXPECT_LE(*(*marked)->next_probe_at, local_text(std::time(nullptr)));

  auto gone = db_delete_quota_states_except(database, {"codex:a"}, {"codex", "grok"});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, 1);  // grok:b; kimi-code is not among the tools
}

TEST_F(QuotaStoreTest, BlockStatusOfExhaustionAndMeters) {
  std::time_t now = std::time(nullptr);
  QuotaAccountState s{"claude-code:a", "claude-code"};
  s.exhausted_at = local_text(now - 2 * 3600);
  // Hit two hours ago with no reset hint, the account is still blocked. Seen from four hours
  // later, six hours have passed and the block is gone.
  auto b = quota_account_block_status(s, now);
  ASSERT_TRUE(std::holds_alternative<Blocked>(b));
  EXPECT_EQ(std::get<Blocked>(b).text, *s.exhausted_at + " 撞过限额，短窗口尚未过去");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(quota_account_block_status(s, now + 4 * 3600)));

  // With a hint the reset time decides instead of the time since the hit, and the message names
  // it.
  s.exhausted_reset_hint = rfc3339_utc(now + 3600);
  b = quota_account_block_status(s, now);
  ASSERT_TRUE(std::holds_alternative<Blocked>(b));
  EXPECT_EQ(std::get<Blocked>(b).text, "上次撞限额后尚未重置（预计 " + *s.exhausted_reset_hint + "）");

  // The hint stays set and still lies ahead, yet it has no effect without an exhaustion time, so
  // the meters alone decide from here on.
  s.exhausted_at.reset();
  s.meters = {new_window_meter("a", "A", 40, std::nullopt), new_window_meter("b", "B", 100, std::nullopt)};
  b = quota_account_block_status(s, now);
  ASSERT_TRUE(std::holds_alternative<Blocked>(b));
  EXPECT_EQ(std::get<Blocked>(b).text, "额度快照显示已用 100%");
  // The highest meter counts: 40 and 100 gave a block, 40 and 70 now give a used share of 70.
  s.meters[1].usedPercent = 70;
  b = quota_account_block_status(s, now);
  ASSERT_TRUE(std::holds_alternative<Used>(b));
  EXPECT_EQ(std::get<Used>(b).percent, 70);
  // The meter's window reset ten seconds ago, so its 99 percent says nothing about the present and
  // neither a block nor a share is reported.
  s.meters = {new_window_meter("a", "A", 99, rfc3339_utc(now - 10))};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(quota_account_block_status(s, now)));
}

}  // namespace
}  // namespace brinvel::quota
