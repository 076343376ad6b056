// The Anthropic-chat proxy on loopback between a Messages client and a Chat
// Completions stand-in upstream.
#include "proxies/anthropic_chat_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http.h"
#include "base/http_upstream.h"
#include "base/testing.h"
#include "proxies/anthropic_events.h"
#include "proxies/standin_upstream.h"

namespace brinvel::proxies {
namespace {

using namespace std::chrono_literals;
using http_server::Request;
using http_server::Responder;

struct ChatProxyTest : ::testing::Test {
  testing::StandinUpstream up;
  AnthropicChatProxy proxy{0, AnthropicChatLimits{2000ms, 5000ms}};
  // Needs a running proxy, since the port is read at the time of the call; a test runs start or
  // ensure first.
  http::Response call(const std::string& method, const std::string& path, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::call_proxy(proxy.port(), method, path, body, std::move(headers));
  }
  // Takes the message out of an error in the Messages API form. The check is an EXPECT because a
  // fatal ASSERT cannot be used in a function that returns a value.
  static std::string message_of(const http::Response& r) {
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("type", ""), "error") << r.body;
    return j["error"]["message"];
  }
};

TEST_F(ChatProxyTest, RoutesAndLocalAnswers) {
  // Started without ensure, so the proxy runs but has no upstream.
  ASSERT_TRUE(proxy.start().ok());
  EXPECT_EQ(call("GET", "/health", "").body, "ok");
  EXPECT_EQ(call("GET", "/v1/messages", "").status, 405);
  // An empty body still counts as one token. In the next check 40 letters give 10, which is four
  // characters to a token.
  EXPECT_EQ(call("POST", "/v1/messages/count_tokens", "").body, R"({"input_tokens":1})");
  EXPECT_EQ(call("POST", "/v1/messages/count_tokens", R"({"system":")" + std::string(40, 'a') + R"("})").body,
            R"({"input_tokens":10})");
  // The body is parsed before the upstream is looked for: broken JSON gives 400 here, while a
  // valid object below gets as far as the 503 for the missing upstream.
  auto bad = call("POST", "/v1/messages", "{nope");
  EXPECT_EQ(bad.status, 400);
  // Tests the prefix alone, because the parser's own wording follows it.
  EXPECT_EQ(message_of(bad).rfind("请求体不是合法 JSON: ", 0), 0u);
  auto none = call("POST", "/v1/messages", "{}");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(message_of(none), "协议转换代理未配置上游");
  auto st = proxy.status();
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.upstream);
}

