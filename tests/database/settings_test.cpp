// The settings store and the start-up sealing of credentials on the real file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "database/api_profiles.h"
#include "database/interface_language.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "database/setting_catalogue.h"
#include "support.h"
#include "database/setting_rows.h"

namespace brinvel::dbtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::testing::clear_master_key();
    ASSERT_TRUE(db::install_master_key(dir.path()).ok());
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::move(opened).value();
  }
  void TearDown() override { db::testing::clear_master_key(); }

  std::string stored(const std::string& key) {
    auto c = open_raw(dir / "sessions.db");
    return query1(c, "SELECT value FROM settings WHERE key = '" + key + "'");
  }

  TempDir dir;
  db::Database database;
  LogCapture logs;
};

// The interface's language as the window stores it: English only for an
// English tag, the program's Chinese for anything else or nothing.
TEST_F(SettingsTest, InterfaceLanguageFollowsTheStoredTag) {
  EXPECT_EQ(db::interface_language(database), db::Language::Chinese);
  struct Case {
    const char* tag;
    db::Language language;
  } cases[] = {{"en", db::Language::English},    {"en-US", db::Language::English}, {"EN_gb", db::Language::English},
               {"zh-CN", db::Language::Chinese}, {"eng", db::Language::Chinese},   {"", db::Language::Chinese},
               {"fr", db::Language::Chinese}};
  for (const auto& c : cases) {
    ASSERT_TRUE(db::store_setting(database, db::kInterfaceLanguageSetting.key(), c.tag).ok());
    EXPECT_EQ(db::interface_language(database), c.language) << c.tag;
  }
  EXPECT_STREQ(db::in_language(db::Language::English, "中", "en"), "en");
  EXPECT_STREQ(db::in_language(db::Language::Chinese, "中", "en"), "中");
}

TEST_F(SettingsTest, SensitiveKeysAreSealedAndReadBack) {
  for (auto key : db::sealed_setting_keys()) {
    SCOPED_TRACE(std::string(key));
    std::string secret = "secret-for-" + std::string(key);
    ASSERT_TRUE(db::store_setting(database, key, secret).ok());
    EXPECT_TRUE(db::is_encrypted_value(stored(std::string(key))));
    EXPECT_EQ(db::get_setting(database.conn, key).value(), secret);
    EXPECT_EQ(db::get_setting_raw(database.conn, key).value(), stored(std::string(key)));
  }
  auto all = db::load_all_settings(database.read_conn).value();
  EXPECT_THAT(all, ::testing::Contains(Pair("asr.apiKey", "secret-for-asr.apiKey")));
  for (const auto& l : logs.lines()) EXPECT_THAT(l.message, ::testing::Not(HasSubstr("secret-for-")));
}

