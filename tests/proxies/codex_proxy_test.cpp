// The Codex proxy end to end on loopback: a client speaking the Responses
// API, the proxy, and a Chat Completions stand-in upstream whose behaviour
// each test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http.h"
#include "base/http_server.h"
#include "base/http_upstream.h"
#include "base/testing.h"
#include "proxies/codex_proxy.h"
#include "proxies/sse.h"
#include "proxies/standin_upstream.h"

namespace brinvel::proxies {
namespace {

using namespace std::chrono_literals;
using http_server::Request;
using http_server::Responder;

struct Fixture : ::testing::Test {
  testing::StandinUpstream up;
  CodexProxy proxy{0, CodexProxyLimits{2000ms, 5000ms}};

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(proxy.port()) + path; }

  // Sends a request to the one route that does the work. A transport failure is recorded and an
  // empty response returned, so the caller's own checks go on to fail instead of reading a missing
  // value.
  http::Response post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = "POST";
    r.url = url("/v1/responses");
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    auto a = http::send(r);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
    return a.ok() ? *a : http::Response{};
  }
};

Json error_of(const http::Response& r) {
  Json j = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  EXPECT_EQ(j["error"]["type"], "codex_proxy_error");
  return j["error"]["message"];
}

// Parses a finished body into names and data. The data is parsed strictly, so anything in the
// proxy's answer that is not JSON, such as a passed-on [DONE], would throw and fail the test.
std::vector<std::pair<std::string, Json>> events_of(const std::string& body) {
  std::vector<std::pair<std::string, Json>> out;
  sse::Parser p(sse::Parser::Mode::Events);
  p.feed(body, [&](sse::Event&& e) { out.emplace_back(e.event, Json::parse(e.data)); });
  return out;
}

TEST_F(Fixture, RoutesMethodsAndRefusesBeforeAnUpstreamIsSet) {
  ASSERT_TRUE(proxy.start().ok());
  // A known path with the wrong method gives 405, while an unknown path gives 404 whatever the
  // method. The Chat Completions path is unknown here: the proxy calls it upstream but does not
  // offer it.
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  } cases[] = {{"GET", "/health", 200, "ok"},        {"POST", "/health", 405, ""}, {"GET", "/v1/responses", 405, ""},
               {"GET", "/v1/chat/completions", 404, ""}, {"DELETE", "/", 404, ""}};
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.url = url(c.path);
    auto a = http::send(r);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a->body, c.body) << c.method << " " << c.path;
  }
  auto none = post(R"({"input":"hi"})");
  // The body is valid, so the missing upstream is the first thing wrong. The bad bodies that
  // follow get 400 in the same state, which shows that the body is examined first.
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(error_of(none), "Codex 代理未配置上游");
  // A field given twice is refused like broken syntax. Many parsers would quietly keep one of the
  // two, and whether the answer is streamed would then depend on which.
  for (const char* body : {"{not json", R"({"input":"hi","stream":false,"stream":true})"}) {
    auto bad = post(body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(error_of(bad).get<std::string>().rfind("请求体不是合法 JSON: ", 0), 0u) << body;
  }
  EXPECT_NE(error_of(post(R"({"model":"a","model":"b"})")).get<std::string>().find("duplicate field `model`"),
            std::string::npos);
  // A body of another shape than an object is refused before any upstream is asked for.
  for (const char* body : {R"("hi")", "[1]", "null"}) {
    auto other = post(body);
    EXPECT_EQ(other.status, 400) << body;
    EXPECT_EQ(error_of(other), "请求体顶层不是 JSON 对象") << body;
  }
  EXPECT_EQ(up.count(), 0u);
  // A web page cannot use the proxy.
  auto from_page = post(R"({"input":"hi"})", {{"Origin", "http://example.invalid"}});
  // An Origin header is enough for the refusal, which comes before the 503 that this valid body
  // would otherwise get.
  EXPECT_EQ(from_page.status, 403);
  EXPECT_GE(proxy.last_errors().size(), 2u);
}

