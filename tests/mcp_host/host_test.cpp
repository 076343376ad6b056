// The MCP host's routes over real loopback HTTP and a real sessions.db: who is
// admitted where (install token, access tokens with and without a scope or an
// address allow-list, revoked ones), the /mcp sessions, the private RPC
// replies, the companion's forwarding, and a whole start of the host.
#include <gmock/gmock.h>

#include <atomic>

#include "base/http.h"
#include "base/testing.h"
#include "database/database.h"
#include "mcp_host/companion.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/catalogue.h"
#include "mcp_host/host.h"
#include "mcp_host/tokens.h"

namespace brinvel::mcp_host {
namespace {

using ::testing::HasSubstr;

// The words of a verdict that may be none.
std::optional<std::string> words(const std::optional<FailureText>& verdict) {
  // No verdict stays nullopt instead of becoming an empty string, so a test can compare a probe's
  // result directly with std::nullopt to mean "healthy".
  if (!verdict) return std::nullopt;
  return verdict->shown(words_for_test());
}

// What one request brought back. The status stays 0 when no response head arrived, which no
// expected status matches, so a failed transport also fails the checks on the reply.
struct Reply {
  long status = 0;
  std::optional<std::string> session;
  std::string body;
  // Parses without exceptions: a body that is no JSON gives a discarded value. The private RPC
  // test relies on this to show that its body refusals are plain text.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Sends one request and gathers the streamed answer into a Reply. The callbacks hold the local
// reply by reference, so they must have finished by the time http::stream returns. A transport
// error marks the test as failed but still returns what was gathered so far.
Reply send(const std::string& method, const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
           std::optional<std::string> body = std::nullopt) {
  http::StreamRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  // Bounds the wait for the response head, so a route that never answers fails the test instead of
  // hanging it.
  req.head_timeout = std::chrono::seconds(10);
  Reply r;
  http::StreamCallbacks cb;
  cb.on_head = [&](const http::StreamHead& h) {
    r.status = h.status;
    r.session = h.header("Mcp-Session-Id");
    return true;
  };
  cb.on_body = [&](std::string_view piece) {
    r.body.append(piece);
    return true;
  };
  auto s = http::stream(req, cb);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
  return r;
}

// The first message of an MCP client. It is posted without a session id, and the id to use
// afterwards comes back in the Mcp-Session-Id response header.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"test","version":"0"}}})";

// Gives each test its own directory, database and running server, so tokens and sessions of one
// test cannot show up in another. Requests go through the real router; the tests also reach into
// the same state and database to prepare rows and check what a request left behind.
class HostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::make_shared<db::Database>(std::move(*opened));
    state = std::make_shared<McpHostState>();
    // Set directly on the state and not stored as a row of mcp_tokens, so it works without any
    // token having been created.
    state->install_token = "install-token-of-this-start-0123456789abcdef";
    state->database = database;
    state->instance = 2;
    state->server_name = "brinvel";
    auto tools = std::make_shared<ToolRegistry>();
    // These tools serve the private RPC route: "ping" gets its answer there, while a made-up name
    // gets the "notfound" envelope.
    register_builtin_tools(*tools);
    state->tools = tools;
    state->context.db = database;
    state->context.instance = 2;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port is
    // known only after the start and is read back for the base URL. The state is filled before the
    // router is made from it.
    auto s = http_server::Server::start(server_options(state, 0), make_router(state));
    ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
    server = std::move(*s);
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server->stop(); }

  // Creates an access token and returns its secret for use in a header. For both lists nullopt
  // means "no restriction"; an empty list is a different thing, a restriction that names nothing.
  std::string token(const std::string& name, OptList scope = std::nullopt,
                    OptList ips = std::nullopt) {
    auto c = db_create_mcp_token(*database, name, scope, ips);
    EXPECT_TRUE(c.ok());
    return c->token;
  }
  // Reads the stamp from the database itself instead of asking the server. The guard holds the
  // connection until the function returns. A failed query reads as nullopt too, just like a token
  // that was never used.
  std::optional<std::string> last_used(const std::string& name) {
    auto g = db::lock_conn(database->conn);
    auto v = (*g)->query_text("SELECT last_used_at FROM mcp_tokens WHERE name = ?1", name);
    return v.ok() ? *v : std::nullopt;
  }
  // Opens a session with the given credentials. It works on a copy of the headers, so a caller can
  // reuse its own list, and offers both reply types a streamable MCP client has to accept.
  Reply initialize(const std::vector<std::pair<std::string, std::string>>& auth) {
    auto headers = auth;
    headers.emplace_back("Accept", "application/json, text/event-stream");
    headers.emplace_back("Content-Type", "application/json");
    return send("POST", base + "/mcp", headers, kInitialize);
  }