TEST_F(SettingsTest, OnlyTheDeclaredExactKeysAreSensitive) {
  for (auto key : {"sync.WebdavPassword", "sync.webdavPassword ", "asr.apiKey.extra", "app.closeBehavior"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(db::is_sensitive_setting(key));
    ASSERT_TRUE(db::store_setting(database, key, "plain").ok());
    EXPECT_EQ(stored(key), "plain");
  }
  // A sealed-looking value of an ordinary key comes back as it is.
  ASSERT_TRUE(db::store_setting(database, "app.note", "enc:v1:notreally").ok());
  EXPECT_EQ(db::get_setting(database.conn, "app.note").value(), "enc:v1:notreally");
  EXPECT_THAT(db::load_all_settings(database.read_conn).value(), ::testing::Contains(Pair("app.note", "enc:v1:notreally")));
}

TEST_F(SettingsTest, EmptyValuesAndMissingKeys) {
  ASSERT_TRUE(db::store_setting(database, "sync.webdavPassword", "").ok());
  EXPECT_EQ(stored("sync.webdavPassword"), "");
  EXPECT_EQ(db::get_setting(database.conn, "sync.webdavPassword").value(), std::optional<std::string>(""));
  EXPECT_EQ(db::get_setting(database.conn, "never.written").value(), std::nullopt);
  auto all = db::load_all_settings(database.read_conn).value();
  for (const auto& [k, v] : all) EXPECT_NE(k, "never.written");
}

TEST_F(SettingsTest, RewriteKeepsOneRowAndMovesItsTime) {
  ASSERT_TRUE(db::store_setting(database, "app.theme", "dark").ok());
  {
    auto c = open_raw(dir / "sessions.db");
    exec_or_throw(c, "UPDATE settings SET updated_at = '2000-01-01 00:00:00' WHERE key = 'app.theme'");
  }
  ASSERT_TRUE(db::store_setting(database, "app.theme", "light").ok());
  auto c = open_raw(dir / "sessions.db");
  EXPECT_EQ(count_rows(c, "settings", "key = 'app.theme'"), 1);
  EXPECT_EQ(query1(c, "SELECT value FROM settings WHERE key = 'app.theme'"), "light");
  EXPECT_NE(query1(c, "SELECT updated_at FROM settings WHERE key = 'app.theme'"), "2000-01-01 00:00:00");
}

// A value stored again as it is commits nothing (another connection sees no
// new commit), a changed one commits; a sealed secret is sealed anew each
// time, so storing it again still writes.
TEST_F(SettingsTest, StoringTheSameValueAgainWritesNothing) {
  auto watcher = open_raw(dir / "sessions.db");
  auto commits = [&] { return query1(watcher, "PRAGMA data_version"); };
  struct Step {
    const char* key;
    const char* value;
    bool writes;
  };
  const Step steps[] = {
      {"app.language", "en", true},   {"app.language", "en", false}, {"app.language", "zh-CN", true},
      {"app.language", "zh-CN", false}, {"asr.apiKey", "sk-1", true}, {"asr.apiKey", "sk-1", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + "=" + s.value);
    auto before = commits();
    ASSERT_TRUE(db::store_setting(database, s.key, s.value).ok());
    EXPECT_EQ(commits() != before, s.writes);
  }
  EXPECT_EQ(stored("app.language"), "zh-CN");
  EXPECT_EQ(count_rows(watcher, "settings", "key = 'app.language'"), 1);
}

TEST_F(SettingsTest, ListingIsInKeyByteOrder) {
  for (auto key : {"asr.apiKey", "app.sidebarWidth", "Zeta", "alpha", "app.Z"})
    ASSERT_TRUE(db::store_setting(database, key, "v").ok());
  std::vector<std::string> keys;
  auto all = db::load_all_settings(database.read_conn).value();
  for (const auto& [k, v] : all) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("Zeta", "alpha", "app.Z", "app.sidebarWidth", "asr.apiKey", "quota.monitor.claude-code"));
}

TEST_F(SettingsTest, ValueSealedUnderAnotherKeyIsSkippedWithOneLine) {
  db::MasterKey foreign;
  foreign.data()[0] = 7;
  auto sealed = db::encrypt_field_value("other-install", foreign).value();
  ASSERT_TRUE(db::upsert_setting_row(database.conn, "suggestion.apiKey", sealed).ok());
  ASSERT_TRUE(db::store_setting(database, "app.closeBehavior", "quit").ok());
  logs.clear();
  EXPECT_EQ(db::get_setting(database.conn, "suggestion.apiKey").value(), std::nullopt);
  EXPECT_EQ(logs.count("解密 suggestion.apiKey 失败: "), 1);
  auto all = db::load_all_settings(database.read_conn).value();
  EXPECT_EQ(logs.count("解密 suggestion.apiKey 失败，跳过: "), 1);
  EXPECT_THAT(all, ::testing::Contains(Pair("app.closeBehavior", "quit")));
  for (const auto& [k, v] : all) EXPECT_NE(k, "suggestion.apiKey");
}