TEST_F(ChatProxyTest, AdmitsOnlyTheProfileKeyAndStreamsToolCalls) {
  up.answer = [](const Request&, Responder& w) {
    w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
    // Split mid-line and inside a multi-byte character; no [DONE] at the end.
    std::string all = "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\"}}]}\n\n"
                      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
                      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"late\"}]},\"finish_reason\":\"tool_calls\"}]}\n\n";
    // The first cut falls between the two bytes of é and the second inside the word tool_calls, so
    // the proxy must join pieces before it decodes characters or lines.
    std::size_t cut1 = all.find("\xC3") + 1, cut2 = all.find("tool_calls") + 3;
    w.write(all.substr(0, cut1));
    w.write(all.substr(cut1, cut2 - cut1));
    w.write(all.substr(cut2));
  };
  // Also starts the proxy, as no start call comes before it. The trailing slash and the blanks
  // around the model are removed, which the checks on the status and on the sent body confirm.
  auto port = proxy.ensure(up.base() + "/", "  up-model ", "sk-profile");
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(proxy.status().upstream, up.base());
  // The stored key is judged on the head, on both routes: a caller without
  // it is refused whatever its body, which is never parsed; with it, a body
  // that gives a member twice is refused before anything goes upstream.
  struct Case {
    const char* path;
    std::string key, body;
    int status;
  } cases[] = {
      {"/v1/messages", "sk-other", R"({"messages":[]})", 401},
      {"/v1/messages", "sk-other", "{nope", 401},
      {"/v1/messages/count_tokens", "sk-other", R"({"system":"x"})", 401},
      {"/v1/messages/count_tokens", "", R"({"system":"x"})", 401},
      {"/v1/messages/count_tokens", "sk-profile", R"({"system":"x"})", 200},
      {"/v1/messages", "sk-profile", R"({"model":"a","model":"b","messages":[]})", 400},
      {"/v1/messages/count_tokens", "sk-profile", R"({"system":"x","system":"y"})", 400},
      {"/v1/messages/count_tokens", "sk-profile", "[1]", 400},
      {"/v1/messages", "sk-profile", R"("hi")", 400},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty key in the table means that the header is not sent at all, not that it is sent
    // empty.
    if (!c.key.empty()) headers.emplace_back("x-api-key", c.key);
    auto r = call("POST", c.path, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    if (c.status == 401) {
      EXPECT_EQ(message_of(r), "协议转换代理拒绝了未授权的请求") << c.path;
    } else if (c.status == 400) {
      // The table's 400 bodies that open with a brace repeat a member; the others are valid JSON
      // of another type. The first character therefore tells which message to expect.
      const bool object = c.body[0] == '{';
      EXPECT_NE(message_of(r).find(object ? "duplicate field" : "请求体顶层不是 JSON 对象"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(up.count(), 0u) << "refused requests never reach the upstream";
  auto ok = call("POST", "/v1/messages",
                 R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                 {{"x-api-key", "sk-profile"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Request seen = up.last();
  // The key arrives in x-api-key and leaves as a bearer token.
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-profile");
  Json sent = Json::parse(seen.body);
  EXPECT_EQ(sent["model"], "up-model");
  EXPECT_EQ(sent["stream"], true);
  auto ev = testing::read_events(ok.body);
  ASSERT_GE(ev.size(), 8u);
  // The client sees the model name it asked for, although the upstream was sent up-model.
  EXPECT_EQ(ev[0].second["message"]["model"], "claude-x");
  // Both halves of é arrive in one text delta, so the incomplete byte was held back until the rest
  // came.
  EXPECT_EQ(ev[2].second["delta"]["text"], "h\xC3\xA9");
  // The upstream sends the tool's name and arguments first and its id one chunk later. The start
  // of the block has to wait for that id, because it cannot be corrected once sent.
  EXPECT_EQ(ev[4].second["content_block"]["id"], "late");
  EXPECT_EQ(ev[ev.size() - 2].second["delta"]["stop_reason"], "tool_use");
  // The upstream closed without [DONE], and the client still gets a proper end of message.
  EXPECT_EQ(ev.back().first, "message_stop");
}

TEST_F(ChatProxyTest, ErrorsSlowHeadsAndWholeAnswers) {
  // Looks for "stream":false in the forwarded body, so the whole answers below are reached only if
  // the proxy writes that member itself when the client left it out.
  up.answer = [](const Request& r, Responder& w) {
    if (r.body.find("\"stream\":false") != std::string::npos)
      return w.reply(200, "application/json", R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}]})");
    w.reply(429, "text/plain", std::string(2000, 'x'));
  };
  // With an empty key stored, the calls below are admitted without an x-api-key header.
  ASSERT_TRUE(proxy.ensure(up.base(), "", "").ok());
  auto limited = call("POST", "/v1/messages", R"({"stream":true})");
  EXPECT_EQ(limited.status, 429);
  // The upstream's 2000 characters are cut to 800 and an ellipsis, which keeps the error short.
  EXPECT_EQ(message_of(limited), "上游返回 429: " + std::string(800, 'x') + "…");
  // Without "stream", as with false, the answer is one JSON object (as the
  // Messages API answers the official clients' non-streaming calls).
  for (const char* ask : {R"({"stream":false})", "{}", R"({"stream":"yes"})"}) {
    auto whole = call("POST", "/v1/messages", ask);
    ASSERT_EQ(whole.status, 200) << ask;
    EXPECT_TRUE(Json::parse(whole.body, nullptr, false).is_object()) << whole.body;
    EXPECT_EQ(Json::parse(whole.body)["content"][0]["text"], "done") << ask;
  }

  // An endless whole answer is cut at the bound, not collected for ever.
  std::atomic<std::size_t> sent{0};
  up.answer = [&](const Request&, Responder& w) {
    w.begin_stream(200, {{"Content-Type", "application/json"}});
    // Each piece is one MiB of blanks, which JSON allows before a value, so the size of the body
    // is what has to stop the reading and not its content.
    const std::string piece(1 << 20, ' ');
    while (sent < 4 * kWholeBodyBytes && w.write(piece)) sent += piece.size();
  };
  auto endless = call("POST", "/v1/messages", "{}");
  EXPECT_EQ(endless.status, 502);
  EXPECT_EQ(message_of(endless), kWholeBodyTooLarge);
  // Staying below the loop's own bound shows that a write failed because the proxy hung up, not
  // that the upstream ran out of data.
  EXPECT_LT(sent.load(), 4 * kWholeBodyBytes);

  // Differs from the fixture's proxy in the second limit, 200ms in place of 5000ms, so the slow
  // upstream below exceeds it quickly.
  AnthropicChatProxy impatient{0, AnthropicChatLimits{2000ms, 200ms}};
  up.answer = [](const Request&, Responder& w) {
    // Holds back even the head of the answer for up to 5 seconds, and stops early once the proxy
    // has gone so that the test need not wait.
    for (int i = 0; i < 500 && !w.client_gone(); ++i) std::this_thread::sleep_for(10ms);
    w.reply(200, "application/json", "{}");
  };
  ASSERT_TRUE(impatient.ensure(up.base(), "", "").ok());
  // Built by hand because call goes to the fixture's own proxy.
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(impatient.port()) + "/v1/messages";
  r.body = "{}";
  auto slow = http::send(r);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->status, 504);
}

// Every answer names its request ("request-id", the upstream's own when it
// sends one), which Claude Code records on each line of a reply, and the
// final usage carries the upstream's prompt tokens.
TEST_F(ChatProxyTest, AnswersNameTheirRequestAndCarryTheInput) {
  up.answer = [](const Request& r, Responder& w) {
    if (r.body.find("\"stream\":false") != std::string::npos)
      return w.reply(200, "application/json", R"({"choices":[{"message":{"content":"done"}}]})");
    w.begin_stream(200, {{"Content-Type", "text/event-stream"}, {"x-request-id", "req-upstream-7"}});
    // The usage comes in a chunk of its own with no choices, after the one that carries
    // finish_reason. The closing events therefore have to wait for it, or the token count would be
    // lost.
    w.write("data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n"
            "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":303,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n");
  };
  ASSERT_TRUE(proxy.ensure(up.base(), "m", "").ok());
  // Uses the streaming client to get at the head, returns the request-id found there and collects
  // the body in text. Both callbacks return true to keep reading.
  auto ask = [&](const std::string& body, std::string& text) {
    http::StreamRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/messages";
    r.body = body;
    std::optional<std::string> id;
    auto res = http::stream(r, {.on_head = [&](const http::StreamHead& h) {
                                  id = h.header("request-id");
                                  return true;
                                },
                                .on_body =
                                    [&](std::string_view piece) {
                                      text += piece;
                                      return true;
                                    },
                                .cancelled = {}});
    EXPECT_TRUE(res.ok());
    return id;
  };
  std::string streamed, whole;
  EXPECT_EQ(ask(R"({"stream":true,"messages":[{"role":"user","content":"x"}]})", streamed), "req-upstream-7");
  Json sent = Json::parse(up.last().body);
  // The client did not ask for usage; the proxy adds this option so that the upstream sends the
  // usage chunk.
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);
  auto ev = testing::read_events(streamed);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].second["usage"]["input_tokens"], 303);
  auto own = ask(R"({"stream":false})", whole);
  ASSERT_TRUE(own);
  // The whole answer came without an id from the upstream, so the proxy makes one that starts with
  // req_.
  EXPECT_EQ(own->rfind("req_", 0), 0u) << *own;
}

// After [DONE] the agent's answer ends and the upstream's connection is kept
// for the next request.
TEST_F(ChatProxyTest, StreamsEndAtDoneAndKeepTheUpstreamConnection) {
  up.answer = [](const Request&, Responder& w) {
    w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
    w.write(R"(data: {"choices":[{"delta":{"content":"a"}}]})" "\n\n");
    w.write(R"(data: {"choices":[{"delta":{"content":"b"}}]})" "\n\ndata: [DONE]\n\n");
  };
  ASSERT_TRUE(proxy.ensure(up.base(), "m", "").ok());
  for (int i = 0; i < 3; ++i) {
    auto a = call("POST", "/v1/messages", R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"x"}],"stream":true})");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("event: message_stop"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(R"("text":"b")"), std::string::npos) << a.body;
    // The answer ended at [DONE]; the connection is back in the pool once
    // the upstream's body has ended, which the next request waits for.
    EXPECT_TRUE(brinvel::testing::wait_until([&] { return http::upstream_pool().idle(up.base()) == 1; }, 5s))
        << http::upstream_pool().idle(up.base()) << " idle connections to the upstream after stream " << i;
  }
  // Counted at the upstream: had a stream left its connection open and the next one opened
  // another, more than one would remain.
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return up.server->open_connections() == 1; }, 5s))
      << up.server->open_connections() << " connections to the upstream after three streams";
}

TEST_F(ChatProxyTest, ClientThatLeavesDropsTheUpstream) {
  // Set on the upstream's thread, and only when a write fails or the client is seen to be gone;
  // running out of rounds leaves it false.
  std::atomic<bool> noticed{false};
  up.answer = [&](const Request&, Responder& w) {
    w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
    // 20000 rounds of at least 1ms last 20 seconds or more, longer than the 10 seconds waited
    // below, so the stream cannot simply end first.
    for (int i = 0; i < 20000; ++i) {
      if (!w.write("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n") || w.client_gone()) {
        noticed = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  ASSERT_TRUE(proxy.ensure(up.base(), "", "").ok());
  http::StreamRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/messages";
  r.body = R"({"stream":true})";
  int pieces = 0;
  // Four pieces are accepted and the fifth returns false, which ends the reading. Leaving this way
  // still counts as success for the client.
  auto res = http::stream(r, {.on_head = {}, .on_body = [&](std::string_view) { return ++pieces < 5; }, .cancelled = {}});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return noticed.load(); }, 10s));
}

}  // namespace
}  // namespace brinvel::proxies