  // Declared first and therefore destroyed last: the directory must outlive the server, the state
  // and the database handle that has its file open in it.
  testing::TempDir dir;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<McpHostState> state;
  std::unique_ptr<http_server::Server> server;
  std::string base;
};

TEST_F(HostRoutes, StreamableEndpointAdmitsOnlyWhatItMay) {
  auto plain = token("plain");
  auto scoped = token("scoped", std::vector<std::string>{"local"});
  auto revoked = token("revoked");
  auto far_only = token("far", std::nullopt, std::vector<std::string>{"10.0.0.7", "192.168.1.0/24"});
  auto loopback = token("loop", std::nullopt, std::vector<std::string>{"127.0.0.0/8"});
  {
    // The inner block gives the connection back before any request is sent. The server uses the
    // same database object, so a guard held across a request would keep its token lookup waiting.
    auto g = db::lock_conn(database->conn);
    ASSERT_TRUE((*g)->execute("UPDATE mcp_tokens SET revoked = 1 WHERE name = 'revoked'").ok());
  }
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string what;
    H auth;
    std::optional<std::string> refusal;  // none: admitted
  };
  // The prefix is matched by case. A bare install token is accepted as it is, but "bearer " in
  // lower case is not stripped, so the whole header value is taken for a token and refused as
  // invalid rather than as missing.
  std::vector<Case> cases = {
      {"no header", {}, "缺少 Authorization: Bearer <token>"},
      {"unknown token", {{"Authorization", "Bearer nope"}}, "无效 token"},
      {"install token", {{"Authorization", "Bearer " + state->install_token}}, std::nullopt},
      {"install token without prefix", {{"Authorization", state->install_token}}, std::nullopt},
      {"lower-case prefix", {{"Authorization", "bearer " + state->install_token}}, "无效 token"},
      {"access token", {{"Authorization", "Bearer " + plain}}, std::nullopt},
      {"scoped token", {{"Authorization", "Bearer " + scoped}}, std::string(kScopedOnStreamable)},
      {"revoked token", {{"Authorization", "Bearer " + revoked}}, "无效 token"},
      {"allow-list without loopback", {{"Authorization", "Bearer " + far_only}}, std::string(kAllowlistRefused)},
      {"allow-list with loopback", {{"Authorization", "Bearer " + loopback}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = initialize(c.auth);
    // A refusal must be complete: status, exact body and no session id, so a rejected client
    // cannot go on with a session. An admitted one must get both an id and the server's configured
    // name.
    if (c.refusal) {
      EXPECT_EQ(r.status, 401) << c.what;
      EXPECT_EQ(r.body, mcp_auth_error_body(*c.refusal)) << c.what;
      EXPECT_FALSE(r.session) << c.what;
    } else {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
      EXPECT_TRUE(r.session) << c.what;
      EXPECT_EQ(r.json().at("result").at("serverInfo").at("name"), "brinvel") << c.what;
    }
  }
  // Pins the text of the error body including its key order, since the loop above compares against
  // the same function and would not notice a change in it.
  EXPECT_EQ(mcp_auth_error_body("x"), R"({"error":"x","kind":"auth","ok":false})");
  // A known token is stamped even when its scope then refuses it.
  EXPECT_TRUE(last_used("plain"));
  EXPECT_TRUE(last_used("scoped"));
  // A revoked token counts as unknown, so presenting it leaves no stamp, unlike the scoped one
  // that was recognised first and refused afterwards.
  EXPECT_FALSE(last_used("revoked"));
}

// Follows one session from its opening to its end. A missing id (400) and an unknown id (404) are
// told apart, and an ended session answers like one that never existed.
TEST_F(HostRoutes, SessionsAreRequiredKeptAndEnded) {
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + state->install_token}};
  auto init = initialize(auth);
  ASSERT_EQ(init.status, 200);
  ASSERT_TRUE(init.session);
  // Takes the id as an optional so that nullopt leaves the header out altogether, which is a
  // different case from sending an id the server does not know.
  auto with = [&](std::optional<std::string> id) {
    auto h = auth;
    h.emplace_back("Content-Type", "application/json");
    if (id) h.emplace_back("Mcp-Session-Id", *id);
    return h;
  };
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  auto no_session = send("POST", base + "/mcp", with(std::nullopt), list);
  EXPECT_EQ(no_session.status, 400);
  auto unknown = send("POST", base + "/mcp", with("not-a-session"), list);
  EXPECT_EQ(unknown.status, 404);
  auto listed = send("POST", base + "/mcp", with(init.session), list);
  EXPECT_EQ(listed.status, 200);
  // The tools listed here come from mcp_tool_router(), not from the registry the fixture filled
  // for the private RPC route.
  EXPECT_EQ(listed.json().at("result").at("tools"), mcp_tool_router().sorted_definitions());
  auto note = send("POST", base + "/mcp", with(init.session), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // A message without an id is a notification: there is nothing to answer, so it is acknowledged
  // with 202 instead of a JSON-RPC result.
  EXPECT_EQ(note.status, 202);
  // A member given twice, at the top or deeper down, is a parse error as on
  // /mcp-rpc: which of the two names the tool is no choice of the parser's.
  for (const char* twice : {R"({"jsonrpc":"2.0","id":4,"method":"tools/list","method":"tools/call"})",
                            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"a","name":"b"}})"}) {
    auto r = send("POST", base + "/mcp", with(init.session), twice);
    EXPECT_EQ(r.status, 400) << twice;
    EXPECT_EQ(r.json().at("error").at("code"), kParseError) << twice;
    EXPECT_THAT(r.json().at("error").at("message").get<std::string>(), HasSubstr("duplicate field")) << twice;
  }
  // "ping" works on /mcp-rpc but is not offered on /mcp, so the call ends as invalid parameters.
  // The two routes have separate sets of tools, and a name known to one must not leak into the
  // other.
  auto call = send("POST", base + "/mcp", with(init.session),
                   R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ping","arguments":{}}})");
  EXPECT_EQ(call.json().at("error").at("code"), kInvalidParams);
  EXPECT_EQ(call.json().at("error").at("message"), "tool not found");
  // Still one session: the refused and malformed posts above have neither opened a further one nor
  // ended this one.
  EXPECT_EQ(state->sessions->size(), 1u);
  EXPECT_EQ(send("DELETE", base + "/mcp", with(init.session)).status, 200);
  EXPECT_EQ(state->sessions->size(), 0u);
  EXPECT_EQ(send("POST", base + "/mcp", with(init.session), list).status, 404);
  // Sent without a session id, yet answered as a parse error, so the body is parsed before a
  // session is demanded. The status could not show this, since a missing session gives 400 as
  // well; the error code does.
  auto garbage = send("POST", base + "/mcp", with(std::nullopt), "{not json");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.json().at("error").at("code"), kParseError);
}

