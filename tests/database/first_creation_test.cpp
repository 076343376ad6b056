// A database file that does not exist yet is built under a name of its own and
// linked into place: the name holds nothing or a whole file, a start killed
// while building leaves what the next start removes, and two opens racing to
// make the file end on the same one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "database/schema.h"
#include "database/setting_rows.h"
#include "support.h"

namespace brinvel::dbtest {
namespace {

using ::testing::IsEmpty;

class FirstCreationTest : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path path = dir / "sessions.db";
  LogCapture logs;

  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> builds() const {
    std::vector<std::string> out;
    for (const auto& n : folder())
      if (n.find(".brinvel-tmp") != std::string::npos) out.push_back(n);
    return out;
  }
};

// A process that has ended and been reaped: its id names no live process.
pid_t ended_process() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(FirstCreationTest, MissingFileIsMadeWholePrivateAndReopens) {
  {
    auto opened = db::Database::open(path.string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    ASSERT_TRUE(db::upsert_setting_row(opened->conn, "first.start", "kept").ok());
  }
  EXPECT_THAT(builds(), IsEmpty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = db::Database::open(path.string());
  ASSERT_TRUE(again.ok()) << again.error().text().shown(words_for_test());
  auto c = open_raw(path);
  EXPECT_EQ(query1(c, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query1(c, "PRAGMA user_version"), std::to_string(db::SCHEMA_VERSION));
  EXPECT_EQ(query1(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(dump_schema(c), golden_schema());
  EXPECT_EQ(count_rows(c, "sqlite_master", "name = 'idx_sessions_listing'"), 1);
  auto kept = db::get_setting_raw(again->conn, "first.start");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->value_or("<none>"), "kept");
  EXPECT_EQ(logs.count("整体创建数据库失败"), 0);
}

// What a start killed while building leaves: a half-migrated file under the
// build name with its log and index, and no file at the real name. The next
// start makes the whole file and removes the dead build with its companions;
// a build of a live process (here the test's parent, and this process's own)
// is left to it.
TEST_F(FirstCreationTest, BuildOfAKilledStartIsRemovedAndTheFileMadeWhole) {
  const std::string dead = "sessions.db." + std::to_string(ended_process()) + ".0.brinvel-tmp";
  {
    auto c = open_raw(dir / dead);
    exec_or_throw(c, "PRAGMA journal_mode=WAL");
    ASSERT_TRUE(db::migrate_to(c, 20).ok());
    // The copies kept open below keep its log and index in the folder.
  }
  auto half = open_raw(dir / dead);
  exec_or_throw(half, "PRAGMA journal_mode=WAL; BEGIN; INSERT INTO sessions (id, title) VALUES ('x', 'y'); COMMIT");
  ASSERT_TRUE(stdfs::exists(dir / (dead + "-wal")));
  ASSERT_TRUE(stdfs::exists(dir / (dead + "-shm")));
  const std::string live = "sessions.db." + std::to_string(::getppid()) + ".0.brinvel-tmp";
  const std::string mine = "sessions.db." + std::to_string(::getpid()) + ".7.brinvel-tmp";
  for (const auto& name : {live, live + "-wal", mine}) std::ofstream(dir / name) << "another start's build";

  auto opened = db::Database::open(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
  EXPECT_THAT(builds(), ::testing::UnorderedElementsAre(live, live + "-wal", mine));
  auto c = open_raw(path);
  EXPECT_EQ(query1(c, "PRAGMA user_version"), std::to_string(db::SCHEMA_VERSION));
  EXPECT_EQ(dump_schema(c), golden_schema());
  EXPECT_EQ(count_rows(c, "sessions"), 0);
}

// A start killed between linking its build into place and removing the
// build's name leaves a second name of the live file. The next start removes
// that name, whoever made it, and the file keeps its data under its own.
TEST_F(FirstCreationTest, ASecondNameOfTheLiveFileGoesAtTheNextStart) {
  {
    auto opened = db::Database::open(path.string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    ASSERT_TRUE(db::upsert_setting_row(opened->conn, "kept.across", "yes").ok());
  }
  // The window's start and a single call's alike.
  using Opener = Result<db::Database> (*)(const std::string&);
  const std::pair<const char*, Opener> starts[] = {{"open", &db::Database::open},
                                                   {"open_for_call", &db::Database::open_for_call}};
  for (const auto& [start, opener] : starts) {
    for (pid_t writer : {ended_process(), ::getppid()}) {
      const std::string left = "sessions.db." + std::to_string(writer) + ".3.brinvel-tmp";
      ASSERT_EQ(::link(path.c_str(), (dir / left).c_str()), 0);
      auto opened = opener(path.string());
      ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
      EXPECT_THAT(builds(), IsEmpty()) << start << ", left by " << writer;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      auto kept = db::get_setting_raw(opened->conn, "kept.across");
      ASSERT_TRUE(kept.ok()) << kept.error().text().shown(words_for_test());
      EXPECT_EQ(kept->value_or("<none>"), "yes");
    }
  }
  EXPECT_EQ(query1(open_raw(path), "PRAGMA integrity_check"), "ok");
}

// Opens racing on a missing file: each succeeds, all end on one file (a
// build linked second never replaces the first), and what each wrote is there.
TEST_F(FirstCreationTest, RacingOpensEndOnOneFile) {
  constexpr int kOpens = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kOpens);
  for (int i = 0; i < kOpens; ++i) {
    threads.emplace_back([&, i] {
      auto opened = db::Database::open(path.string());
      if (!opened.ok()) {
        failures[i] = opened.error().text().shown(words_for_test());
        return;
      }
      auto wrote = db::upsert_setting_row(opened->conn, "race." + std::to_string(i), "here");
      if (!wrote.ok()) failures[i] = wrote.error().text().shown(words_for_test());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_THAT(builds(), IsEmpty());
  auto c = open_raw(path);
  EXPECT_EQ(count_rows(c, "settings", "key LIKE 'race.%' AND value = 'here'"), kOpens);
}

// A name that is a link to a file not made yet: the file is made where the
// link points, private like a file made at the name itself, and whole.
TEST_F(FirstCreationTest, LinkToAMissingFileMakesItPrivate) {
  stdfs::create_directory(dir / "elsewhere");
  const stdfs::path target = dir / "elsewhere" / "real.db";
  stdfs::create_symlink(target, path);
  const mode_t before = ::umask(022);
  auto opened = db::Database::open(path.string());
  ::umask(before);
  ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(stdfs::is_symlink(path));
  EXPECT_THAT(builds(), IsEmpty());
  auto c = open_raw(path);
  EXPECT_EQ(query1(c, "PRAGMA user_version"), std::to_string(db::SCHEMA_VERSION));
}

}  // namespace
}  // namespace brinvel::dbtest
