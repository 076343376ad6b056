// Connecting and disconnecting clients in a throwaway home: the companion
// check, the token bookkeeping, the files and shapes per client, and the
// safe forms (unparsable files untouched, new token files private).
#include <gmock/gmock.h>

#include "client_integration/clients.h"
#include "support.h"

namespace brinvel::client_integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

class IntegrateTest : public IntegrationFixture {};

// The suffix is compared exactly and at the end of the identifier: ".dev" matches, while ".Dev"
// differs in case and ".dev2" goes on past it, so both get the release name.
TEST(EntryNames, FlavourFollowsAPlainSuffixTest) {
  EXPECT_EQ(mcp_entry_name("com.x.dev"), "brinvel-dev");
  EXPECT_EQ(mcp_entry_name("com.x.Dev"), "brinvel");
  EXPECT_EQ(mcp_entry_name("com.x.dev2"), "brinvel");
  // Without an instance number the plain file name is used; with one, the number becomes part of
  // it, so instances sharing a data directory do not share an endpoint file.
  EXPECT_EQ(mcp_rpc_endpoint_file_path("/d", std::nullopt), stdfs::path("/d/mcp-rpc.json"));
  EXPECT_EQ(mcp_rpc_endpoint_file_path("/d", 3u), stdfs::path("/d/mcp-rpc-instance-3.json"));
}

TEST(Sidecar, SearchBesideTheExecutableThenInBinaries) {
  brinvel::testing::TempDir d;
  stdfs::create_directories(d / "binaries");
  // The files are empty because the search goes by name and place only. Each further file is added
  // after a lookup, so every step shows which candidate wins over those already there.
  write_text(d / "binaries/brinvel-mcp-dev-x86_64-unknown-linux-gnu", "");
  // The development binary's name also begins with "brinvel-mcp-", so a release search by that
  // prefix alone would pick it up; it has to be left out here.
  EXPECT_EQ(find_mcp_sidecar_binary(false, d.path()), std::nullopt);
  EXPECT_EQ(find_mcp_sidecar_binary(true, d.path()), d / "binaries/brinvel-mcp-dev-x86_64-unknown-linux-gnu");
  write_text(d / "binaries/brinvel-mcp-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(find_mcp_sidecar_binary(false, d.path()), d / "binaries/brinvel-mcp-x86_64-unknown-linux-gnu");
  write_text(d / "brinvel-mcp", "");
  // Both release candidates exist by now, and the one right beside the executable wins over the
  // one in binaries.
  EXPECT_EQ(find_mcp_sidecar_binary(false, d.path()), d / "brinvel-mcp");
}

TEST_F(IntegrateTest, WithoutTheCompanionNothingChangesNotEvenTheTokens) {
  stdfs::remove(companion());
  // HTTP is asked for with no endpoint running, which would be an error of its own. Getting the
  // companion's message shows that this check comes first, even for a transport whose entry does
  // not start the companion.
  auto r = integrate_claude_code(ctx, {.scope = "user", .transport = "http"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), StartsWith("未找到 brinvel-mcp sidecar 二进制"));
  auto c = integrate_client(ctx, Client::Cursor, {});
  ASSERT_FALSE(c.ok());
  // Checked after both refused calls: had either made its token before looking for the companion,
  // the store would hold one that no client uses.
  EXPECT_TRUE(mcp_host::db_list_mcp_tokens(ctx.db)->empty());
  EXPECT_FALSE(stdfs::exists(home() / ".claude.json"));
}

TEST_F(IntegrateTest, ClaudeCodeUserScopeTwiceKeepsOneEntryAndReplacesTheToken) {
  // The document parses, but mcpServers is a string. That value is replaced by an object, while
  // the unrelated numStartups has to survive, as checked below.
  write_text(home() / ".claude.json", R"({"numStartups":3,"mcpServers":"broken shape"})");
  auto first = integrate_claude_code(ctx, {.scope = "user"});
  ASSERT_TRUE(first.ok()) << first.error().text().shown(words_for_test());
  // The wrongly shaped value does not count as a replaced entry.
  EXPECT_EQ(first->replacedCount, 0u);
  // A name of blanks only falls back to the default "Claude Code". Both calls therefore use the
  // same token name, and the second replaces the first one's token instead of adding another.
  auto second = integrate_claude_code(ctx, {.scope = "user", .tokenName = "   "});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->replacedCount, 1u);
  EXPECT_EQ(second->tokenName, "Claude Code");
  EXPECT_EQ(second->entryName, "brinvel");
  EXPECT_EQ(second->configPath, (home() / ".claude.json").string());
  auto doc = json_at(home() / ".claude.json");
  EXPECT_EQ(doc["numStartups"], 3);
  ASSERT_EQ(doc["mcpServers"].size(), 1u);
  auto entry = doc["mcpServers"]["brinvel"];
  EXPECT_EQ(entry["command"], companion().string());
  // The stdio entry names the endpoint file, not an address, so it need not change when the host
  // later serves on another port.
  EXPECT_EQ(entry["env"]["BRINVEL_RPC_ENDPOINT"], endpoint_file());
  EXPECT_TRUE(admitted(entry["env"]["BRINVEL_TOKEN"]));
  EXPECT_EQ(tokens_named("Claude Code").size(), 1u);
  // The id handed back must be that of the token that survived, not of the one just replaced.
  EXPECT_EQ(tokens_named("Claude Code")[0].id, second->tokenId);
}

