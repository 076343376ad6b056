// CodeBuddy's three files and Antigravity's two, over real files in a
// throwaway home: which file each operation picks, what it writes, and that a
// file the program cannot parse is refused by edits and left as it was.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "base/testing.h"
#include "mcp_servers/antigravity.h"
#include "mcp_servers/codebuddy.h"
#include "remote/local_shell.h"

namespace brinvel::mcp_servers {
namespace {

using ::testing::HasSubstr;
namespace bt = brinvel::testing;

// A host whose shell answers every command with the same output.
class CannedShell : public remote::RemoteShell {
 public:
  explicit CannedShell(std::string out) : out_(std::move(out)) {}
  // Both arguments are ignored, so a caller that parses the output gets the same text whichever
  // command it sent.
  Result<remote::RemoteExec> exec(const std::string&, const std::optional<std::string>&) override {
    ++runs;
    return remote::RemoteExec{out_, "", 0};
  }
  int runs = 0;

 private:
  std::string out_;
};

// Each test gets a fresh pair of trees under one temporary directory: home() stands for this
// machine, remote_home() for host h1. Keeping them apart lets a test prove which side an edit
// reached.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is redirected before any path is looked up, and CODEBUDDY_CONFIG_DIR is cleared so that
    // a value in the developer's own environment cannot steer the lookup away from the paths
    // below.
    env.set("HOME", home().string()).unset("CODEBUDDY_CONFIG_DIR");
    stdfs::create_directories(home());
    stdfs::create_directories(remote_home());
    // The shell behind h1 works on real files under remote_home(), so a remote edit can be checked
    // by reading the disk directly.
    hosts.connect("h1", std::make_shared<bt::LocalShell>(remote_home()));
  }
  stdfs::path home() const { return dir / "home"; }
  stdfs::path remote_home() const { return dir / "remote"; }
  // This exact string is also the key of the project under "projects" in cb_local(). SetUp does
  // not create the directory.
  std::string project() const { return (dir / "proj").string(); }
  stdfs::path cb_user() const { return home() / ".codebuddy/.mcp.json"; }
  // This file has two roles: it is the last candidate for the user's server list, and it holds the
  // per-project switch-off marks for user servers. Tests that want only the second role make
  // cb_user() exist first.
  stdfs::path cb_local() const { return home() / ".mcp.json"; }
  stdfs::path cb_project() const { return dir / "proj/.mcp.json"; }
  stdfs::path ag_user() const { return home() / ".gemini/config/mcp_config.json"; }
  stdfs::path ag_project() const { return dir / "proj/.agents/mcp_config.json"; }
  void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    bt::write_text(p, text);
  }
  Json read_json(const stdfs::path& p) { return Json::parse(bt::read_text(p)); }
  // Flattens each server to name:scope:type, with ":off" added when disabled, for example
  // "u:user:stdio:off", so one comparison covers order, scope, kind and state.
  std::vector<std::string> summary(const std::vector<McpServerInfoCamel>& l) {
    std::vector<std::string> out;
    for (auto& i : l) out.push_back(i.name + ":" + i.scope + ":" + i.server_type + (i.disabled ? ":off" : ""));
    return out;
  }

  // Declared first and therefore destroyed last, after the environment guard and the host shells
  // that work inside it.
  bt::TempDir dir;
  bt::EnvGuard env;
  RemoteShells hosts;
};

