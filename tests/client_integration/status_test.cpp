// The integration status: what is found where, and the findings of one
// entry against this instance's companion, endpoint file, port and tokens.
#include <gmock/gmock.h>

#include "client_integration/clients.h"
#include "client_integration/status.h"
#include "support.h"

namespace brinvel::client_integration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

// Checks how integration_status finds each client's entry and how check_entry judges one against
// the running instance. Some tests write entries through the real integrate calls, then read the
// status back; others hand check_entry a constructed ParsedMcpEntry and a CheckContext, which
// isolates one finding at a time. Both ways share the fixture's token table, so a token's state
// follows what is stored there unless it equals the install token.
class StatusTest : public IntegrationFixture {
 protected:
  // Describes an instance that a correct stdio entry matches. Port, install token and
  // default_instance are left for the test to set.
  CheckContext here() {
    CheckContext c;
    c.sidecar = companion().string();
    c.endpoint_file = endpoint_file();
    return c;
  }
  // Without a workspace scope or an address list, so the token itself causes no finding on either
  // transport.
  std::string stored_token(const std::string& name = "t") {
    return mcp_host::db_create_mcp_token(ctx.db, name, std::nullopt, std::nullopt)->token;
  }
};

TEST_F(StatusTest, NothingConfiguredMeansTenUnconnectedChecks) {
  auto st = integration_status(ctx);
  ASSERT_EQ(st.checks.size(), 10u);
  std::vector<std::string> kinds;
  for (auto& c : st.checks) {
    kinds.push_back(c.kind);
    EXPECT_FALSE(c.connected);
    EXPECT_FALSE(c.transport);
    EXPECT_TRUE(c.problems.empty());
    EXPECT_EQ(c.tokenState, "unknown");
  }
  // The order matters to the other tests, which pick checks by index: 0 is claude_code, 1 codex, 6
  // grok, 7 kimi, 8 codebuddy and 9 pi.
  EXPECT_EQ(kinds, (std::vector<std::string>{"claude_code", "codex", "cursor", "cline", "zed", "opencode", "grok",
                                             "kimi", "codebuddy", "pi"}));
  auto j = Json(st);
  EXPECT_EQ(j.begin().key(), "claudeCode");
}

TEST_F(StatusTest, AnEntryWrittenByThisInstanceIsHealthyUntilItsTokenIsDeleted) {
  auto claude = integrate_claude_code(ctx, {.scope = "user"});
  ASSERT_TRUE(claude.ok());
  ASSERT_TRUE(integrate_client(ctx, Client::Codex, {}).ok());
  ASSERT_TRUE(integrate_client(ctx, Client::Kimi, {}).ok());
  auto st = integration_status(ctx);
  EXPECT_TRUE(st.claudeCode);
  EXPECT_TRUE(st.codex);
  EXPECT_TRUE(st.kimi);
  EXPECT_FALSE(st.cursor);
  // Claude Code, Codex and Kimi, the three integrated above.
  for (auto i : {0, 1, 7}) {
    EXPECT_EQ(st.checks[i].transport, "stdio") << st.checks[i].kind;
    EXPECT_TRUE(st.checks[i].problems.empty()) << st.checks[i].kind << ": " << Json(st.checks[i].problems).dump();
    EXPECT_EQ(st.checks[i].tokenState, "ok") << st.checks[i].kind;
  }
  // Removes only the database row. The entry stays in the client's config, so it still counts as
  // connected while its token turns invalid.
  ASSERT_TRUE(mcp_host::db_delete_mcp_token(ctx.db, claude->tokenId).ok());
  auto after = integration_status(ctx).checks[0];
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.tokenState, "invalid");
  EXPECT_THAT(after.problems, ElementsAre(HasSubstr("token 已不在库里")));
  // Only the user level counts for Claude Code.
  ASSERT_TRUE(disconnect_claude_code(ctx, {.scope = "user"}).ok());
  // The user entry is gone by now, so a true result could come only from this project entry.
  ASSERT_TRUE(integrate_claude_code(ctx, {.scope = "project", .projectPath = (dir / "p").string()}).ok());
  EXPECT_FALSE(integration_status(ctx).claudeCode);
}

TEST_F(StatusTest, TheRunningHostsInstallTokenCountsAsValid) {
  auto claude = integrate_claude_code(ctx, {.scope = "user"});
  ASSERT_TRUE(claude.ok());
  // With the row gone, nothing but a match with the install token can make this entry valid.
  ASSERT_TRUE(mcp_host::db_delete_mcp_token(ctx.db, claude->tokenId).ok());
  auto entry = json_path_value(*claude_integration_dir() / ".claude.json", "mcpServers", mcp_entry_name(ctx.identifier));
  ASSERT_TRUE(entry);
  // The token is taken from the written config, so the second case below compares exactly what the
  // client would present.
  auto written = parse_entry(*entry);
  ASSERT_TRUE(written.token);
  struct Case {
    const char* what;
    std::optional<std::string> install_token;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"no host started", std::nullopt, "invalid"},
                                         {"the host's token", *written.token, "ok"},
                                         {"another token", "other-install-token", "invalid"}}) {
    // The entry and the table stay the same through the loop; only this value decides between "ok"
    // and "invalid".
    ctx.install_token = c.install_token;
    EXPECT_EQ(integration_status(ctx).checks[0].tokenState, c.want) << c.what;
  }
}