TEST_F(IntegrateTest, AnUnparsableClientFileIsNeverOverwritten) {
  // Cut off in the middle, this is invalid JSON, and it is invalid TOML as well, so one text
  // serves all four clients.
  const std::string broken = "{\"mcpServers\": {";
  struct Case {
    const char* name;
    stdfs::path file;
    // A plain callable, because Claude Code goes through a function of its own with other input
    // than the rest. It runs only after the loop has planted the broken file.
    std::function<bool()> integrate;
  };
  std::vector<Case> cases = {
      {"claude", home() / ".claude.json", [&] { return integrate_claude_code(ctx, {.scope = "user"}).ok(); }},
      {"cursor", home() / ".cursor/mcp.json", [&] { return integrate_client(ctx, Client::Cursor, {}).ok(); }},
      {"zed", home() / ".config/zed/settings.json", [&] { return integrate_client(ctx, Client::Zed, {}).ok(); }},
      {"codex", home() / ".codex/config.toml", [&] { return integrate_client(ctx, Client::Codex, {}).ok(); }},
  };
  for (auto& c : cases) {
    stdfs::create_directories(c.file.parent_path());
    write_text(c.file, broken);
    EXPECT_FALSE(c.integrate()) << c.name;
    EXPECT_EQ(read_text(c.file), broken) << c.name;
  }
  // The loop left Codex's file broken, so this call fails again, now to check that the message
  // names the file that could not be parsed.
  auto codex = integrate_client(ctx, Client::Codex, {});
  EXPECT_THAT(codex.error().text().shown(words_for_test()), StartsWith("解析 config.toml: "));
}