TEST_F(SettingsTest, WithoutMasterKeyASecretIsRefusedNotStoredInTheClear) {
  db::testing::clear_master_key();
  auto r = db::store_setting(database, "voicePolish.apiKey", "sk-plain-123");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "加密 voicePolish.apiKey 失败: local_crypto 未初始化");
  EXPECT_EQ(stored("voicePolish.apiKey"), "<none>");
  // Ordinary settings still work.
  EXPECT_TRUE(db::store_setting(database, "app.closeBehavior", "ask").ok());
  for (const auto& l : logs.lines()) EXPECT_THAT(l.message, ::testing::Not(HasSubstr("sk-plain-123")));
}

TEST_F(SettingsTest, DeleteRemovesOnce) {
  ASSERT_TRUE(db::store_setting(database, "app.mainWindowState", "{}").ok());
  EXPECT_TRUE(db::delete_setting_value(database, "app.mainWindowState").value());
  EXPECT_FALSE(db::delete_setting_value(database, "app.mainWindowState").value());
}

// Values written in the clear by an older program are sealed at the next
// start; sealed, empty and NULL keys are left alone.
TEST(StartupSealing, PlainCredentialsAreSealedOnOpen) {
  TempDir dir;
  auto path = dir / "sessions.db";
  db::testing::clear_master_key();
  {
    auto first = db::Database::open(path.string());  // no key: nothing can be sealed
    ASSERT_TRUE(first.ok());
    auto c = open_raw(path);
    exec_or_throw(c, "INSERT INTO settings (key, value) VALUES ('asr.apiKey', 'asr-plain'), ('sync.webdavPassword', ''),"
                     " ('suggestion.apiKey', 'enc:v1:already'), ('app.closeBehavior', 'quit');"
                     "INSERT INTO api_profiles (id, name, api_key) VALUES ('p1', 'One', 'sk-one'), ('p2', 'Two', "
                     "'sk-two'), ('p3', 'Three', ''), ('p4', 'Four', NULL), ('p5', 'Five', 'enc:v1:sealed')");
  }
  LogCapture logs;
  {
    auto no_key = db::Database::open(path.string());
    ASSERT_TRUE(no_key.ok());
    EXPECT_EQ(logs.count("加密 asr.apiKey 失败（保持原值）: local_crypto 未初始化"), 1);
    EXPECT_EQ(logs.count("加密档案 p1 的 api_key 失败（保持原值）: local_crypto 未初始化"), 1);
    EXPECT_EQ(logs.count("加密档案 p2 的 api_key 失败（保持原值）: local_crypto 未初始化"), 1);
    EXPECT_EQ(logs.count("条明文 api_key"), 0);
  }
  ASSERT_TRUE(db::install_master_key(dir.path()).ok());
  logs.clear();
  auto opened = db::Database::open(path.string());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(logs.count("已加密 DB 中的敏感设置: asr.apiKey"), 1);
  EXPECT_EQ(logs.count("已加密 2 条明文 api_key"), 1);
  auto c = open_raw(path);
  EXPECT_TRUE(db::is_encrypted_value(query1(c, "SELECT value FROM settings WHERE key = 'asr.apiKey'")));
  EXPECT_THAT(rows(c, "SELECT key, value FROM settings WHERE key IN ('sync.webdavPassword', 'suggestion.apiKey', "
                      "'app.closeBehavior') ORDER BY key"),
              ElementsAre("app.closeBehavior|quit", "suggestion.apiKey|enc:v1:already", "sync.webdavPassword|"));
  EXPECT_THAT(rows(c, "SELECT id, api_key FROM api_profiles WHERE id IN ('p3', 'p4', 'p5') ORDER BY id"),
              ElementsAre("p3|", "p4|<null>", "p5|enc:v1:sealed"));
  EXPECT_EQ(db::get_setting(opened->conn, "asr.apiKey").value(), "asr-plain");

  // A second start finds nothing to do.
  logs.clear();
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  EXPECT_EQ(logs.count("已加密"), 0);
  db::testing::clear_master_key();
}

