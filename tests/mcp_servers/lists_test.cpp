// The agents' MCP lists over real files in a throwaway home: how each agent's
// format is read, what each edit writes, and that a file the program cannot
// parse is refused by edits and left exactly as it was.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <functional>

#include "base/testing.h"
#include "mcp_servers/antigravity.h"
#include "mcp_servers/claude.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/gemini.h"
#include "mcp_servers/kimi.h"
#include "remote/local_shell.h"

namespace brinvel::mcp_servers {
namespace {

using ::testing::HasSubstr;
namespace bt = brinvel::testing;

// The permission bits alone, without the file type. The struct starts zeroed, so a path that
// cannot be examined gives 0 and fails a comparison with 0600.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Gives each test two homes in one temporary folder: the local one through HOME, and one that
// stands for a remote host's. A test can thus check that an edit reached the right side and left
// the other alone.
class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agents' own variables are cleared so the outcome does not depend on the shell that
    // started the tests.
    env.set("HOME", home().string()).unset("CLAUDE_CONFIG_DIR").unset("GEMINI_HOME").unset("KIMI_CODE_HOME");
    stdfs::create_directories(home());
    stdfs::create_directories(remote_home());
    // Workspaces written "remote:h1" reach this shell. No other host is connected, which the last
    // test uses to get a refusal for "h2".
    hosts.connect("h1", std::make_shared<bt::LocalShell>(remote_home()));
  }
  stdfs::path home() const { return dir / "home"; }
  stdfs::path remote_home() const { return dir / "remote"; }
  stdfs::path claude_json() const { return home() / ".claude.json"; }
  // Creates the parent first, because both homes start empty and most agent files lie in a folder
  // of their own.
  void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    bt::write_text(p, text);
  }
  Json read_json(const stdfs::path& p) { return Json::parse(bt::read_text(p)); }

  bt::TempDir dir;
  bt::EnvGuard env;
  RemoteShells hosts;
};

// Claude Code's listing of a .claude.json as the rows answer it.
class ClaudeListing : public ListsTest {
 protected:
  // Replaces .claude.json with the given document before listing, so a test can change its
  // document and call again without traces of the last call. A failed listing is reported and
  // comes back empty, so the caller's size check stops the test before it indexes anything.
  std::vector<McpServerInfoCamel> listed(const Json& doc, const OptText& project) {
    write(claude_json(), doc.dump());
    auto l = list_servers(hosts, claude_mcp_list(), McpTarget{std::nullopt, project, std::nullopt});
    EXPECT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
    return l.ok() ? *l : std::vector<McpServerInfoCamel>{};
  }
};