// Every row that writes the workbench's token leaves the file, and the copy
// of its former content, readable by this user only, whatever mode another
// tool left on it; a file made by the row is private too.
TEST_F(IntegrateTest, EveryFileHoldingATokenEndsPrivateWhateverItsOldMode) {
  struct Case {
    const char* row;
    stdfs::path file;
    std::string before;  // the file another tool left, 0644
    std::function<Result<IntegrationResult>()> integrate;
  };
  // The inner lambda takes the client by value: it is called long after this helper has returned,
  // when a reference to the parameter would be dangling.
  auto simple = [&](Client c) { return [this, c] { return integrate_client(ctx, c, {}); }; };
  // Each row names the file that holds the token, which need not be the path the call reports: for
  // pi it is the bridge's JSON file, not the extension script.
  const std::vector<Case> cases = {
      {"claude code, user scope", home() / ".claude.json", R"({"numStartups":3})",
       [&] { return integrate_claude_code(ctx, {.scope = "user"}); }},
      {"codex", home() / ".codex/config.toml", "model = \"o4\"\n", simple(Client::Codex)},
      {"opencode", home() / ".config/opencode/opencode.json", "{}", simple(Client::OpenCode)},
      {"cursor", home() / ".cursor/mcp.json", "{}", simple(Client::Cursor)},
      {"cline", home() / ".cline/mcp.json", "{}", simple(Client::Cline)},
      {"zed", home() / ".config/zed/settings.json", "{}", simple(Client::Zed)},
      {"kimi", home() / ".kimi-code/mcp.json", "{}", simple(Client::Kimi)},
      {"codebuddy", home() / ".codebuddy/.mcp.json", "{}", simple(Client::CodeBuddy)},
      {"pi", home() / ".pi/agent/brinvel-mcp-bridge.json", "{}", simple(Client::Pi)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    stdfs::create_directories(c.file.parent_path());
    write_text(c.file, c.before);
    // The mode is set outright so that the starting point is 0644 whatever umask the tests run
    // under. Keeping the old mode on a rewrite would then show up below.
    stdfs::permissions(c.file, stdfs::perms(0644));
    auto r = c.integrate();
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    // Makes sure this really is the file with the token; the mode check that follows would
    // otherwise say little.
    EXPECT_THAT(read_text(c.file), HasSubstr("BRINVEL_TOKEN"));
    EXPECT_EQ(mode_of(c.file), 0600u);
    // The former content, wherever the row keeps it (".bak" or Codex's stamped copies).
    for (const auto& e : stdfs::directory_iterator(c.file.parent_path())) {
      auto name = e.path().filename().string();
      // rfind with position 0 can match only at the very start, so this is a prefix test: for
      // mcp.json it takes mcp.json.bak and whatever follows that, but not mcp.json itself.
      if (name.rfind(c.file.filename().string() + ".bak", 0) == 0) {
        EXPECT_EQ(mode_of(e.path()), 0600u) << name;
      }
    }
    // A file the row creates is private as well.
    stdfs::remove(c.file);
    ASSERT_TRUE(c.integrate().ok());
    EXPECT_EQ(mode_of(c.file), 0600u);
  }
}

TEST_F(IntegrateTest, HttpTransportNeedsAServingHostAndFixesItsPort) {
  // The fixture sets no endpoint, so the HTTP form has no address to write and must fail instead
  // of storing an unusable entry.
  auto r = integrate_claude_code(ctx, {.scope = "user", .transport = "http"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), StartsWith("MCP 端点尚未启动"));
  // The token was made before the endpoint was looked at.
  EXPECT_EQ(tokens_named("Claude Code").size(), 1u);
  ctx.endpoint = Endpoint{"http://127.0.0.1:47801/mcp-rpc", 47801};
  ASSERT_TRUE(integrate_claude_code(ctx, {.scope = "user", .transport = "http"}).ok());
  auto e = json_at(home() / ".claude.json")["mcpServers"]["brinvel"];
  EXPECT_EQ(e["type"], "http");
  // The address is built from the port and ends in /mcp; the endpoint's own path, /mcp-rpc, is not
  // copied into the client's entry.
  EXPECT_EQ(e["url"], "http://127.0.0.1:47801/mcp");
  // In the HTTP form the token travels in a header, whereas the stdio form passes it through the
  // environment.
  EXPECT_THAT(e["headers"]["Authorization"].get<std::string>(), StartsWith("Bearer "));
  // Any other spelling is the stdio entry.
  ASSERT_TRUE(integrate_claude_code(ctx, {.scope = "user", .transport = "HTTP"}).ok());
  // The comparison is case-sensitive, so "HTTP" does not select the HTTP form. The stdio entry
  // lands under the same key, in place of the HTTP one written before.
  EXPECT_TRUE(json_at(home() / ".claude.json")["mcpServers"]["brinvel"].contains("command"));
}

TEST_F(IntegrateTest, ScopesAreCheckedAndProjectScopeWritesTheProjectsFile) {
  // Project scope has no default folder, so a missing path is an argument error.
  auto missing = integrate_claude_code(ctx, {.scope = "project"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "参数无效: project 作用域必须传 project_path");
  // Disconnect checks its scope too: an unknown word is refused, not taken as the user scope.
  auto unknown = disconnect_claude_code(ctx, {.scope = "global"});
  EXPECT_EQ(unknown.error().text().shown(words_for_test()), "参数无效: 未知作用域 global");
  auto project = dir / "proj";
  // The test does not make the project folder beforehand, so the call has to create it along with
  // the file.
  ASSERT_TRUE(integrate_claude_code(ctx, {.scope = "project", .projectPath = project.string()}).ok());
  EXPECT_TRUE(json_at(project / ".mcp.json")["mcpServers"].contains("brinvel"));
  // A relative project would be taken against the program's working folder: refused before any token is made.
  auto tokens = mcp_host::db_list_mcp_tokens(ctx.db).value().size();
  // One path climbs upwards and the other is a bare name. Both are refused, so the rule is about
  // being absolute, not about looking for "..".
  for (const char* rel : {"../../rel", "rel"}) {
    auto r = integrate_claude_code(ctx, {.scope = "project", .projectPath = std::string(rel)});
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().text().shown(words_for_test()), std::string("参数无效: 项目路径必须是绝对路径: ") + rel);
    auto d = disconnect_claude_code(ctx, {.scope = "project", .projectPath = std::string(rel)});
    ASSERT_FALSE(d.ok()) << rel;
  }
  // Compared with the earlier count and not with zero, because the valid project call above has
  // already left a token in the store.
  EXPECT_EQ(mcp_host::db_list_mcp_tokens(ctx.db).value().size(), tokens);
}

TEST_F(IntegrateTest, DisconnectRemovesTheEntryThenDeletesTheTokensOfTheName) {
  ASSERT_TRUE(integrate_claude_code(ctx, {.scope = "user"}).ok());
  // No token name is given, so the default one is used, the same under which the integration made
  // its token.
  auto d = disconnect_claude_code(ctx, {.scope = "user"});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->removedEntry);
  EXPECT_TRUE(d->deletedToken);
  EXPECT_TRUE(json_at(home() / ".claude.json")["mcpServers"].empty());
  // Nothing left: no entry, yet tokens of the name still go.
  ASSERT_TRUE(mcp_host::db_create_mcp_token(ctx.db, "Claude Code", std::nullopt, std::nullopt).ok());
  auto again = disconnect_claude_code(ctx, {.scope = "user"});
  // The two flags are independent: removedEntry speaks of the file, deletedToken of the store, and
  // one can be true without the other.
  EXPECT_FALSE(again->removedEntry);
  EXPECT_TRUE(again->deletedToken);
  // A name with blanks around it is used as given and matches nothing.
  ASSERT_TRUE(mcp_host::db_create_mcp_token(ctx.db, "Claude Code", std::nullopt, std::nullopt).ok());
  // This differs from integrating, where the name is trimmed. Here the blanks stay, no stored name
  // matches, and the token made just above remains for the next check.
  EXPECT_FALSE(disconnect_claude_code(ctx, {.scope = "user", .tokenName = " Claude Code "})->deletedToken);
  // A broken file stops the disconnect before the tokens are touched.
  write_text(home() / ".claude.json", "{oops");
  EXPECT_FALSE(disconnect_claude_code(ctx, {.scope = "user"}).ok());
  // The file is dealt with before the store. In the other order a failure here would leave an
  // entry in the client whose token is already deleted.
  EXPECT_EQ(tokens_named("Claude Code").size(), 1u);
}