// A holder that leaves through an exception poisons the lock for good.
TEST(DatabaseHandle, PoisonedLockFailsEveryLaterCall) {
  TempDir dir;
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  try {
    auto guard = db::lock_conn(db.conn).value();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto r = db::get_setting(db.conn, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(r.error().text().shown(words_for_test()), "数据库锁已中毒: poisoned lock: another task failed inside");
  }
  // The read-only connection has its own lock and still works.
  EXPECT_TRUE(db::load_all_settings(db.read_conn).ok());
  try {
    auto guard = db::lock_read_conn(db.read_conn).value();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(db::load_all_settings(db.read_conn).error().text().shown(words_for_test()),
            "数据库只读锁已中毒: poisoned lock: another task failed inside");
}

// When the read-only connection cannot be opened (here: the file name asks for
// read-write-create access, which a read-only open refuses), both share one
// lock and everything still works.
TEST(DatabaseHandle, SingleLockModeWhenReadOnlyOpenFails) {
  TempDir dir;
  LogCapture logs;
  auto uri = "file:" + (dir / "sessions.db").string() + "?mode=rwc";
  auto opened = db::Database::open(uri);
  ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
  EXPECT_TRUE(opened->single_lock());
  EXPECT_EQ(logs.count("只读连接打开失败，降级共用主连接（单锁模式）: "), 1);
  ASSERT_TRUE(db::store_setting(*opened, "app.closeBehavior", "quit").ok());
  EXPECT_THAT(db::load_all_settings(opened->read_conn).value(), ::testing::Contains(Pair("app.closeBehavior", "quit")));
  EXPECT_TRUE(stdfs::exists(dir / "sessions.db"));
}

TEST(DatabaseHandle, ReadOnlyConnectionRefusesWrites) {
  TempDir dir;
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  auto guard = db::lock_read_conn(db.read_conn).value();
  auto r = guard->exec("INSERT INTO settings (key, value) VALUES ('a', 'b')");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Database);
  EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("readonly"));
}

// Readers on the read-only connection see whole transactions only, and are
// not held up while a writer commits on the main connection.
TEST(DatabaseHandle, ReadersSeeCommittedStateWhileWriterCommits) {
  TempDir dir;
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      auto g = db::lock_conn(db.conn).value();
      auto tx = db::Transaction::begin(*g).value();
      // Two rows per transaction: an odd count would be a torn read.
      if (!g->execute("INSERT INTO snippets (id, title, content) VALUES (?1, 't', 'c')", "a" + std::to_string(i)).ok() ||
          !g->execute("INSERT INTO snippets (id, title, content) VALUES (?1, 't', 'c')", "b" + std::to_string(i)).ok() ||
          !tx.commit().ok())
        failures++;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  // Two connections of its own for the extra readers, as other processes would be.
  auto extra = db::Connection::open((dir / "sessions.db").string(), db::kOpenReadOnly).value();
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        std::int64_t n = 0;
        if (r == 0) {
          auto g = db::lock_read_conn(db.read_conn);
          if (!g.ok()) {
            failures++;
            continue;
          }
          auto v = (*g)->query_int64("SELECT COUNT(*) FROM snippets");
          if (!v.ok()) {
            failures++;
            continue;
          }
          n = *v;
        } else {
          auto v = extra.query_int64("SELECT COUNT(*) FROM snippets");
          if (!v.ok()) {
            failures++;
            continue;
          }
          n = *v;
        }
        if (n % 2) torn++;
        reads++;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  auto g = db::lock_read_conn(db.read_conn).value();
  EXPECT_EQ(g->query_int64("SELECT COUNT(*) FROM snippets").value(), 400);
}