// With the variable unset the order is .codebuddy/.mcp.json, .codebuddy/mcp.json, then .mcp.json.
// The first that exists wins, and when none exists the first name is the one to create.
TEST_F(FilesTest, CodeBuddyUserFileIsTheFirstPresentCandidate) {
  struct Case {
    std::vector<const char*> present;  // relative to home
    const char* config_dir;            // CODEBUDDY_CONFIG_DIR, relative to home ("" unset, " " blanks)
    const char* expected;
  };
  // The blank value must act like an unset one, so ~/.mcp.json is still found. With "d" set,
  // d/mcp.json beats an existing .codebuddy/.mcp.json, and an empty d yields d/.mcp.json, the same
  // default name as without the variable.
  Case cases[] = {
      {{}, "", ".codebuddy/.mcp.json"},
      {{".codebuddy/.mcp.json", ".codebuddy/mcp.json"}, "", ".codebuddy/.mcp.json"},
      {{".codebuddy/mcp.json", ".mcp.json"}, "", ".codebuddy/mcp.json"},
      {{".mcp.json"}, "", ".mcp.json"},
      {{".mcp.json"}, " ", ".mcp.json"},
      {{"d/mcp.json", ".codebuddy/.mcp.json"}, "d", "d/mcp.json"},
      {{}, "d", "d/.mcp.json"},
  };
  for (auto& c : cases) {
    // Files of the previous row would count as candidates here, so home is emptied first.
    stdfs::remove_all(home());
    stdfs::create_directories(home());
    for (auto p : c.present) write(home() / p, "{}");
    // The table's single blank is only a marker; the variable itself gets two blanks.
    if (std::string(c.config_dir).empty()) env.unset("CODEBUDDY_CONFIG_DIR");
    else if (std::string(c.config_dir) == " ") env.set("CODEBUDDY_CONFIG_DIR", "  ");
    else env.set("CODEBUDDY_CONFIG_DIR", (home() / c.config_dir).string());
    EXPECT_EQ(codebuddy_mcp_config_path_string(), (home() / c.expected).string()) << c.expected;
  }
  // Edits go back to the file that was found, and the other candidate stays untouched.
  env.unset("CODEBUDDY_CONFIG_DIR");
  // Only the second candidate is left on disk. An edit that used the default name instead of the
  // lookup would create cb_user() next to it, which the last check rules out.
  stdfs::remove_all(home());
  write(home() / ".codebuddy/mcp.json", R"({"mcpServers": {}})");
  ASSERT_TRUE(add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                         StdioServer{"a", "npx", {}, {}})
                  .ok());
  EXPECT_TRUE(read_json(home() / ".codebuddy/mcp.json")["mcpServers"].contains("a"));
  EXPECT_FALSE(stdfs::exists(cb_user()));
}

TEST(CodeBuddyKinds, EntriesReadByItsOwnRule) {
  struct Case {
    const char* entry;
    const char* kind;
    std::size_t args;
  };
  // A written type decides before the members do: "sse" stays sse although a command is present,
  // and "streamable-http" is reported as http. Without a type the answer is stdio, even with a url
  // or for a value that is no object. Non-string arguments are dropped, so ["x",1] counts as one.
  Case cases[] = {
      {R"({"type":"streamable-http","url":"u"})", "http", 0},
      {R"({"type":"sse","command":"x"})", "sse", 0},
      {R"({})", "stdio", 0},
      {R"({"command":"x","url":"u","args":["x",1]})", "stdio", 1},
      {R"(7)", "stdio", 0},
  };
  for (auto& c : cases) {
    // The last argument is the list of switched-off names. It holds "s", so each row must come out
    // disabled, including the entry that is just a number.
    auto i = codebuddy_server_info("s", Json::parse(c.entry), "user", {"s"});
    EXPECT_EQ(i.server_type, c.kind) << c.entry;
    EXPECT_EQ(i.args.size(), c.args) << c.entry;
    EXPECT_TRUE(i.disabled);
  }
  // Conversion to JSON must use the camel-case member name.
  Json j = codebuddy_server_info("s", Json::object(), "user", {});
  EXPECT_TRUE(j.contains("serverType"));
}