TEST_F(IntegrateTest, OwnConfigDirectoryLosesTheOtherFlavoursEntryOnUserIntegration) {
  // With CLAUDE_CONFIG_DIR set, the user-scope file is the .claude.json inside that folder, and
  // the one in the home is not the target.
  auto own = dir / "claude-own";
  env.set("CLAUDE_CONFIG_DIR", own.string());
  stdfs::create_directories(own);
  write_text(own / ".claude.json", R"({"mcpServers":{"brinvel-dev":{"command":"x"}}})");
  ASSERT_TRUE(integrate_claude_code(ctx, {.scope = "user"}).ok());
  auto servers = json_at(own / ".claude.json")["mcpServers"];
  EXPECT_TRUE(servers.contains("brinvel"));
  // The cleanup works by entry name: the release flavour adds its own key and takes "brinvel-dev"
  // out of the same object.
  EXPECT_FALSE(servers.contains("brinvel-dev"));
  // Without a directory of its own the other flavour's entry stays.
  env.unset("CLAUDE_CONFIG_DIR");
  write_text(home() / ".claude.json", R"({"mcpServers":{"brinvel-dev":{"command":"x"}}})");
  ASSERT_TRUE(integrate_claude_code(ctx, {.scope = "user"}).ok());
  EXPECT_TRUE(json_at(home() / ".claude.json")["mcpServers"].contains("brinvel-dev"));
}

