// The pty host's handling of its connections and ended sessions, spoken to
// in raw frames: a peer that never says hello holds up nobody, and an ended
// session stays until its exit status has been read, then goes.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "pty_backend/protocol.h"
#include "pty_backend/rpc_backend.h"

namespace brinvel::pty_backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A workbench connection in raw frames; notifications are kept apart from replies.
class RawClient {
 public:
  explicit RawClient(const std::string& sock) {
    auto c = connect_unix(sock, 2000ms);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text().shown(words_for_test()));
    if (!c.ok()) return;
    fd_ = std::move(c).value();
    set_io_timeouts(fd_.get(), 20000ms);  // a host that stops answering fails the test instead of hanging it
    send(proto::Hello{});
    auto w = next();
    EXPECT_TRUE(std::holds_alternative<proto::Welcome>(w)) << proto::render(w);
  }
  void send(const proto::PtyRequest& r) { EXPECT_TRUE(proto::write_request_frame(fd_.get(), r).ok()); }
  proto::PtyResponse next() {
    auto f = proto::read_frame(fd_.get());
    if (!f.ok()) return proto::Err{"read failed: " + f.error().detail.shown(words_for_test())};
    auto d = proto::decode_pty_response(f.value());
    if (!d.ok()) return proto::Err{"decode failed: " + d.error().text().shown(words_for_test())};
    return std::move(d).value();
  }
  // The next reply; exits seen on the way are collected.
  proto::PtyResponse reply() {
    for (;;) {
      auto r = next();
      if (auto* e = std::get_if<proto::Exited>(&r)) {
        exits.push_back(*e);
        continue;
      }
      if (std::holds_alternative<proto::Output>(r) || std::holds_alternative<proto::GapWarning>(r)) continue;
      return r;
    }
  }
  // Reads until the exit of `sid` arrives.
  std::optional<std::int32_t> exit_of(const std::string& sid) {
    for (;;) {
      for (auto& e : exits)
        if (e.session_id == sid) return e.code;
      auto r = next();
      if (auto* e = std::get_if<proto::Exited>(&r)) exits.push_back(*e);
      else if (std::holds_alternative<proto::Err>(r)) return std::nullopt;
    }
  }
  std::optional<proto::SessionInfo> listed(const std::string& sid) {
    send(proto::ListSessions{});
    auto r = reply();
    auto* list = std::get_if<proto::Sessions>(&r);
    EXPECT_NE(list, nullptr) << proto::render(r);
    if (!list) return std::nullopt;
    for (auto& s : list->sessions)
      if (s.session_id == sid) return s;
    return std::nullopt;
  }
  void spawn(const std::string& sid, const std::string& script) {
    proto::Spawn s;
    s.session_id = sid;
    s.file = "sh";
    s.args = {"-c", script};
    send(s);
    auto r = reply();
    EXPECT_TRUE(std::holds_alternative<proto::SpawnOk>(r)) << proto::render(r);
  }
  int fd() const { return fd_.get(); }
  std::vector<proto::Exited> exits;

 private:
  UniqueFd fd_;
};

class HostLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir("lifecycle"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string sock() const { return dir_ + "/host.sock"; }
  std::string dir_;
};

TEST_F(HostLifecycle, ASilentPeerDoesNotHoldUpTheNextHelloAndIsDropped) {
  HostProcess host(sock(), {"--hello-limit-ms", "500"});
  auto silent = connect_unix(sock(), 2000ms);
  ASSERT_TRUE(silent.ok());
  // The real client greets while the silent one is still connected; its
  // hello wait (2 s) would run out if the host waited for the silent one.
  EventLog events;
  auto client = PtyHostClient::connect(sock(), events.emitter(), quick_reconnect(1));
  ASSERT_TRUE(client.ok()) << client.error().text;
  RpcBackend b(std::move(client).value(), events.emitter());
  auto id = b.spawn(sh("echo served"));
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
  EXPECT_NE(read_until(b, id.value(), "served").find("served"), std::string::npos);
  // The host ends the silent connection: its read sees the end, not data.
  set_io_timeouts(silent.value().get(), 20000ms);
  char c;
  EXPECT_EQ(::read(silent.value().get(), &c, 1), 0);
}

TEST_F(HostLifecycle, AnEndedSessionStaysUntilItsExitIsReadThenGoes) {
  HostProcess host(sock());
  {
    RawClient first(sock());
    first.spawn("quiet", "exit 7");
    // Nobody subscribed: the host keeps the ended session and its status.
    ASSERT_TRUE(eventually([&] {
      auto s = first.listed("quiet");
      return s && !s->alive;
    }));
  }
  RawClient second(sock());
  // Announced to the new connection, still held for a subscriber.
  auto held = second.listed("quiet");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->alive);
  second.send(proto::Subscribe{"quiet", 0});
  second.exits.clear();
  EXPECT_EQ(second.exit_of("quiet"), 7);
  EXPECT_TRUE(eventually([&] { return !second.listed("quiet").has_value(); }));

  // A subscriber that follows a session to its end: removed once it has the exit.
  second.spawn("followed", "exit 3");
  second.send(proto::Subscribe{"followed", std::nullopt});
  EXPECT_EQ(second.exit_of("followed"), 3);
  EXPECT_TRUE(eventually([&] { return !second.listed("followed").has_value(); }));
  // A live session is never touched.
  second.spawn("live", "sleep 30");
  EXPECT_TRUE(second.listed("live").has_value());
  second.send(proto::Kill{"live"});
  EXPECT_TRUE(std::holds_alternative<proto::Ok>(second.reply()));
}

TEST_F(HostLifecycle, AnExitOnlyAnnouncedGoesAfterTheKeepTime) {
  HostProcess host(sock(), {"--announced-exit-keep-ms", "0"});
  {
    RawClient first(sock());
    first.spawn("unread", "exit 5");
    ASSERT_TRUE(eventually([&] {
      auto s = first.listed("unread");
      return s && !s->alive;
    }));
  }
  RawClient second(sock());
  EXPECT_EQ(second.exit_of("unread"), 5);  // the announcement at connect
  EXPECT_TRUE(eventually([&] { return !second.listed("unread").has_value(); }));
}

}  // namespace
}  // namespace brinvel::pty_backend
