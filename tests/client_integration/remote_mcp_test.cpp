// Remote MCP access against a stand-in host (its shell runs for real with its
// own HOME) and a real token table: what the host's .claude.json holds after
// each kind of document, which token stands afterwards, and what a failure
// leaves behind.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "remote/local_shell.h"
#include "base/json_access.h"
#include "base/testing.h"
#include "client_integration/remote_mcp.h"
#include "database/database.h"
#include "mcp_servers/common.h"
#include "mcp_host/tokens.h"

namespace brinvel::client_integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives ensure_remote_mcp and revoke_remote_mcp against host h1, whose home is a temporary
// directory, then compares the host's .claude.json with the tokens still live in the database. The
// port forward is a recording lambda with a fixed answer, so no tunnel is opened. On success the
// forwarded port and a fresh token both end up in the registration; a refusal at the forward or
// earlier must leave neither token nor file.
constexpr const char* kIdentifier = "com.quendal.brinvel";
constexpr std::uint16_t kLocalPort = 47111;
// Differs from kLocalPort so that a mix-up shows: 47111 belongs in the forward's target, 40123 in
// the url written on the host.
constexpr std::uint16_t kRemotePort = 40123;

class RemoteMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((dir.path() / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    db = std::move(*opened);
    stdfs::create_directories(home);
    hosts.connect("h1", std::make_shared<brinvel::testing::LocalShell>(home));
  }
  RemoteMcpContext ctx() { return RemoteMcpContext{db, hosts, kIdentifier}; }
  // The lambda captures the fixture and must not outlive it. It records the request before it
  // looks at forward_error, so a refused forward is counted too.
  McpForward forward() {
    return [this](const std::string& host, const std::string& target) -> Result<std::uint16_t> {
      forwards.push_back(host + " " + target);
      if (forward_error) return err(*forward_error);
      return kRemotePort;
    };
  }
  Result<RemoteMcpSetup> ensure(const std::string& ws = "remote:h1") {
    return ensure_remote_mcp(ctx(), forward(), Endpoint{"http://127.0.0.1:47111/rpc", kLocalPort}, ws);
  }
  // Leaves out revoked rows, so a count taken here holds whether a token was deleted or only
  // marked revoked.
  std::vector<mcp_host::McpTokenInfo> live_tokens() {
    auto all = mcp_host::db_list_mcp_tokens(db);
    EXPECT_TRUE(all.ok());
    std::vector<mcp_host::McpTokenInfo> out;
    for (auto& t : *all)
      if (!t.revoked) out.push_back(t);
    return out;
  }
  stdfs::path file() const { return home / ".claude.json"; }
  Json doc() const { return Json::parse(brinvel::testing::read_text(file())); }
  // The token the registration presents, checked against the table.
  std::string presented_token() {
    // A missing registration leaves null here, and get<std::string> then throws, which fails the
    // test. The prefix "Bearer " is 7 characters long, hence substr(7) below.
    auto header = doc()["mcpServers"][entry]["headers"]["Authorization"].get<std::string>();
    EXPECT_THAT(header, StartsWith("Bearer "));
    return header.substr(7);
  }

  brinvel::testing::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  stdfs::path home = dir.path() / "host-home";
  db::Database db;
  remote::RemoteShells hosts;
  std::vector<std::string> forwards;
  // When set, every forward request fails with this text; when empty, it yields kRemotePort.
  std::optional<std::string> forward_error;
  const std::string entry = mcp_entry_name(kIdentifier);
};

// The complete entry expected on the host. Its url carries kRemotePort and the path /mcp, not the
// /rpc of the local endpoint.
Json registration(const std::string& token) {
  return Json{{"headers", {{"Authorization", "Bearer " + token}}},
              {"type", "http"},
              {"url", "http://127.0.0.1:40123/mcp"}};
}