TEST_F(IntegrateTest, EachSimpleClientGetsItsShapeAndLosesItAgain) {
  struct Case {
    Client client;
    stdfs::path file;
    std::vector<std::string> path;  // where the entry is
    // Only what differs between clients is checked here; the path, the token name and the removal
    // are common to all and checked in the loop.
    std::function<void(const Json&)> shape;
  };
  // These two strings are captured by reference in the table's lambdas, so they have to be
  // declared before it and outlive it.
  auto C = companion().string();
  auto E = endpoint_file();
  std::vector<Case> cases = {
      {Client::Cursor, home() / ".cursor/mcp.json", {"mcpServers", "brinvel"},
       [&](const Json& e) {
         EXPECT_EQ(e["command"], C);
         EXPECT_EQ(e["env"]["BRINVEL_RPC_ENDPOINT"], E);
       }},
      {Client::Cline, home() / ".cline/mcp.json", {"mcpServers", "brinvel"},
       [&](const Json& e) { EXPECT_EQ(e["command"], C); }},
      {Client::Zed, home() / ".config/zed/settings.json", {"context_servers", "brinvel"},
       [&](const Json& e) {
         // Zed nests the path, the arguments and the environment under "command", where the
         // mcpServers clients have a plain string with the environment beside it.
         EXPECT_EQ(e["command"]["path"], C);
         EXPECT_EQ(e["command"]["args"], Json::array());
         EXPECT_EQ(e["command"]["env"]["BRINVEL_RPC_ENDPOINT"], E);
       }},
      {Client::OpenCode, home() / ".config/opencode/opencode.json", {"mcp", "brinvel"},
       [&](const Json& e) {
         EXPECT_EQ(e["type"], "local");
         // OpenCode takes the command as an array with the program first and calls the variables
         // "environment", so the shape of another client's entry would not fit.
         EXPECT_EQ(e["command"], Json::array({C}));
         EXPECT_EQ(e["enabled"], true);
         EXPECT_EQ(e["environment"]["BRINVEL_RPC_ENDPOINT"], E);
       }},
      {Client::Kimi, home() / ".kimi-code/mcp.json", {"mcpServers", "brinvel"},
       [&](const Json& e) { EXPECT_EQ(e["command"], C); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(default_token_name(c.client));
    auto r = integrate_client(ctx, c.client, {});
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->configPath, c.file.string());
    EXPECT_EQ(r->tokenName, default_token_name(c.client));
    auto e = json_at(c.file)[c.path[0]][c.path[1]];
    c.shape(e);
    // Disconnecting within the same round leaves the store without this client's token, which is
    // what lets the second disconnect below report false for both flags.
    auto d = disconnect_client(ctx, c.client, {});
    ASSERT_TRUE(d.ok()) << d.error().text().shown(words_for_test());
    EXPECT_TRUE(d->removedEntry);
    EXPECT_TRUE(d->deletedToken);
    // Only the key is gone; the file itself stays, which is why it can still be parsed here.
    EXPECT_FALSE(json_at(c.file)[c.path[0]].contains("brinvel"));
    // Disconnecting again finds nothing and deletes nothing.
    auto again = disconnect_client(ctx, c.client, {});
    EXPECT_FALSE(again->removedEntry);
    EXPECT_FALSE(again->deletedToken);
  }
}

TEST_F(IntegrateTest, OpenCodeReplacesAWrongShapeAndKimiTwiceReportsOneReplacement) {
  stdfs::create_directories(home() / ".config/opencode");
  // "mcp" is an array here where an object is needed. It is replaced as a whole: the size of 1
  // checked below is the new entry alone, with neither of the two old elements carried over.
  write_text(home() / ".config/opencode/opencode.json", R"({"theme":"x","mcp":[1,2]})");
  ASSERT_TRUE(integrate_client(ctx, Client::OpenCode, {}).ok());
  auto doc = json_at(home() / ".config/opencode/opencode.json");
  EXPECT_EQ(doc["theme"], "x");
  EXPECT_EQ(doc["mcp"].size(), 1u);
  ASSERT_TRUE(integrate_client(ctx, Client::Kimi, {}).ok());
  auto second = integrate_client(ctx, Client::Kimi, {});
  EXPECT_EQ(second->replacedCount, 1u);
  // The first call's token was replaced by the second, so this passes only if the file was
  // rewritten with the new one.
  EXPECT_TRUE(admitted(json_at(home() / ".kimi-code/mcp.json")["mcpServers"]["brinvel"]["env"]["BRINVEL_TOKEN"]));
}

TEST_F(IntegrateTest, CodexKeepsOtherTablesAndRemovesOnlyWhatIsThere) {
  stdfs::create_directories(home() / ".codex");
  // A top-level key and a table with a quoted name stand for the user's own settings; both have to
  // survive the added table.
  write_text(home() / ".codex/config.toml", "# mine\nmodel = \"o3\"\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n");
  auto r = integrate_client(ctx, Client::Codex, {});
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  auto text = read_text(home() / ".codex/config.toml");
  EXPECT_THAT(text, HasSubstr("model = \"o3\""));
  EXPECT_THAT(text, HasSubstr("trust_level = \"trusted\""));
  EXPECT_THAT(text, HasSubstr("[mcp_servers.brinvel]"));
  EXPECT_THAT(text, HasSubstr("BRINVEL_RPC_ENDPOINT"));
  auto d = disconnect_client(ctx, Client::Codex, {});
  EXPECT_TRUE(d->removedEntry);
  // Looking for the bare word also catches leftovers such as a separate table for the entry's
  // environment.
  EXPECT_THAT(read_text(home() / ".codex/config.toml"), ::testing::Not(HasSubstr("brinvel")));
  write_text(home() / ".codex/config.toml", "model = \"o3\"\n");
  auto before = read_text(home() / ".codex/config.toml");
  EXPECT_FALSE(disconnect_client(ctx, Client::Codex, {})->removedEntry);
  // With no entry to remove the text must stay identical, not merely equal in meaning after being
  // parsed and written again.
  EXPECT_EQ(read_text(home() / ".codex/config.toml"), before);
}

TEST_F(IntegrateTest, TokenScopeReachesTheStoreAndNoAllowListIsKept) {
  SimpleIntegrationInput in;
  // The name is trimmed before it is stored, which is why the token is looked up as "Mine" below.
  in.tokenName = "  Mine  ";
  // Workspace ids are trimmed, emptied of blanks and duplicates, and sorted: the four values here
  // become "local" and "remote:h", in that order, although the remote one was given first.
  in.scopeWorkspaceIds = std::vector<std::string>{" remote:h", "local", "local", ""};
  in.ipAllowlist = std::vector<std::string>{"10.0.0.1"};
  ASSERT_TRUE(integrate_client(ctx, Client::Cursor, in).ok());
  auto t = tokens_named("Mine");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].scope_workspace_ids, (std::vector<std::string>{"local", "remote:h"}));
  // No allow-list is kept: nothing would enforce it.
  EXPECT_FALSE(t[0].ip_allowlist);
}