// Readers that run side by side each get a connection of the pool: the
// first is read_conn, a second one is opened while it is held, and at the
// bound a reader waits for one instead of opening more. Every one of them is
// read-only and sees what the writer committed.
TEST(DatabaseHandle, ReadPoolGivesConcurrentReadersConnectionsOfTheirOwn) {
  TempDir dir;
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  ASSERT_TRUE(db.readers);
  ASSERT_TRUE(db::store_setting(db, "app.closeBehavior", "quit").ok());
  {
    auto first = db::lock_reader(db).value();
    EXPECT_FALSE(db.read_conn->try_lock().has_value()) << "the first reader takes read_conn";
  }
  db::ReadPool pool((dir / "sessions.db").string(), db.read_conn, 2);
  auto a = pool.lock().value();
  auto b = pool.lock().value();
  EXPECT_NE(&*a, &*b);
  EXPECT_EQ(pool.size(), 2u);
  for (const auto* g : {&a, &b}) {
    EXPECT_EQ((*g)->query_text("SELECT value FROM settings WHERE key = 'app.closeBehavior'").value(), "quit");
    EXPECT_FALSE((*g)->exec("INSERT INTO settings (key, value) VALUES ('x', 'y')").ok());
  }
  // At the bound the third reader waits until one is given back.
  std::atomic<bool> got{false};
  const db::Connection* third_conn = nullptr;
  std::thread third([&] {
    auto c = pool.lock().value();
    third_conn = &*c;
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  const db::Connection* given_back = &*a;
  { auto drop = std::move(a); }
  third.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(third_conn, given_back);
  EXPECT_EQ(pool.size(), 2u);
}

// A cached statement comes back reset and unbound, runs with new values, is
// not handed to two holders at once, and survives a change of the schema
// (which makes SQLite compile it again).
TEST(DatabaseHandle, CachedStatementsAreReusedResetAndRecompiled) {
  TempDir dir;
  auto db = db::Database::open((dir / "sessions.db").string()).value();
  auto g = db::lock_conn(db.conn).value();
  ASSERT_TRUE(g->exec("CREATE TABLE t (k TEXT, v TEXT); INSERT INTO t VALUES ('a', '1'), ('b', '2')").ok());
  const std::string sql = "SELECT v FROM t WHERE k = ?1";
  auto value_of = [&](const char* key) -> std::optional<std::string> {
    auto st = g->prepare_cached(sql).value();
    EXPECT_TRUE(st.bind(1, key).ok());
    auto row = st.step().value();
    return row ? std::optional(st.text(0).value()) : std::nullopt;
  };
  sqlite3_stmt* raw = nullptr;
  {
    auto st = g->prepare_cached(sql).value();
    raw = st.raw();
    ASSERT_TRUE(st.bind(1, "a").ok());
    ASSERT_TRUE(st.step().value());
    // Left mid-way with a row pending: it comes back reset.
  }
  {
    auto st = g->prepare_cached(sql).value();
    EXPECT_EQ(st.raw(), raw);
    // Unbound: the parameter is NULL, which matches no row.
    EXPECT_FALSE(st.step().value());
    auto other = g->prepare_cached(sql).value();
    EXPECT_NE(other.raw(), raw);
  }
  EXPECT_EQ(value_of("b"), "2");
  EXPECT_EQ(value_of("a"), "1");
  EXPECT_EQ(value_of("c"), std::nullopt);
  ASSERT_TRUE(g->exec("ALTER TABLE t ADD COLUMN w TEXT; CREATE INDEX t_k ON t(k); INSERT INTO t VALUES ('c', '3', 'x')").ok());
  EXPECT_EQ(value_of("c"), "3");
  auto bad = g->prepare_cached("SELECT nope FROM t");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text().shown(words_for_test()), HasSubstr("no such column"));
}

// Every declared setting is classified once and found by its own key; what
// is sealed or names where something goes never travels to someone else.
// A typed write is held to its declaration beyond its type: a number outside
// its range, a decimal that is no finite number and JSON that does not parse
// are refused with a sentence and store nothing, as the settings row refuses
// them; a value it takes is stored.
TEST_F(SettingsTest, ATypedWriteOutsideItsDeclarationIsRefused) {
  static constexpr db::Setting<std::int64_t> kCount{"test.count", "test", db::SettingTravel::Synced, "3",
                                                   db::NumberRange{1, 6}};
  static constexpr db::Setting<double> kOpacity{"test.opacity", "test", db::SettingTravel::Synced, "1",
                                                db::NumberRange{0, 1}};
  static constexpr db::Setting<db::JsonText> kPrefs{"test.prefs", "test", db::SettingTravel::Synced, "{}"};
  struct Case {
    const char* key;
    Status<> written;
    const char* says;  // null: stored
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"test.count", db::write_setting(database, kCount, std::int64_t{99}), "应为 1 到 6 之间的整数"},
      {"test.count", db::write_setting(database, kCount, std::int64_t{0}), "应为 1 到 6 之间的整数"},
      {"test.opacity", db::write_setting(database, kOpacity, 7.0), "应为 0 到 1 之间的数字"},
      {"test.opacity", db::write_setting(database, kOpacity, nan), "应为 0 到 1 之间的数字"},
      {"test.prefs", db::write_setting(database, kPrefs, std::string("{not json")), "应为 JSON"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.written.ok()) << c.key;
    EXPECT_EQ(c.written.error().kind(), AppError::Kind::InvalidInput) << c.key;
    EXPECT_THAT(c.written.error().text().shown(words_for_test()), HasSubstr(c.says)) << c.key;
    EXPECT_EQ(stored(c.key), "<none>") << c.key;
  }
  ASSERT_TRUE(db::write_setting(database, kCount, std::int64_t{6}).ok());
  ASSERT_TRUE(db::write_setting(database, kOpacity, 0.5).ok());
  ASSERT_TRUE(db::write_setting(database, kPrefs, std::string(R"({"a":1})")).ok());
  EXPECT_EQ(stored("test.count"), "6");
  EXPECT_EQ(stored("test.opacity"), "0.5");
  EXPECT_EQ(stored("test.prefs"), R"({"a":1})");
}