TEST_F(RemoteMcp, EachDocumentEndsWithTheRegistrationOrFailsUntouched) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> error;   // the command's text, when it fails
    Json kept;                          // members besides the registration that must remain
  };
  // A blank file and a top-level array are replaced by a fresh object. A wrong type inside
  // mcpServers, or text that is not JSON, is refused instead. The old "brinvel" command entry is
  // missing from kept on purpose: it must not survive the run.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, Json::object()},
      {"blank file", " \n", std::nullopt, Json::object()},
      {"array top level", "[1, 2]", std::nullopt, Json::object()},
      {"other servers and an old local entry",
       R"({"numStartups": 3, "mcpServers": {"other": {"command": "x"}, "brinvel": {"command": "brinvel-mcp"}}})",
       std::nullopt, Json{{"numStartups", 3}, {"mcpServers", {{"other", {{"command", "x"}}}}}}},
      {"mcpServers a string", R"({"mcpServers": "oops"})", "远端 .claude.json 的 mcpServers 不是对象", Json()},
      {"not JSON", "{ broken", "远程 .claude.json 解析失败: ", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round left; without this the "no file" case would depend on its
    // place in the table.
    stdfs::remove(file());
    if (c.before) brinvel::testing::write_text(file(), *c.before);
    auto r = ensure();
    // The token is made before the file is read, so it stands either way.
    auto tokens = live_tokens();
    // All rounds share one database, so a count of one also shows that each run replaces the token
    // of the run before.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].name, "远程主机 h1");
    EXPECT_FALSE(tokens[0].scope_workspace_ids) << "a scoped token is refused on the HTTP route";
    EXPECT_FALSE(tokens[0].ip_allowlist);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text().shown(words_for_test()), StartsWith(*c.error));
      // A failed run must leave the host's text byte for byte as it was.
      EXPECT_EQ(brinvel::testing::read_text(file()), *c.before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    // Comparing the serialised form pins the member names as well as the values.
    EXPECT_EQ(Json(*r).dump(),
              Json({{"remotePort", kRemotePort}, {"url", "http://127.0.0.1:40123/mcp"}, {"tokenName", "远程主机 h1"},
                    {"entryName", entry}})
                  .dump());
    const std::string token = presented_token();
    auto match = mcp_host::mcp_token_lookup(db, token);
    ASSERT_TRUE(match.ok() && *match);
    // The token on the host and the row in the table must be the same one; a matching name alone
    // would not show that.
    EXPECT_EQ((*match)->id, tokens[0].id);
    Json expected = c.kept;
    expected["mcpServers"][entry] = registration(token);
    // Member order is levelled on both sides here; the text check that follows looks at the
    // written order and indentation.
    EXPECT_EQ(sorted_keys(doc()), sorted_keys(expected));
    // Sorted members, two-blank indentation, private file.
    EXPECT_THAT(brinvel::testing::read_text(file()), HasSubstr("{\n  \"mcpServers\": {"));
    // Only in this case did the run itself create the file; in the others write_text made it
    // first.
    if (!c.before) {
      EXPECT_EQ(brinvel::testing::mode_of(file()), 0600u);
    }
  }
  // Cases that fail on the file count as well, because the forward is requested before the file is
  // judged.
  EXPECT_EQ(forwards.size(), std::size(cases));
  EXPECT_EQ(forwards.front(), "h1 127.0.0.1:47111");
}

TEST_F(RemoteMcp, RunningAgainReplacesTheHostsTokenOnly) {
  // A token with no link to the host, there to show that the replacement does not sweep up others.
  auto other = mcp_host::db_create_mcp_token(db, "phone", std::nullopt, std::nullopt);
  ASSERT_TRUE(other.ok());
  auto first = ensure();
  ASSERT_TRUE(first.ok()) << first.error().text().shown(words_for_test());
  // Has to be read before the second run, which overwrites the header on the host.
  const std::string old_token = presented_token();
  auto second = ensure();
  ASSERT_TRUE(second.ok()) << second.error().text().shown(words_for_test());
  EXPECT_EQ(second->remote_port, first->remote_port);
  const std::string new_token = presented_token();
  EXPECT_NE(new_token, old_token);
  auto old_match = mcp_host::mcp_token_lookup(db, old_token);
  // An unknown token is not an error: the lookup succeeds and holds an empty optional.
  ASSERT_TRUE(old_match.ok());
  EXPECT_FALSE(*old_match) << "the old token stops working";
  std::vector<std::string> names;
  for (auto& t : live_tokens()) names.push_back(t.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("phone", "远程主机 h1"));
}

