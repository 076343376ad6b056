// The open of a process that answers one call: a current file is used as it
// is, any other file goes the whole way to the current schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/fs.h"
#include "database/schema.h"
#include "database/settings.h"
#include "support.h"
#include "database/setting_rows.h"

namespace brinvel::dbtest {
namespace {

class OpenForCallTest : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path path = dir / "sessions.db";
  LogCapture logs;
};

// Files the whole open would change: each ends at the current schema, in
// write-ahead mode, with its rows.
TEST_F(OpenForCallTest, FilesNotYetCurrentTakeTheWholeOpen) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;
  };
  const Case cases[] = {
      {"no file yet", [](const stdfs::path&) {}},
      {"an older version",
       [](const stdfs::path& p) {
         auto c = open_raw(p);
         exec_or_throw(c, "PRAGMA journal_mode=WAL");
         ASSERT_TRUE(db::migrate_to(c, 20).ok());
         exec_or_throw(c, "INSERT INTO sessions (id, title) VALUES ('kept', 'old row')");
       }},
      {"current but in rollback mode",
       [](const stdfs::path& p) {
         auto c = open_raw(p);
         exec_or_throw(c, "PRAGMA journal_mode=DELETE");
         ASSERT_TRUE(db::migrate_to(c, db::SCHEMA_VERSION).ok());
         exec_or_throw(c, "INSERT INTO sessions (id, title) VALUES ('kept', 'old row')");
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    auto p = d / "sessions.db";
    k.make(p);
    bool had_rows = stdfs::exists(p);
    {
      auto opened = db::Database::open_for_call(p.string());
      ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
      EXPECT_TRUE(opened->single_lock());
      EXPECT_EQ(opened->readers, nullptr);
    }
    auto c = open_raw(p);
    EXPECT_EQ(query1(c, "PRAGMA user_version"), std::to_string(db::SCHEMA_VERSION));
    EXPECT_EQ(query1(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(dump_schema(c), golden_schema());
    if (had_rows) {
      EXPECT_EQ(query1(c, "SELECT title FROM sessions WHERE id = 'kept'"), "old row");
    }
  }
}

// A file the whole program opened before: the call reads and writes through
// its one connection, and an open alone writes nothing to the file.
TEST_F(OpenForCallTest, CurrentFileIsUsedAsItIs) {
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  ASSERT_FALSE(stdfs::exists(dir / "sessions.db-wal"));
  auto before = fs::read_file(path);
  ASSERT_TRUE(before.ok());
  logs.clear();
  {
    auto opened = db::Database::open_for_call(path.string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    EXPECT_TRUE(opened->single_lock());
  }
  EXPECT_EQ(fs::read_file(path).value(), before.value());
  // No migration walk ran.
  EXPECT_FALSE(logs.any_contains("数据库迁移"));

  auto opened = db::Database::open_for_call(path.string());
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(db::store_setting(*opened, "theme", "dark").ok());
  auto all = db::load_all_settings(opened->read_conn);
  ASSERT_TRUE(all.ok()) << all.error().text().shown(words_for_test());
  EXPECT_NE(std::find(all->begin(), all->end(), std::pair<std::string, std::string>{"theme", "dark"}), all->end());
  auto reader = db::lock_reader(*opened);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ((*reader)->query_int64("SELECT count(*) FROM settings WHERE key = 'theme'").value(), 1);
}

// A call leaves the log and its index beside the file for the next call,
// the log folded back and empty even after a write; the next call, and the
// whole program after it, read what the call wrote, and the whole program
// removes both when it closes last.
TEST_F(OpenForCallTest, TheLogStaysBesideTheFileFoldedBackAndEmpty) {
  ASSERT_TRUE(db::Database::open(path.string()).ok());
  const auto wal = dir / "sessions.db-wal";
  const auto shm = dir / "sessions.db-shm";
  for (const char* value : {"dark", "light"}) {
    {
      auto opened = db::Database::open_for_call(path.string());
      ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
      ASSERT_TRUE(db::store_setting(*opened, "theme", value).ok());
      EXPECT_GT(stdfs::file_size(wal), 0u) << value;
    }
    ASSERT_TRUE(stdfs::exists(wal)) << value;
    EXPECT_EQ(stdfs::file_size(wal), 0u) << value;
    EXPECT_TRUE(stdfs::exists(shm)) << value;
    auto c = open_raw(path);
    EXPECT_EQ(query1(c, "SELECT value FROM settings WHERE key = 'theme'"), value);
  }
  {
    auto whole = db::Database::open(path.string());
    ASSERT_TRUE(whole.ok()) << whole.error().text().shown(words_for_test());
    auto all = db::load_all_settings(whole->read_conn);
    ASSERT_TRUE(all.ok()) << all.error().text().shown(words_for_test());
    EXPECT_NE(std::find(all->begin(), all->end(), std::pair<std::string, std::string>{"theme", "light"}), all->end());
  }
  EXPECT_FALSE(stdfs::exists(wal));
  EXPECT_FALSE(stdfs::exists(shm));
}

// Files the program cannot use are refused with the whole open's words; a
// newer program's file is left as it was.
TEST_F(OpenForCallTest, RefusesWhatTheWholeOpenRefuses) {
  const struct {
    const char* version;
    const char* error;
    bool untouched;
  } cases[] = {
      {"55", "数据库版本(55)高于应用支持的版本(54), 请升级应用", true},
      {"-3", "未知的数据库版本: -3", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version);
    TempDir d;
    auto p = d / "sessions.db";
    {
      auto c = open_raw(p);
      exec_or_throw(c, std::string("CREATE TABLE keep (x); PRAGMA user_version=") + k.version);
    }
    auto before = fs::read_file(p);
    auto opened = db::Database::open_for_call(p.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text().shown(words_for_test()), k.error);
    if (k.untouched) {
      EXPECT_EQ(fs::read_file(p).value(), before.value());
    }
  }
}

}  // namespace
}  // namespace brinvel::dbtest