TEST_F(IntegrateTest, PiCodeBuddyAndGrokGetTheirEntriesAndLoseThemAgain) {
  const auto C = companion().string();
  const auto E = endpoint_file();
  const auto ext = home() / ".pi/agent/extensions/brinvel-mcp-bridge.ts";
  const auto bridge = home() / ".pi/agent/brinvel-mcp-bridge.json";
  const auto codebuddy = home() / ".codebuddy/.mcp.json";
  // As in the other tables, the reported path need not be the file the entry is read from. The
  // reader returns no value once the entry is gone, so one function serves both before and after
  // the disconnect.
  struct Case {
    Client client;
    stdfs::path reported;
    std::function<std::optional<Json>()> entry;  // the workbench's entry as the client holds it
  };
  // No state file and a list without our server both count as no entry.
  auto grok_server = [&]() -> std::optional<Json> {
    auto file = dir / "grok-state/servers.json";
    if (!stdfs::exists(file)) return std::nullopt;
    for (auto& s : json_at(file))
      if (s["name"] == "brinvel") return s;
    return std::nullopt;
  };
  std::vector<Case> cases = {
      {Client::Pi, ext,
       [&]() -> std::optional<Json> {
         // For pi a missing file is the expected state after the disconnect, so it means "no
         // entry" and must be tested before the file is read.
         if (!stdfs::exists(bridge)) return std::nullopt;
         auto servers = json_at(bridge)["servers"];
         EXPECT_EQ(servers.size(), 1u);
         EXPECT_EQ(servers[0]["args"], Json::array());
         return servers[0];
       }},
      {Client::CodeBuddy, codebuddy,
       [&]() -> std::optional<Json> {
         if (!stdfs::exists(codebuddy)) return std::nullopt;
         auto doc = json_at(codebuddy);
         // CodeBuddy's file outlives the disconnect, unlike pi's, so here the key has to be
         // tested. It is tested before indexing because operator[] on a mutable JSON object would
         // insert a null under a missing key.
         if (!doc["mcpServers"].contains("brinvel")) return std::nullopt;
         return doc["mcpServers"]["brinvel"];
       }},
      {Client::Grok, home() / ".grok/config.toml", grok_server},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(default_token_name(c.client));
    auto r = integrate_client(ctx, c.client, {});
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->configPath, c.reported.string());
    EXPECT_EQ(r->tokenName, default_token_name(c.client));
    EXPECT_EQ(r->entryName, "brinvel");
    auto e = c.entry();
    // A fatal check, since the lines below dereference the entry.
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["command"], C);
    EXPECT_EQ((*e)["env"]["BRINVEL_RPC_ENDPOINT"], E);
    EXPECT_TRUE(admitted((*e)["env"]["BRINVEL_TOKEN"]));
    auto d = disconnect_client(ctx, c.client, {});
    ASSERT_TRUE(d.ok()) << d.error().text().shown(words_for_test());
    // The path is reported on disconnect too, even for pi, where that very file has just been
    // removed.
    EXPECT_EQ(d->configPath, c.reported.string());
    EXPECT_TRUE(d->removedEntry);
    EXPECT_TRUE(d->deletedToken);
    EXPECT_FALSE(c.entry());
    auto again = disconnect_client(ctx, c.client, {});
    ASSERT_TRUE(again.ok()) << again.error().text().shown(words_for_test());
    EXPECT_FALSE(again->removedEntry);
    EXPECT_FALSE(again->deletedToken);
  }
  // Pi's disconnect takes both bridge files away; the one holding the token was private.
  EXPECT_FALSE(stdfs::exists(ext));
  EXPECT_FALSE(stdfs::exists(bridge));
  // The Grok CLI got the documented words, environment first, the companion after "--".
  auto runs = grok_runs();
  ASSERT_GE(runs.size(), 1u);
  // The first run is already the add: integrating does not list the servers beforehand. Only the
  // first three recorded runs are looked at, and they come from the first integrate and
  // disconnect.
  auto add = runs[0];
  // 4 words for the command and its scope, 2 for each of the two -e pairs, and 3 for the name, the
  // separator and the companion: 4 + 4 + 3 = 11.
  ASSERT_EQ(add.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(add.begin(), add.begin() + 4), (std::vector<std::string>{"mcp", "add", "--scope", "user"}));
  EXPECT_EQ(add[4], "-e");
  EXPECT_THAT(add[5], StartsWith("BRINVEL_TOKEN="));
  EXPECT_EQ(add[6], "-e");
  EXPECT_EQ(add[7], "BRINVEL_RPC_ENDPOINT=" + E);
  EXPECT_EQ(std::vector<std::string>(add.begin() + 8, add.end()), (std::vector<std::string>{"brinvel", "--", C}));
  // Disconnecting asks for the list first and calls remove only when our server is in it, which is
  // how the second disconnect can report that nothing was removed.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"mcp", "list", "--json"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"mcp", "remove", "brinvel"}));
}