// With an idle limit of zero any elapsed time is too long. The sleep makes sure the clock has
// moved on. The lookup must return null, and the expired session must no longer be counted
// afterwards.
TEST_F(HostRoutes, SessionsExpireWhenIdle) {
  SessionManager sessions(std::chrono::seconds(0));
  auto id = sessions.create(std::make_shared<McpServer>());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sessions.find(id), nullptr);
  EXPECT_EQ(sessions.size(), 0u);
}

// Room for three sessions, with an idle limit far longer than the test, so that a session can
// vanish here only because of the cap.
TEST_F(HostRoutes, SessionsPastTheCapEndTheOneUnusedLongest) {
  SessionManager sessions(std::chrono::seconds(300), 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(sessions.create(std::make_shared<McpServer>()));
    // Keeps the times of last use apart. With equal times it would be open which session is the
    // oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(sessions.find(ids[0]), nullptr);  // now the most recently used
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // After the lookup of ids[0] the order from oldest to newest use is 1, 2, 0, so the fourth
  // session pushes out ids[1]. Going by creation time instead would have ended ids[0].
  sessions.create(std::make_shared<McpServer>());
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions.find(ids[1]), nullptr);
  EXPECT_NE(sessions.find(ids[0]), nullptr);
  EXPECT_NE(sessions.find(ids[2]), nullptr);
  // A long run of new sessions stays at the cap, so clients that never send DELETE cannot make the
  // table grow without end.
  for (int i = 0; i < 100; ++i) sessions.create(std::make_shared<McpServer>());
  EXPECT_EQ(sessions.size(), 3u);
}

