// The in-process terminals against real shells on real pseudo-terminals.
#include <signal.h>

#include <gtest/gtest.h>

#include "helpers.h"
#include "pty_backend/in_process.h"

namespace brinvel::pty_backend {
namespace {

using namespace testing;

class InProcess : public ::testing::Test {
 protected:
  InProcessBackend b{InProcessOptions{std::chrono::milliseconds(200)}};
};

TEST_F(InProcess, ShellEchoesWhatIsWrittenAndIdsCountFromZero) {
  SpawnParams p;
  p.file = "sh";
  auto id = b.spawn(p);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id.value(), 0u);
  ASSERT_TRUE(b.write(0, "echo he''llo\n").ok());
  EXPECT_NE(read_until(b, 0, "hello").find("hello"), std::string::npos);

  // A spawn that fails uses up no id.
  SpawnParams missing;
  missing.file = "/nonexistent/program";
  auto bad = b.spawn(missing);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("No such file or directory (os error 2)"), std::string::npos) << bad.error().text();
  auto second = b.spawn(sh("sleep 30"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), 1u);
  EXPECT_TRUE(b.kill(0).ok());
  EXPECT_TRUE(b.kill(1).ok());
}

TEST_F(InProcess, ResizeIsSeenByTheChild) {
  auto id = b.spawn(sh("read x; stty size; read y", 80, 24)).value();
  ASSERT_TRUE(b.resize(id, 132, 41).ok());
  ASSERT_TRUE(b.write(id, "go\n").ok());
  EXPECT_NE(read_until(b, id, "41 132").find("41 132"), std::string::npos);
  EXPECT_TRUE(b.kill(id).ok());
}

TEST_F(InProcess, ExitStatusWaitsThenForgetsTheTerminal) {
  auto id = b.spawn(sh("sleep 0.3; exit 3")).value();
  auto code = b.exit_status(id);
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(code.value(), 3u);
  EXPECT_EQ(b.read(id).error().text(), "Unavailable pid");
  EXPECT_EQ(b.exit_status(id).error().text(), "Unavailable pid");
  EXPECT_TRUE(b.list_pty_with_session().empty());

  // A signal that ends the program shows as 128 plus its number.
  auto killed = b.spawn(sh("kill -9 $$")).value();
  EXPECT_EQ(b.exit_status(killed).value(), 128u + SIGKILL);
}

TEST_F(InProcess, ReadTimesOutWhileTheRecordKeepsTheTerminal) {
  auto id = b.spawn(sh("printf done")).value();
  EXPECT_NE(read_until(b, id, "done").find("done"), std::string::npos);
  // The program has ended, but the record still holds the slave side: reads
  // time out until exit_status or kill lets go of it.
  EXPECT_EQ(b.read(id).error().text(), "read timeout");
  EXPECT_EQ(b.exit_status(id).value(), 0u);
  EXPECT_EQ(b.read(id).error().text(), "Unavailable pid");
}

TEST_F(InProcess, OneReadMergesQueuedOutputPastTheDrainLimit) {
  auto id = b.spawn(sh("read x; head -c 200000 /dev/zero | tr '\\0' x; echo END; read y")).value();
  auto sub = b.subscribe_output(id);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(b.write(id, "go\n").ok());
  // Wait, through the subscription, until everything has been queued.
  std::string live;
  while (live.find("END") == std::string::npos) {
    auto got = sub.value().recv(std::chrono::seconds(10));
    ASSERT_NE(got.kind, OutputChannel::Received::Kind::Timeout);
    ASSERT_NE(got.kind, OutputChannel::Received::Kind::Closed);
    if (got.kind == OutputChannel::Received::Kind::Item) live += got.item;
  }
  auto first = b.read(id);
  ASSERT_TRUE(first.ok());
  EXPECT_GT(first.value().size(), 65535u);
  EXPECT_LE(first.value().size(), 65535u + 4096u);
  std::string all = first.value() + read_until(b, id, "END");
  EXPECT_EQ(std::count(all.begin(), all.end(), 'x'), 200000);
  EXPECT_TRUE(b.kill(id).ok());
}