TEST_F(IntegrateTest, PiBridgeConfigurationIsPrivate) {
  ASSERT_TRUE(integrate_client(ctx, Client::Pi, {}).ok());
  EXPECT_EQ(mode_of(home() / ".pi/agent/brinvel-mcp-bridge.json"), 0600u);
  // A disconnect with neither file present still deletes the tokens of the name.
  stdfs::remove(home() / ".pi/agent/brinvel-mcp-bridge.json");
  // Both files are taken away by hand while the token stays in the store, as if the user had
  // cleaned up the client's folder.
  stdfs::remove(home() / ".pi/agent/extensions/brinvel-mcp-bridge.ts");
  auto d = disconnect_client(ctx, Client::Pi, {});
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->removedEntry);
  EXPECT_TRUE(d->deletedToken);
}

TEST_F(IntegrateTest, AFailingGrokCliKeepsTheTokenOnIntegrateAndStillDeletesItOnDisconnect) {
  grok_fails("no config dir");
  // The token is made before the CLI is run and is not taken back when the CLI fails; the count of
  // one below pins that down. The CLI's own text is passed on inside the message.
  auto r = integrate_client(ctx, Client::Grok, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "grok mcp 执行失败: no config dir");
  EXPECT_EQ(tokens_named("Grok").size(), 1u);
  // The list fails too, so there is nothing to remove; the tokens go all the same.
  auto d = disconnect_client(ctx, Client::Grok, {});
  // A list that cannot be had is treated as an empty one, so the disconnect still succeeds and the
  // token loses its validity even while the client's CLI is broken.
  ASSERT_TRUE(d.ok()) << d.error().text().shown(words_for_test());
  EXPECT_FALSE(d->removedEntry);
  EXPECT_TRUE(d->deletedToken);
  EXPECT_TRUE(tokens_named("Grok").empty());
}

TEST_F(IntegrateTest, AnUnparsableCodeBuddyFileIsNeverOverwritten) {
  stdfs::create_directories(home() / ".codebuddy");
  write_text(home() / ".codebuddy/.mcp.json", "{\"mcpServers\": {");
  // The refusal has to come before any write: after a rewrite from an empty document the servers
  // the user had in this file would be lost.
  EXPECT_FALSE(integrate_client(ctx, Client::CodeBuddy, {}).ok());
  EXPECT_EQ(read_text(home() / ".codebuddy/.mcp.json"), "{\"mcpServers\": {");
}

}  // namespace
}  // namespace brinvel::client_integration