TEST(SettingCatalogue, EveryDeclarationIsClassifiedAndFoundByItsKey) {
  std::set<std::string_view> keys;
  for (const auto& d : db::setting_catalogue()) {
    SCOPED_TRACE(std::string(d.key));
    EXPECT_TRUE(keys.insert(d.key).second) << "declared twice";
    EXPECT_FALSE(d.owner.empty());
    EXPECT_EQ(d.family, d.key.ends_with('.'));
    // A family is found by a member: one it names, or any where it names none.
    std::string probe = std::string(d.key) + (!d.family ? "" : d.members.empty() ? "x" : std::string(d.members.front()));
    EXPECT_EQ(db::find_setting_decl(probe), &d);
    EXPECT_EQ(db::is_sensitive_setting(probe), d.sealed && !d.family);
    bool names_a_destination = false;
    for (std::string_view tail : {"Url", "Registry", "ClientId", "Key", "Password", "Path", "path", "Bypass"})
      names_a_destination |= d.key.ends_with(tail);
    if (d.sealed || names_a_destination) {
      EXPECT_NE(d.travel, db::SettingTravel::Shareable);
    }
    EXPECT_FALSE(db::setting_travel_name(d.travel).empty());
    EXPECT_FALSE(db::setting_type_name(d.type).empty());
  }
  // A family naming its members declares no other key under its prefix.
  for (const char* undeclared : {"", "app", "pet.", "asr.apiKey.extra", "no.such.key", "quota.monitor.gemini",
                                 "quota.monitor.Codex", "network.proxy.not-an-agent", "network.proxy.codex ",
                                 "network.proxy.codex.x"}) {
    SCOPED_TRACE(undeclared);
    EXPECT_EQ(db::find_setting_decl(undeclared), nullptr);
    EXPECT_FALSE(db::is_shareable_setting(undeclared));
    EXPECT_FALSE(db::is_machine_local_setting(undeclared));
  }
}

}  // namespace
}  // namespace brinvel::dbtest