// The steps build on one another: each one reads the files the earlier ones left, so reordering
// them changes the expected lists.
TEST_F(FilesTest, CodeBuddyListAndEditsAcrossItsThreeFiles) {
  const OptText p = project();
  // The mark for "u" exists before the server does, and the 3 is a foreign value that later edits
  // must carry along. The path is pasted into the JSON unescaped, so it must hold no quote or
  // backslash.
  write(cb_local(), R"({"projects": {")" + project() + R"(": {"disabledMcpServers": ["u", 3]}}})");
  // An empty file is accepted as an empty configuration, unlike the cut-off text that the editors
  // refuse further down.
  write(cb_user(), "");  // present, so ~/.mcp.json holds the project marks only
  ASSERT_TRUE(add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                         StdioServer{"u", "npx", {}, {{"K", "v"}}})
                  .ok());
  // The same name goes into both scopes, which is allowed; the listing for the project must then
  // show only the project's entry.
  ASSERT_TRUE(add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                         StdioServer{"both", "npx", {}, {}})
                  .ok());
  // The type is compared as written here: "SSE" is stored as http, while the lower-case "sse" in
  // the later update is stored as sse.
  ASSERT_TRUE(add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p, "project"},
                         HttpServer{"both", "SSE", "https://b", {}})
                  .ok());
  // A second "u" in the same scope is refused, so the entry checked next is still the first one,
  // with npx and its environment.
  EXPECT_EQ(add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                       StdioServer{"u", "x", {}, {}})
                .error()
                .text().shown(words_for_test()),
            "同作用域内已存在名为 u 的 MCP 服务器");

  // The stdio entry as written: sorted members, args always, a final newline.
  EXPECT_EQ(read_json(cb_user())["mcpServers"]["u"],
            Json::parse(R"({"args":[],"command":"npx","env":{"K":"v"},"type":"stdio"})"));
  EXPECT_EQ(bt::read_text(cb_user()).back(), '\n');
  // An http entry carries args too, while empty headers are left out.
  EXPECT_EQ(read_json(cb_project())["mcpServers"]["both"], Json::parse(R"({"args":[],"type":"http","url":"https://b"})"));

  // The project's "both" hides the user's, and "u" is off because of the mark seeded at the start.
  EXPECT_EQ(summary(*list_servers(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p})),
            (std::vector<std::string>{"both:project:http", "u:user:stdio:off"}));
  // Without a project nothing is switched off.
  EXPECT_EQ(summary(*list_servers(hosts, codebuddy_mcp_list(), McpTarget{})),
            (std::vector<std::string>{"both:user:stdio", "u:user:stdio"}));

  // Project level: its own disabled list, set once however often.
  ASSERT_TRUE(toggle_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p}, "both", true).ok());
  ASSERT_TRUE(toggle_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p}, "both", true).ok());
  // The mark for a project server sits in the project's own file, and the second call must not add
  // the name again.
  EXPECT_EQ(read_json(cb_project())["disabledMcpServers"], Json::parse(R"(["both"])"));
  // User level: the local settings file under the project key as sent; other projects untouched.
  ASSERT_TRUE(toggle_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p}, "u", false).ok());
  // No server is called "both-user". The toggle still succeeds, because a mark is only a name in a
  // list and is not checked against the servers.
  ASSERT_TRUE(
      toggle_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, std::string("/other")}, "both-user", true)
          .ok());
  Json local = read_json(cb_local());
  // Switching on takes "u" out of ["u",3] and leaves the foreign value, giving [3].
  EXPECT_EQ(local["projects"][project()]["disabledMcpServers"], Json::parse("[3]"));
  EXPECT_EQ(local["projects"]["/other"]["disabledMcpServers"], Json::parse(R"(["both-user"])"));
  // Without a project there is no key to file the mark under, so the call has to fail instead of
  // switching the server off everywhere.
  EXPECT_EQ(toggle_server(hosts, codebuddy_mcp_list(), McpTarget{}, "u", true).error().text().shown(words_for_test()),
            "CodeBuddy 的用户级 MCP 停用状态按项目记录，请先打开一个项目再操作");

  // Rename keeps the project's switch-off; an http rewrite drops command and env.
  ASSERT_TRUE(update_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p}, "both",
                            HttpServer{"b2", "sse", "https://c", {}})
                  .ok());
  // The target gave no scope although both scopes have a "both". The project's entry is the one
  // renamed, and its mark follows from "both" to "b2".
  Json proj = read_json(cb_project());
  EXPECT_EQ(proj["disabledMcpServers"], Json::parse(R"(["b2"])"));
  EXPECT_EQ(proj["mcpServers"]["b2"], Json::parse(R"({"args":[],"type":"sse","url":"https://c"})"));
  ASSERT_TRUE(update_server(hosts, codebuddy_mcp_list(), McpTarget{}, "u", StdioServer{"u", "node", {"a"}, {}}).ok());
  // The environment is replaced, not merged: the new server has none, so the earlier K is gone and
  // no empty env member is written.
  EXPECT_EQ(read_json(cb_user())["mcpServers"]["u"], Json::parse(R"({"args":["a"],"command":"node","type":"stdio"})"));

  // Removing a user server clears this project's mark only.
  ASSERT_TRUE(
      toggle_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, std::string("/other")}, "u", true).ok());
  // The project's list is now 3 and "u", and /other marks "u" as well, so the removal below has
  // two marks to tell apart.
  ASSERT_TRUE(toggle_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p}, "u", true).ok());
  ASSERT_TRUE(remove_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p}, "u").ok());
  local = read_json(cb_local());
  EXPECT_EQ(local["projects"][project()]["disabledMcpServers"], Json::parse("[3]"));
  // The other project's mark for "u" outlives the server itself.
  EXPECT_EQ(local["projects"]["/other"]["disabledMcpServers"], Json::parse(R"(["both-user","u"])"));
  EXPECT_FALSE(read_json(cb_user())["mcpServers"].contains("u"));
}