TEST_F(Fixture, ForwardsTheTranslatedRequestWithTheCallersAuthorizationOnly) {
  up.answer = [](const Request&, Responder& w) {
    w.reply(200, "application/json", R"({"choices":[{"message":{"content":"hi there"}}],"usage":{"prompt_tokens":2,"completion_tokens":3}})");
  };
  // Setting the upstream is enough to bring the proxy up; there is no start() here. The blanks and
  // both trailing slashes are removed, so that a path can be appended with exactly one slash.
  ASSERT_TRUE(proxy.set_upstream("  " + up.base() + "//  ").ok());
  EXPECT_EQ(proxy.status().upstream, up.base());
  auto a = post(R"({"model":"qwen","input":"hello","stream":false})", {{"Authorization", "Bearer sk-test"}, {"X-Other", "1"}});
  EXPECT_EQ(a.status, 200);
  Json r = Json::parse(a.body);
  EXPECT_EQ(r["object"], "response");
  EXPECT_EQ(r["model"], "qwen");
  EXPECT_EQ(r["output"][0]["content"][0]["text"], "hi there");
  // The upstream reported no total, so it is worked out: 2 prompt tokens and 3 completion tokens
  // make 5.
  EXPECT_EQ(r["usage"]["total_tokens"], 5);
  // A prefix of 5 characters followed by 32 more.
  EXPECT_EQ(r["id"].get<std::string>().size(), 5u + 32u);
  auto seen = up.last();
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.header("authorization").value_or(""), "Bearer sk-test");
  // Headers are chosen, not copied: X-Other stops at the proxy while Authorization goes through
  // unchanged.
  EXPECT_FALSE(seen.header("x-other"));
  Json chat = Json::parse(seen.body);
  EXPECT_EQ(chat["messages"][0], (Json{{"role", "user"}, {"content", "hello"}}));
  EXPECT_EQ(chat["stream"], false);

  post(R"({"input":"x","stream":false})");
  // Sent after a request that did carry a key. The proxy must not remember that key and lend it to
  // a caller who sent none.
  EXPECT_FALSE(up.last().header("authorization"));
}

TEST_F(Fixture, UpstreamErrorsBecomeErrorRepliesEvenForStreams) {
  ASSERT_TRUE(proxy.set_upstream(up.base()).ok());
  const std::string long_body(1000, 'e');
  // The rows stand on both sides of the length limit: 800 characters are quoted whole, 801 lose
  // the last one and gain an ellipsis, written here as its three UTF-8 bytes. An error status is
  // passed on, whereas a 200 with an unreadable body becomes 502.
  struct Case {
    int upstream_status;
    std::string upstream_body;
    long status;
    std::string message;
  } cases[] = {
      {401, "bad key", 401, "上游返回 401: bad key"},
      {500, long_body, 500, "上游返回 500: " + std::string(800, 'e') + "\xe2\x80\xa6"},
      {429, std::string(800, 'x'), 429, "上游返回 429: " + std::string(800, 'x')},
      {404, std::string(801, 'y'), 404, "上游返回 404: " + std::string(800, 'y') + "\xe2\x80\xa6"},
      {200, "<html>not json</html>", 502, ""},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's current row. That holds because post() returns only after
    // the answer has arrived, and the next round installs a new handler first.
    up.answer = [&](const Request&, Responder& w) { w.reply(c.upstream_status, "text/plain", c.upstream_body); };
    auto a = post(R"({"input":"x"})");  // no "stream": asks for a stream
    EXPECT_EQ(a.status, c.status) << c.upstream_status;
    auto m = error_of(a).get<std::string>();
    // Rows with an empty message check only the beginning, as the rest is the JSON parser's own
    // wording.
    if (!c.message.empty()) EXPECT_EQ(m, c.message);
    else EXPECT_EQ(m.rfind("上游响应不是合法 JSON: ", 0), 0u) << m;
  }
}