TEST_F(ClaudeListing, EntriesReadByTheSharedKindRule) {
  struct Case {
    const char* entry;
    const char* type;
    const char* url;
    std::size_t headers;
  };
  // A "type" that is text decides by itself: "sse" wins over the command and leaves the URL empty.
  // A type of 5 is ignored, so the command makes the entry stdio, and a lone URL makes it http. Of
  // the two headers only "a" counts, since the value of "b" is a number.
  Case cases[] = {
      {R"({"url":"https://x"})", "http", "https://x", 0},
      {R"({"command":"npx","type":"sse"})", "sse", "", 0},
      {R"({"command":"npx","type":5})", "stdio", "", 0},
      {R"({"type":"http","url":"u","headers":{"a":"1","b":2}})", "http", "u", 1},
  };
  for (auto& c : cases) {
    Json doc = Json::parse(std::string(R"({"mcpServers":{"s":)") + c.entry + "}}");
    auto l = listed(doc, std::nullopt);
    ASSERT_EQ(l.size(), 1u) << c.entry;
    EXPECT_EQ(l[0].server_type, c.type) << c.entry;
    EXPECT_EQ(l[0].url, c.url);
    EXPECT_EQ(l[0].headers.size(), c.headers);
  }
}

TEST_F(ClaudeListing, ProjectDisablesAndMalformedLevelAndOrder) {
  Json doc = Json::parse(R"({
    "mcpServers": {"a": {"command": "x"}, "B": {"command": "y"}, "ab": {"command": "z"}},
    "projects": {"/p": {"mcpServers": {"a": {"url": "u"}}, "disabledMcpServers": ["a", 7]}}})");
  // The backslash form finds the key "/p", so project paths are brought to forward slashes before
  // the lookup. Three user entries and one project entry give four rows: unlike the Kimi list,
  // this one shows both servers named "a".
  auto l = listed(doc, std::string("\\p"));
  ASSERT_EQ(l.size(), 4u);
  std::vector<std::string> seen;
  for (auto& i : l) seen.push_back(i.name + ":" + i.scope + ":" + (i.disabled ? "off" : "on"));
  // Names sort by character code, so "B" comes before "a", and the user's row precedes the
  // project's for the same name. The project's mark is by name and switches off both rows called
  // "a"; the 7 in that list is passed over.
  EXPECT_EQ(seen, (std::vector<std::string>{"B:user:on", "a:user:off", "a:project:off", "ab:user:on"}));
  // Without a project nothing is disabled and project servers are not listed.
  EXPECT_EQ(listed(doc, std::nullopt).size(), 3u);
  // Index 1 is the user's "a", because "B" sorts first.
  EXPECT_FALSE(listed(doc, std::nullopt)[1].disabled);

  // One malformed user entry hides the user level only.
  doc["mcpServers"]["bad"] = Json{{"args", "x"}};
  auto l2 = listed(doc, std::string("/p"));
  // The user level now has four entries, three of them good, and none is listed; the project's "a"
  // is all that remains.
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0].scope, "project");
}

// Servers of the wrong type are no empty list: the listing fails saying what
// the member should be, for a map and for a list of records alike.
TEST_F(ClaudeListing, ServersOfTheWrongTypeAreSaidNotListedAsNone) {
  // Each value is valid JSON, so parsing succeeds and the refusal comes from the check of the
  // member's type.
  for (const char* servers : {"[]", "\"x\"", "7"}) {
    write(claude_json(), std::string(R"({"mcpServers":)") + servers + "}");
    auto l = list_servers(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(l.ok()) << servers;
    EXPECT_EQ(l.error().text().shown(words_for_test()), "mcpServers 的类型不对：应为以服务器名称为键的对象，其中的服务器无法列出，请修正配置文件")
        << servers;
  }
  // Null is no servers at all.
  EXPECT_TRUE(listed(Json::parse(R"({"mcpServers":null})"), std::nullopt).empty());
}

TEST_F(ListsTest, ClaudeEditsWriteTheDocumentedEntries) {
  // "keep" is a member the program has no use for, with its own members out of order. It must
  // survive both edits with its values intact.
  write(claude_json(), R"({"keep": {"z": 1, "a": 2}, "mcpServers": {}})");
  ASSERT_TRUE(
      add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"s", "npx", {}, {}}).ok());
  ASSERT_TRUE(add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("C:\\w"), "project"},
                             HttpServer{"h", "sse", "https://h", {{"A", "1"}}})
                  .ok());
  Json doc = read_json(claude_json());
  // An added stdio entry carries no type and leaves out the empty env, while the empty args are
  // written. An update differs: it writes the empty env as well, as the end of this test shows.
  EXPECT_EQ(doc["mcpServers"]["s"], Json::parse(R"({"args":[],"command":"npx"})"));
  // The project was given as "C:\w" and is stored under "C:/w". The "projects" map was not in the
  // file and is created by the add.
  EXPECT_EQ(doc["projects"]["C:/w"]["mcpServers"]["h"], Json::parse(R"({"headers":{"A":"1"},"type":"sse","url":"https://h"})"));
  EXPECT_EQ(doc["keep"], Json::parse(R"({"a":2,"z":1})"));
  // Sorted members, two blanks, no final newline; the previous file kept as .bak.
  auto text = bt::read_text(claude_json());
  EXPECT_LT(text.find("\"keep\""), text.find("\"mcpServers\""));
  EXPECT_NE(text.back(), '\n');
  // The second add found a file written by the first, so there was a previous version to keep.
  EXPECT_TRUE(stdfs::exists(claude_json().string() + ".bak"));

  // The entry is identical to the stored one and still refused: the name alone decides.
  auto dup = add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"s", "npx", {}, {}});
  EXPECT_EQ(dup.error().text().shown(words_for_test()), "Server \"s\" 已存在");
  // Same name at the other level is fine.
  EXPECT_TRUE(
      add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("C:/w"), "project"}, StdioServer{"s", "npx", {}, {}})
          .ok());

  // Disable in a project, rename carries the mark, update drops old members.
  ASSERT_TRUE(toggle_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("/q"), "user"}, "s", true).ok());
  // The same toggle again must succeed without adding a second mark, so the list stays ["s"] and
  // not ["s","s"].
  ASSERT_TRUE(toggle_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("/q"), "user"}, "s", true).ok());
  EXPECT_EQ(read_json(claude_json())["projects"]["/q"], Json::parse(R"({"disabledMcpServers":["s"]})"));
  // The rename changes the entry at user level and the mark under the project "/q" in one edit. If
  // the mark stayed "s", it would name no server and "t" would come out switched on.
  ASSERT_TRUE(update_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("/q"), "user"}, "s",
                                StdioServer{"t", "node", {"a"}, {}})
                  .ok());
  doc = read_json(claude_json());
  EXPECT_EQ(doc["projects"]["/q"]["disabledMcpServers"], Json::parse(R"(["t"])"));
  EXPECT_EQ(doc["mcpServers"]["t"], Json::parse(R"({"args":["a"],"command":"node","env":{}})"));
}