// The upsert has to replace whatever stands under the name, drop its switch-off mark and tighten
// the file mode, both for an existing file and for a new one.
TEST_F(FilesTest, CodeBuddyIntegrationEntryReplacesAndIsPrivate) {
  // The old entry has args and a switch-off mark, so anything merged instead of replaced would
  // show up in the checks below.
  write(cb_user(), R"({"mcpServers": {"brinvel": {"command": "old", "args": ["x"]}}, "disabledMcpServers": ["brinvel"]})");
  ::chmod(cb_user().c_str(), 0640);
  // The first round replaces the hand-made entry, the second one the upsert's own; only t2 may
  // remain.
  for (auto token : {"t1", "t2"}) {
    auto path = codebuddy_upsert_brinvel_mcp("/opt/brinvel-mcp", token, "brinvel", "/d/mcp-rpc.json");
    ASSERT_TRUE(path.ok()) << path.error().text().shown(words_for_test());
    EXPECT_EQ(*path, cb_user().string());
  }
  Json doc = read_json(cb_user());
  // The whole entry is compared: the old args are gone, and unlike entries made by add_server this
  // one has no type and no args.
  EXPECT_EQ(doc["mcpServers"]["brinvel"],
            Json::parse(R"({"command":"/opt/brinvel-mcp","env":{"BRINVEL_RPC_ENDPOINT":"/d/mcp-rpc.json","BRINVEL_TOKEN":"t2"}})"));
  // The upsert also switches the server back on. The list stays as an empty array; the member is
  // not removed.
  EXPECT_EQ(doc["disabledMcpServers"], Json::array());
  struct stat st {};
  ::stat(cb_user().c_str(), &st);
  // st_mode holds the file type as well, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file given the token ends private, whatever mode it had";
  EXPECT_TRUE(codebuddy_has_user_mcp_entry("brinvel"));
  ASSERT_TRUE(codebuddy_remove_mcp_entry("brinvel").ok());
  EXPECT_FALSE(codebuddy_has_user_mcp_entry("brinvel"));
  // A name of blanks counts as empty and is refused.
  EXPECT_EQ(codebuddy_upsert_brinvel_mcp("x", "t", "  ", "e").error().text().shown(words_for_test()), "服务器名称不能为空");

  // With the file gone, the next upsert has to create it, so the mode cannot come from an earlier
  // chmod.
  stdfs::remove(cb_user());
  ASSERT_TRUE(codebuddy_upsert_brinvel_mcp("/opt/brinvel-mcp", "t", "brinvel", "/e").ok());
  ::stat(cb_user().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file holding a token is private";
}

// A file another program left half-written is never read as {} and written back.
TEST_F(FilesTest, UnparsableFilesAreRefusedByEveryEditor) {
  const OptText p = project();
  const std::string bad = "{\"mcpServers\": {\"a\": ";
  // Pairs an edit with the one file it has to read, which is the file the loop breaks before
  // calling it.
  struct Case {
    stdfs::path file;
    // The lambdas capture the fixture and p by reference; they are called only inside this test,
    // while both are alive.
    std::function<Status<>()> edit;
  };
  std::vector<Case> cases = {
      {cb_user(),
       [&] {
         return add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                           StdioServer{"n", "x", {}, {}});
       }},
      {cb_user(), [&] { return remove_server(hosts, codebuddy_mcp_list(), McpTarget{}, "n"); }},
      {cb_user(), [&] { return codebuddy_remove_mcp_entry("n"); }},
      {cb_user(),
       [&]() -> Status<> {
         // The upsert returns a path on success, so it is reduced to a plain status to fit the
         // table.
         auto r = codebuddy_upsert_brinvel_mcp("c", "t", "n", "e");
         if (!r.ok()) return r.error();
         return ok_unit();
       }},
      {cb_local(),
       [&] {
         // With a project given and no entry for "n" in the project's file, the mark belongs in
         // ~/.mcp.json. That is why this row breaks cb_local() and not the user's server file.
         return toggle_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p}, "n", true);
       }},
      {cb_project(),
       [&] {
         return add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p, "project"},
                           HttpServer{"n", "http", "u", {}});
       }},
      {ag_user(),
       [&] {
         return add_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                           StdioServer{"n", "x", {}, {}});
       }},
      {ag_user(), [&] { return remove_server(hosts, antigravity_mcp_list(), McpTarget{}, "n"); }},
      {ag_project(),
       [&] {
         return add_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p, "project"},
                           HttpServer{"n", "http", "u", {}});
       }},
  };
  // The broken file is removed at the end of each round, so an edit meets only its own broken file
  // and an error cannot come from a leftover.
  for (auto& c : cases) {
    write(c.file, bad);
    auto r = c.edit();
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("失败")) << c.file;
    // The comparison is byte for byte, so even a rewrite of the same broken content in another
    // layout would fail.
    EXPECT_EQ(bt::read_text(c.file), bad) << c.file;
    stdfs::remove(c.file);
  }
  // The lists show nothing from such a file, and the other file still counts.
  write(ag_user(), bad);
  write(ag_project(), R"({"mcpServers": {"p": {"command": "x"}}})");
  EXPECT_EQ(summary(*list_servers(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p})),
            (std::vector<std::string>{"p:project:stdio"}));
  // The raw reader does not parse: it returns broken text as it stands, so the user can still see
  // and repair it.
  EXPECT_EQ(*read_antigravity_mcp_config(), bad);
  write(cb_user(), bad);
  // The listing succeeds with no servers here, where an edit of the same file returns an error.
  EXPECT_TRUE(list_servers(hosts, codebuddy_mcp_list(), McpTarget{})->empty());
}