TEST_F(Fixture, UnreachableAndSlowUpstreams) {
  std::uint16_t dead_port;
  {
    testing::StandinUpstream gone;
    dead_port = gone.server->port();
  }
  ASSERT_TRUE(proxy.set_upstream("http://127.0.0.1:" + std::to_string(dead_port) + "/v1").ok());
  auto refused = post(R"({"input":"x"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(error_of(refused).get<std::string>().rfind("上游请求失败: ", 0), 0u);

  // A second proxy whose wait for the upstream's answer is 200 ms instead of the fixture's 5
  // seconds, so the timeout is reached quickly.
  CodexProxy impatient{0, CodexProxyLimits{2000ms, 200ms}};
  up.answer = [](const Request&, Responder& w) {
    // Stays silent for about 5 seconds at most, far beyond the 200 ms, but stops as soon as the
    // proxy hangs up. Without that exit the thread would hold up the end of the test.
    for (int i = 0; i < 500 && !w.client_gone(); ++i) std::this_thread::sleep_for(10ms);
    w.reply(200, "application/json", "{}");
  };
  ASSERT_TRUE(impatient.set_upstream(up.base()).ok());
  http::Request r;
  r.method = "POST";
  r.url = "http://localhost:" + std::to_string(impatient.port()) + "/v1/responses";
  r.body = R"({"stream":true,"input":"x"})";
  auto a = http::send(r);
  ASSERT_TRUE(a.ok());
  // An upstream that is reached but stays silent gives 504, unlike the refused connection above
  // with its 502. The address uses "localhost", which the proxy accepts as well as the number.
  EXPECT_EQ(a->status, 504);
  EXPECT_EQ(error_of(*a), "上游 300s 内无响应（base_url 不可达 / 服务未启动 / 模型加载异常慢）");
}

TEST_F(Fixture, JsonAnswerToAStreamingRequestIsReplayedAsEvents) {
  up.answer = [](const Request&, Responder& w) {
    w.reply(200, "application/json", R"({"choices":[{"message":{"content":"a","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})");
  };
  ASSERT_TRUE(proxy.set_upstream(up.base()).ok());
  auto a = post(R"({"model":"m","input":"x","stream":true})");
  EXPECT_EQ(a.status, 200);
  auto ev = events_of(a.body);
  // The client asked for a stream and the upstream sent one JSON object, so the proxy has to play
  // out the whole series of events for one text and one tool call. The exact count catches a step
  // that is missing or doubled.
  ASSERT_EQ(ev.size(), 13u);
  EXPECT_EQ(ev.back().first, "response.completed");
  // The message is output 0 and the tool call output 1, even though the upstream delivered both
  // inside one message.
  EXPECT_EQ(ev.back().second["response"]["output"][1]["call_id"], "c1");
  // Chat Completions streams report usage only when asked, so the proxy adds this option to a
  // request that streams.
  EXPECT_EQ(Json::parse(up.last().body)["stream_options"]["include_usage"], true);
}