TEST_F(HostRoutes, PrivateRpcRepliesWithItsEnvelope) {
  auto plain = token("ci");
  // An empty scope list still counts as a scope. This route admits scoped tokens, whereas /mcp
  // turns them away.
  auto scoped = token("scoped", std::vector<std::string>{});
  auto far_only = token("far", std::nullopt, std::vector<std::string>{"10.1.2.3"});
  using H = std::vector<std::pair<std::string, std::string>>;
  auto post = [&](H h, const std::string& body) {
    h.emplace_back("Content-Type", "application/json");
    return send("POST", base + "/mcp-rpc", h, body);
  };
  // The tool does not exist on purpose: the "notfound" reply proves that the caller got past the
  // token check without any tool having to run.
  const std::string call = R"({"tool":"no_such_tool","source":"agent"})";
  struct Case {
    std::string what;
    H auth;
    std::string body;
    long status;
    std::string reply;
  };
  // Refused credentials give 401 and an envelope with the instance id. A failure of the call
  // itself travels in a 200 reply, and for an unknown tool that envelope carries no instance id.
  // Here a missing header reads the same as a wrong token.
  std::vector<Case> cases = {
      {"no header", {}, call, 401, R"({"error":"无效 token","instance_id":2,"kind":"auth","ok":false})"},
      {"wrong token", {{"Authorization", "Bearer wrong"}}, call, 401,
       R"({"error":"无效 token","instance_id":2,"kind":"auth","ok":false})"},
      {"install token", {{"Authorization", "Bearer " + state->install_token}}, call, 200,
       R"({"error":"未知工具 no_such_tool","kind":"notfound","ok":false})"},
      {"access token", {{"Authorization", "Bearer " + plain}}, call, 200,
       R"({"error":"未知工具 no_such_tool","kind":"notfound","ok":false})"},
      {"scoped access token", {{"Authorization", "Bearer " + scoped}}, call, 200,
       R"({"error":"未知工具 no_such_tool","kind":"notfound","ok":false})"},
      {"allow-list without loopback", {{"Authorization", "Bearer " + far_only}}, call, 401,
       Json{{"error", kAllowlistRefused}, {"instance_id", 2}, {"kind", "auth"}, {"ok", false}}.dump()},
  };
  for (const auto& c : cases) {
    auto r = post(c.auth, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
  // The token is judged before the body: a bad body is refused for what it
  // is with a token (text that is no JSON, too deep or repeating a member is
  // a bad request, JSON of the wrong shape cannot be processed), and never
  // looked at without one.
  // The refusal says why in plain text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Only this start is fixed, the rest being the parser's own words. The check below therefore
  // compares the prefix and asks for some text after it.
  const std::string unparsed = "Failed to parse the request body as JSON: ";
  struct Refused {
    std::string body;
    long status;
    std::string says;  // the whole reply, or its start for a parser's words
  };
  // The 400 cases fail in parsing: a repeated member, plain text, and 100000 nested arrays, which
  // must be turned down by depth and not followed to the bottom. The 422 cases are valid JSON of
  // the wrong shape. A bare null is treated like an object without its "tool" member.
  for (const auto& [body, status, says] :
       std::vector<Refused>{{R"({"args":{}})", 422, "Failed to deserialize the JSON body: missing field `tool`"},
                            {"null", 422, "Failed to deserialize the JSON body: missing field `tool`"},
                            {R"({"tool":"a","tool":"b"})", 400, unparsed},
                            {R"({"tool":5})", 422,
                             "Failed to deserialize the JSON body: invalid type: integer `5`, expected a string (field "
                             "`tool`)"},
                            {R"({"tool":"ping","source":["a"]})", 422,
                             "Failed to deserialize the JSON body: invalid type: sequence, expected a string (field "
                             "`source`)"},
                            {"[1]", 422, "Failed to deserialize the JSON body: invalid type: sequence, expected struct RpcCall"},
                            // A misspelt member would have run the tool without its arguments.
                            {R"({"tool":"ping","arguments":{}})", 422,
                             "Failed to deserialize the JSON body: unknown field `arguments`; the fields are `tool`, "
                             "`args`, `source`, `caller_session_id`"},
                            {"nonsense", 400, unparsed},
                            {deep, 400, unparsed}}) {
    auto r = post({{"Authorization", "Bearer " + state->install_token}}, body);
    // Cut to 40 characters because the nested body is 200000 characters long and would flood the
    // failure output.
    EXPECT_EQ(r.status, status) << body.substr(0, 40);
    EXPECT_TRUE(r.json().is_discarded()) << body.substr(0, 40);
    if (status == 400)
      EXPECT_TRUE(r.body.starts_with(says) && r.body.size() > says.size()) << r.body;
    else
      EXPECT_EQ(r.body, says);
    // The same body with a wrong token: the reply must be identical for each case, whatever is
    // wrong with the body, so it tells a stranger nothing about it.
    auto without = post({{"Authorization", "Bearer wrong"}}, body);
    EXPECT_EQ(without.status, 401) << body.substr(0, 40);
    EXPECT_EQ(without.body, R"({"error":"无效 token","instance_id":2,"kind":"auth","ok":false})");
  }
  // Neither request carries a token, and still a known path with the wrong method gives 405 and an
  // unknown path 404: routing is settled before credentials are looked at.
  EXPECT_EQ(send("GET", base + "/mcp-rpc", {}).status, 405);
  EXPECT_EQ(send("GET", base + "/elsewhere", {}).status, 404);
}

// Unreadable restrictions must close, not open. Treating a damaged column like an absent one would
// turn a limited token into an unlimited one.
TEST_F(HostRoutes, ADamagedScopeAdmitsNothingInsteadOfEverything) {
  auto limited = token("limited", std::vector<std::string>{"local"});
  auto walled = token("walled", std::nullopt, std::vector<std::string>{"127.0.0.1"});
  {
    // Written into the rows directly to get damaged values: one text that is no JSON, and one
    // valid array whose element is a number instead of a string. The block ends before the first
    // request so that the connection is free for the server.
    auto g = db::lock_conn(database->conn);
    ASSERT_TRUE((*g)->execute("UPDATE mcp_tokens SET scope_workspace_ids = 'not json' WHERE name = 'limited'").ok());
    ASSERT_TRUE((*g)->execute("UPDATE mcp_tokens SET ip_allowlist = '[1]' WHERE name = 'walled'").ok());
  }
  auto post = [&](const std::string& t) {
    return send("POST", base + "/mcp-rpc", {{"Authorization", "Bearer " + t}, {"Content-Type", "application/json"}},
                R"({"tool":"ping","source":"agent"})");
  };
  auto r = post(limited);
  EXPECT_EQ(r.status, 200);
  // The token is still recognised and the call runs, but its scope has become an empty list. A
  // token without any scope would report "full" here.
  EXPECT_EQ(r.json().at("data").at("scope").dump(), R"({"limited_to":[]})");
  EXPECT_EQ(post(walled).status, 401);
}

TEST_F(HostRoutes, HealthAdmitsTheInstallTokenOnly) {
  auto plain = token("plain");
  auto ok = send("GET", base + "/mcp-rpc/health", {{"Authorization", "Bearer " + state->install_token}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"instance_id":2,"ok":true})");
  // The access token is valid on the other routes but not here. The refusal has no instance id,
  // unlike the one of /mcp-rpc.
  for (const auto& h : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Authorization", "Bearer " + plain}}, {{"Authorization", "Bearer wrong"}}}) {
    auto r = send("GET", base + "/mcp-rpc/health", h);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"无效 token","kind":"auth","ok":false})");
  }
  // The probe is given the RPC address and the instance it expects; nullopt as a result means
  // healthy. The server is instance 2, so expecting the default instance fails although the token
  // is right.
  EXPECT_EQ(probe_once(base + "/mcp-rpc", state->install_token, 2), std::nullopt);
  EXPECT_EQ(words(probe_once(base + "/mcp-rpc", state->install_token, std::nullopt)),
            "应答来自实例 #2 而非本实例 默认");
  // A refused install token is read as a sign that another instance holds the port, because an
  // instance would accept its own.
  EXPECT_EQ(words(probe_once(base + "/mcp-rpc", "other", 2)), "自己的 install token 被判无效 —— 端口被另一个 Brinvel 实例占用");
}