TEST(AntigravityKinds, UrlAndKindRules) {
  struct Case {
    const char* entry;
    const char* kind;
    const char* url;
    bool disabled;
  };
  // A command makes the entry stdio and anything else is http, even a bare number, which CodeBuddy
  // reads as stdio. serverUrl wins over httpUrl by being present: with the value 5 the url is
  // empty and does not fall back to "u2". Only the boolean true disables; the string "true" does
  // not.
  Case cases[] = {
      {R"({"serverUrl":"u1","httpUrl":"u2"})", "http", "u1", false},
      {R"({"serverUrl":5,"httpUrl":"u2"})", "http", "", false},
      {R"({"httpUrl":"u2","disabled":true})", "http", "u2", true},
      {R"({"command":"npx","serverUrl":"u1","disabled":"true"})", "stdio", "u1", false},
      {R"(7)", "http", "", false},
  };
  for (auto& c : cases) {
    // There is no list of disabled names to pass, because Antigravity keeps the switch inside the
    // entry.
    auto i = antigravity_server_info("s", Json::parse(c.entry), "user");
    EXPECT_EQ(i.server_type, c.kind) << c.entry;
    EXPECT_EQ(i.url, c.url) << c.entry;
    EXPECT_EQ(i.disabled, c.disabled) << c.entry;
  }
}

