// Codex's MCP list on the list engine: config.toml is edited through a JSON
// view of its servers, so everything the view does not change (other tables,
// dates, floats, the other servers) must come back exactly as it was, on this
// machine and on a host.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "base/testing.h"
#include "mcp_servers/codex.h"
#include "remote/local_shell.h"

namespace brinvel::mcp_servers {
namespace {

namespace bt = brinvel::testing;

constexpr const char* kCodexToml = R"(model = "m"
approval_policy = "never"

[profiles.p]
model = "x"

[mcp_servers.keep]
url = "http://k"
since = 1979-05-27T07:32:00Z
timeout = 60.0
tries = 3

[mcp_servers.s]
command = "a"
args = ["one", 2]
startup_timeout_sec = 30.5
when = 1979-05-27
)";

class CodexMcpList : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home().string()).unset("CODEX_HOME");
    stdfs::create_directories(home() / ".codex");
    stdfs::create_directories(remote_home());
    hosts.connect("h1", std::make_shared<bt::LocalShell>(remote_home()));
  }
  stdfs::path home() const { return dir / "home"; }
  stdfs::path remote_home() const { return dir / "remote"; }
  static toml::table parsed(const stdfs::path& p) { return toml::parse(bt::read_text(p)); }

  bt::TempDir dir;
  bt::EnvGuard env;
  RemoteShells hosts;
};

TEST_F(CodexMcpList, EditsKeepWhatTheyDoNotTouchAsItWas) {
  const stdfs::path file = home() / ".codex" / "config.toml";
  bt::write_text(file, kCodexToml);
  const toml::table before = parsed(file);
  const McpTarget here;

  ASSERT_TRUE(toggle_server(hosts, codex_mcp_list(), here, "s", true).ok());
  ASSERT_TRUE(add_server(hosts, codex_mcp_list(), here, HttpServer{"h", "http", "https://h", {}}).ok());
  ASSERT_TRUE(remove_server(hosts, codex_mcp_list(), here, "h").ok());

  toml::table after = parsed(file);
  toml::table* s = after["mcp_servers"]["s"].as_table();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["enabled"].value<bool>(), false);
  s->erase("enabled");
  // The switched entry's date, float and mixed array, the other server, the
  // other tables: all as they were, of the same TOML types.
  EXPECT_EQ(after, before) << after;

  auto l = list_answer(hosts, codex_mcp_list(), here);
  ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
  EXPECT_EQ(l->dump(), R"([{"name":"keep","command":"","args":[],"env":{},"disabled":false,"server_type":"http","url":"http://k","headers":{}},)"
                       R"({"name":"s","command":"a","args":["one"],"env":{},"disabled":true,"server_type":"stdio","url":"","headers":{}}])");
}

// Codex sends an HTTP server's headers from "http_headers" (its own `mcp
// list --json` shows "http_headers": null for an entry that has only
// "headers"): they are written there, and both are read.
TEST_F(CodexMcpList, HttpHeadersAreWrittenWhereCodexReadsThem) {
  const stdfs::path file = home() / ".codex" / "config.toml";
  bt::write_text(file, R"([mcp_servers.old]
type = "http"
url = "https://o"

[mcp_servers.old.headers]
Authorization = "Bearer old"
)");
  const McpTarget here;
  ASSERT_TRUE(add_server(hosts, codex_mcp_list(), here,
                         HttpServer{"h", "http", "https://h", {{"Authorization", "Bearer abc"}}})
                  .ok());
  toml::table t = parsed(file);
  EXPECT_EQ(t["mcp_servers"]["h"]["http_headers"]["Authorization"].value<std::string>(), "Bearer abc");
  EXPECT_FALSE(t["mcp_servers"]["h"]["headers"]);
  auto l = list_servers(hosts, codex_mcp_list(), here);
  ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
  ASSERT_EQ(l->size(), 2u);
  for (const auto& s : *l) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.headers.at("Authorization"), s.name == "h" ? "Bearer abc" : "Bearer old");
  }
  // An edit of the older entry writes its headers where Codex reads them.
  ASSERT_TRUE(update_server(hosts, codex_mcp_list(), here, "old",
                            HttpServer{"old", "http", "https://o", {{"Authorization", "Bearer old"}}})
                  .ok());
  t = parsed(file);
  EXPECT_EQ(t["mcp_servers"]["old"]["http_headers"]["Authorization"].value<std::string>(), "Bearer old");
  EXPECT_FALSE(t["mcp_servers"]["old"]["headers"]);
}

TEST_F(CodexMcpList, AHostsListIsItsOwnConfigToml) {
  const McpTarget on_host{Where::remote("h1"), std::nullopt, std::nullopt};
  ASSERT_TRUE(add_server(hosts, codex_mcp_list(), on_host, StdioServer{"r", "npx", {"-y"}, {{"K", "v"}}}).ok());
  const toml::table t = parsed(remote_home() / ".codex" / "config.toml");
  EXPECT_EQ(t["mcp_servers"]["r"]["command"].value<std::string>(), "npx");
  EXPECT_EQ(t["mcp_servers"]["r"]["env"]["K"].value<std::string>(), "v");
  EXPECT_FALSE(stdfs::exists(home() / ".codex" / "config.toml")) << "this machine's file is not touched";

  ASSERT_TRUE(update_server(hosts, codex_mcp_list(), on_host, "r", StdioServer{"r2", "node", {}, {}}).ok());
  auto l = list_servers(hosts, codex_mcp_list(), on_host);
  ASSERT_TRUE(l.ok()) << l.error().text().shown(words_for_test());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(l->at(0).name, "r2");
  EXPECT_TRUE(list_servers(hosts, codex_mcp_list(), McpTarget{})->empty());

  const McpTarget gone{Where::remote("h2"), std::nullopt, std::nullopt};
  EXPECT_EQ(list_servers(hosts, codex_mcp_list(), gone).error().text().shown(words_for_test()), "Remote host h2 未连接");
  EXPECT_EQ(add_server(hosts, codex_mcp_list(), gone, StdioServer{"x", "y", {}, {}}).error().text().shown(words_for_test()),
            "Remote host h2 未连接");
}

}  // namespace
}  // namespace brinvel::mcp_servers