TEST_F(StatusTest, StdioFindingsNameTheCompanionAndTheEndpointFile) {
  auto T = stored_token();
  // Never created, which is why the expected finding also says that the file no longer exists.
  auto other_endpoint = (dir / "data/mcp-rpc-instance-2.json").string();
  struct Case {
    const char* name;
    // Filled in the order kind, command, url, token, endpoint.
    ParsedMcpEntry entry;
    bool default_instance;
    std::vector<std::string> want;
  };
  // /bin/sh exists, so it draws the finding about a foreign companion, while /gone/brinvel-mcp
  // draws the one about a missing file. A missing endpoint is a problem only outside the default
  // instance, because the companion looks for the default one by itself.
  std::vector<Case> cases = {
      {"healthy", {"stdio", companion().string(), {}, T, endpoint_file()}, true, {}},
      {"no command", {"stdio", {}, {}, T, endpoint_file()}, true,
       {"配置里没有 command，不是本工具写出的形态；重新接入可覆盖"}},
      {"companion gone", {"stdio", "/gone/brinvel-mcp", {}, T, endpoint_file()}, true,
       {"sidecar 不存在：/gone/brinvel-mcp（重装或换过目录）→ 重新接入即可"}},
      {"another companion", {"stdio", "/bin/sh", {}, T, endpoint_file()}, true,
       {"sidecar 指向 /bin/sh，不是本实例的 " + companion().string() + "（旧安装路径或 dev/prod 混用）→ 重新接入"}},
      {"no endpoint, default instance", {"stdio", companion().string(), {}, T, {}}, true, {}},
      {"no endpoint, other instance", {"stdio", companion().string(), {}, T, {}}, false,
       {"配置里没有 BRINVEL_RPC_ENDPOINT，sidecar 只会去找 prod 默认实例，连不到本实例 → 重新接入"}},
      {"another instance's endpoint", {"stdio", companion().string(), {}, T, other_endpoint}, true,
       {"端点文件指向 " + other_endpoint + "（该文件已不存在），不是本实例的 " + endpoint_file() +
        " → 会连到别的实例或死端口；重新接入即可"}},
      {"unknown shape", {"unknown", {}, {}, T, {}}, true, {"认不出 entry 形态（既无 command 也无 url）→ 重新接入可覆盖"}},
      {"no token", {"stdio", companion().string(), {}, {}, endpoint_file()}, true,
       {"配置里没有 token → 每次调用都会被拒 401；重新接入即可"}},
  };
  for (auto& c : cases) {
    auto cc = here();
    cc.default_instance = c.default_instance;
    auto check = check_entry(ctx.db, "cursor", c.entry, cc);
    EXPECT_TRUE(check.connected) << c.name;
    // The whole list is compared, so an extra finding fails a case just as a missing one does.
    EXPECT_EQ(check.problems, c.want) << c.name;
  }
  // Backslashes and slashes name the same path; nothing else is normalised.
  auto cc = here();
  cc.sidecar = "C:\\tools\\brinvel-mcp";
  auto same = check_entry(ctx.db, "zed", ParsedMcpEntry{"stdio", "/bin/sh", {}, T, endpoint_file()}, cc);
  EXPECT_EQ(same.problems.size(), 1u);
}

TEST_F(StatusTest, HttpFindingsCompareThePortAndTheTokensScope) {
  auto T = stored_token();
  // Limited to the workspace "local". The table knows this token, but the http route does not
  // admit it.
  auto scoped = mcp_host::db_create_mcp_token(ctx.db, "s", std::vector<std::string>{"local"}, std::nullopt)->token;
  struct Case {
    const char* name;
    OptText url;
    // Empty stands for a host that is not listening.
    std::optional<std::uint16_t> port;
    std::string token;
    std::vector<std::string> want;
  };
  // 99999 is above 65535, the highest port number, so it is reported like a url with no port. With
  // no listening port to compare, the result is a finding of its own and not a mismatch.
  std::vector<Case> cases = {
      {"same port", "http://127.0.0.1:47800/mcp", 47800, T, {}},
      {"no url", {}, 47800, T, {"http entry 没有 url → 重新接入"}},
      {"no port", "http://localhost/mcp", 47800, T, {"url 里解析不出端口：http://localhost/mcp"}},
      {"bad port", "http://127.0.0.1:99999/mcp", 47800, T, {"url 里解析不出端口：http://127.0.0.1:99999/mcp"}},
      {"host down", "http://127.0.0.1:47800/mcp", {}, T, {"端点未启动，无法核对端口"}},
      {"moved port", "http://127.0.0.1:47800/mcp", 47801, T,
       {"写死的端口 47800 ≠ 当前监听 47801（约定端口被占后顺移了）→ 重新接入，或改用 stdio"}},
      {"scoped token", "http://127.0.0.1:47800/mcp", 47800, scoped,
       {"这个 token 限定了 workspace，而 http 通道只放行不限作用域的 token → 会被拒 401；改走 stdio 或重新接入"}},
  };
  for (auto& c : cases) {
    auto cc = here();
    cc.port = c.port;
    auto check = check_entry(ctx.db, "claude_code", ParsedMcpEntry{"http", {}, c.url, c.token, {}}, cc);
    EXPECT_EQ(check.problems, c.want) << c.name;
    // Holds for the scoped token too: the state says whether the token is known, and the scope is
    // reported among the problems.
    EXPECT_EQ(check.tokenState, "ok") << c.name;
  }
  // The MCP host's own token is accepted without the store.
  auto cc = here();
  // This value is never stored, so "ok" can come only from the comparison with the install token.
  cc.install_token = "install-secret";
  EXPECT_EQ(check_entry(ctx.db, "cline", ParsedMcpEntry{"stdio", companion().string(), {}, "install-secret",
                                                         endpoint_file()},
                        cc)
                .tokenState,
            "ok");
}

