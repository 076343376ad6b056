// Dashboard counters, remote-host tool paths and API profile rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/api_profiles.h"
#include "database/dashboard.h"
#include "database/secrets.h"
#include "support.h"

namespace brinvel::dbtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::days;
using std::chrono::sys_days;

// Each test gets its own folder, master key and database. Members are destroyed in reverse order,
// so the database goes before the folder that holds its file.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The master key belongs to the process and not to the fixture, so one left by an earlier test
    // is cleared before this folder's key is installed. TearDown clears it again for the tests
    // that follow.
    db::testing::clear_master_key();
    ASSERT_TRUE(db::install_master_key(dir.path()).ok());
    database = db::Database::open((dir / "sessions.db").string()).value();
  }
  void TearDown() override { db::testing::clear_master_key(); }
  // Runs SQL on the write connection and gives up the lock on return, so the queries under test
  // can take it. A failed ASSERT here leaves only this helper: the test is marked failed but runs
  // on.
  void sql(const std::string& s) {
    auto g = db::lock_conn(database.conn).value();
    auto r = g->exec(s);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test()) << " in " << s;
  }
  TempDir dir;
  db::Database database;
  LogCapture logs;
};

std::string ymd(sys_days d) {
  std::chrono::year_month_day x{d};
  char buf[16];
  // Zero padding gives the YYYY-MM-DD form that the date walk reads. Ten characters and the
  // terminator fit in the 16 bytes.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(x.year()), static_cast<unsigned>(x.month()),
                static_cast<unsigned>(x.day()));
  return buf;
}

