// The JSON-RPC peer against small python children: answers paired with their
// requests in any order, the child's notifications and requests, a child that
// dies while we wait, and every wait bounded.
#include "base/json_rpc_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace brinvel::json_rpc {
namespace {

using namespace std::chrono_literals;

PeerOptions options(const std::string& script) {
  PeerOptions o;
  o.program = "python3";
  o.args = {"-c", "import sys, json\ndef say(o): print(json.dumps(o), flush=True)\n" + script};
  o.names = {"test child", "child", "test::client", "test::dispatch", "test::protocol"};
  return o;
}

std::pair<std::shared_ptr<Peer>, std::shared_ptr<EventQueue>> start(const PeerOptions& o) {
  auto p = Peer::spawn(o);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return std::move(p).value();
}

// The ceiling of a wait on the Python child: only a hang reaches it, since a
// loaded machine takes many times a quiet one's time to start the child.
constexpr auto kHang = 120s;

// Events until one of this kind (or none within the limit).
std::optional<PeerEvent> next_of(EventQueue& q, PeerEvent::Kind kind) {
  auto end = Clock::now() + kHang;
  while (auto e = q.pop_until(end))
    if (e->kind == kind) return e;
  return std::nullopt;
}

TEST(JsonRpcPeer, AnswersReachTheirRequestsInAnyOrder) {
  // Reads both requests, then answers the later one first, with an answer
  // nobody waits for in between; each answer depends only on its own request.
  auto [peer, events] = start(options(R"(
reqs = [json.loads(sys.stdin.readline()) for _ in range(2)]
say({"jsonrpc":"2.0","id":999,"result":0})
for r in reversed(reqs):
    if r["method"] == "two": say({"jsonrpc":"2.0","id":r["id"],"result":{"echo":r["method"]}})
    else: say({"jsonrpc":"2.0","id":r["id"],"error":{"code":-5,"message":"no " + r["method"]}})
sys.stdin.readline()
)"));
  auto first = std::async(std::launch::async, [p = peer] { return p->request_with_timeout("one", Json{}, kHang); });
  std::this_thread::sleep_for(200ms);  // the first request is written before the second
  auto second = peer->request_with_timeout("two", Json::object(), kHang);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ((*second)["echo"], "two");
  auto one = first.get();
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind, PeerError::Kind::Rpc);
  EXPECT_FALSE(one.error().child_ended);
  EXPECT_EQ(one.error().rpc.code, -5);
  EXPECT_EQ(one.error().text().shown(words_for_test()), "请求 one 失败: [-5] no one");
  auto code = peer->shutdown(kHang);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, std::optional<int>(0));
}

TEST(JsonRpcPeer, NotificationsAndTheChildsRequestsComeAsEvents) {
  auto o = options(R"(
say({"jsonrpc":"2.0","method":"hello","params":{"n":1}})
print("not json", flush=True)
say({"jsonrpc":"2.0","id":"r1","method":"ask","params":{}})
say({"jsonrpc":"2.0","id":7,"method":"ignored","params":{}})
for line in sys.stdin:
    m = json.loads(line)
    say({"jsonrpc":"2.0","method":"got","params":m})
)");
  o.reverse_timeout = 1000s;
  o.reverse_default_answer = Json{{"decision", "cancel"}};
  std::atomic<std::int64_t> now{0};
  o.clock = [&] { return Clock::time_point(std::chrono::seconds(now.load())); };
  auto [peer, events] = start(o);
  auto hello = next_of(*events, PeerEvent::Kind::Notification);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->method, "hello");
  EXPECT_EQ(hello->params["n"], 1);
  auto junk = next_of(*events, PeerEvent::Kind::Unrecognized);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->line, "not json");
  auto ask = next_of(*events, PeerEvent::Kind::ServerRequest);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->method, "ask");
  auto ignored = next_of(*events, PeerEvent::Kind::ServerRequest);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->id, RequestId::of(7));
  ASSERT_TRUE(peer->client_answer_server_request(*ask->id, Peer::Outcome(Json{{"ok", true}})).ok());
  // Answered once only.
  EXPECT_EQ(peer->client_answer_server_request(*ask->id, Peer::Outcome(Json())).error().kind,
            PeerError::Kind::UnknownServerRequest);
  auto got = next_of(*events, PeerEvent::Kind::Notification);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->params["id"], "r1");
  EXPECT_EQ(got->params["result"]["ok"], true);
  // Nobody answers request 7: on the injected clock the sweeper does, with the default answer.
  now = 1000;
  (void)peer->sweep_once();
  auto swept = next_of(*events, PeerEvent::Kind::ReverseTimedOut);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->method, "ignored");
  auto echoed = next_of(*events, PeerEvent::Kind::Notification);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->params["id"], 7);
  EXPECT_EQ(echoed->params["result"]["decision"], "cancel");
  ASSERT_TRUE(peer->shutdown(kHang).ok());
}

