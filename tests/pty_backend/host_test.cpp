// The pty host and its client as real processes: terminals in the host, a
// workbench restart that adopts them, a broken connection resubscribed from
// the last offset, a forced gap, a lost host, and the output budget.
#include <future>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "pty_backend/commands.h"
#include "pty_backend/rpc_backend.h"
#include "pty_backend/screen.h"
#include "pty_backend/startup.h"

namespace brinvel::pty_backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir("host");
    host_sock_ = dir_ + "/host.sock";
    relay_sock_ = dir_ + "/relay.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<RpcBackend> backend(const std::string& endpoint, ClientOptions o = quick_reconnect(),
                                      RpcOptions r = {std::chrono::milliseconds(300)}) {
    auto client = PtyHostClient::connect(endpoint, events_.emitter(), o);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().text);
    return std::make_shared<RpcBackend>(std::move(client).value(), events_.emitter(), r);
  }

  std::string dir_, host_sock_, relay_sock_;
  EventLog events_;
};

TEST_F(Host, TerminalsRunInTheHost) {
  HostProcess host(host_sock_);
  auto b = backend(host_sock_);
  auto id = b->spawn(sh("read x; echo got-$x; stty size; read y; exit 5"));
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
  EXPECT_EQ(id.value(), 1u);
  ASSERT_TRUE(b->resize(id.value(), 100, 30).ok());
  ASSERT_TRUE(b->write(id.value(), "abc\n").ok());
  auto out = read_until(*b, id.value(), "30 100");
  EXPECT_NE(out.find("got-abc"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;

  auto snap = b->snapshot(id.value(), false);
  ASSERT_TRUE(snap.ok()) << snap.error().text().shown(words_for_test());
  EXPECT_EQ(snapshot_frame(snap.value()).substr(0, 4), std::string("\x64\x00\x1e\x00", 4));
  EXPECT_NE(screen_text(snap.value()).find("got-abc"), std::string::npos);
  ASSERT_TRUE(b->reset_screen(id.value()).ok());
  EXPECT_EQ(screen_text(b->snapshot(id.value(), true).value()), "");

  auto os_pid = b->pid(id.value());
  ASSERT_TRUE(os_pid.ok()) << os_pid.error().text().shown(words_for_test());
  EXPECT_GT(os_pid.value(), 0u);
  EXPECT_EQ(b->restart(id.value()).error().text().shown(words_for_test()), "restart not supported by this backend");

  ASSERT_TRUE(b->write(id.value(), "\n").ok());
  EXPECT_EQ(b->exit_status(id.value()).value(), 5u);
  // Buffered output comes first; once the session has ended and its buffer
  // is empty, reads return nothing.
  while (!b->read(id.value()).value().empty()) {
  }
  EXPECT_EQ(b->read(id.value()).value(), "");
  EXPECT_EQ(b->pid(id.value()).error().text().shown(words_for_test()), "session rpc-" + std::to_string(::getpid()) + "-1 not alive on pty-host");
  EXPECT_TRUE(b->kill(id.value()).ok());
  EXPECT_EQ(b->write(id.value(), "x").error().text().shown(words_for_test()), "pty id 1 not found");

  // A wait for the exit ends when its terminal is killed meanwhile.
  auto sleeper = b->spawn(sh("sleep 30")).value();
  std::promise<Result<std::uint32_t>> waited;
  std::thread waiter([&] { waited.set_value(b->exit_status(sleeper)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b->kill(sleeper).ok());
  auto ended = waited.get_future().get();
  waiter.join();
  EXPECT_EQ(ended.error().text().shown(words_for_test()), "pty id " + std::to_string(sleeper) + " not found");
}

// Short output leaves from the output loop, streams from the sender: the
// two never overtake each other, and the exit comes after all of it.
TEST_F(Host, MixedOutputArrivesWholeAndInOrderBeforeTheExit) {
  HostProcess host(host_sock_);
  auto b = backend(host_sock_);
  auto stream = mixed_stream(6);
  auto id = b->spawn(sh(stream.script)).value();
  EXPECT_EQ(b->exit_status(id).value(), 6u);
  std::string got;
  for (auto r = b->read(id); r.ok() && !r.value().empty(); r = b->read(id)) got += r.value();
  got = without_cr(std::move(got));
  EXPECT_TRUE(got == stream.expected) << got.size() << " bytes of " << stream.expected.size();
}

TEST_F(Host, SpawnConflictsAndRefusals) {
  HostProcess host(host_sock_);
  auto b = backend(host_sock_);
  auto p = sh("echo first; sleep 30");
  p.session_id = "shared";
  auto a = b->spawn(p).value();
  EXPECT_NE(read_until(*b, a, "first").find("first"), std::string::npos);
  // A second spawn under the same session id attaches to the running one.
  auto again = b->spawn(p);
  ASSERT_TRUE(again.ok()) << again.error().text().shown(words_for_test());
  EXPECT_NE(again.value(), a);

  SpawnParams missing;
  missing.file = "/no/such/program";
  auto refused = b->spawn(missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("spawn failed: ", 0), 0u) << refused.error().text().shown(words_for_test());
  std::uint32_t refused_id = again.value() + 1;
  EXPECT_EQ(b->read(refused_id).error().text().shown(words_for_test()), "pty id " + std::to_string(refused_id) + " not found");
  EXPECT_TRUE(b->kill(again.value()).ok());
}

TEST_F(Host, ASnapshotShowsOutputAtTheSizeItWasWrittenAt) {
  HostProcess host(host_sock_);
  auto b = backend(host_sock_);
  // 30 characters on a terminal 20 wide take two rows; a later resize does not join them.
  auto id = b->spawn(sh("printf '%030d\\n' 0; read a; echo wide-$a; read c; echo narrow-$c; exec cat", 20, 10)).value();
  EXPECT_NE(read_until(*b, id, "0000000000\r\n").find("0000000000\r\n"), std::string::npos);
  ASSERT_TRUE(b->resize(id, 100, 10).ok());
  ASSERT_TRUE(b->write(id, "x\n").ok());
  EXPECT_NE(read_until(*b, id, "wide-x").find("wide-x"), std::string::npos);
  // Many resizes with no output between them, ending at 40 columns.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(b->resize(id, i % 2 ? 60 : 50, 10).ok());
  ASSERT_TRUE(b->resize(id, 40, 10).ok());
  ASSERT_TRUE(b->write(id, "y\n").ok());
  EXPECT_NE(read_until(*b, id, "narrow-y").find("narrow-y"), std::string::npos);
  const std::string want = "00000000000000000000\n0000000000\nx\nwide-x\ny\nnarrow-y";
  for (bool history : {false, true}) {
    auto snap = b->snapshot(id, history);
    ASSERT_TRUE(snap.ok()) << snap.error().text().shown(words_for_test());
    EXPECT_EQ(snap.value().cols, 40);
    EXPECT_EQ(screen_text(snap.value()), want);
  }
  // After a reset only what follows counts, at the size the terminal has then.
  ASSERT_TRUE(b->reset_screen(id).ok());
  ASSERT_TRUE(b->resize(id, 30, 10).ok());
  ASSERT_TRUE(b->write(id, "z\n").ok());
  EXPECT_NE(read_until(*b, id, "z\r\nz").find("z\r\nz"), std::string::npos);
  auto after = b->snapshot(id, true).value();
  EXPECT_EQ(after.cols, 30);
  EXPECT_EQ(screen_text(after), "z\nz");
  EXPECT_TRUE(b->kill(id).ok());
}

TEST_F(Host, ARestartedWorkbenchAdoptsTheSessionsWithTheirScrollback) {
  HostProcess host(host_sock_);
  {
    auto first = backend(host_sock_);
    auto p = sh("echo before-restart; exec cat");
    p.session_id = "keep";
    auto id = first->spawn(p).value();
    EXPECT_NE(read_until(*first, id, "before-restart").find("before-restart"), std::string::npos);
    auto dead = sh("exit 0");
    dead.session_id = "gone";
    EXPECT_EQ(first->exit_status(first->spawn(dead).value()).value(), 0u);
    first->client().close();
  }
  auto second = backend(host_sock_);
  std::vector<ActiveTerminal> want{{1, "keep"}};
  EXPECT_EQ(second->list_pty_with_session(), want);  // the ended session is left out
  EXPECT_EQ(second->list_pty_with_session(), want);  // adopted once
  auto snap = second->snapshot(1, true).value();
  EXPECT_NE(screen_text(snap).find("before-restart"), std::string::npos);
  ASSERT_TRUE(second->write(1, "after\n").ok());
  auto out = read_until(*second, 1, "after\r\nafter");
  EXPECT_NE(out.find("after\r\nafter"), std::string::npos) << out;
  // Only the output that follows the adoption arrives through read.
  EXPECT_EQ(out.find("before-restart"), std::string::npos);
  EXPECT_TRUE(second->kill(1).ok());
}

TEST_F(Host, ABrokenConnectionResumesFromTheLastOffsetWithoutLoss) {
  HostProcess host(host_sock_);
  Relay relay(relay_sock_, host_sock_);
  auto b = backend(relay_sock_, quick_reconnect(400));
  auto id =
      b->spawn(sh("read go; sleep 1; i=0; while [ $i -lt 400 ]; do echo line-$i; i=$((i+1)); done; read y")).value();
  ASSERT_TRUE(b->write(id, "go\n").ok());
  std::string out = read_until(*b, id, "go");
  // While the connection is down the session writes its 400 lines into the
  // host's ring; the client reconnects and asks from where it stopped.
  relay.pause(true);
  relay.cut();
  std::this_thread::sleep_for(2000ms);
  relay.pause(false);
  out += read_until(*b, id, "line-399");
  for (int i = 0; i < 400; ++i)
    EXPECT_NE(out.find("line-" + std::to_string(i) + "\r\n"), std::string::npos) << "line-" << i << " lost";
  EXPECT_TRUE(events_.named("pty-host-gap").empty());
  // The replayed output can reach the reader before the reconnect is announced.
  EXPECT_TRUE(eventually([&] { return !events_.named("pty-host-reconnected").empty(); }));
  EXPECT_TRUE(b->kill(id).ok());
}

TEST_F(Host, OutputTheRingNoLongerHoldsIsReportedAsAGap) {
  HostProcess host(host_sock_, {"--ring-bytes", "4096"});
  Relay relay(relay_sock_, host_sock_);
  auto client = PtyHostClient::connect(relay_sock_, events_.emitter(), quick_reconnect(400)).value();
  RpcBackend b(client, events_.emitter(), {std::chrono::milliseconds(300)});
  auto id = b.spawn(sh("read go; sleep 1; head -c 100000 /dev/zero | tr '\\0' z; echo; echo done; read y")).value();
  auto sid = b.list_pty_with_session().front().session_id.value();
  ASSERT_TRUE(b.write(id, "go\n").ok());
  read_until(b, id, "go");
  // The connection goes down while the program writes 100 kB into a 4 kB ring.
  relay.pause(true);
  relay.cut();
  ASSERT_TRUE(eventually([&] { return !b.write(id, "").ok(); }));
  auto before = client->last_offset(sid).value();
  std::this_thread::sleep_for(2500ms);
  relay.pause(false);

  std::string out = read_until(b, id, "done");
  ASSERT_NE(out.find("done"), std::string::npos);
  auto gaps = events_.named("pty-host-gap");
  ASSERT_EQ(gaps.size(), 1u);
  auto total = client->last_offset(sid).value();
  const auto& g = gaps[0];
  EXPECT_EQ(g["session_id"], sid);
  EXPECT_EQ(g["requested_offset"].get<std::uint64_t>(), before);
  EXPECT_EQ(g["actual_offset"].get<std::uint64_t>(), total - 4096);
  EXPECT_EQ(g["missed_bytes"].get<std::uint64_t>(), total - 4096 - before);
  // After the gap comes exactly what the ring held: its last 4096 bytes, the
  // z's and then "\r\n" and "done\r\n".
  EXPECT_EQ(std::count(out.begin(), out.end(), 'z'), 4096 - 2 - 6);
  EXPECT_TRUE(b.kill(id).ok());
}

TEST_F(Host, AHostThatDiesIsGivenUpAfterTheBoundedReconnects) {
  auto host = std::make_unique<HostProcess>(host_sock_);
  auto b = backend(host_sock_, quick_reconnect(5));
  auto id = b->spawn(sh("sleep 30")).value();
  host->kill_now();
  ASSERT_TRUE(eventually([&] { return !events_.named("pty-host-lost").empty(); }, 10s));
  auto lost = events_.named("pty-host-lost");
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], "reconnect_exhausted");
  EXPECT_EQ(b->write(id, "x").error().text().shown(words_for_test()), "pty-host 连接断开（重连中）");
  EXPECT_EQ(b->kill(id).error().text().shown(words_for_test()), "pty-host 连接断开（重连中）");
  // The local list answers while the host cannot be asked.
  EXPECT_EQ(b->list_pty_with_session().size(), 1u);
}

TEST_F(Host, OutputBeyondTheBudgetIsDroppedAndReported) {
  HostProcess host(host_sock_);
  auto b = backend(host_sock_);
  auto id = b->spawn(sh("head -c 12000000 /dev/zero; echo; echo end-of-output")).value();
  ASSERT_TRUE(eventually([&] { return !events_.named("pty-output-dropped").empty(); }, 30s));
  EXPECT_EQ(b->exit_status(id).value(), 0u);
  std::uint64_t got = 0;
  std::string tail;
  for (;;) {
    auto r = b->read(id).value();
    if (r.empty()) break;
    got += r.size();
    tail = (tail + r).substr(tail.size() + r.size() > 64 ? tail.size() + r.size() - 64 : 0);
  }
  auto dropped = events_.named("pty-output-dropped")[0];
  EXPECT_GT(dropped["dropped_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(got, 8u * 1024 * 1024 + 256 * 1024);
  EXPECT_LT(got, 12000000u);
  EXPECT_NE(tail.find("end-of-output"), std::string::npos);  // the newest output is kept
  EXPECT_TRUE(b->kill(id).ok());
}

TEST_F(Host, ASecondHostOnTheSameSocketIsRefused) {
  HostProcess host(host_sock_);
  int rc = std::system((std::string(BRINVEL_BIN_DIR) + "/brinvel-pty-host --socket " + host_sock_ + " 2>/dev/null").c_str());
  EXPECT_NE(rc, 0);
  auto b = backend(host_sock_);
  EXPECT_TRUE(b->list_pty_with_session().empty());
}

TEST_F(Host, MalformedAndOversizedFramesLoseNoSession) {
  HostProcess host(host_sock_);
  {
    auto b = backend(host_sock_);
    auto p = sh("exec cat");
    p.session_id = "survivor";
    b->spawn(p).value();
    b->client().close();
  }
  auto raw = connect_unix(host_sock_, 2s).value();
  ASSERT_TRUE(proto::write_request_frame(raw.get(), proto::Hello{}).ok());
  ASSERT_TRUE(proto::read_frame(raw.get()).ok());
  // Not MessagePack at all: refused with an err reply that carries the
  // decoder's words whole, and the connection stays.
  ASSERT_TRUE(proto::write_frame(raw.get(), proto::frame("\xc1\xc1")).ok());
  auto reply = proto::decode_pty_response(proto::read_frame(raw.get()).value()).value();
  ASSERT_TRUE(std::holds_alternative<proto::Err>(reply)) << proto::render(reply);
  auto undecodable = proto::decode_pty_request("\xc1\xc1");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(std::get<proto::Err>(reply).message.shown(words_for_test()), "bad request: " + undecodable.error().text().shown(words_for_test()));
  // A length above 16 MiB ends the connection, not the host.
  ASSERT_TRUE(proto::write_frame(raw.get(), std::string("\x01\x00\x00\x01", 4)).ok());
  EXPECT_FALSE(proto::read_frame(raw.get()).ok());
  raw.reset();
  auto b = backend(host_sock_);
  EXPECT_EQ(b->list_pty_with_session(), (std::vector<ActiveTerminal>{{1, "survivor"}}));
  EXPECT_TRUE(b->kill(1).ok());
}

TEST(Startup, WithoutAHostTheConnectionStepFailsWithTheAttemptCount) {
  auto dir = temp_dir("startup");
  ConnectSchedule s;
  s.deadline = 300ms;
  s.retry = 50ms;
  auto r = connect_pty_host_client(dir + "/nobody.sock", nullptr, s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("connect to pty-host: "), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("（已重试 "), std::string::npos) << r.error().text().shown(words_for_test());
  std::filesystem::remove_all(dir);
}

TEST(Startup, AHostThatNeverAnswersTheHelloEndsTheStepAfterOneAttempt) {
  auto dir = temp_dir("startup");
  auto listener = listen_unix(dir + "/mute.sock").value();  // accepts (backlog) but never answers
  ConnectSchedule s;
  s.client.hello_timeout = 300ms;
  auto r = connect_pty_host_client(dir + "/mute.sock", nullptr, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "连接超时 5s（已重试 1 次）");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brinvel::pty_backend
