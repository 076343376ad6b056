// The workspace list: this machine first, then every saved host in order, and
// the lookup by id that knows only exact ids; a host's folders listed through
// its shell, with paths quoted and only variables expanded.
#include <gtest/gtest.h>

#include "database/database.h"
#include "remote/local_shell.h"
#include "ssh/hosts.h"
#include "support.h"
#include "workspace/remote_files.h"
#include "workspace/workspaces.h"

namespace brinvel::workspace {
namespace {

using testing::TempDir;

// Workspace listing and lookup are checked against a real database, then remote folders are
// followed from the typed path to the parsed result. A path is quoted into one shell word, the
// shell prints a NUL-separated listing, and the parser turns that into entries with a parent. The
// last test joins these steps through a local shell registered as a host, so quoting and output
// format are tried by an actual shell.
TEST(Workspaces, LocalFirstThenHostsAndExactLookups) {
  TempDir t;
  auto db = std::move(db::Database::open((t / "sessions.db").string()).value());
  ssh::CreateRemoteHostInput in;
  in.alias = "build box";
  in.hostname = "127.0.0.1";
  in.username = "dev";
  in.authMethod = "agent";
  auto id = ssh::create_remote_host(db, in);
  // The id is dereferenced in the expected texts below, so the test must stop here if the host was
  // not created.
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());

  auto all = list_workspaces(db);
  ASSERT_TRUE(all.ok()) << all.error().text().shown(words_for_test());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(to_json((*all)[0]).dump(),
            R"({"id":"local","display_name":"Local","kind":"local","remote_host_id":null,"status":"local"})");
  // The workspace id is the host id with "remote:" in front, while remote_host_id keeps the bare
  // id. With no connection made, the status is idle.
  EXPECT_EQ(to_json((*all)[1]).dump(), R"({"id":"remote:)" + *id + R"(","display_name":"build box","kind":"remote",)" +
                                           R"("remote_host_id":")" + *id + R"(","status":"idle"})");

  EXPECT_EQ((*get_workspace(db, "remote:" + *id))->display_name, "build box");
  EXPECT_EQ(get_workspace(db, "local")->value().kind, "local");
  // An unknown id is a successful lookup with an empty result, not an error. The cases cover wrong
  // letter case, a prefix with an unknown host, the prefix alone and no prefix at all.
  for (std::string unknown : {"Local", "remote:nobody", "remote:", "elsewhere"})
    EXPECT_FALSE(get_workspace(db, unknown)->has_value()) << unknown;
}

}  // namespace
}  // namespace brinvel::workspace

