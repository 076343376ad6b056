// The rules of the SFTP commands that need no server: the listing's target,
// parent, entry paths, mode text and order, the chmod mode and the rename
// target, and the argument checks that fail before any connection. The
// commands against Debian's sftp-server are in the script ssh_sftp_real.
#include <gtest/gtest.h>

#include "ssh/pool.h"
#include "ssh/sftp.h"
#include "ssh/transfers.h"

namespace brinvel::ssh {
namespace {

// A leading "~" stands for the directory the server starts in, so "~" becomes "." and "~/src" the
// relative "src". It counts only as a whole first component: "~alice" and "/x/~/y" pass unchanged.
TEST(SshSftpRules, PathsOfTheListing) {
  const std::pair<const char*, const char*> targets[] = {
      {"", "."}, {"~", "."}, {"~/", ""}, {"~/src", "src"}, {"~alice", "~alice"}, {"/x/~/y", "/x/~/y"}, {"rel", "rel"}};
  for (auto [in, out] : targets) EXPECT_EQ(sftp_list_target(in), out) << in;
  // No value means there is no parent to go up to, as for the root and for a bare name. A trailing
  // slash is dropped first, so "/home/alice/" gives "/home" and not "/home/alice".
  const std::pair<const char*, std::optional<std::string>> parents[] = {
      {"/", std::nullopt}, {"/home", "/"}, {"/home/alice/", "/home"}, {"/a/b", "/a"}, {"plain", std::nullopt}};
  for (const auto& [in, out] : parents) EXPECT_EQ(sftp_parent_of(in), out) << in;
  // The join leaves exactly one slash, for the root as well as for a directory written with
  // several at its end.
  EXPECT_EQ(sftp_child_path("/", "etc"), "/etc");
  EXPECT_EQ(sftp_child_path("/home/a//", "x"), "/home/a/x");
}

// The high bits choose the first letter and the low nine the three triples: in 0100640, 6 is
// "rw-", 4 is "r--" and 0 is "---". The setuid bit of 0104755 is not shown; the owner's triple
// stays "rwx".
TEST(SshSftpRules, ModeText) {
  EXPECT_EQ(sftp_mode_text(0104755), "-rwxr-xr-x");
  EXPECT_EQ(sftp_mode_text(040755), "drwxr-xr-x");
  EXPECT_EQ(sftp_mode_text(0120777), "lrwxrwxrwx");
  EXPECT_EQ(sftp_mode_text(0100640), "-rw-r-----");
  EXPECT_EQ(sftp_mode_text(0140000), "----------");  // a socket shows as a plain file
}

TEST(SshSftpRules, DirectoriesFirstThenByLowerCasedName) {
  auto e = [](std::string name, bool dir) {
    SftpEntry x;
    x.name = std::move(name);
    x.isDir = dir;
    return x;
  };
  // The last two names need lower-casing beyond ASCII: by raw bytes "Ä" comes before "ä", so
  // "Ärger" would be first, but once both are lowered "p" sorts before "r". "A.txt" and "a.txt"
  // are equal when lowered and are expected in the order given here.
  std::vector<SftpEntry> v = {e("b.txt", false), e("src", true), e("README", false), e("Docs", true),
                              e("A.txt", false), e("Ärger", false), e("äpfel", false), e("a.txt", false)};
  sftp_sort_entries(v);
  std::vector<std::string> names;
  for (const auto& x : v) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", "A.txt", "a.txt", "b.txt", "README", "äpfel", "Ärger"}));
}

TEST(SshSftpRules, ChmodModeAndRenameTarget) {
  // The digits are read as octal after trimming, so " 0644 " passes, and a fourth digit carries
  // the special bits, as in 4755.
  const std::pair<const char*, std::uint32_t> good[] = {{"755", 0755}, {" 0644 ", 0644}, {"4755", 04755}, {"7", 07}};
  for (auto [in, out] : good) {
    auto m = sftp_parse_mode(in);
    ASSERT_TRUE(m.ok()) << in;
    EXPECT_EQ(*m, out) << in;
  }
  // The refusal quotes the text as it was typed, so " 9 " keeps its spaces in the message.
  for (const char* bad : {"8", "75a", "12345", "", " 9 "}) {
    auto m = sftp_parse_mode(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().text().shown(words_for_test()), std::string("权限格式不正确：") + bad + "（应为 3-4 位八进制，如 755）");
  }
  // The new name replaces the last component. A trailing slash is dropped first, so "/home/a/dir/"
  // renames dir itself instead of naming something inside it.
  EXPECT_EQ(sftp_renamed_path("/home/a/x.txt", "y.txt"), "/home/a/y.txt");
  EXPECT_EQ(sftp_renamed_path("/x.txt", "y"), "/y");
  EXPECT_EQ(sftp_renamed_path("x.txt", "y"), "/y");
  EXPECT_EQ(sftp_renamed_path("/home/a/dir/", "d2"), "/home/a/d2");
}

TEST(SshSftpRules, ArgumentChecksComeBeforeTheConnection) {
  // Nothing is connected in this pool, so an answer about the argument shows that the check ran
  // before the connection was looked up.
  auto pool = SshConnectionPool::create(false);
  EXPECT_EQ(sftp_rename(*pool, "h", "/a/b", "c/d").error().text().shown(words_for_test()), "名称不能包含路径分隔符");
  EXPECT_EQ(sftp_rename(*pool, "h", "/a/b", "c\\d").error().text().shown(words_for_test()), "名称不能包含路径分隔符");
  EXPECT_EQ(sftp_make_dir(*pool, "h", "/a", "x/y").error().text().shown(words_for_test()), "目录名不能包含路径分隔符");
  EXPECT_EQ(sftp_chmod(*pool, "h", "/a", "8").error().text().shown(words_for_test()), "权限格式不正确：8（应为 3-4 位八进制，如 755）");
  // Past the checks, a host without a connection says so.
  EXPECT_EQ(sftp_list_dir(*pool, "h", "~").error().text().shown(words_for_test()), "Remote host h 未连接");
  EXPECT_EQ(sftp_remove_file(*pool, "h", "/a").error().text().shown(words_for_test()), "Remote host h 未连接");
  // The same call with the mode "8" was refused for its mode above; only a valid one gets as far
  // as the connection.
  EXPECT_EQ(sftp_chmod(*pool, "h", "/a", "755").error().text().shown(words_for_test()), "Remote host h 未连接");
}

}  // namespace
}  // namespace brinvel::ssh