TEST_F(HostRoutes, CompanionForwardsCallsThroughTheEndpointFile) {
  auto file = dir / "mcp-rpc-instance-2.json";
  // The file must be claimed before it can be written, and the owner stays alive for the whole
  // test while the companion reads the file.
  auto owner = EndpointFileOwner::claim(file);
  ASSERT_TRUE(owner.ok()) << owner.error().text().shown(words_for_test());
  ASSERT_TRUE(owner->write({2, base + "/mcp-rpc", base + "/mcp", state->install_token}).ok());
  auto access = token("Claude Code");
  struct Case {
    std::string token;
    std::string envelope;
  };
  // An empty token makes the companion use the install token from the endpoint file. A refusal by
  // the host is not an error of the call: it comes back as the envelope, unchanged.
  for (const auto& c : std::vector<Case>{
           {"", R"({"data":{"instance_id":2,"pong":true,"scope":"full"},"instance_id":2,"ok":true})"},
           {access, R"({"data":{"instance_id":2,"pong":true,"scope":"full"},"instance_id":2,"ok":true})"},
           {"revoked-or-never-issued", R"({"error":"无效 token","instance_id":2,"kind":"auth","ok":false})"}}) {
    RpcForwardBackend backend(file, c.token);
    auto r = backend.call("ping", Json::object());
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->dump(), c.envelope);
  }
  // The stamp shows that the companion really sent the access token it was given. Had it used the
  // file's install token instead, the envelopes would look the same.
  EXPECT_TRUE(last_used("Claude Code"));
  // Without an endpoint file there is no address to call, so this is an error of the backend and
  // not an envelope.
  RpcForwardBackend missing(dir / "nowhere.json", "");
  auto r = missing.call("ping", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("读不到端点文件"));
}

TEST(McpAllowlist, LoopbackEntriesAdmit) {
  struct Case {
    std::vector<std::string> list;
    bool admits;
  };
  for (const auto& c : std::vector<Case>{{{"127.0.0.1"}, true},
                                         {{"::1"}, true},
                                         {{"localhost"}, true},
                                         {{"10.0.0.0/8", "127.0.0.0/8"}, true},
                                         {{"0.0.0.0/0"}, true},
                                         {{"10.0.0.1"}, false},
                                         {{"127.0.0.2"}, false},
                                         {{"127.0.0.1/33"}, false},
                                         {{"garbage"}, false},
                                         {{}, false}}) {
    EXPECT_EQ(allowlist_admits_loopback(c.list), c.admits) << Json(c.list).dump();
  }
}