TEST_F(StatusTest, ListRecordsAndConfigEntriesReduceAlike) {
  // The header name is given in lower case and still recognised, and the "Bearer " prefix is cut
  // from the token.
  auto http = build_mcp_client_entry("", "http://127.0.0.1:1/mcp", {}, {{"authorization", "Bearer abc"}});
  EXPECT_EQ(http.kind, "http");
  EXPECT_EQ(http.token, "abc");
  // A url of one blank does not make this an http entry, and an endpoint of blanks counts as none.
  auto stdio = build_mcp_client_entry("/x", " ", {{"BRINVEL_TOKEN", "t"}, {"BRINVEL_RPC_ENDPOINT", "  "}}, {});
  EXPECT_EQ(stdio.kind, "stdio");
  EXPECT_EQ(stdio.token, "t");
  EXPECT_FALSE(stdio.endpoint);
  // Here the command is an object that carries its own path and env.
  auto zed = parse_entry(Json::parse(R"({"command":{"path":"/x","env":{"BRINVEL_TOKEN":"t"}}})"));
  EXPECT_EQ(zed.kind, "stdio");
  EXPECT_EQ(zed.command, "/x");
  EXPECT_EQ(zed.token, "t");
  // Here the command is an array whose first element is the program, and the variables sit under
  // "environment".
  auto opencode = parse_entry(Json::parse(R"({"command":["/y"],"environment":{"BRINVEL_RPC_ENDPOINT":"/e"}})"));
  EXPECT_EQ(opencode.command, "/y");
  EXPECT_EQ(opencode.endpoint, "/e");
}

TEST_F(StatusTest, SidecarInfoDescribesThisInstance) {
  auto info = resolve_sidecar_info(ctx);
  EXPECT_EQ(info.path, companion().string());
  EXPECT_TRUE(info.exists);
  EXPECT_EQ(info.flavor, "prod");
  EXPECT_EQ(info.entryName, "brinvel");
  EXPECT_EQ(info.codexHome, (home() / ".codex").string());
  // Only the identifier changes. The companion in the executable directory is not accepted for the
  // dev flavor, so the path comes back empty.
  ctx.identifier = "com.quendal.tauri.dev";
  auto dev = resolve_sidecar_info(ctx);
  EXPECT_EQ(dev.path, "");
  EXPECT_FALSE(dev.exists);
  EXPECT_EQ(dev.flavor, "dev");
}

TEST_F(StatusTest, PiCodeBuddyAndGrokEntriesAreFoundWhereTheyWereWritten) {
  for (auto c : {Client::Pi, Client::CodeBuddy, Client::Grok}) ASSERT_TRUE(integrate_client(ctx, c, {}).ok());
  auto st = integration_status(ctx);
  EXPECT_TRUE(st.grok);
  EXPECT_TRUE(st.codebuddy);
  EXPECT_TRUE(st.pi);
  // Grok, CodeBuddy and Pi in the order of the checks.
  for (auto i : {6, 8, 9}) {
    EXPECT_EQ(st.checks[i].transport, "stdio") << st.checks[i].kind;
    EXPECT_TRUE(st.checks[i].problems.empty()) << st.checks[i].kind << ": " << Json(st.checks[i].problems).dump();
    EXPECT_EQ(st.checks[i].tokenState, "ok") << st.checks[i].kind;
  }
  // Pi counts only while both bridge files are there.
  stdfs::remove(home() / ".pi/agent/extensions/brinvel-mcp-bridge.ts");
  // A Grok CLI that fails to list shows as not connected; the status itself never fails.
  grok_fails("boom");
  // CodeBuddy was left alone and must still be found, so trouble with two clients does not spread
  // to the rest.
  auto after = integration_status(ctx);
  EXPECT_FALSE(after.pi);
  EXPECT_FALSE(after.grok);
  EXPECT_TRUE(after.codebuddy);
}

}  // namespace
}  // namespace brinvel::client_integration