namespace brinvel::ssh {
namespace {

TEST(SshTransfers, FileNameAndCancelSet) {
  // Both "/" and "\" separate components and trailing ones are ignored; a path of separators alone
  // comes back whole.
  const std::pair<const char*, const char*> names[] = {
      {"/srv/data/report.txt", "report.txt"}, {"D:\\work\\a.log", "a.log"}, {"/srv/data/", "data"},
      {"", ""}, {"//", "//"}, {"plain", "plain"}};
  for (auto [in, out] : names) EXPECT_EQ(transfer_file_name(in), out) << in;
  std::vector<TransferProgress> seen;
  // The callback holds a reference to seen, which is declared first and so outlives the registry.
  TransferRegistry reg([&](const TransferProgress& p) { seen.push_back(p); });
  const auto a = reg.next_id(), b = reg.next_id();
  EXPECT_EQ(b, a + 1);
  // Cancelling is a mark and not a count: after two cancels a single clear removes it.
  reg.cancel(a);
  reg.cancel(a);
  EXPECT_TRUE(reg.is_cancelled(a));
  EXPECT_FALSE(reg.is_cancelled(b));
  reg.clear(a);
  EXPECT_FALSE(reg.is_cancelled(a));
  TransferProgress p;
  p.id = 7;
  p.kind = "upload";
  p.status = "done";
  EXPECT_EQ(Json(p).dump(), R"({"id":7,"kind":"upload","name":"","transferred":0,"total":0,"status":"done","error":null,"target":""})");
}

}  // namespace
}  // namespace brinvel::ssh