// Each instance tries 16 ports, starting at its number modulo 16 and wrapping round. Instance 19
// starts at 47800 + 3 = 47803, like instance 3. In dev mode instance 15 starts at 47835, goes on
// with 47820 and ends at 47834.
TEST(McpHostPorts, RangeStartsAtTheInstanceOffset) {
  struct Case {
    bool dev;
    std::optional<std::uint32_t> instance;
    std::uint16_t first, second, last;
  };
  for (const auto& c : std::vector<Case>{{false, std::nullopt, 47800, 47801, 47815},
                                         {false, 3, 47803, 47804, 47802},
                                         {true, 3, 47823, 47824, 47822},
                                         {false, 19, 47803, 47804, 47802},
                                         {true, 15, 47835, 47820, 47834}}) {
    auto ports = candidate_ports(c.dev, c.instance);
    ASSERT_EQ(ports.size(), 16u);
    EXPECT_EQ(ports[0], c.first);
    EXPECT_EQ(ports[1], c.second);
    EXPECT_EQ(ports[15], c.last);
    // Sixteen different ports with the lowest at the base and the highest at base + 15 can only be
    // the full range, so the wrapping skips and repeats nothing.
    std::set<std::uint16_t> distinct(ports.begin(), ports.end());
    EXPECT_EQ(distinct.size(), 16u);
    std::uint16_t base = c.dev ? 47820 : 47800;
    EXPECT_EQ(*distinct.begin(), base);
    EXPECT_EQ(*distinct.rbegin(), base + 15);
  }
}

// The counter is passed by reference and advances with each call; the second argument is how many
// seconds the last serve lasted. Delays climb to 30 and stay there.
TEST(McpHostPorts, BackoffGrowsAndRestartsAfterALongServe) {
  std::uint32_t count = 0;
  std::vector<long> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(next_backoff(count, 0).count());
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 5, 10, 30, 30, 30}));
  // 59 seconds of serving do not count as a recovery and the delay stays at 30. From 60 on the
  // counter starts over, so the next delays are 1 and then 2.
  EXPECT_EQ(next_backoff(count, 59).count(), 30);
  EXPECT_EQ(next_backoff(count, 60).count(), 1);
  EXPECT_EQ(next_backoff(count, 0).count(), 2);
}

TEST(McpHostProbe, TransportErrorsAndInstanceLabels) {
  EXPECT_EQ(instance_label(std::nullopt), "默认");
  EXPECT_EQ(instance_label(7), "#7");
  // The kind of failure chooses the wording and the transport's message is kept in brackets. For a
  // kind without its own wording the message is passed on alone.
  EXPECT_THAT(describe_transport_error({http::FailureKind::Connect, "refused", {}}).shown(words_for_test()),
              HasSubstr("建连失败（refused）"));
  EXPECT_THAT(describe_transport_error({http::FailureKind::TimedOut, "slow", {}}).shown(words_for_test()),
              HasSubstr("5s 内无响应（slow）"));
  EXPECT_EQ(describe_transport_error({http::FailureKind::Other, "odd", {}}).shown(words_for_test()), "odd");
  // Nobody listens on this port of the range reserved for tests of other kinds.
  auto down = probe_once("http://127.0.0.1:1/mcp-rpc", "t", std::nullopt);
  ASSERT_TRUE(down);
  EXPECT_THAT(down->shown(words_for_test()), HasSubstr("建连失败"));
}

TEST(McpHostProbe, StateFlipsOnlyBetweenHealthyAndFailing) {
  McpHealth health;
  // Starts from a known healthy state, so that the first failure below is a real change.
  health.record_probe(std::nullopt);
  struct Step {
    std::optional<std::string> failure;
    bool changed;
    std::uint32_t failures;
  };
  // "changed" marks the crossing between healthy and failing, not a new error text, while the
  // count rises with each failure and drops to 0 at the first success.
  for (const auto& s : std::vector<Step>{{"down", true, 1},
                                         {"still down", false, 2},
                                         {"other text", false, 3},
                                         {std::nullopt, true, 0},
                                         {std::nullopt, false, 0}}) {
    auto r = health.record_probe(s.failure ? std::optional<FailureText>(*s.failure) : std::nullopt);
    EXPECT_EQ(r.changed, s.changed) << s.failures;
    EXPECT_EQ(r.failures, s.failures);
    auto snap = health.snapshot();
    EXPECT_EQ(snap.probe_failures, s.failures);
    // The text follows the latest probe even when nothing changed, and a success clears it.
    EXPECT_EQ(words(snap.last_probe_error), s.failure);
    if (!s.failure) {
      EXPECT_TRUE(snap.last_probe_ok);
    }
  }
}