TEST_F(ListsTest, ClaudeRefusalsLeaveTheFileAlone) {
  write(claude_json(), R"({"mcpServers": {"a": {"command": "x"}}})");
  const std::string before = bt::read_text(claude_json());
  // The call is wrapped in a function so that it runs inside the loop, where the file can be
  // compared straight after it.
  struct Case {
    std::function<Status<>()> run;
    std::string text;
  };
  std::vector<Case> cases = {
      {[&] {
         return add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"", "x", {}, {}});
       },
       "Server 名称不能为空"},
      {[&] {
         return add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"n", "", {}, {}});
       },
       "命令不能为空"},
      {[&] {
         return add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, HttpServer{"n", "http", "", {}});
       },
       "URL 不能为空"},
      {[&] {
         return add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "project"}, StdioServer{"n", "x", {}, {}});
       },
       "项目级 Server 需要提供项目路径"},
      {[&] {
         return update_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, "zz",
                                  StdioServer{"q", "x", {}, {}});
       },
       "Server \"zz\" 不存在"},
      {[&] {
         // "a" exists, so the lookup succeeds and the empty new name is what gets refused.
         return update_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, "a",
                                  StdioServer{"", "x", {}, {}});
       },
       "Server 名称不能为空"},
      {[&] {
         // The file has no "projects" member at all, which is reported as such and not as an
         // unknown server.
         return remove_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("/p"), "project"}, "a");
       },
       "未找到 projects 配置"},
      {[&] {
         // A path of blanks counts as no project. The marks are stored per project, so there would
         // be nowhere to write this one.
         return toggle_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("  "), "user"}, "a", true);
       },
       "Claude Code 的禁用是按项目生效的，请在某个项目的会话里操作"},
      {[&] {
         // This name is not in the file either, yet the answer differs from that for "zz" below.
         // The check for built-in names therefore has to come before the lookup.
         return toggle_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("/p"), "user"}, "computer-use", true);
       },
       "\"computer-use\" 是 Claude Code 内置的服务器，开关走 enabledMcpServers（反向语义），本应用不代管"},
      {[&] {
         return toggle_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::string("/p"), "user"}, "zz", true);
       },
       "Server \"zz\" 不存在"},
  };
  for (auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.text);
    // Compared after every case, so a refusal that wrote something is reported with its own
    // message.
    EXPECT_EQ(bt::read_text(claude_json()), before) << c.text;
  }
}

