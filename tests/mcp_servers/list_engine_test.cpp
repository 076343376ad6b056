// The list engine over every agent table it serves: the same requests give
// the same listing and the same refusals for each, in that agent's files. A
// new table gets these checks by a row of its own.
#include <gmock/gmock.h>

#include "base/testing.h"
#include "mcp_servers/antigravity.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/kimi.h"

namespace brinvel::mcp_servers {
namespace {

namespace bt = brinvel::testing;

// One row of the parameter table. The paths are kept relative because the fixture joins them to a
// fresh temporary home or project for each test. The table is held as a function to call, so
// building the static array needs nothing but addresses.
struct Agent {
  const char* name;
  const McpListTable& (*table)();
  const char* user_file;     // below the home
  const char* project_file;  // below the project
};

// Googletest finds this by argument-dependent lookup and prints the row's name in failure output;
// without it the struct would be shown as raw bytes.
void PrintTo(const Agent& a, std::ostream* os) { *os << a.name; }

// Kimi uses one relative path for both levels, so the two can only be told apart if the home and
// the project are different folders. The fixture keeps them as "home" and "proj" for that reason.
const Agent kAgents[] = {
    {"kimi", kimi_mcp_list, ".kimi-code/mcp.json", ".kimi-code/mcp.json"},
    {"codebuddy", codebuddy_mcp_list, ".codebuddy/.mcp.json", ".mcp.json"},
    {"antigravity", antigravity_mcp_list, ".gemini/config/mcp_config.json", ".agents/mcp_config.json"},
};

class ListEngineTest : public ::testing::TestWithParam<Agent> {
 protected:
  void SetUp() override {
    env.set("HOME", home().string()).unset("KIMI_CODE_HOME").unset("CODEBUDDY_CONFIG_DIR");
    stdfs::create_directories(home());
  }
  stdfs::path home() const { return dir / "home"; }
  // Only a path: SetUp does not create this folder, so the first project-level add has to create
  // it together with the agent's file.
  std::string project() const { return (dir / "proj").string(); }
  Json user_doc() { return Json::parse(bt::read_text(home() / GetParam().user_file)); }
  Json project_doc() { return Json::parse(bt::read_text(stdfs::path(project()) / GetParam().project_file)); }
  const McpListTable& table() const { return GetParam().table(); }
  // "name:scope:kind[:off]" of every listed server.
  std::vector<std::string> listed(const OptText& project) {
    // The target names no scope, so both levels are asked for when a project is given and only the
    // user's otherwise. The result is kept in the engine's order, which the expectations compare
    // too.
    auto l = list_servers(hosts, table(), McpTarget{std::nullopt, project, std::nullopt});
    EXPECT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
    std::vector<std::string> out;
    for (auto& i : *l) out.push_back(i.name + ":" + i.scope + ":" + i.server_type + (i.disabled ? ":off" : ""));
    return out;
  }

  bt::TempDir dir;
  bt::EnvGuard env;
  RemoteShells hosts;
};

TEST_P(ListEngineTest, LevelsHideRenameSwitchAndRemoveAlike) {
  const McpTarget user{std::nullopt, std::nullopt, "user"}, in_project{std::nullopt, project(), "project"};
  ASSERT_TRUE(add_server(hosts, table(), user, StdioServer{"a", "npx", {"-y"}, {{"K", "v"}}}).ok());
  ASSERT_TRUE(add_server(hosts, table(), user, StdioServer{"u", "node", {}, {}}).ok());
  ASSERT_TRUE(add_server(hosts, table(), in_project, HttpServer{"a", "http", "https://a", {}}).ok());
  EXPECT_TRUE(user_doc()["mcpServers"].contains("a"));
  EXPECT_TRUE(project_doc()["mcpServers"].contains("a"));

  // The project's entry hides the user's of the same name, only inside the project.
  EXPECT_EQ(listed(project()), (std::vector<std::string>{"a:project:http", "u:user:stdio"}));
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"a:user:stdio", "u:user:stdio"}));

  // Edits by name go to the file that holds the name: here the project's.
  const McpTarget here{std::nullopt, project(), std::nullopt};
  ASSERT_TRUE(toggle_server(hosts, table(), here, "a", true).ok());
  // The target has no scope, so "a" is looked up and found in the project, where the line before
  // switched it off. The project then holds "b", still off, and the user's "a" is no longer
  // hidden: two rows become three.
  ASSERT_TRUE(update_server(hosts, table(), here, "a", StdioServer{"b", "x", {}, {}}).ok());
  EXPECT_EQ(listed(project()), (std::vector<std::string>{"a:user:stdio", "b:project:stdio:off", "u:user:stdio"}))
      << "a rename keeps the switch and uncovers the user's entry";
  EXPECT_FALSE(project_doc()["mcpServers"].contains("a"));
  EXPECT_EQ(user_doc()["mcpServers"]["a"]["command"], "npx") << "the user's entry is untouched";

  // The last argument is the disabled state, so false switches "b" back on.
  ASSERT_TRUE(toggle_server(hosts, table(), here, "b", false).ok());
  ASSERT_TRUE(remove_server(hosts, table(), here, "b").ok());
  EXPECT_EQ(listed(project()), (std::vector<std::string>{"a:user:stdio", "u:user:stdio"}));
  // Removing the last server leaves an empty object behind, not a file without the member.
  EXPECT_EQ(project_doc()["mcpServers"], Json::object());
}

TEST_P(ListEngineTest, RefusalsWriteNothing) {
  const McpTarget user{std::nullopt, std::nullopt, "user"};
  ASSERT_TRUE(add_server(hosts, table(), user, StdioServer{"a", "npx", {}, {}}).ok());
  // Taken after a successful add, so the comparison at the end is against a real file with one
  // server in it.
  const std::string before = bt::read_text(home() / GetParam().user_file);
  struct Case {
    McpTarget target;
    ServerSpec server;
    std::string text;
  };
  // Each row breaks one rule. Names, URLs and project paths made of blanks count as not given, so
  // " " asks for a project path while "rel" is a path and is refused for being relative.
  const Case cases[] = {
      {user, StdioServer{"a", "x", {}, {}}, "同作用域内已存在名为 a 的 MCP 服务器"},
      {user, StdioServer{" ", "x", {}, {}}, "服务器名称不能为空"},
      {user, HttpServer{"h", "http", "  ", {}}, "远程 MCP 服务器必须填写 URL"},
      {McpTarget{std::nullopt, std::string(" "), "project"}, StdioServer{"p", "x", {}, {}},
       "项目级 MCP 需要提供项目路径"},
      {McpTarget{std::nullopt, std::string("rel"), "project"}, StdioServer{"p", "x", {}, {}},
       "参数无效: 项目路径必须是绝对路径: rel"},
  };
  for (const auto& c : cases) {
    auto r = add_server(hosts, table(), c.target, c.server);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.text);
  }
  // "a" exists, so this refusal comes from the blank new name and not from the lookup.
  EXPECT_EQ(update_server(hosts, table(), McpTarget{}, "a", StdioServer{"  ", "x", {}, {}}).error().text().shown(words_for_test()),
            "服务器名称不能为空");
  EXPECT_EQ(bt::read_text(home() / GetParam().user_file), before);
  EXPECT_FALSE(stdfs::exists(dir / "proj"));
}

// The row's name becomes part of the test's name, so it must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryTable, ListEngineTest, ::testing::ValuesIn(kAgents),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brinvel::mcp_servers