// The day is passed in, so no clock is involved. Dates come newest first, and the walk has to
// start today or yesterday: d(2), d(3) gives 0. An unreadable entry ends the walk and isn't
// skipped, so d(0), "not a date", d(1) gives 1 and not 2.
TEST(Streak, WalkOfDates) {
  sys_days today = sys_days(std::chrono::year(2026) / 3 / 10);
  auto d = [&](int back) { return ymd(today - days(back)); };
  struct Case {
    std::vector<std::string> dates;
    std::uint32_t streak;
  } cases[] = {
      {{}, 0},
      {{d(0), d(1), d(2), d(3), d(4)}, 5},
      {{d(1), d(2), d(3), d(4)}, 4},  // nothing yet today: ends yesterday
      {{d(2), d(3)}, 0},
      {{d(0), d(1), d(3)}, 2},  // a gap ends it
      {{d(0), "not a date", d(1)}, 1},
      {{ymd(today + days(1)), d(0)}, 0},  // newest in the future
      {{"2026-03-10", "2026-03-09", "2026-02-30"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::streak_from_dates(c.dates, today), c.streak) << ::testing::PrintToString(c.dates);
  }
  // Across a month end.
  sys_days first = sys_days(std::chrono::year(2026) / 3 / 1);
  // 2026 is not a leap year, so 28 February is the day before 1 March and the three dates are
  // consecutive.
  EXPECT_EQ(db::streak_from_dates({"2026-03-01", "2026-02-28", "2026-02-27"}, first), 3u);
}

TEST_F(QueriesTest, EmptyDashboard) {
  // Compared as text, this fixes the member names and their order, and shows that a missing
  // snippet title is written as null and not left out.
  auto s = db::query_dashboard_stats(database).value();
  EXPECT_EQ(Json(s).dump(),
            R"({"today_sessions":0,"week_sessions":0,"month_sessions":0,"total_sessions":0,"active_sessions":0,)"
            R"("streak_days":0,"total_snippets":0,"top_snippet_title":null,"top_projects":[]})");
}

TEST_F(QueriesTest, DashboardCounters) {
  // Dates relative to SQLite's local "now"; trashed rows count too.
  sql("INSERT INTO sessions (id, status, updated_at, deleted_at) VALUES"
      " ('today', 'active', datetime('now', 'localtime'), NULL),"
      " ('today-trash', 'closed', datetime('now', 'localtime'), datetime('now', 'localtime')),"
      " ('old', 'active', '2001-01-01 10:00:00', NULL)");
  // The second row has more uses, so the top snippet can't be right merely by insertion order.
  sql("INSERT INTO snippets (id, title, content, use_count) VALUES ('a', 'Less', 'x', 2), ('b', 'Most', 'y', 9)");
  for (int i = 1; i <= 7; ++i)
    sql("INSERT INTO recent_projects (path, use_count, last_used) VALUES ('/p" + std::to_string(i) + "', " +
        std::to_string(i) + ", '2026-01-0" + std::to_string(i) + " 00:00:00')");
  auto s = db::query_dashboard_stats(database).value();
  EXPECT_EQ(s.total_sessions, 3u);
  // 'today' and 'old' are active. The 2001 session adds to the total and the active count, but to
  // none of the day, week or month counters.
  EXPECT_EQ(s.active_sessions, 2u);
  EXPECT_EQ(s.today_sessions, 2u);
  EXPECT_EQ(s.week_sessions, 2u);
  EXPECT_EQ(s.month_sessions, 2u);
  EXPECT_EQ(s.total_snippets, 2u);
  EXPECT_EQ(s.top_snippet_title, std::optional<std::string>("Most"));
  // Seven projects went in and six come back, so /p1 with the fewest uses drops out and /p2 is
  // last.
  ASSERT_EQ(s.top_projects.size(), 6u);
  EXPECT_EQ(s.top_projects[0].path, "/p7");
  EXPECT_EQ(s.top_projects[0].use_count, 7);
  EXPECT_EQ(s.top_projects[5].path, "/p2");
  EXPECT_EQ(Json(s.top_projects[0]).dump(), R"({"path":"/p7","use_count":7,"last_used":"2026-01-07 00:00:00"})");
}

// A report's projects are those active in its days: sessions outside the
// period, without a project or trashed-but-counted elsewhere do not reorder it.
TEST_F(QueriesTest, TopProjectsOfAPeriod) {
  sql("INSERT INTO sessions (id, project_path, updated_at) VALUES"
      " ('a1', '/w/alpha', '2026-12-02 10:00:00'), ('a2', '/w/alpha', '2026-12-03 10:00:00'),"
      " ('b1', '/w/beta', '2026-12-14 09:00:00'),"
      " ('old1', '/w/old', '2026-11-20 10:00:00'), ('old2', '/w/old', '2026-11-21 10:00:00'),"
      " ('old3', '/w/old', '2026-11-22 10:00:00'), ('none', NULL, '2026-12-05 10:00:00'),"
      " ('blank', '', '2026-12-05 10:00:00'), ('after', '/w/later', '2026-12-20 10:00:00')");
  // Fifty recorded uses must not bring /w/old into the report: the counts come from sessions
  // inside the period, not from this table.
  sql("INSERT INTO recent_projects (path, use_count) VALUES ('/w/old', 50)");
  // Alpha has two sessions in these days and beta one. The sessions with a NULL or empty project
  // are in the period too, but form no entry.
  auto top = db::top_projects_between(database, "2026-12-01", "2026-12-15", 6).value();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].path, "/w/alpha");
  EXPECT_EQ(top[0].use_count, 2);
  EXPECT_EQ(top[1].path, "/w/beta");
  EXPECT_EQ(top[1].use_count, 1);
  // These days fall between beta's session on the 14th and the later one on the 20th. No match
  // gives an empty list, not an error.
  EXPECT_TRUE(db::top_projects_between(database, "2026-12-16", "2026-12-19", 6).value().empty());
  // Over the wider period /w/old leads with three sessions to alpha's two, and the limit of 1 cuts
  // off the rest.
  EXPECT_EQ(db::top_projects_between(database, "2026-11-01", "2026-12-31", 1).value().at(0).path, "/w/old");
}

// The week runs Monday to Sunday: a session of this week's Monday counts, one
// of the Sunday before does not, whatever day today is.
TEST_F(QueriesTest, WeekStartsOnMonday) {
  // SQLite's 'weekday 0' moves forward to Sunday, or stays if the day is one; six days back from
  // there is the Monday of the same week. From Wednesday 2026-03-11 it goes to Sunday the 15th and
  // back to Monday the 9th, and seven days back gives Sunday the 8th. The two sessions thus stand
  // just either side of the week's start.
  sql("INSERT INTO sessions (id, updated_at) VALUES"
      " ('monday', date('now', 'localtime', 'weekday 0', '-6 days') || ' 00:00:01'),"
      " ('sunday-before', date('now', 'localtime', 'weekday 0', '-7 days') || ' 23:59:59')");
  {
    // The inner block gives the read lock back before the dashboard query below needs the
    // database.
    auto g = db::lock_read_conn(database.read_conn).value();
    EXPECT_EQ(g->query_int64("SELECT CAST(strftime('%w', date('now', 'localtime', 'weekday 0', '-6 days')) AS "
                             "INTEGER)")
                  .value(),
              1);  // that date is a Monday
  }
  EXPECT_EQ(db::query_dashboard_stats(database).value().week_sessions, 1u);
}