// A file another program left half-written is never read as {} and written back.
TEST_F(ListsTest, UnparsableFilesAreRefusedByEveryEditor) {
  struct Case {
    stdfs::path file;
    std::function<Status<>()> edit;
  };
  // Covers adding and removing through the engine, and Kimi's direct removal, which takes neither
  // hosts nor target and works on the local home.
  std::vector<Case> cases = {
      {claude_json(),
       [&] {
         return add_server(hosts, claude_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"n", "x", {}, {}});
       }},
      {home() / ".gemini/settings.json",
       [&] {
         return add_server(hosts, gemini_mcp_list(), McpTarget{}, StdioServer{"n", "x", {}, {}});
       }},
      {home() / ".kimi-code/mcp.json",
       [&] {
         return add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"},
                           StdioServer{"n", "x", {}, {}});
       }},
      {home() / ".kimi-code/mcp.json", [&] { return remove_server(hosts, kimi_mcp_list(), McpTarget{}, "n"); }},
      {home() / ".kimi-code/mcp.json", [] { return kimi_remove_mcp_entry("n"); }},
  };
  for (auto& c : cases) {
    // The text stops in the middle of an object. It is written afresh for each case because
    // several cases share Kimi's file.
    write(c.file, "{\"mcpServers\": {\"a\": ");
    auto r = c.edit();
    ASSERT_FALSE(r.ok()) << c.file;
    // The agents word this error differently, so only the part they share is checked.
    EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("失败"));
    EXPECT_EQ(bt::read_text(c.file), "{\"mcpServers\": {\"a\": ") << c.file;
  }
  // The Kimi list shows nothing for such a file instead of failing.
  auto l = list_servers(hosts, kimi_mcp_list(), McpTarget{});
  // Relies on the loop's last case, which left the broken text in Kimi's file.
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
}

TEST_F(ListsTest, NewAndExistingFilesEndPrivate) {
  // The entry carries a token in its env, so a file created for it must be readable by its owner
  // alone from the start.
  ASSERT_TRUE(add_server(hosts, gemini_mcp_list(), McpTarget{}, StdioServer{"n", "x", {}, {{"TOKEN", "secret"}}}).ok());
  EXPECT_EQ(mode_of(home() / ".gemini/settings.json"), 0600u);
  // The mode is set explicitly after writing, so the test starts from a known 0640 whatever the
  // process's umask gives new files.
  write(home() / ".kimi-code/mcp.json", "{}");
  ::chmod((home() / ".kimi-code/mcp.json").c_str(), 0640);
  ASSERT_TRUE(
      add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"n", "x", {}, {}})
          .ok());
  // Any later edit may put a header or a key there: the file ends 0600 whatever its mode was.
  EXPECT_EQ(mode_of(home() / ".kimi-code/mcp.json"), 0600u);
}