TEST(JsonRpcPeer, AChildThatDiesFailsItsWaitingRequestsAndLaterOnes) {
  auto [peer, events] = start(options(R"(
sys.stdin.readline()
print("out of memory", file=sys.stderr, flush=True)
sys.exit(4)
)"));
  auto r = peer->request_with_timeout("work", Json{}, kHang);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PeerError::Kind::Rpc);
  EXPECT_TRUE(r.error().child_ended);
  EXPECT_EQ(r.error().rpc.code, -32099);
  EXPECT_EQ(r.error().rpc.message.rfind("test child 在 `work` 完成前退出（exit code: Some(4)）", 0), 0u)
      << r.error().rpc.message;
  auto gone = next_of(*events, PeerEvent::Kind::Exited);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, std::optional<int>(4));
  for (auto end = Clock::now() + kHang; !events->closed() && Clock::now() < end;) (void)events->pop_until(end);
  auto later = peer->request_with_timeout("more", Json{}, kHang);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind, PeerError::Kind::Exited);
  EXPECT_EQ(later.error().text().shown(words_for_test()), "test child 已退出（exit code: Some(4)）；最近 stderr:\nout of memory");
  EXPECT_FALSE(peer->is_alive());
  // Stopping or killing what was reaped signals nothing and fails nothing.
  peer->stop(100ms, true);
  EXPECT_TRUE(peer->kill().ok());
}

TEST(JsonRpcPeer, EveryWaitIsBounded) {
  // Reads and never answers; ignores SIGTERM and its closed input.
  auto [peer, events] = start(options(R"(
import signal, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
say({"jsonrpc":"2.0","method":"ready"})
sys.stdin.readline()
while True: time.sleep(0.05)
)"));
  ASSERT_TRUE(next_of(*events, PeerEvent::Kind::Notification));
  auto r = peer->request_with_timeout("slow", Json{}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "请求 slow 超时（200 ms）");
  auto whole = peer->request_answer("slow", Json{}, 100ms);
  EXPECT_EQ(whole.error().kind, PeerError::Kind::Timeout);
  auto t0 = Clock::now();
  peer->stop(200ms, true);
  EXPECT_FALSE(peer->is_alive());
  EXPECT_LT(Clock::now() - t0, 6s);
  EXPECT_EQ(peer->write_frame("{}\n").error().kind, PeerError::Kind::Closed);
}

TEST(JsonRpcPeer, AWholeAnswerKeepsWhateverMembersItHas) {
  auto [peer, events] = start(options(R"(
for line in sys.stdin:
    m = json.loads(line)
    if m["method"] == "both": say({"id":m["id"],"result":1,"error":{"message":"bad"}})
    if m["method"] == "neither": say({"id":m["id"]})
    if m["method"] == "string id": say({"id":str(m["id"]),"result":0}); say({"id":m["id"],"result":2})
)"));
  struct Case {
    const char* method;
    const char* answer;
  };
  for (const Case& c : {Case{"both", R"({"id":1,"result":1,"error":{"message":"bad"}})"},
                        Case{"neither", R"({"id":2})"}, Case{"string id", R"({"id":3,"result":2})"}}) {
    auto a = peer->request_answer(c.method, Json{}, kHang);
    ASSERT_TRUE(a.ok()) << c.method << ": " << a.error().text();
    EXPECT_EQ(a->dump(), c.answer) << c.method;
  }
  ASSERT_TRUE(peer->shutdown(kHang).ok());
}

TEST(JsonRpcPeer, AProgramThatCannotStartIsASpawnError) {
  auto o = options("");
  o.program = "/nonexistent/child";
  auto p = Peer::spawn(o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, PeerError::Kind::Spawn);
  EXPECT_EQ(p.error().text().shown(words_for_test()).rfind("启动 test child 失败: /nonexistent/child [", 0), 0u) << p.error().text();
  EXPECT_FALSE(p.error().cause.shown(words_for_test()).empty());
}

}  // namespace
}  // namespace brinvel::json_rpc