TEST_F(FilesTest, AntigravityEditsWriteTheDocumentedEntries) {
  const OptText p = project();
  // mcpServers has the wrong type here. The add must put an object in its place and still keep the
  // unrelated member.
  write(ag_user(), R"({"other": 1, "mcpServers": []})");
  ASSERT_TRUE(add_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                         StdioServer{" a ", "npx", {}, {}})
                  .ok());
  Json doc = read_json(ag_user());
  // The name is stored with its blanks, and an add leaves out empty args and env.
  EXPECT_EQ(doc["mcpServers"], Json::parse(R"({" a ":{"command":"npx"}})"));
  EXPECT_EQ(doc["other"], 1);
  // Members are written in sorted order, so mcpServers now comes first although "other" came first
  // in the seeded text.
  EXPECT_LT(bt::read_text(ag_user()).find("mcpServers"), bt::read_text(ag_user()).find("other"));
  // A project path of blanks is treated as missing, so no file is written relative to some
  // unexpected directory.
  EXPECT_EQ(add_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, std::string("  "), "project"},
                       StdioServer{"x", "npx", {}, {}})
                .error()
                .text().shown(words_for_test()),
            "项目级 MCP 需要提供项目路径");
  EXPECT_EQ(add_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                       HttpServer{"x", "http", " ", {}})
                .error()
                .text().shown(words_for_test()),
            "远程 MCP 服务器必须填写 URL");

  // The sign-in members and the switch have no counterpart in the server passed to the update, so
  // they show whether it merges into the entry or replaces it.
  write(ag_project(), R"({"mcpServers": {"r": {"serverUrl": "u", "authProviderType": "oauth", "oauth": {"k": 1}, "disabled": true}}})");
  ASSERT_TRUE(update_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p}, "r",
                            HttpServer{"r", "http", "https://v", {{"H", "1"}}})
                  .ok());
  // Only the url and headers change; authProviderType, oauth and disabled come through from the
  // old entry.
  EXPECT_EQ(read_json(ag_project())["mcpServers"]["r"],
            Json::parse(R"({"authProviderType":"oauth","disabled":true,"headers":{"H":"1"},"oauth":{"k":1},"serverUrl":"https://v"})"));
  ASSERT_TRUE(
      update_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p}, "r", StdioServer{"s", "node", {}, {}})
          .ok());
  // Changing the kind drops the members that belong to a remote server, sign-in included, but
  // keeps disabled. An update writes empty args, where the add above left them out.
  EXPECT_EQ(read_json(ag_project())["mcpServers"], Json::parse(R"({"s":{"args":[],"command":"node","disabled":true}})"));

  ASSERT_TRUE(toggle_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p}, "s", false).ok());
  // Switching on removes the member instead of storing false.
  EXPECT_FALSE(read_json(ag_project())["mcpServers"]["s"].contains("disabled"));
  // The switch lives in the entry, so an unknown name is an error here, unlike with CodeBuddy's
  // lists of marks.
  EXPECT_EQ(toggle_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p}, "zz", true).error().text().shown(words_for_test()),
            "未找到 MCP 服务器 zz");

  EXPECT_EQ(summary(*list_servers(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p})),
            (std::vector<std::string>{" a :user:stdio", "s:project:stdio"}));

  // Removing a missing name still writes, creating the directory and file.
  stdfs::remove_all(home() / ".gemini");
  ASSERT_TRUE(remove_server(hosts, antigravity_mcp_list(), McpTarget{}, "nothing").ok());
  EXPECT_EQ(read_json(ag_user()), Json::parse(R"({"mcpServers":{}})"));
}