// Gemini CLI rejects a settings.json whose entry carries "disabled": a server
// is off by its name in mcp.excluded, which follows renames and removals.
TEST_F(ListsTest, GeminiKeepsDisabledThroughRenameInMcpExcluded) {
  // "other" is excluded without having an entry in this file, and must outlast every edit made to
  // the servers here. "cwd" is a member the edits below do not set.
  write(home() / ".gemini/settings.json",
        R"({"model": "m", "mcp": {"excluded": ["other"]}, "mcpServers": {"a": {"command": "npx", "cwd": "/x"}}})");
  ASSERT_TRUE(toggle_server(hosts, gemini_mcp_list(), McpTarget{}, "a", true).ok());
  Json doc = read_json(home() / ".gemini/settings.json");
  // Switching off changes nothing inside the entry; the name is appended to the excluded list
  // after "other".
  EXPECT_EQ(doc["mcpServers"]["a"], Json::parse(R"({"command": "npx", "cwd": "/x"})"));
  EXPECT_EQ(doc["mcp"]["excluded"], Json::parse(R"(["other", "a"])"));
  ASSERT_TRUE(update_server(hosts, gemini_mcp_list(), McpTarget{}, "a", StdioServer{"b", "node", {}, {}}).ok());
  doc = read_json(home() / ".gemini/settings.json");
  // The update replaces the entry whole, so "cwd" is gone. Kimi's update keeps members it does not
  // set, as its own test shows.
  EXPECT_EQ(doc["mcpServers"]["b"], Json::parse(R"({"args":[],"command":"node","env":{}})"));
  // The mark follows the rename from "a" to "b"; otherwise the list would hold a name without a
  // server, and "b" would be switched on by being renamed.
  EXPECT_EQ(doc["mcp"]["excluded"], Json::parse(R"(["other", "b"])"));
  EXPECT_EQ(doc["model"], "m");
  auto l = *list_servers(hosts, gemini_mcp_list(), McpTarget{});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].disabled);
  ASSERT_TRUE(toggle_server(hosts, gemini_mcp_list(), McpTarget{}, "b", false).ok());
  doc = read_json(home() / ".gemini/settings.json");
  EXPECT_EQ(doc["mcp"]["excluded"], Json::parse(R"(["other"])"));
  EXPECT_FALSE(list_servers(hosts, gemini_mcp_list(), McpTarget{})->at(0).disabled);
  // An entry's "disabled" of an earlier write is moved out of the entry by the next toggle.
  write(home() / ".gemini/settings.json", R"({"mcpServers": {"c": {"command": "x", "disabled": true}}})");
  // The old form still counts when listing, before any edit has moved it.
  EXPECT_TRUE(list_servers(hosts, gemini_mcp_list(), McpTarget{})->at(0).disabled);
  ASSERT_TRUE(toggle_server(hosts, gemini_mcp_list(), McpTarget{}, "c", true).ok());
  doc = read_json(home() / ".gemini/settings.json");
  // The whole document is compared: the member has left the entry, and "mcp" with its list was
  // created to hold the name.
  EXPECT_EQ(doc, Json::parse(R"({"mcp": {"excluded": ["c"]}, "mcpServers": {"c": {"command": "x"}}})"));
  ASSERT_TRUE(remove_server(hosts, gemini_mcp_list(), McpTarget{}, "c").ok());
  // Removal takes the name out of the list too, so a later server called "c" does not start
  // switched off. The emptied list stays in the file.
  EXPECT_EQ(read_json(home() / ".gemini/settings.json")["mcp"]["excluded"], Json::array());
  EXPECT_EQ(remove_server(hosts, gemini_mcp_list(), McpTarget{}, "zz").error().text().shown(words_for_test()), "Server \"zz\" 不存在");
}

