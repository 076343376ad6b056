// The pty-host client and the RPC backend against a scripted host: pairing of
// replies, routing of notifications, the failure texts, reconnection and
// resubscription offsets, and the RPC backend's buffer.
#include <future>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "base/log.h"
#include "pty_backend/rpc_backend.h"

namespace brinvel::pty_backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A host whose every move the test makes.
class ScriptedHost {
 public:
  // The listener is bound as soon as the host exists, so a client may connect before accept() is
  // called: its connection waits in the socket's queue.
  explicit ScriptedHost(std::string path) : path_(std::move(path)) { listener_ = std::move(listen_unix(path_).value()); }
  // Accepts a connection and answers its hello.
  void accept(proto::PtyResponse answer = proto::Welcome{7, "scripted"}) {
    // Blocks until a client connects. Putting the new socket in conn_ closes the one before, so a
    // test calls accept() again after drop() to serve a reconnection.
    conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The first frame of each connection has to be a Hello. If it is not, the assertion leaves
    // only this helper, and the answer is never sent.
    auto hello = proto::decode_pty_request(proto::read_frame(conn_.get()).value()).value();
    ASSERT_TRUE(std::holds_alternative<proto::Hello>(hello));
    send(answer);
  }
  // Blocks for one whole frame. Tests also use it as a meeting point: once it returns, the
  // client's request is known to be on the wire.
  proto::PtyRequest next() { return proto::decode_pty_request(proto::read_frame(conn_.get()).value()).value(); }
  void send(const proto::PtyResponse& r) {
    ASSERT_TRUE(proto::write_frame(conn_.get(), proto::frame(proto::encode_response(r).value())).ok());
  }
  // Skips the framing that send() adds, so the caller supplies the length prefix itself.
  void send_raw(const std::string& bytes) { ASSERT_TRUE(proto::write_frame(conn_.get(), bytes).ok()); }
  // Closes the connection but not the listener, so the client can still come back;
  // close_listener() takes that away too.
  void drop() { conn_.reset(); }
  void close_listener() { listener_.reset(); }

 private:
  std::string path_;
  UniqueFd listener_, conn_;
};

// Holds one scripted host and one client joined to it by a socket in a temporary folder. The test
// thread plays the host, so client calls that wait for a reply have to run on another thread.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir("client");
    path_ = dir_ + "/scripted.sock";
    host_ = std::make_unique<ScriptedHost>(path_);
  }
  void TearDown() override {
    // Closed first so that nothing goes on reconnecting while the folder is removed. It is null in
    // a test that never got a client, such as the one with a refused hello.
    if (client_) client_->close();
    std::filesystem::remove_all(dir_);
  }
  void connect(ClientOptions o = quick_reconnect()) {
    // connect() returns only after the hello is answered, so the answer has to come from a second
    // thread. The join stands before the assertion because leaving with a joinable thread would
    // end the process.
    std::thread t([&] { host_->accept(); });
    auto c = PtyHostClient::connect(path_, events_.emitter(), o);
    t.join();
    ASSERT_TRUE(c.ok()) << c.error().text;
    client_ = std::move(c).value();
  }
  template <class F>
  auto async(F f) {
    // The launch policy forces a thread at once. A deferred call would run only at get(), and the
    // host's next() would wait for a request nobody had sent.
    return std::async(std::launch::async, std::move(f));
  }

  std::string dir_, path_;
  std::unique_ptr<ScriptedHost> host_;
  EventLog events_;
  std::shared_ptr<PtyHostClient> client_;
};