TEST_F(FilesTest, AntigravityRawFile) {
  // A missing file reads as empty text, not as an error.
  EXPECT_EQ(*read_antigravity_mcp_config(), "");
  ASSERT_TRUE(write_antigravity_mcp_config("{\"mcpServers\":{}}").ok());
  // The text is stored exactly as given: not reformatted, and with no newline added.
  EXPECT_EQ(bt::read_text(ag_user()), "{\"mcpServers\":{}}");
  auto r = write_antigravity_mcp_config("{\"mcpServers\":");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("不是有效的 JSON"));
  // The text is checked before anything is written, so the refused call leaves the earlier content
  // in place.
  EXPECT_EQ(bt::read_text(ag_user()), "{\"mcpServers\":{}}");

  // The text the user writes may carry a server's header: the file ends
  // private whatever mode it had, its backup too.
  ::chmod(ag_user().c_str(), 0644);
  ASSERT_TRUE(write_antigravity_mcp_config(R"({"mcpServers":{"h":{"serverUrl":"https://h","headers":{"Authorization":"Bearer t"}}}})").ok());
  for (const auto& file : {ag_user(), stdfs::path(ag_user().string() + ".bak")}) {
    struct stat st {};
    // A missing backup has to stop the test here; otherwise the mode check would report on a
    // zeroed struct.
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file << " holds a header and is readable by others";
  }

  // A plain file now stands where the config directory belongs, so the directory cannot be created
  // and the error must say so.
  stdfs::remove_all(home() / ".gemini");
  write(home() / ".gemini/config", "a file");
  EXPECT_THAT(write_antigravity_mcp_config("{}").error().text().shown(words_for_test()), HasSubstr("Antigravity 配置目录被同名文件占用："));
}

TEST_F(FilesTest, RemoteWorkspacesUseTheHostsPaths) {
  const OptText ws = "remote:h1";
  // CodeBuddy: the host names its files; an odd project path stays one word.
  ASSERT_TRUE(
      add_server(hosts, codebuddy_mcp_list(), McpTarget{where_of(ws), std::nullopt, "user"}, StdioServer{"a", "npx", {}, {}})
          .ok());
  EXPECT_TRUE(read_json(remote_home() / ".codebuddy/.mcp.json")["mcpServers"].contains("a"));
  // The path holds a blank and a command substitution. Unquoted, the host's shell would split it
  // and run the touch. The trailing slash is there to show that the key is not tidied.
  const std::string odd = (remote_home() / "p $(touch pwned)").string() + "/";
  ASSERT_TRUE(toggle_server(hosts, codebuddy_mcp_list(), McpTarget{where_of(ws), odd}, "a", true).ok());
  // The key keeps the trailing slash, as sent, and the listing below has to use the same spelling
  // to find the mark.
  EXPECT_EQ(read_json(remote_home() / ".mcp.json")["projects"][odd]["disabledMcpServers"], Json::parse(R"(["a"])"));
  EXPECT_EQ(summary(*list_servers(hosts, codebuddy_mcp_list(), McpTarget{where_of(ws), odd})),
            (std::vector<std::string>{"a:user:stdio:off"}));
  ASSERT_TRUE(
      add_server(hosts, codebuddy_mcp_list(), McpTarget{where_of(ws), odd, "project"}, StdioServer{"q", "npx", {}, {}}).ok());
  EXPECT_TRUE(stdfs::exists(remote_home() / "p $(touch pwned)/.mcp.json"));
  // This file would appear if the path had been expanded by the shell in the host's home.
  EXPECT_FALSE(stdfs::exists(remote_home() / "pwned"));
  EXPECT_FALSE(stdfs::exists(cb_user())) << "this machine's files are not touched";

  // A host that does not name both files: nothing listed, edits refused before writing.
  auto canned = std::make_shared<CannedShell>("USER:/x/.mcp.json\n");
  // The answer has a USER line and nothing for the second file, so the paths count as unresolved
  // although one of them could be read.
  hosts.connect("h2", canned);
  // A listing turns the failure into an empty result, while the edit below reports it.
  EXPECT_TRUE(
      list_servers(hosts, codebuddy_mcp_list(), McpTarget{Where::remote("h2"), std::string("/p")})->empty());
  EXPECT_EQ(add_server(hosts, codebuddy_mcp_list(), McpTarget{Where::remote("h2"), std::nullopt, "user"},
                       StdioServer{"a", "x", {}, {}})
                .error()
                .text().shown(words_for_test()),
            "远端解析 CodeBuddy .mcp.json 路径失败");

  // Antigravity: $HOME of the host, the project path without trailing slashes.
  ASSERT_TRUE(
      add_server(hosts, antigravity_mcp_list(), McpTarget{where_of(ws), std::nullopt, "user"}, StdioServer{"g", "npx", {}, {}})
          .ok());
  EXPECT_TRUE(read_json(remote_home() / ".gemini/config/mcp_config.json")["mcpServers"].contains("g"));
  ASSERT_TRUE(add_server(hosts, antigravity_mcp_list(),
                         McpTarget{where_of(ws), (remote_home() / "app").string() + "//", "project"},
                         StdioServer{"g", "npx", {}, {}})
                  .ok());
  EXPECT_TRUE(stdfs::exists(remote_home() / "app/.agents/mcp_config.json"));
  // No shell was connected under h9. As above, the listing is empty and the edit returns the
  // error.
  EXPECT_TRUE(list_servers(hosts, antigravity_mcp_list(), McpTarget{Where::remote("h9"), std::nullopt})->empty());
  EXPECT_EQ(remove_server(hosts, antigravity_mcp_list(), McpTarget{Where::remote("h9"), std::nullopt}, "g")
                .error()
                .text().shown(words_for_test()),
            "Remote host h9 未连接");
}

}  // namespace
}  // namespace brinvel::mcp_servers