// A relative project path would be resolved against the program's working
// folder and write an agent file (with its tokens) somewhere else entirely.
// (Claude Code's projects are keys inside .claude.json, not folders written to.)
TEST_F(ListsTest, ProjectPathsThatAreNotAbsoluteAreRefused) {
  // Each row adds the same server through a different table and leaves the path open, so every
  // path below is tried against all three.
  const std::function<Status<>(const OptText&)> rows[] = {
      [&](const OptText& p) {
        return add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, p, "project"}, StdioServer{"n", "x", {}, {}});
      },
      [&](const OptText& p) {
        return add_server(hosts, antigravity_mcp_list(), McpTarget{std::nullopt, p, "project"},
                          StdioServer{"n", "x", {}, {}});
      },
      [&](const OptText& p) {
        return add_server(hosts, codebuddy_mcp_list(), McpTarget{std::nullopt, p, "project"},
                          StdioServer{"n", "x", {}, {}});
      },
  };
  for (const char* rel : {"../../rel", "rel", "./x"}) {
    for (const auto& row : rows) {
      auto r = row(std::string(rel));
      ASSERT_FALSE(r.ok()) << rel;
      // The message repeats the path exactly as given, with "./" and "../" untouched.
      EXPECT_EQ(r.error().text().shown(words_for_test()), std::string("参数无效: 项目路径必须是绝对路径: ") + rel);
      EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
    }
  }
  // The counterpart with an absolute path: it is accepted, and the project folder, which did not
  // exist yet, is created along with the file.
  ASSERT_TRUE(add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, (dir / "proj").string(), "project"},
                         StdioServer{"n", "x", {}, {}})
                  .ok());
  EXPECT_TRUE(stdfs::exists(dir / "proj" / ".kimi-code" / "mcp.json"));
}

TEST_F(ListsTest, KimiScopesKindsAndIntegrationEntry) {
  const auto project = (dir / "proj").string();
  ASSERT_TRUE(
      add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"a", "npx", {}, {}})
          .ok());
  ASSERT_TRUE(add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, project, "project"},
                         HttpServer{"a", "sse", "https://s", {}})
                  .ok());
  // The scope is matched with its case. "Project" is not "project", so this server is written at
  // user level even though a project is given; the listing below shows it as "h:user:http".
  ASSERT_TRUE(add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, project, "Project"},
                         HttpServer{"h", "http", "https://h", {}})
                  .ok());
  EXPECT_EQ(
      add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"a", "x", {}, {}})
          .error()
          .text().shown(words_for_test()),
      "同作用域内已存在名为 a 的 MCP 服务器");
  EXPECT_EQ(
      add_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, std::nullopt, "user"}, StdioServer{"  ", "x", {}, {}})
          .error()
          .text().shown(words_for_test()),
      "服务器名称不能为空");

  // Three servers were added but two are listed, because the project's "a" hides the user's.
  auto l = *list_servers(hosts, kimi_mcp_list(), McpTarget{std::nullopt, project});
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name + ":" + l[0].scope + ":" + l[0].server_type, "a:project:sse");
  EXPECT_EQ(l[1].name + ":" + l[1].scope + ":" + l[1].server_type, "h:user:http");
  // "name" comes first although "args" would sort before it, so the answer keeps its members in a
  // set order. The kind is sent as "serverType", not under the C++ field's name.
  EXPECT_EQ(Json(l[0]).begin().key(), "name");
  EXPECT_TRUE(Json(l[0]).contains("serverType"));

  // Toggle finds the project entry by itself; a missing name fails and writes nothing.
  ASSERT_TRUE(toggle_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, project}, "a", true).ok());
  // Kimi stores the switch the other way round: disabled true is written as "enabled" false.
  EXPECT_EQ(read_json(stdfs::path(project) / ".kimi-code/mcp.json")["mcpServers"]["a"]["enabled"], false);
  EXPECT_EQ(toggle_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, project}, "zz", true).error().text().shown(words_for_test()),
            "未找到 MCP 服务器 zz");
  // Update to stdio keeps other members and drops the remote ones.
  ASSERT_TRUE(
      update_server(hosts, kimi_mcp_list(), McpTarget{std::nullopt, project}, "a", StdioServer{"a2", "node", {}, {}})
          .ok());
  // The URL of the former sse entry is gone, while "enabled" is carried over, so the renamed
  // server stays off.
  EXPECT_EQ(read_json(stdfs::path(project) / ".kimi-code/mcp.json")["mcpServers"]["a2"],
            Json::parse(R"({"args":[],"command":"node","enabled":false})"));

  // The integration's entry replaces an earlier one of that name whole.
  auto path = kimi_upsert_brinvel_mcp("/opt/brinvel-mcp", "tok", "brinvel", "/d/mcp-rpc.json");
  ASSERT_TRUE(path.ok()) << path.error().text().shown(words_for_test());
  // The path returned is the user-level file, so the caller can say where the entry went.
  EXPECT_EQ(*path, (home() / ".kimi-code/mcp.json").string());
  EXPECT_TRUE(kimi_has_mcp_entry("brinvel"));
  EXPECT_EQ(read_json(*path)["mcpServers"]["brinvel"],
            Json::parse(R"({"command":"/opt/brinvel-mcp","env":{"BRINVEL_RPC_ENDPOINT":"/d/mcp-rpc.json","BRINVEL_TOKEN":"tok"}})"));
  ASSERT_TRUE(kimi_remove_mcp_entry("brinvel").ok());
  EXPECT_FALSE(kimi_has_mcp_entry("brinvel"));
  // This is the user's "a" from the start of the test. The project's was renamed to "a2", and
  // removing the integration's entry left its neighbours alone.
  EXPECT_TRUE(kimi_has_mcp_entry("a"));
}