TEST_F(Fixture, LiveStreamIsTranslatedPieceByPiece) {
  up.answer = [](const Request&, Responder& w) {
    // The odd capitals and the charset are deliberate: a media type is compared without regard to
    // case, and its parameters must not stop the stream from being recognised.
    w.begin_stream(200, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}});
    // Text and tool arguments are interleaved: the third chunk carries the rest of both at once.
    // The usage arrives in a chunk with no choices, which must not be skipped as empty.
    const char* lines[] = {
        R"(data: {"choices":[{"delta":{"content":"Hel"}}]})" "\n\n",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"shell","arguments":"{\"cmd\":"}}]}}]})" "\n\n",
        R"(data: {"choices":[{"delta":{"content":"lo","tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})" "\n\n",
        R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})" "\n\n",
        "data: [DONE]\n\n"};
    for (const char* l : lines) {
      std::string_view s(l);
      // Cut mid-line, the way a network may deliver it.
      w.write(s.substr(0, s.size() / 2));
      std::this_thread::sleep_for(2ms);
      // The second half completes the line. Each event thus reaches the proxy in two writes, and
      // it has to hold the first until the rest is there.
      w.write(s.substr(s.size() / 2));
    }
  };
  ASSERT_TRUE(proxy.set_upstream(up.base()).ok());
  http::StreamRequest r;
  r.url = url("/v1/responses");
  r.body = R"({"model":"m","stream":true,"input":[{"role":"user","content":"hi"}],"tools":[{"type":"function","name":"shell","parameters":{}}]})";
  std::string body;
  std::optional<std::string> type, cache;
  // The headers are captured while the stream is open; both callbacks return true to go on, and
  // on_head gives up on any status but 200.
  auto res = http::stream(r, {.on_head =
                                  [&](const http::StreamHead& h) {
                                    type = h.header("content-type");
                                    cache = h.header("cache-control");
                                    return h.status == 200;
                                  },
                              .on_body = [&](std::string_view p) { body.append(p); return true; },
                              .cancelled = {}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(type.value_or(""), "text/event-stream");
  EXPECT_EQ(cache.value_or(""), "no-cache");
  auto ev = events_of(body);
  ASSERT_FALSE(ev.empty());
  const Json& done = ev.back().second["response"];
  EXPECT_EQ(ev.back().first, "response.completed");
  // "Hel" and "lo" end up in one message although the tool call began between them. The call stays
  // a separate item behind it, with its two argument pieces joined into valid JSON.
  EXPECT_EQ(done["output"][0]["content"][0]["text"], "Hello");
  EXPECT_EQ(done["output"][1]["call_id"], "call_1");
  EXPECT_EQ(done["output"][1]["arguments"], "{\"cmd\":\"ls\"}");
  EXPECT_EQ(done["usage"]["total_tokens"], 9);
  // The Responses form has the tool's name at the top level; the chat form that goes upstream
  // nests it under "function".
  EXPECT_EQ(Json::parse(up.last().body)["tools"][0]["function"]["name"], "shell");
}

// After [DONE] the agent's answer ends at once; the upstream's connection is
// kept for the next request when its body ends, and dropped when it does not.
TEST_F(Fixture, StreamsEndAtDoneAndKeepTheUpstreamConnection) {
  std::atomic<bool> hang{false}, released{true};
  up.answer = [&](const Request&, Responder& w) {
    // Held before [DONE] leaves: the agent's answer may end before this
    // thread runs again.
    const bool hold = hang;
    if (hold) released = false;
    w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
    w.write(R"(data: {"choices":[{"delta":{"content":"a"}}]})" "\n\n");
    // The last text and [DONE] leave in one write. The proxy has to handle the text before it acts
    // on the end, or the answer would be "a" instead of "ab".
    w.write(R"(data: {"choices":[{"delta":{"content":"b"}}]})" "\n\ndata: [DONE]\n\n");
    // Returning lets the body end normally, the case in which the connection can be used again.
    if (!hold) return;
    for (int i = 0; i < 1000 && !w.client_gone(); ++i) std::this_thread::sleep_for(10ms);
    released = true;
  };
  ASSERT_TRUE(proxy.set_upstream(up.base()).ok());
  auto streamed = [&] {
    auto a = post(R"({"model":"m","input":"x","stream":true})");
    EXPECT_EQ(a.status, 200);
    auto ev = events_of(a.body);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().second["response"]["output"][0]["content"][0]["text"], "ab");
  };
  // The pool is shared by the whole process and other tests may have opened connections, so only
  // the increase over this number is compared: three streams have to add 1.
  const std::size_t opened = http::upstream_pool().opened();
  for (int i = 0; i < 3; ++i) {
    streamed();
    // The agent's answer ended at [DONE]; the connection goes back to the
    // pool once the upstream's body has ended after it, which the next
    // request waits for so as to find it there.
    EXPECT_TRUE(brinvel::testing::wait_until([&] { return http::upstream_pool().idle(up.base()) == 1; }, 5s))
        << http::upstream_pool().idle(up.base()) << " idle connections to the upstream after stream " << i;
  }
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return up.server->open_connections() == 1; }, 5s))
      << up.server->open_connections() << " connections to the upstream after three streams";
  // The one connection is the kept-alive pool's.
  EXPECT_EQ(http::upstream_pool().opened() - opened, 1u);

  hang = true;
  streamed();
  // The handler is still holding its body open here, so the agent's answer can only have ended
  // because of [DONE].
  EXPECT_FALSE(released.load()) << "the agent waited for the upstream to end its body";
  // The handler is let go when it notices that the proxy has closed the connection. A body that
  // never ends would otherwise keep one occupied for each request.
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return released.load(); }, 10s));
}