TEST_F(QueriesTest, DashboardFailsOnUnreadableRows) {
  // last_used is NULL where the dashboard reads a text. One such row fails the whole query; it is
  // neither skipped nor shown as empty.
  sql("INSERT INTO recent_projects (path, use_count, last_used) VALUES ('/x', 1, NULL)");
  auto r = db::query_dashboard_stats(database);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Database);
}

TEST_F(QueriesTest, RemoteHostToolPaths) {
  sql("INSERT INTO remote_hosts (id, alias, hostname, username, tool_paths) VALUES"
      " ('good', 'a', 'h', 'u', '{\"codex\":\"/opt/codex\",\"claude-code\":\"/usr/bin/claude\"}'),"
      " ('null', 'b', 'h', 'u', NULL), ('blank', 'c', 'h', 'u', '  '),"
      " ('bad', 'd', 'h', 'u', '{not json'), ('mixed', 'e', 'h', 'u', '{\"codex\":3}')");
  auto good = db::get_remote_host_tool_paths(database, "good").value();
  EXPECT_EQ(good.size(), 2u);
  EXPECT_EQ(good["codex"], "/opt/codex");
  // No paths, a blank text and an unknown host all count as having nothing set, so they give an
  // empty map without a warning. The log has to be checked before the next loop, which adds the
  // warnings.
  for (auto id : {"null", "blank", "missing"}) EXPECT_TRUE(db::get_remote_host_tool_paths(database, id).value().empty());
  EXPECT_EQ(logs.count("不是合法 JSON"), 0);
  // 'mixed' is valid JSON, but its path is a number. It is treated like broken text: the whole map
  // is dropped and the same warning is logged.
  for (auto id : {"bad", "mixed"}) EXPECT_TRUE(db::get_remote_host_tool_paths(database, id).value().empty());
  EXPECT_EQ(logs.count("[ssh] bad 的 tool_paths 不是合法 JSON，已忽略: "), 1);
  EXPECT_EQ(logs.count("[ssh] mixed 的 tool_paths 不是合法 JSON，已忽略: "), 1);
}

// The workspace is left empty so that the tests can see it become "local", and both times are
// fixed so that a new stamp is easy to tell apart.
db::ApiProfile profile(const std::string& id, const std::string& key) {
  db::ApiProfile p;
  p.id = id;
  p.name = "Profile " + id;
  p.provider = "custom";
  p.api_key = key;
  p.base_url = "https://api.example.test";
  p.tool_id = "claude-code";
  p.model = "m";
  p.workspace_id = "";
  p.created_at = "2026-01-01 00:00:00";
  p.updated_at = "2026-01-01 00:00:00";
  return p;
}

TEST_F(QueriesTest, ProfileKeysAreSealedInTheTableAndPlainInMemory) {
  ASSERT_TRUE(db::upsert_api_profile(database, profile("p1", "sk-secret-1")).ok());
  ASSERT_TRUE(db::upsert_api_profile(database, profile("p2", "")).ok());
  // A second connection reads the table directly, past the code that opens sealed keys, so it
  // shows what is really stored.
  auto c = open_raw(dir / "sessions.db");
  EXPECT_TRUE(db::is_encrypted_value(query1(c, "SELECT api_key FROM api_profiles WHERE id = 'p1'")));
  // An empty key stays empty and isn't sealed.
  EXPECT_THAT(rows(c, "SELECT id, api_key, workspace_id FROM api_profiles WHERE id = 'p2'"), ElementsAre("p2||local"));
  auto all = db::list_all_api_profiles(database.conn).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].api_key, "sk-secret-1");
  EXPECT_EQ(all[0].workspace_id, "local");

  // An update keeps created_at and stamps updated_at; an already sealed key is stored as it is.
  auto sealed = query1(c, "SELECT api_key FROM api_profiles WHERE id = 'p1'");
  // The key passed in is the stored sealed text. Sealing it once more would make the next read
  // return this text in place of the real key.
  auto again = profile("p1", sealed);
  again.name = "Renamed";
  again.created_at = "1999-01-01 00:00:00";
  ASSERT_TRUE(db::upsert_api_profile(database, again).ok());
  // The row should read: new name, key unchanged (1), the first created_at and not 1999, and an
  // updated_at other than the one passed in (1).
  EXPECT_THAT(rows(c, "SELECT name, api_key = '" + sealed + "', created_at, updated_at != '2026-01-01 00:00:00' FROM "
                      "api_profiles WHERE id = 'p1'"),
              ElementsAre("Renamed|1|2026-01-01 00:00:00|1"));
}