TEST_F(ListsTest, RemoteWorkspacesEditTheHostsFiles) {
  const OptText ws = "remote:h1";
  // The host has no .claude.json yet. An absent file is an empty list and not a failure.
  auto none = list_servers(hosts, claude_mcp_list(), McpTarget{where_of(ws), std::nullopt});
  ASSERT_TRUE(none.ok()) << none.error().text().shown(words_for_test());
  EXPECT_TRUE(none->empty());
  // The apostrophe is deliberate: the edit travels through `sh -c`, where an unescaped quote would
  // end the word early and damage the text written.
  ASSERT_TRUE(
      add_server(hosts, claude_mcp_list(), McpTarget{where_of(ws), std::nullopt, "user"}, StdioServer{"it's", "npx", {"-y"}, {{"K", "v"}}})
          .ok());
  EXPECT_EQ(read_json(remote_home() / ".claude.json")["mcpServers"]["it's"]["env"]["K"], "v");
  EXPECT_EQ(mode_of(remote_home() / ".claude.json"), 0600u);
  EXPECT_FALSE(stdfs::exists(claude_json())) << "the local file is not touched";

  ASSERT_TRUE(
      add_server(hosts, kimi_mcp_list(), McpTarget{where_of(ws), std::nullopt, "user"}, StdioServer{"k", "npx", {}, {}}).ok());
  EXPECT_TRUE(stdfs::exists(remote_home() / ".kimi-code/mcp.json"));
  // A user project path with shell syntax is one quoted word, never run.
  const std::string odd = (remote_home() / "p $(touch pwned)").string() + "///";
  // The folder's name contains a command substitution and the path ends in three slashes. The file
  // must land in a folder with literally that name.
  ASSERT_TRUE(add_server(hosts, kimi_mcp_list(), McpTarget{where_of(ws), odd, "project"}, StdioServer{"k", "npx", {}, {}}).ok());
  EXPECT_TRUE(stdfs::exists(remote_home() / "p $(touch pwned)/.kimi-code/mcp.json"));
  EXPECT_FALSE(stdfs::exists(remote_home() / "pwned"));

  ASSERT_TRUE(add_server(hosts, gemini_mcp_list(), McpTarget{where_of(ws)}, StdioServer{"g", "x", {}, {}}).ok());
  EXPECT_EQ(list_servers(hosts, gemini_mcp_list(), McpTarget{where_of(ws)})->size(), 1u);

  // An unconnected host is an error. Answering with an empty list, or with the local one, would
  // look like a valid result for the wrong machine.
  auto gone = list_servers(hosts, claude_mcp_list(), McpTarget{Where::remote("h2"), std::nullopt});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text().shown(words_for_test()), "Remote host h2 未连接");
}

}  // namespace
}  // namespace brinvel::mcp_servers