// The install token is valid, so the refusal can only come from the foreign Host header: reaching
// the loopback address is not enough. The exact status is left open, but no session may come of
// it.
TEST_F(HostRoutes, OtherHostNamesAreRefused) {
  auto r = send("POST", base + "/mcp",
                {{"Authorization", "Bearer " + state->install_token}, {"Host", "attacker.example:80"},
                 {"Content-Type", "application/json"}},
                kInitialize);
  EXPECT_GE(r.status, 400);
  EXPECT_FALSE(r.session);
  EXPECT_EQ(state->sessions->size(), 0u);
}

// A whole start: the token, a port of the range, the published endpoint and
// the endpoint file, and the end at stop.
TEST(McpHostStart, PublishesTheEndpointAndServesUntilStopped) {
  testing::TempDir dir;
  auto opened = db::Database::open((dir / "sessions.db").string());
  ASSERT_TRUE(opened.ok());
  HostConfig config;
  config.identifier = "com.quendal.tauri";
  config.data_dir = dir.path();
  config.instance = 13;
  config.database = std::make_shared<db::Database>(std::move(*opened));
  // A null keyring stands for a machine without one. The install token is then kept in a file in
  // the data directory, which the test reads further down.
  config.keyring = [] { return std::unique_ptr<TokenKeyring>(); };
  McpHost host(config);
  const auto& health = *host.health();
  const auto& published = *host.published();
  host.start();
  // The endpoint is published before the file is written; serving comes last.
  ASSERT_TRUE(testing::wait_until([&] { return health.snapshot().serving; }));
  ASSERT_TRUE(published.endpoint());
  auto endpoint = *published.endpoint();
  // Instance 13 tries 47813 first, but that port may be taken on the machine, so only the range
  // 47800 to 47815 is checked.
  EXPECT_GE(endpoint.port, 47800);
  EXPECT_LT(endpoint.port, 47816);
  auto file = dir / "mcp-rpc-instance-13.json";
  // The file holds the install token in clear text, so only its owner may read it.
  EXPECT_EQ(testing::mode_of(file), 0600u);
  auto doc = Json::parse(testing::read_text(file));
  std::string port = std::to_string(endpoint.port);
  auto token = testing::read_text(dir / ".mcp-install-token-instance-13");
  EXPECT_EQ(testing::mode_of(dir / ".mcp-install-token-instance-13"), 0600u);
  EXPECT_EQ(doc.dump(), Json({{"instance_id", 13},
                              {"mcpUrl", "http://127.0.0.1:" + port + "/mcp"},
                              {"token", token},
                              {"url", "http://127.0.0.1:" + port + "/mcp-rpc"}})
                            .dump());
  EXPECT_EQ(published.install_token(), token);
  // The published address, token and instance must fit together: a real probe is the check that
  // they name this running host.
  EXPECT_EQ(probe_once(endpoint.rpc_url, token, 13), std::nullopt);
  // Taken just before the stop, so that the comparison below sees only what the stop itself
  // changed.
  auto running = health.snapshot();
  host.stop();
  EXPECT_FALSE(published.endpoint());
  EXPECT_FALSE(health.snapshot().serving);
  // A stop asked for is neither a restart nor a serve error.
  EXPECT_EQ(health.snapshot().restarts, running.restarts);
  EXPECT_EQ(words(health.snapshot().last_serve_error), words(running.last_serve_error));
  // The token stays published after the stop, unlike the endpoint, which would point to a closed
  // port.
  EXPECT_EQ(published.install_token(), token);
  // The file goes with the port it named.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace brinvel::mcp_host

namespace brinvel::mcp_host {
namespace {

// A start that cannot write its endpoint file fails, is counted, leaves no
// endpoint published, and the next start after the back-off succeeds.
TEST(McpHostStart, AFailedStartIsRetriedAfterTheBackoff) {
  testing::TempDir dir;
  auto blocker = dir / "mcp-rpc-instance-14.json";
  // A directory under the name of the endpoint file makes writing that file fail for as long as it
  // exists.
  std::filesystem::create_directories(blocker);
  HostConfig config;
  config.identifier = "com.quendal.tauri";
  config.data_dir = dir.path();
  config.instance = 14;
  // The token is resolved once per run, not again at each restart.
  auto keyring_opened = std::make_shared<std::atomic<int>>(0);
  // Counts how often the keyring is asked for. The counter is atomic because the host may call
  // this from its own thread, and shared so that the callback keeps it alive.
  config.keyring = [keyring_opened] {
    ++*keyring_opened;
    return std::unique_ptr<TokenKeyring>();
  };
  McpHost host(config);
  const auto& health = *host.health();
  host.start();
  // Waits for the counted failure, not for a fixed time. The directory is still in the way, so an
  // early retry would fail as well.
  ASSERT_TRUE(testing::wait_until([&] { return health.snapshot().restarts > 0; }));
  auto failed = health.snapshot();
  EXPECT_FALSE(failed.serving);
  ASSERT_TRUE(failed.last_serve_error);
  EXPECT_THAT(failed.last_serve_error->shown(words_for_test()), HasSubstr(blocker.string()));
  EXPECT_FALSE(host.published()->endpoint());
  std::filesystem::remove(blocker);
  // Leaves time for the back-off: the first three delays are 1, 2 and 5 seconds, 8 in all, and
  // several may have passed before the directory was removed.
  ASSERT_TRUE(testing::wait_until([&] { return health.snapshot().serving; }, std::chrono::seconds(15)));
  EXPECT_TRUE(host.published()->endpoint());
  // The same path is now a file written by the successful start, with the mode of any other
  // endpoint file.
  EXPECT_EQ(testing::mode_of(blocker), 0600u);
  EXPECT_EQ(keyring_opened->load(), 1);
  host.stop();
}

// Two programs in one process (two instances, as the tests and a runner
// beside the window make) each publish to their own state: neither sees the
// other's endpoint, token or health, and one stopping leaves the other's
// endpoint published.
TEST(McpHostStart, TwoHostsInOneProcessPublishOnlyTheirOwnEndpoint) {
  // The host is the last member and so is destroyed first, before the endpoint and health it
  // publishes to and before its directory.
  struct Program {
    testing::TempDir dir;
    std::shared_ptr<app::McpEndpoint> published = std::make_shared<app::McpEndpoint>();
    std::shared_ptr<McpHealth> health = std::make_shared<McpHealth>();
    std::unique_ptr<McpHost> host;
  };
  std::vector<std::unique_ptr<Program>> programs;
  // The two prefer different ports, 47815 for instance 15 and 47800 for 16, since 16 modulo 16 is
  // 0.
  for (std::uint32_t instance : {15u, 16u}) {
    auto p = std::make_unique<Program>();
    HostConfig config;
    config.identifier = "com.quendal.tauri";
    config.data_dir = p->dir.path();
    config.instance = instance;
    config.keyring = [] { return std::unique_ptr<TokenKeyring>(); };
    config.published = p->published;
    config.health = p->health;
    p->host = std::make_unique<McpHost>(config);
    // The host must use the very object it was given. A copy would leave the program watching an
    // endpoint that never changes.
    EXPECT_EQ(p->host->published(), p->published);
    p->host->start();
    programs.push_back(std::move(p));
  }
  auto& a = *programs[0];
  auto& b = *programs[1];
  // Both must be serving before they are compared, otherwise one might not have published its
  // endpoint yet.
  for (auto* p : {&a, &b}) ASSERT_TRUE(testing::wait_until([p] { return p->health->snapshot().serving; }));
  auto ea = a.published->endpoint(), eb = b.published->endpoint();
  ASSERT_TRUE(ea && eb);
  EXPECT_NE(ea->port, eb->port);
  EXPECT_NE(a.published->install_token(), b.published->install_token());
  EXPECT_EQ(a.published->install_token(), testing::read_text(a.dir / ".mcp-install-token-instance-15"));
  EXPECT_EQ(b.published->install_token(), testing::read_text(b.dir / ".mcp-install-token-instance-16"));
  // Each endpoint answers with its own instance, and a probe round records
  // into the health of the program whose endpoint it probed.
  probe_round(*a.health, *a.published, 15, nullptr);
  EXPECT_TRUE(a.health->snapshot().last_probe_ok);
  EXPECT_FALSE(b.health->snapshot().last_probe_ok);
  // Deliberately asks b for instance 15 while it serves 16. The mismatch is a failure and must
  // land in b's health alone, leaving a's count at 0.
  probe_round(*b.health, *b.published, 15, nullptr);
  EXPECT_EQ(b.health->snapshot().probe_failures, 1u);
  EXPECT_EQ(a.health->snapshot().probe_failures, 0u);

  a.host->stop();
  EXPECT_FALSE(a.published->endpoint());
  EXPECT_FALSE(a.health->snapshot().serving);
  ASSERT_TRUE(b.published->endpoint());
  // Compared with the copy taken before a stopped: the same port shows that b was neither
  // withdrawn nor moved to another one.
  EXPECT_EQ(b.published->endpoint()->port, eb->port);
  EXPECT_TRUE(b.health->snapshot().serving);
  // Published state alone could be stale, so a last probe checks that b still answers with its own
  // token and instance.
  EXPECT_EQ(probe_once(eb->rpc_url, *b.published->install_token(), 16), std::nullopt);
  b.host->stop();
}

}  // namespace
}  // namespace brinvel::mcp_host
