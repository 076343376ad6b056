// The Claude proxy end to end on loopback: a Messages client, the proxy with
// a Codex login in a temporary home, and a Responses stand-in as the ChatGPT
// back end.
#include "proxies/claude_proxy.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/encoding.h"
#include "base/testing.h"
#include "proxies/anthropic_events.h"
#include "proxies/standin_upstream.h"
#include "proxies/takeover.h"

namespace brinvel::proxies {
namespace {

using namespace std::chrono_literals;
using http_server::Request;
using http_server::Responder;

// The token most tests hand to proxy->start(), and the one written into the marker elsewhere. It
// is far longer than ten characters, so the prefix cut from it below is a near miss and not the
// whole token.
const std::string kToken = "client-token-of-this-installation";

// Builds the event stream of one complete answer. The text travels twice: in pieces as deltas,
// which a streamed reply is made from, and whole in the response.completed event together with the
// usage, which a reply in one piece can be made from. One fixture therefore serves both kinds of
// request.
std::string responses_stream(const std::string& text) {
  std::string out;
  // Each event repeats its type in the "event:" line and ends with an empty line, without which an
  // event stream parser would not deliver it.
  auto ev = [&](const Json& j) { out += "event: " + j["type"].get<std::string>() + "\ndata: " + j.dump() + "\n\n"; };
  ev({{"type", "response.created"}, {"response", {{"output", Json::array()}}}});
  ev({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", {{"type", "message"}}}});
  // Pieces of three bytes: "Hello there" leaves as "Hel", "lo ", "the" and "re". The cut counts
  // bytes, so the text has to be ASCII; dump() throws on half a UTF-8 character.
  for (std::size_t i = 0; i < text.size(); i += 3)
    ev({{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", text.substr(i, 3)}});
  ev({{"type", "response.output_item.done"}, {"output_index", 0}});
  ev({{"type", "response.completed"},
      {"response", {{"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
                    {"usage", {{"input_tokens", 9}, {"output_tokens", 4}}}}}});
  return out;
}

struct ClaudeProxyServerTest : ::testing::Test {
  brinvel::testing::TempDir home;
  brinvel::testing::EnvGuard env;
  testing::StandinUpstream up;
  std::optional<std::string> stored;  // the upstream base setting
  std::unique_ptr<ClaudeProxy> proxy;

  // The three variables point below the temporary home, so the auth.json that login() writes and
  // the marker of the take-over are found there and not in the real home of whoever runs the
  // tests.
  ClaudeProxyServerTest() {
    env.set("HOME", home.path().string());
    env.set("CODEX_HOME", (home / "codex").string());
    env.set("CLAUDE_CONFIG_DIR", (home / "claude").string());
    ClaudeProxyOptions o;
    o.upstream_base = up.origin() + "/backend-api/codex";
    // Returns the member by value at each call, so a test changes the setting just by assigning to
    // stored. While it is empty, upstream_base above stays in force.
    o.stored_upstream_base = [this] { return stored; };
    o.connect = 2000ms;
    o.head = 5000ms;
    // Port 0 lets the system pick a free port, so tests can run side by side. Requests have to ask
    // proxy->port() for the real one.
    proxy = std::make_unique<ClaudeProxy>(0, o);
    // The default back end answers 200 with a finished stream whatever was asked. A test that
    // needs another answer replaces this function before it sends its request.
    up.answer = [](const Request&, Responder& w) {
      w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
      w.write(responses_stream("Hello there"));
      w.end();
    };
  }
  // A ChatGPT login whose id token is valid for an hour (no renewal), with
  // or without an account id among its claims.
  void login(std::optional<std::string> account) {
    Json claims{{"exp", std::time(nullptr) + 3600}, {"email", "a@b.c"}};
    // The account id sits one level down, under a claim whose name is a URL. With no account the
    // whole claim is absent, which is how a test gets a login without an account header.
    if (account) claims["https://api.openai.com/auth"] = {{"chatgpt_account_id", *account}};
    // Header, claims and a fixed third part joined by dots. The signature is no real one; these
    // tests need only claims that can be decoded.
    std::string id_token = encoding::base64url_encode(R"({"alg":"none"})") + "." +
                           encoding::base64url_encode(claims.dump()) + ".sig";
    std::filesystem::create_directories(home / "codex");
    brinvel::testing::write_text(
        home / "codex" / "auth.json",
        Json{{"tokens", {{"id_token", id_token}, {"access_token", "at-1"}, {"refresh_token", "rt-1"}}}}.dump());
  }
  http::Response messages(const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    return testing::call_proxy(proxy->port(), "POST", "/v1/messages", body, std::move(headers));
  }
  // Extracts the text of an error reply and checks its outer type on the way. It uses EXPECT and
  // not ASSERT because ASSERT returns without a value, which a function with a result cannot do.
  static std::string message_of(const http::Response& r) {
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("type", ""), "error") << r.body;
    return j["error"]["message"];
  }
};

TEST_F(ClaudeProxyServerTest, OnlyTheTakeoverTokenIsServed) {
  login(std::nullopt);
  ASSERT_TRUE(proxy->start("", std::nullopt, kToken).ok());
  EXPECT_EQ(testing::call_proxy(proxy->port(), "GET", "/health").body, "ok");
  // A caller without the token learns nothing of the routes, not even their methods.
  EXPECT_EQ(testing::call_proxy(proxy->port(), "GET", "/v1/messages", "", {{"x-api-key", kToken}}).status, 405);
  // The same request with the token got 405 just above. Here 401 has to win, which shows that the
  // credential is checked before the route's method.
  EXPECT_EQ(testing::call_proxy(proxy->port(), "GET", "/v1/messages").status, 401);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no credential", {}, 401},
      {"another key", {{"x-api-key", "sk-someone"}}, 401},
      {"a prefix of the token", {{"Authorization", "Bearer " + kToken.substr(0, 10)}}, 401},
      {"the token as bearer", {{"Authorization", "Bearer " + kToken}}, 200},
      {"the token as key", {{"x-api-key", kToken}}, 200},
  };
  // Both routes the agent calls, the count of tokens too: a refused caller
  // gets neither the back end nor the body parser.
  for (const char* path : {"/v1/messages", "/v1/messages/count_tokens"}) {
    // Five callers on two paths make ten requests. The token is accepted in either header, while a
    // missing, foreign or shortened one gets the same 401 and the same text.
    for (const auto& c : cases) {
      auto r = testing::call_proxy(proxy->port(), "POST", path,
                                   R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})", c.headers);
      EXPECT_EQ(r.status, c.status) << path << ", " << c.what << ": " << r.body;
      if (c.status == 401) {
        EXPECT_EQ(message_of(r), "Claude 代理令牌无效") << path << ", " << c.what;
      }
    }
  }
  // Four of the ten requests are answered with 200, but only the two to /v1/messages go on to the
  // back end. The token counts are answered without it, so a total of 4 would mean that counting
  // had begun to cost a call.
  EXPECT_EQ(up.count(), 2u) << "refused requests never reach the back end";
}

// Started without a token (the row that starts it by hand), the proxy admits
// the token of the take-over's marker as the marker stands at each request:
// written, replaced by the take-over, removed.
TEST_F(ClaudeProxyServerTest, AChangedMarkerIsSeenByTheNextRequest) {
  login(std::nullopt);
  // With no token given here, the marker file alone decides who is admitted. The proxy is not
  // started again until the end of the test, so each change below has to be picked up while it
  // runs.
  ASSERT_TRUE(proxy->start("", std::nullopt, std::nullopt).ok());
  const auto marker = home / "claude" / kClaudeReuseMarkerName;
  // As the take-over writes it: a new file put in the old one's place.
  auto write_marker = [&](const std::string& token) {
    brinvel::testing::write_text(marker.string() + ".new", Json{{"active", true}, {"clientToken", token}}.dump());
    // The rename puts a complete file in the old one's place in one step, so a request in between
    // reads either the old marker or the new one, never half of it.
    std::filesystem::rename(marker.string() + ".new", marker);
  };
  const std::string ask = R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})";
  auto status_with = [&](const std::string& token) { return messages(ask, {{"x-api-key", token}}).status; };

  EXPECT_EQ(status_with(kToken), 401) << "no marker, no token admitted";
  write_marker(kToken);
  EXPECT_EQ(status_with(kToken), 200);
  EXPECT_EQ(status_with(kToken), 200);
  write_marker("the-next-token");
  EXPECT_EQ(status_with("the-next-token"), 200);
  EXPECT_EQ(status_with(kToken), 401) << "the replaced token is no longer admitted";
  // The content is byte for byte that of the first marker, so its size cannot tell the two apart.
  // The token has to be admitted again all the same.
  write_marker(kToken);
  EXPECT_EQ(status_with(kToken), 200) << "the same size again, another file";
  std::filesystem::remove(marker);
  EXPECT_EQ(status_with(kToken), 401) << "the take-over switched off";
  // A token given at start wins over the marker's.
  write_marker("the-marker-token");
  // A second start() on the running proxy succeeds and brings in the given token without a stop()
  // before it.
  ASSERT_TRUE(proxy->start("", std::nullopt, kToken).ok());
  EXPECT_EQ(status_with(kToken), 200);
  EXPECT_EQ(status_with("the-marker-token"), 401);
}

TEST_F(ClaudeProxyServerTest, StreamsAndWholeAnswersUnderTheCodexLogin) {
  login("acct-9");
  // The blanks around the model name are dropped: status() reports "gpt-up", and that same trimmed
  // name goes to the client and to the back end.
  ASSERT_TRUE(proxy->start("  gpt-up  ", std::nullopt, kToken).ok());
  EXPECT_EQ(proxy->status().model, "gpt-up");
  const std::string ask = R"({"model":"claude-opus","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto streamed = messages(ask, {{"x-api-key", kToken}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  auto ev = testing::read_events(streamed.body);
  std::string text;
  // Only text deltas are joined, in the order they came. The four pieces of the back end have to
  // add up to the full text, with nothing lost or repeated from the final response.
  for (const auto& [name, data] : ev)
    if (name == "content_block_delta" && data["delta"]["type"] == "text_delta") text += data["delta"]["text"];
  EXPECT_EQ(text, "Hello there");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front().first, "message_start");
  EXPECT_EQ(ev.front().second["message"]["model"], "gpt-up");
  EXPECT_EQ(ev.back().first, "message_stop");

  // Kept as a copy, because the later requests change what up.last() returns and this one's
  // session id is compared with theirs further down.
  Request seen = up.last();
  EXPECT_EQ(seen.path, "/backend-api/codex/responses");
  EXPECT_EQ(seen.header("authorization"), "Bearer at-1");
  EXPECT_EQ(seen.header("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(seen.header("originator"), "codex_cli_rs");
  EXPECT_EQ(seen.header("openai-beta"), "responses=experimental");
  // 36 characters is the length of a UUID written with its hyphens. value_or("") turns a missing
  // header into a failed comparison instead of an access to an empty optional.
  EXPECT_EQ(seen.header("session_id").value_or("").size(), 36u);
  Json sent = Json::parse(seen.body);
  EXPECT_EQ(sent["model"], "gpt-up") << "the request's own model never reaches the back end";
  EXPECT_EQ(sent["stream"], true);

  auto whole = messages(R"({"stream":false,"messages":[{"role":"user","content":"hi"}]})", {{"x-api-key", kToken}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  Json message = Json::parse(whole.body);
  EXPECT_EQ(message["content"][0]["text"], "Hello there");
  EXPECT_EQ(message["usage"]["output_tokens"], 4);
  EXPECT_EQ(message["id"].get<std::string>().rfind("msg_", 0), 0u);
  EXPECT_NE(up.last().header("session_id"), seen.header("session_id")) << "a session id per request";

  // The stored setting replaces the built-in back end for the next request.
  stored = up.origin() + "/gateway/codex/ ";
  // No restart lies between the assignment and this request. The trailing slash and blank of the
  // setting are removed before "/responses" is appended, so the path holds no double slash.
  ASSERT_EQ(messages(ask, {{"x-api-key", kToken}}).status, 200);
  EXPECT_EQ(up.last().path, "/gateway/codex/responses");
}

TEST_F(ClaudeProxyServerTest, LoginAndBackEndFailures) {
  ASSERT_TRUE(proxy->start("", std::nullopt, kToken).ok());
  // No login() has run yet, so there is no auth.json. The proxy answers this by itself, as the
  // zero count of back end requests confirms.
  auto no_login = messages("{}", {{"x-api-key", kToken}});
  EXPECT_EQ(no_login.status, 401);
  EXPECT_EQ(message_of(no_login), "Codex 未登录（~/.codex/auth.json 为空），无法复用登录");
  EXPECT_EQ(up.count(), 0u);

  login(std::nullopt);
  // The body is longer than the proxy quotes: of the 2000 characters, the first 800 and an
  // ellipsis reach the client. The status 429 is passed on unchanged, so a client can still tell a
  // rate limit from other failures.
  up.answer = [](const Request&, Responder& w) { w.reply(429, "text/plain", std::string(2000, 'y')); };
  auto limited = messages("{}", {{"x-api-key", kToken}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(message_of(limited), "ChatGPT 后端返回 429: " + std::string(800, 'y') + "…");
  EXPECT_FALSE(up.last().header("chatgpt-account-id")) << "no account id, no header";

  up.answer = [](const Request&, Responder& w) {
    w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
    // Text, but no event that carries the final response.
    w.write("data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"x\"}\n\n");
    w.end();
  };
  // The back end said 200, but a whole message is built from a response object and not from
  // deltas. Without one the proxy reports 502 rather than passing on the lone "x".
  auto unfinished = messages(R"({"stream":false})", {{"x-api-key", kToken}});
  EXPECT_EQ(unfinished.status, 502);
  EXPECT_EQ(message_of(unfinished), "未能从 ChatGPT 后端响应中解析出结果");

  std::uint16_t dead_port;
  {
    testing::StandinUpstream gone;
    dead_port = gone.server->port();
  }
  stored = "http://127.0.0.1:" + std::to_string(dead_port);
  auto refused = messages("{}", {{"x-api-key", kToken}});
  EXPECT_EQ(refused.status, 502);
  // Only the start of the text is compared, since the rest comes from the transport and can differ
  // between systems.
  EXPECT_EQ(message_of(refused).rfind("上游请求失败: ", 0), 0u);
}

}  // namespace
}  // namespace brinvel::proxies