TEST_F(Fixture, ClientThatLeavesDropsTheUpstreamStream) {
  std::atomic<bool> upstream_noticed{false};
  up.answer = [&](const Request&, Responder& w) {
    w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
    // At one millisecond or more per round the loop lasts at least 20 seconds, longer than the 10
    // seconds waited below. The flag can therefore be set in time only if the closed connection
    // was noticed.
    for (int i = 0; i < 20000; ++i) {
      // Either sign will do: a write that fails, or the connection reported as closed after a
      // write that still went into a buffer.
      if (!w.write(R"(data: {"choices":[{"delta":{"content":"x"}}]})" "\n\n") || w.client_gone()) {
        upstream_noticed = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  ASSERT_TRUE(proxy.set_upstream(up.base()).ok());
  http::StreamRequest r;
  r.url = url("/v1/responses");
  r.body = R"({"stream":true,"input":"x"})";
  int pieces = 0;
  // Returning false at the fifth piece makes the client hang up in the middle of the stream. That
  // counts as a successful end of the kind Stopped, not as a transport error.
  auto res = http::stream(r, {.on_head = {}, .on_body = [&](std::string_view) { return ++pieces < 5; }, .cancelled = {}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, http::StreamEnd::Stopped);
  EXPECT_TRUE(brinvel::testing::wait_until([&] { return upstream_noticed.load(); }, 10s));
}

TEST_F(Fixture, BodiesOverTwoMebibytesAreRefused) {
  ASSERT_TRUE(proxy.set_upstream(up.base()).ok());
  // One byte over the limit. The body is nothing but blanks, which would be 400 as JSON, so the
  // 413 shows that the size is judged before the content.
  auto a = post(std::string(2 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(up.count(), 0u);
}

TEST(CodexProxyLifecycle, StartStopStatusAndPorts) {
  // The port is 15700 plus the number given, so instance 3 gets 15703.
  EXPECT_EQ(codex_proxy_port(0), 15700);
  EXPECT_EQ(codex_proxy_port(3), 15703);
  CodexProxy stopped(codex_proxy_port(3));
  EXPECT_EQ(stopped.status().port, 15703);
  EXPECT_FALSE(stopped.status().running);
  // Compared as text, which fixes the order of the fields too, and an upstream that was never set
  // appears as null instead of being left out.
  EXPECT_EQ(Json(stopped.status()).dump(), R"({"running":false,"port":15703,"upstream":null})");

  CodexProxy p(0);
  auto first = p.start();
  ASSERT_TRUE(first.ok());
  // Starting a running proxy changes nothing and returns the same value as the first call, so
  // callers need not check beforehand.
  auto again = p.start();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);
  ASSERT_TRUE(p.set_upstream("http://up.invalid/v1/").ok());
  p.stop();
  // A second stop() has to be harmless. The upstream survives both, as the status shows, already
  // without its trailing slash.
  p.stop();
  auto s = p.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.upstream, "http://up.invalid/v1");

  // The port is taken by another program: the bind text names it.
  auto taken = http_server::Server::start({}, [](const Request&, Responder& w) { w.reply(200, "", ""); });
  ASSERT_TRUE(taken.ok());
  // Built for a port that is already in use. Construction does not touch the port; only start()
  // tries to bind it and reports the failure.
  CodexProxy clash((*taken)->port());
  auto failed = clash.start();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()).rfind("Codex 代理绑定 127.0.0.1:" + std::to_string((*taken)->port()) + " 失败: ", 0), 0u)
      << failed.error().text().shown(words_for_test());
  // A failed start must leave the proxy reported as stopped, not half running.
  EXPECT_FALSE(clash.status().running);
}

}  // namespace
}  // namespace brinvel::proxies