// Keeps the events of one session. They arrive while the test thread is polling size(), hence the
// lock on both sides.
struct Collect : SessionSink {
  std::mutex mu;
  std::vector<SessionEvent> got;
  void on_event(SessionEvent&& e) override {
    std::lock_guard lk(mu);
    got.push_back(std::move(e));
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

TEST_F(Client, RepliesPairWithRequestsInWireOrderAcrossNotifications) {
  connect();
  auto first = async([&] { return client_->send_request(proto::Kill{"a"}); });
  // Taking the Kill off the wire before the second request starts fixes their order; two
  // free-running threads could send them either way round.
  ASSERT_TRUE(std::holds_alternative<proto::Kill>(host_->next()));
  auto second = async([&] { return client_->send_request(proto::ListSessions{}); });
  ASSERT_TRUE(std::holds_alternative<proto::ListSessions>(host_->next()));
  auto sink = std::make_shared<Collect>();
  client_->open_session_events("s", sink);
  // The recorded offset is the end of the output, not its start: 1000 + 24 = 1024.
  host_->send(proto::Output{"s", 1000, std::string(24, 'x')});
  host_->send(proto::Output{"other", 0, "y"});
  host_->send(proto::Err{"no such session"});
  host_->send(proto::Sessions{});
  // The replies are paired by order: the Err, sent first, goes to the Kill, and the Sessions to
  // the ListSessions. Both were sent after the outputs, so once they are in, the offsets and the
  // sink can be checked without polling.
  EXPECT_EQ(proto::render(first.get().value()), R"(Err { message: "no such session" })");
  EXPECT_EQ(proto::render(second.get().value()), "Sessions { sessions: [] }");
  EXPECT_EQ(client_->last_offset("s"), 1024u);
  EXPECT_EQ(client_->last_offset("other"), 1u);  // recorded even without a sink
  // The output of "other" must not land in the sink of "s".
  ASSERT_EQ(sink->size(), 1u);
  host_->send(proto::Exited{"s", 3});
  ASSERT_TRUE(eventually([&] { return sink->size() == 2; }));
  // Checked without polling, so the offset has to be gone by the time the sink holds the exit
  // event.
  EXPECT_EQ(client_->last_offset("s"), std::nullopt);

  // A reply nobody waits for is logged, dropped, and does not shift later pairings.
  std::atomic<int> orphans{0};
  int sink_id = log::add_sink([&](log::Level, std::string_view, std::string_view m) {
    if (m == "[pty rpc] orphan response: Ok") ++orphans;
  });
  host_->send(proto::Ok{});
  ASSERT_TRUE(eventually([&] { return orphans == 1; }));
  log::remove_sink(sink_id);
  // Had the orphan been kept for the next request, this one would get Ok instead of the Err sent
  // for it.
  auto third = async([&] { return client_->send_request(proto::ResetScreen{"s"}); });
  host_->next();
  host_->send(proto::Err{"third"});
  EXPECT_EQ(proto::render(third.get().value()), R"(Err { message: "third" })");
}

TEST_F(Client, GapWarningsReachTheSessionAndTheInterface) {
  connect();
  auto sink = std::make_shared<Collect>();
  client_->open_session_events("s", sink);
  host_->send(proto::GapWarning{"s", 5000, 12000});
  // The offsets the other way round: 5000 - 12000 would wrap to a huge unsigned number, so the
  // count stops at 0. The first warning gives 12000 - 5000 = 7000.
  host_->send(proto::GapWarning{"s", 12000, 5000});
  ASSERT_TRUE(eventually([&] { return events_.named("pty-host-gap").size() == 2; }));
  auto gaps = events_.named("pty-host-gap");
  EXPECT_EQ(gaps[0].dump(), R"({"session_id":"s","requested_offset":5000,"actual_offset":12000,"missed_bytes":7000})");
  EXPECT_EQ(gaps[1]["missed_bytes"], 0);
  // Both warnings reach the session's own sink as well, and no later than the interface event,
  // since this is not polled.
  EXPECT_EQ(sink->size(), 2u);
}

TEST_F(Client, ABrokenConnectionFailsWaitersAndReconnectsWithResubscription) {
  connect();
  // Three sessions are open, but only "talkative" gets output, so it is the only one with an
  // offset recorded by the client.
  client_->open_session_events("talkative", std::make_shared<Collect>());
  client_->open_session_events("quiet", std::make_shared<Collect>());
  client_->open_session_events("dead", std::make_shared<Collect>());
  host_->send(proto::Output{"talkative", 0, std::string(1024, 'x')});
  ASSERT_TRUE(eventually([&] { return client_->last_offset("talkative") == 1024u; }));

  auto waiting = async([&] { return client_->send_request(proto::ListSessions{}); });
  // The request must have left before the connection drops, or it would not be a waiter whose
  // reply is lost.
  host_->next();
  host_->drop();
  EXPECT_EQ(waiting.get().error().text().shown(words_for_test()), "response channel closed");
  // A request in flight fails with the closed channel, a new one with the text for a lost
  // connection. The change of state may come a little after the waiter's failure, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return client_->send_request_no_reply(proto::Ping{}).error().text().shown(words_for_test()) == "pty-host 连接断开（重连中）"; }));

  host_->accept();
  // After the new hello the client asks for the sessions by itself, to learn which are alive and
  // where their output stands.
  ASSERT_TRUE(std::holds_alternative<proto::ListSessions>(host_->next()));
  // The host's output for "talkative" has reached 5000 while the client saw it up to 1024.
  // Subscribing from 1024 lets the host send the 3976 bytes between.
  host_->send(proto::Sessions{{proto::SessionInfo{"talkative", 1, 80, 24, 5000, 0, true},
                               proto::SessionInfo{"quiet", 2, 80, 24, 77, 0, true},
                               proto::SessionInfo{"dead", 3, 80, 24, 9, 0, false}}});
  std::map<std::string, std::optional<std::uint64_t>> resubscribed;
  // The map makes the order of the two subscriptions irrelevant. The host answers neither, so the
  // reconnected event cannot depend on a reply to them.
  for (int k = 0; k < 2; ++k) {
    auto sub = std::get<proto::Subscribe>(host_->next());
    resubscribed[sub.session_id] = sub.from_offset;
  }
  EXPECT_EQ(resubscribed["talkative"], 1024u);  // where its output stopped
  EXPECT_EQ(resubscribed["quiet"], 77u);        // never produced output here
  EXPECT_EQ(resubscribed.count("dead"), 0u);    // no longer alive: skipped
  ASSERT_TRUE(eventually([&] { return !events_.named("pty-host-reconnected").empty(); }));
  EXPECT_EQ(events_.named("pty-host-reconnected")[0], path_);
}

TEST_F(Client, AnOversizedFrameEndsTheConnectionWithoutReadingIt) {
  connect();
  auto waiting = async([&] { return client_->send_request(proto::ListSessions{}); });
  host_->next();
  // The four bytes are a length of 16777217, one more than 16 MiB, in either byte order. Only four
  // bytes of body follow on a connection left open, so a client that tried to read the body would
  // hang. The explicit size keeps the zero bytes in the string.
  host_->send_raw(std::string("\x01\x00\x00\x01", 4) + "junk");
  EXPECT_EQ(waiting.get().error().text().shown(words_for_test()), "response channel closed");
  host_->accept();  // the client comes back
  host_->next();    // with its list_sessions
}

TEST_F(Client, HelloMustBeAnsweredByWelcome) {
  std::thread t([&] { host_->accept(proto::Err{"go away"}); });
  // Called directly because the fixture's connect() asserts success, and here the connection has
  // to be refused.
  auto r = PtyHostClient::connect(path_, nullptr, quick_reconnect());
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.shown(words_for_test()), R"(unexpected hello response: Err { message: "go away" })");
}

// The hello's time limit is told apart by its kind, not its wording: a host
// that takes the connection and says nothing is a time-out, one that hangs up
// is not.
TEST(HelloLimit, SilenceIsATimeOutAndAHangUpIsNot) {
  auto dir = testing::temp_dir("hello");
  for (bool hang_up : {false, true}) {
    auto path = dir + (hang_up ? "/closing.sock" : "/silent.sock");
    auto listener = listen_unix(path);
    ASSERT_TRUE(listener.ok()) << listener.error().text().shown(words_for_test());
    std::thread t([&] {
      // The silent host does not even accept: the connection completes in the listener's queue,
      // and the client then waits for a welcome until its limit runs out.
      if (!hang_up) return;
      // The descriptor closes at the end of the scope, which is the hang-up.
      UniqueFd c(::accept(listener->get(), nullptr, nullptr));
    });
    // The silent host is given a short limit to run out; the one that hangs
    // up a long one, so that a busy machine's late accept cannot make the
    // hang-up look like silence.
    auto r = open_pty_host_connection(path, hang_up ? std::chrono::milliseconds(120000) : std::chrono::milliseconds(200));
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().timed_out, !hang_up) << r.error().text;
    // Both failures begin with the same words, so a caller that has to tell them apart needs
    // timed_out.
    EXPECT_EQ(r.error().text.shown(words_for_test()).rfind("read len: ", 0), 0u) << r.error().text;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Client, TheHostGoneForGoodIsGivenUpOnce) {
  connect(quick_reconnect(3));
  host_->drop();
  // With the listener closed as well, new connection attempts are refused and the client has to
  // give up in the end.
  host_->close_listener();
  ASSERT_TRUE(eventually([&] { return !events_.named("pty-host-lost").empty(); }));
  // Leaves time for a second lost event to show up, since one is all that may come.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_.named("pty-host-lost").size(), 1u);
  EXPECT_EQ(client_->send_request(proto::ListSessions{}).error().text().shown(words_for_test()), "pty-host 连接断开（重连中）");
}

// ---- the RPC backend's buffer -------------------------------------------------

class Rpc : public Client {
 protected:
  // The backend is built on a client that is already connected, so each test's first frame at the
  // host is a request of its own.
  void SetUp() override {
    Client::SetUp();
    connect();
    rpc_ = std::make_unique<RpcBackend>(client_, events_.emitter(), RpcOptions{500ms});
  }
  // Spawns through the scripted host and returns the terminal id.
  std::uint32_t spawn(std::optional<std::string> sid = std::nullopt) {
    SpawnParams p;
    p.file = "sh";
    p.session_id = sid;
    auto id = async([&] { return rpc_->spawn(p); });
    auto req = std::get<proto::Spawn>(host_->next());
    // The backend's spawn takes two steps: the host confirms the Spawn, then the backend
    // subscribes to the session. The subscription gets no reply, and spawn returns without one. A
    // new session is subscribed without an offset.
    host_->send(proto::SpawnOk{req.session_id, 42, false});
    auto sub = std::get<proto::Subscribe>(host_->next());
    EXPECT_EQ(sub.from_offset, std::nullopt);
    // The only way for a test to learn a session id that the backend made up itself.
    last_sid_ = req.session_id;
    return id.get().value();
  }
  std::unique_ptr<RpcBackend> rpc_;
  std::string last_sid_;
};

TEST_F(Rpc, GeneratedSessionIdsFollowProcessAndTerminalIds) {
  ::setenv("CODEX_HOME", "/home/codex", 1);
  EXPECT_EQ(spawn(), 1u);
  EXPECT_EQ(last_sid_, "rpc-" + std::to_string(::getpid()) + "-1");
  SpawnParams p;
  p.file = "sh";
  p.env = {{"CODEX_HOME", "/mine"}};
  auto id = async([&] { return rpc_->spawn(p); });
  auto req = std::get<proto::Spawn>(host_->next());
  EXPECT_EQ(req.session_id, "rpc-" + std::to_string(::getpid()) + "-2");
  EXPECT_EQ(req.env["CODEX_HOME"], "/mine");  // the caller's value wins
  // The refused spawn has already used up number 2 for its session id, but no terminal is kept
  // under it, so reads and writes on 2 fail as not found.
  host_->send(proto::Err{"no pty left"});
  EXPECT_EQ(id.get().error().text().shown(words_for_test()), "spawn failed: no pty left");
  EXPECT_EQ(rpc_->read(2).error().text().shown(words_for_test()), "pty id 2 not found");
  // Told apart by its code, as the in-process backend's missing terminal is.
  EXPECT_EQ(rpc_->read(2).error().code(), kUnavailablePidCode);
  EXPECT_EQ(rpc_->write(2, "x").error().code(), kUnavailablePidCode);
  ::unsetenv("CODEX_HOME");
}

TEST_F(Rpc, ReadsMergeUpToTheBoundAndTheBudgetDropsTheOldest) {
  auto id = spawn("s");
  host_->send(proto::Output{"s", 0, std::string(40000, 'a')});
  host_->send(proto::Output{"s", 40000, std::string(30000, 'b')});
  host_->send(proto::Output{"s", 70000, std::string(10000, 'c')});
  // All three chunks should be in before the first read, which could otherwise return just the
  // first.
  ASSERT_TRUE(eventually([&] { return client_->last_offset("s") == 80000u; }));
  // Chunks are merged whole: 40000 + 30000 come back as one read of 70000 bytes, and the last
  // 10000 wait for the next read.
  EXPECT_EQ(rpc_->read(id).value().size(), 70000u);
  EXPECT_EQ(rpc_->read(id).value(), std::string(10000, 'c'));

  host_->send(proto::Output{"s", 80000, std::string(6u << 20, 'd')});
  // 6 MiB and 3 MiB together exceed the budget. The oldest chunk goes entirely, 6 × 1048576 =
  // 6291456 bytes, and the 3 MiB stay readable.
  host_->send(proto::Output{"s", 80000 + (6u << 20), std::string(3u << 20, 'e')});
  ASSERT_TRUE(eventually([&] { return !events_.named("pty-output-dropped").empty(); }));
  EXPECT_EQ(events_.named("pty-output-dropped")[0].dump(), R"({"session_id":"s","dropped_bytes":6291456})");
  EXPECT_EQ(rpc_->read(id).value(), std::string(3u << 20, 'e'));
  // A single chunk larger than the budget stays whole.
  host_->send(proto::Output{"s", 0, std::string(10u << 20, 'f')});
  EXPECT_EQ(rpc_->read(id).value().size(), 10u << 20);
}

TEST_F(Rpc, ExitWakesWaitersAndEndsReads) {
  auto id = spawn("s");
  auto status = async([&] { return rpc_->exit_status(id); });
  auto reading = async([&] { return rpc_->read(id); });
  // Gives both calls time to block, so that the exit has to wake them and not merely be found by
  // them.
  std::this_thread::sleep_for(50ms);
  host_->send(proto::Exited{"s", -1});
  // The exit code -1 is handed on as an unsigned 32-bit number, 2^32 - 1.
  EXPECT_EQ(status.get().value(), 4294967295u);
  // An empty successful read marks the end of the output; it is not an error, and later reads give
  // the same.
  EXPECT_EQ(reading.get().value(), "");
  EXPECT_EQ(rpc_->exit_status(id).value(), 4294967295u);  // at once, afterwards
  EXPECT_EQ(rpc_->read(id).value(), "");

  // The host forgets an ended session once its end was read: closing the
  // terminal then succeeds and forgets it here too.
  auto killed = async([&] { return rpc_->kill(id); });
  host_->next();
  host_->send(proto::Err{"already gone"});
  EXPECT_TRUE(killed.get().ok());
  EXPECT_EQ(rpc_->read(id).error().text().shown(words_for_test()), "pty id 1 not found");

  // A live terminal whose kill the host refuses is a failure, and is forgotten all the same.
  auto live = spawn("t");
  auto refused = async([&] { return rpc_->kill(live); });
  host_->next();
  host_->send(proto::Err{"refused"});
  EXPECT_EQ(refused.get().error().text().shown(words_for_test()), "kill failed: refused");
  EXPECT_EQ(rpc_->read(live).error().text().shown(words_for_test()), "pty id " + std::to_string(live) + " not found");
}

TEST_F(Rpc, AConflictingSpawnAttachesAndUnexpectedRepliesAreNamed) {
  SpawnParams p;
  p.file = "sh";
  p.session_id = "taken";
  auto id = async([&] { return rpc_->spawn(p); });
  host_->next();
  host_->send(proto::Err{"session already exists: taken"});
  // The conflict is no failure: the backend subscribes to the session that is already there and
  // hands out a terminal for it.
  EXPECT_EQ(std::get<proto::Subscribe>(host_->next()).session_id, "taken");
  auto attached = id.get();
  ASSERT_TRUE(attached.ok());
  auto resized = async([&] { return rpc_->resize(attached.value(), 10, 10); });
  host_->next();
  // A Pong does not answer a resize. The error shows the reply it got, which makes replies that
  // have slipped out of step visible.
  host_->send(proto::Pong{1});
  EXPECT_EQ(resized.get().error().text().shown(words_for_test()), "unexpected resize response: Pong { uptime_secs: 1 }");
}

TEST_F(Rpc, ASpawnConflictIsKnownByItsCodeOrByAnEarlierHostsMessage) {
  struct Case {
    const char* name;
    proto::Err reply;
    bool attaches;
  };
  // A code, when present, decides alone, whatever the wording. Without one the message must begin
  // with the known phrase. The id after the phrase does not count: the messages say "taken" while
  // the sessions are named "taken-" plus the case.
  const Case cases[] = {
      {"coded, any wording", proto::Err{"la session existe déjà", proto::kSessionExistsCode}, true},
      {"earlier host, message only", proto::Err{"session already exists: taken"}, true},
      {"another code, conflict wording", proto::Err{"session already exists: taken", "OTHER"}, false},
      {"no code, other message", proto::Err{"no pty left"}, false},
      {"no code, the phrase inside another failure", proto::Err{"tmux: session already exists: taken"}, false},
  };
  for (const auto& c : cases) {
    SpawnParams p;
    p.file = "sh";
    p.session_id = std::string("taken-") + c.name;
    auto id = async([&] { return rpc_->spawn(p); });
    host_->next();
    host_->send(c.reply);
    // Only an attaching spawn sends a Subscribe; calling next() in the other cases would block for
    // a frame that never comes.
    if (c.attaches) {
      EXPECT_EQ(std::get<proto::Subscribe>(host_->next()).session_id, p.session_id) << c.name;
      EXPECT_TRUE(id.get().ok()) << c.name;
    } else {
      EXPECT_EQ(id.get().error().text().shown(words_for_test()), "spawn failed: " + c.reply.message.shown(words_for_test())) << c.name;
    }
  }
}

}  // namespace
}  // namespace brinvel::pty_backend