TEST_F(RemoteMcp, RefusalsBeforeAnyChange) {
  struct Case {
    const char* name;
    std::string ws;
    bool endpoint;
    std::optional<std::string> forward_error;
    std::string error;
    // Zero shows that the refusal came before the forward was requested, one that it came from the
    // forward itself.
    std::size_t forward_calls;
  };
  const Case cases[] = {
      {"local workspace", "local", true, std::nullopt, "本机 workspace 不需要 MCP 隧道（AI CLI 直接读本机端点文件）", 0},
      {"no endpoint yet", "remote:h1", false, std::nullopt, "本机 MCP 端点尚未就绪（应用刚启动或正在重绑），稍后再试", 0},
      {"forward refused", "remote:h1", true,
       "远程主机 h1 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP",
       "远程主机 h1 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP", 1},
      {"host not connected", "remote:h1", true, "远程主机 h1 尚未连接", "远程主机 h1 尚未连接", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forwards.clear();
    forward_error = c.forward_error;
    std::optional<Endpoint> endpoint;
    if (c.endpoint) endpoint = Endpoint{"http://127.0.0.1:47111/rpc", kLocalPort};
    // Called directly because ensure() always supplies an endpoint, and one case needs none.
    auto r = ensure_remote_mcp(ctx(), forward(), endpoint, c.ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.error);
    EXPECT_EQ(forwards.size(), c.forward_calls);
    // No token may be left behind for a registration that was never written.
    EXPECT_TRUE(live_tokens().empty());
    EXPECT_FALSE(stdfs::exists(file()));
  }
}

TEST_F(RemoteMcp, RevokeRemovesTheRegistrationAndTheToken) {
  brinvel::testing::write_text(file(), R"({"mcpServers": {"other": {"command": "x"}}, "theme": "dark"})");
  ASSERT_TRUE(ensure().ok());
  // Made after the host's token, so a revoke that deleted the newest row, or all rows, would be
  // caught.
  auto kept = mcp_host::db_create_mcp_token(db, "phone", std::nullopt, std::nullopt);
  ASSERT_TRUE(kept.ok());
  auto r = revoke_remote_mcp(ctx(), "remote:h1");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(sorted_keys(doc()),
            sorted_keys(Json({{"mcpServers", {{"other", {{"command", "x"}}}}}, {"theme", "dark"}})));
  ASSERT_EQ(live_tokens().size(), 1u);
  EXPECT_EQ(live_tokens()[0].name, "phone");
  // Twice is harmless.
  EXPECT_TRUE(revoke_remote_mcp(ctx(), "remote:h1").ok());
}

TEST_F(RemoteMcp, RevokeWithoutRegistrationWritesNothingAndStillDeletesTheToken) {
  ASSERT_TRUE(ensure().ok());
  const std::string text = "{\"mcpServers\": {\"other\": {\"command\": \"x\"}}}";
  // Overwrites the registration while its token stays in the table, the state left when someone
  // edits the file by hand.
  brinvel::testing::write_text(file(), text);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  auto r = revoke_remote_mcp(ctx(), "remote:h1");
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // Replacing a file by renaming a new one over it changes the inode even when the text is
  // identical, which the comparison of contents below could not reveal.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(brinvel::testing::read_text(file()), text);
  EXPECT_TRUE(live_tokens().empty());
}

TEST_F(RemoteMcp, RevokeOfALocalWorkspaceChangesNothing) {
  ASSERT_TRUE(ensure().ok());
  EXPECT_TRUE(revoke_remote_mcp(ctx(), "local").ok());
  // The token and the entry for h1 both survive, since a local workspace has no remote
  // registration to withdraw.
  EXPECT_EQ(live_tokens().size(), 1u);
  EXPECT_TRUE(doc()["mcpServers"].contains(entry));
}

TEST_F(RemoteMcp, AnUnreadableHostFileKeepsTheTokenOnRevoke) {
  ASSERT_TRUE(ensure().ok());
  brinvel::testing::write_text(file(), "{ broken");
  auto r = revoke_remote_mcp(ctx(), "remote:h1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), StartsWith("远程 .claude.json 解析失败: "));
  EXPECT_EQ(brinvel::testing::read_text(file()), "{ broken");
  // The parse failure stops the revoke before the token is deleted, so the host's entry and its
  // token are still a pair when the call is repeated.
  EXPECT_EQ(live_tokens().size(), 1u);
}

}  // namespace
}  // namespace brinvel::client_integration