// The mapper on rows as a query yields them, NULLs included.
TEST_F(QueriesTest, RowMapperDefaultsAndUnreadableKeys) {
  // This value is sealed under a key other than the installed one, so the mapper knows it as
  // sealed but can't open it.
  db::MasterKey foreign;
  foreign.data()[1] = 3;
  auto other = db::encrypt_field_value("lost", foreign).value();
  // The values stand in the order of kApiProfileColumns and are named after them.
  auto map = [&](const std::string& values) {
    // Builds a one-row table from literals, so a test can give the mapper values without storing a
    // profile. The list must have as many values as there are columns, here 15. The lock is
    // declared before the statement and so outlives it.
    auto g = db::lock_conn(database.conn).value();
    auto st = g->prepare("WITH p(" + std::string(db::kApiProfileColumns) + ") AS (" + values + ") SELECT * FROM p")
                  .value();
    EXPECT_TRUE(st.step().value());
    return db::api_profile_row_mapper(st);
  };
  // The five NULLs run from use_proxy to workspace_id. Each reads as a default, except the OAuth
  // payload, which stays absent. The key is not sealed and is returned as it stands.
  auto p = map("SELECT 'plain', 'P', 'custom', 'sk-plain', '', 1, 'codex', '', NULL, NULL, NULL, NULL, NULL, 'c', 'u'")
               .value();
  EXPECT_EQ(p.api_key, "sk-plain");
  EXPECT_TRUE(p.is_active);
  EXPECT_FALSE(p.use_proxy);
  EXPECT_EQ(p.key_auth_type, "auto");
  EXPECT_EQ(p.auth_type, "api_key");
  EXPECT_EQ(p.oauth_payload, std::nullopt);
  EXPECT_EQ(p.workspace_id, "local");

  auto f = map("SELECT 'foreign', 'F', 'custom', '" + other +
               "', '', 0, 'codex', '', 'yes', 'bearer', 'oauth', '{}', '', 'c', 'u'")
               .value();
  // A key that can't be opened costs only itself: it reads as empty with one warning, and the rest
  // of the profile is still usable.
  EXPECT_EQ(f.api_key, "");
  EXPECT_FALSE(f.use_proxy);  // a text where a number belongs reads as off
  EXPECT_EQ(f.key_auth_type, "bearer");
  EXPECT_EQ(f.auth_type, "oauth");
  EXPECT_EQ(f.oauth_payload, std::optional<std::string>("{}"));
  EXPECT_EQ(f.workspace_id, "local");
  EXPECT_EQ(logs.count("凭据解密失败（.secret_key 缺失或不匹配），该条置空: "), 1);

  // A NULL where a required value belongs fails the row.
  auto broken = map("SELECT 'b', 'B', 'custom', '', '', NULL, 'codex', '', 0, NULL, NULL, NULL, NULL, 'c', 'u'");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Database);
}

TEST_F(QueriesTest, ProfileWithoutMasterKeyIsNotWritten) {
  // With the key gone, a write that fell back to plain text would put the credential in the table.
  // The call has to fail first, and the row count at the end shows that nothing was stored.
  db::testing::clear_master_key();
  auto r = db::upsert_api_profile(database, profile("p9", "sk-would-be-plain"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "local_crypto 未初始化");
  auto c = open_raw(dir / "sessions.db");
  EXPECT_EQ(count_rows(c, "api_profiles"), 0);
}

}  // namespace
}  // namespace brinvel::dbtest
