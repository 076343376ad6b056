// Handing paths to other programs: the folder the file manager opens, and the
// IDEA launcher's stored path with its two codes for the interface.
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/settings.h"
#include "support.h"
#include "workspace/open.h"

namespace brinvel::workspace {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using test::put;
namespace stdfs = std::filesystem;

TEST(Reveal, AFileShowsItsFolderAndAFolderItself) {
  TempDir t;
  put(t.path(), "src/a.txt", "");
  EXPECT_EQ(reveal_target((t / "src/a.txt").string()), (t / "src").string());
  EXPECT_EQ(reveal_target((t / "src").string()), (t / "src").string());
  EXPECT_EQ(reveal_target("relative"), "relative");
}

TEST(Idea, StoredLauncherNeverFallsBackAndCodesForTheInterface) {
  TempDir t;
  EnvGuard env;
  env.set("PATH", (t / "bin").string());  // no "idea" and no "which" to find it
  auto db = std::move(db::Database::open((t / "sessions.db").string()).value());
  EXPECT_FALSE(get_idea_path(db)->has_value());
  EXPECT_EQ(open_in_idea(db, (t / "missing").string()).error().text().shown(words_for_test()), "路径不存在: " + (t / "missing").string());
  EXPECT_EQ(open_in_idea(db, t.path().string()).error().text().shown(words_for_test()), "IDEA_NOT_FOUND");
  put(t.path(), "not-executable", "");
  ASSERT_TRUE(set_idea_path(db, (t / "not-executable").string()).ok());
  EXPECT_EQ(open_in_idea(db, t.path().string()).error().text().shown(words_for_test()), "IDEA_PATH_INVALID");
  EXPECT_EQ(get_idea_path(db)->value_or(""), (t / "not-executable").string());  // left as stored
  put(t.path(), "idea.sh", "#!/bin/sh\nexit 0\n");
  stdfs::permissions(t / "idea.sh", stdfs::perms::owner_all);
  ASSERT_TRUE(set_idea_path(db, (t / "idea.sh").string()).ok());
  EXPECT_TRUE(open_in_idea(db, t.path().string()).ok());
}

}  // namespace
}  // namespace brinvel::workspace