TEST_F(InProcess, KillForgetsTheIdAtOnce) {
  auto id = b.spawn(sh("sleep 30")).value();
  auto os_pid = b.pid(id).value();
  EXPECT_GT(os_pid, 0u);
  EXPECT_TRUE(b.kill(id).ok());
  EXPECT_EQ(b.kill(id).error().text(), "Unavailable pid");
  EXPECT_EQ(b.write(id, "x").error().text(), "Unavailable pid");
  EXPECT_EQ(b.pid(id).error().text(), "Unavailable pid");
  // The process itself goes away too.
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(os_pid), 0) != 0; }));
}

TEST_F(InProcess, UnusableEnvironmentEntriesAreSkipped) {
  auto p = sh("echo \"v=$GOOD\"");
  p.env = {{"", "empty name"}, {"GOOD", "1"}, {std::string("BA\0D", 4), "x"}, {"NULVALUE", std::string("a\0b", 3)}};
  auto id = b.spawn(p);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_NE(read_until(b, id.value(), "v=1").find("v=1"), std::string::npos);
  EXPECT_TRUE(b.kill(id.value()).ok());
}

TEST_F(InProcess, WorkingDirectoryIsUsedAndAMissingOneFails) {
  auto p = sh("pwd");
  p.cwd = "/usr/share";
  auto id = b.spawn(p).value();
  EXPECT_NE(read_until(b, id, "/usr/share").find("/usr/share"), std::string::npos);
  p.cwd = "/no/such/dir";
  auto bad = b.spawn(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("/no/such/dir"), std::string::npos) << bad.error().text();
  EXPECT_TRUE(b.kill(id).ok());
}

TEST_F(InProcess, ListingKeepsIdOrderAndSessionIds) {
  EXPECT_TRUE(b.list_pty_with_session().empty());
  auto p = sh("sleep 30");
  p.session_id = "s-a";
  auto a = b.spawn(p).value();
  auto c = b.spawn(sh("sleep 30")).value();
  std::vector<ActiveTerminal> want{{a, "s-a"}, {c, std::nullopt}};
  EXPECT_EQ(b.list_pty_with_session(), want);
  b.kill(a).value();
  b.kill(c).value();
}

TEST_F(InProcess, RestartStartsTheSameCommandUnderANewIdWithTheFirstSize) {
  auto p = sh("stty size; sleep 30", 90, 20);
  p.session_id = "keep";
  auto id = b.spawn(p).value();
  EXPECT_NE(read_until(b, id, "20 90").find("20 90"), std::string::npos);
  ASSERT_TRUE(b.resize(id, 100, 30).ok());
  auto again = b.restart(id);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(again.value(), id);
  EXPECT_NE(read_until(b, again.value(), "20 90").find("20 90"), std::string::npos);
  EXPECT_EQ(b.read(id).error().text(), "Unavailable pid");
  EXPECT_EQ(b.list_pty_with_session(), (std::vector<ActiveTerminal>{{again.value(), "keep"}}));
  EXPECT_EQ(b.restart(id).error().text(), "Unavailable pid");
  b.kill(again.value()).value();
}

TEST_F(InProcess, ScreenOperationsAreNotOffered) {
  EXPECT_EQ(b.snapshot(7, true).error().text(), "snapshot not supported by this backend");
  EXPECT_EQ(b.reset_screen(7).error().text(), "reset_screen not supported by this backend");
}

TEST_F(InProcess, AgeOfTheRecordGrows) {
  auto id = b.spawn(sh("sleep 30")).value();
  auto t1 = b.last_output_elapsed(id).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t2 = b.last_output_elapsed(id).value();
  EXPECT_GT(t2, t1);
  b.kill(id).value();
}

}  // namespace
}  // namespace brinvel::pty_backend
