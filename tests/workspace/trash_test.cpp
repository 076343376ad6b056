// Moving to the trash: the refusals after links are resolved, and a real move
// into the home trash with its information record.
#include <gtest/gtest.h>

#include "support.h"
#include "workspace/trash.h"

namespace brinvel::workspace {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using test::put;
namespace stdfs = std::filesystem;

// Deleting goes through two steps tested here: trash_refusal answers with a reason or nothing, and
// move_to_trash carries out the move. Both tests point HOME into a temporary folder, so the home
// checks and the trash itself work on throwaway files.
TEST(Trash, RefusesRootHomeAndSystemFoldersAfterResolvingLinks) {
  TempDir t;
  EnvGuard env;
  env.set("HOME", (t / "home").string());
  stdfs::create_directories(t / "home");
  stdfs::create_directory_symlink("/etc", t / "to-etc");
  stdfs::create_directory_symlink(t / "home", t / "to-home");
  // The target is never created, so this link cannot be resolved and is reported as a missing path
  // under its own name.
  stdfs::create_symlink(t / "nowhere", t / "dangling");
  // An empty refusal means the path may be deleted. The protected folders are guarded themselves,
  // not everything below them: /etc is refused but /etc/hostname is not. Messages name the
  // resolved folder, without a trailing slash or the link that led there.
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  } cases[] = {
      {"/", "拒绝删除盘/文件系统根目录: /"},
      {"/etc", "拒绝删除系统关键目录: /etc"},
      {"/etc/", "拒绝删除系统关键目录: /etc"},
      {(t / "to-etc").string(), "拒绝删除系统关键目录: /etc"},
      {(t / "home").string() + "/", "拒绝删除用户主目录: " + (t / "home").string()},
      {(t / "to-home").string(), "拒绝删除用户主目录: " + (t / "home").string()},
      {(t / "dangling").string(), "路径不存在: " + (t / "dangling").string()},
      {"/etc/hostname", std::nullopt},
      {"/usr/local", std::nullopt},
  };
  auto words = [](const std::optional<FailureText>& refused) -> std::optional<std::string> {
    if (!refused) return std::nullopt;
    return refused->shown(words_for_test());
  };
  for (const auto& c : cases) EXPECT_EQ(words(trash_refusal(c.path)), c.refusal) << c.path;
  // Where /bin is a link to /usr/bin, both name one protected folder.
  if (stdfs::is_symlink("/bin") && stdfs::canonical("/bin") == "/usr/bin") {
    EXPECT_EQ(words(trash_refusal("/usr/bin")), "拒绝删除系统关键目录: /usr/bin");
  }
  // Asking for a refusal must not touch the path it is asked about.
  EXPECT_TRUE(stdfs::exists("/etc"));
}

TEST(Trash, MovesIntoTheHomeTrashWithItsRecord) {
  TempDir t;
  EnvGuard env;
  env.set("HOME", (t / "home").string());
  // With this variable set, the trash would lie under its folder instead of the .local/share below
  // HOME that the test looks in.
  env.unset("XDG_DATA_HOME");
  put(t.path(), "home/project/old notes.txt", "keep me");
  const auto item = t / "home/project/old notes.txt";
  auto r = move_to_trash(item.string());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  // The original has to be gone, since a copy alone would also satisfy the content check below.
  EXPECT_FALSE(stdfs::exists(item));
  const auto trash = t / "home/.local/share/Trash";
  EXPECT_EQ(testing::read_text(trash / "files/old notes.txt"), "keep me");
  // The record carries the full file name plus .trashinfo, which pairs it with the entry of the
  // same name under files.
  const std::string info = testing::read_text(trash / "info/old notes.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path="), std::string::npos);
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
}

}  // namespace
}  // namespace brinvel::workspace