namespace brinvel::workspace {
namespace {

TEST(RemotePaths, QuotingExpandsOnlyTheHome) {
  // Outer blanks are trimmed and an empty path means the home folder. Only $HOME stands in double
  // quotes, where the shell expands it; the rest goes in single quotes, where $( ) stays plain
  // text. A quote inside the name closes the word, adds an escaped quote and opens it again, so a
  // b's becomes 'a b'\''s'. The form ~user is not expanded.
  struct Case {
    std::string path, word;
  } cases[] = {
      {"", "\"$HOME\""},
      {" ~ ", "\"$HOME\""},
      {"  ~/a b's  ", "\"$HOME\"/'a b'\\''s'"},
      {"/srv/$(rm -rf x)", "'/srv/$(rm -rf x)'"},
      {"~user/x", "'~user/x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_remote_path(c.path), c.word) << c.path;
}

TEST(RemotePaths, ListingParsedSortedWithItsParent) {
  using namespace std::string_literals;
  // The folder, its folders, an empty field, the rest: each name ends with a NUL.
  auto l = parse_remote_listing("/home/u/\0./B\0./c\0\0./a\0./new\nline dir\0"s);
  ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
  // Entries before the empty field are folders and those after it are not, which is why c comes
  // ahead of a. The leading ./ is removed, and the trailing slash of the folder neither doubles in
  // the entry paths nor counts towards the parent. A newline in a name survives because only NUL
  // ends a name.
  EXPECT_EQ(to_json(*l).dump(),
            R"({"cwd":"/home/u/","parent":"/home","entries":[{"name":"B","path":"/home/u/B","isDir":true,"notUtf8":false},)"
            R"({"name":"c","path":"/home/u/c","isDir":true,"notUtf8":false},{"name":"a","path":"/home/u/a","isDir":false,"notUtf8":false},)"
            R"({"name":"new\nline dir","path":"/home/u/new\nline dir","isDir":false,"notUtf8":false}]})");
  auto root = parse_remote_listing("/\0./etc\0\0"s);
  ASSERT_TRUE(root.ok()) << root.error().text().shown(words_for_test());
  // The root is the one folder here without a parent, and its entries must not start with two
  // slashes.
  EXPECT_FALSE(root->parent.has_value());
  EXPECT_EQ(root->entries[0].path, "/etc");
  EXPECT_EQ(parse_remote_listing("/x\0\0"s)->parent, "/");
  // The folder followed by the empty field is a complete listing, so an empty folder is told apart
  // from broken output.
  EXPECT_TRUE(parse_remote_listing("/x\0\0"s)->entries.empty());
  // A folder that is no absolute path (never $PWD) gave a relative parent.
  for (const std::string& bad : {"one\ntwo\nthree\nfour"s, ""s, "/x\0./a"s, "x/y\0./a\0\0"s})
    EXPECT_TRUE(parse_remote_listing(bad).error().text().shown(words_for_test()).starts_with("未能解析远端目录")) << bad;
  // The message quotes the first three of the four lines, joined by spaces, so it stays on one
  // line.
  EXPECT_EQ(parse_remote_listing("one\ntwo\nthree\nfour").error().text().shown(words_for_test()),
            "未能解析远端目录（输出不是以 NUL 分隔的列表）：one two three");
}

}  // namespace
}  // namespace brinvel::workspace


namespace brinvel::workspace {
namespace {

TEST(RemotePaths, ListsThroughARealShellAndExpandsOnlyVariables) {
  testing::TempDir t;
  test::put(t.path(), "home/proj/src/a.ts", "");
  test::put(t.path(), "home/proj/b c.txt", "");
  std::filesystem::create_directories(t.path() / "home/proj/new\nline dir");
  auto shell = std::make_shared<testing::LocalShell>(t / "home", std::map<std::string, std::string>{{"PROJ_DIR", "proj"}});
  remote::RemoteShells hosts;
  // A host id has no shell until connect registers one, and the listing reports that before
  // anything can run.
  EXPECT_EQ(list_remote_directory(hosts, "h1", "~").error().text().shown(words_for_test()), "远程主机未连接");
  hosts.connect("h1", shell);
  auto l = list_remote_directory(hosts, "h1", "~/proj");
  ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
  EXPECT_EQ(l->cwd, (t / "home/proj").string());
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& e : l->entries) names.emplace_back(e.name, e.is_dir);
  // Folders come first, then files. The file a.ts inside src is absent because the listing goes
  // one level deep.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{{"new\nline dir", true}, {"src", true}, {"b c.txt", false}}));
  EXPECT_EQ(l->entries[2].path, (t / "home/proj/b c.txt").string());
  // The exit code is left out of the comparison; only the wording before it is fixed.
  EXPECT_TRUE(list_remote_directory(hosts, "h1", "~/missing").error().text().shown(words_for_test()).starts_with("远程目录不可访问（exit="));

  // The result proj/x shows that the variable came from the shell's own environment; without it
  // the default would give none/x.
  EXPECT_EQ(*remote::resolve_remote_path(*shell, "${PROJ_DIR:-none}/x"), "proj/x");
  // These try command substitution, backticks and a double quote that would end the quoted word
  // early. Each must be refused rather than resolved to some text.
  for (std::string hostile : {"$(touch pwned)", "`touch pwned`", "a\"; touch pwned; echo \""}) {
    auto r = remote::resolve_remote_path(*shell, hostile);
    EXPECT_FALSE(r.ok()) << hostile;
  }
  // An error alone would not prove that the command never ran, so the file that touch would have
  // created is looked for too.
  EXPECT_FALSE(std::filesystem::exists(t / "home/pwned"));
}

}  // namespace
}  // namespace brinvel::workspace
