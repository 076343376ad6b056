// The in-process terminals against real shells on real pseudo-terminals.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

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
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
  EXPECT_EQ(id.value(), 0u);
  ASSERT_TRUE(b.write(0, "echo he''llo\n").ok());
  EXPECT_NE(read_until(b, 0, "hello").find("hello"), std::string::npos);

  // A spawn that fails uses up no id.
  SpawnParams missing;
  missing.file = "/nonexistent/program";
  auto bad = b.spawn(missing);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().shown(words_for_test()).find("No such file or directory (os error 2)"), std::string::npos) << bad.error().text().shown(words_for_test());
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
  ASSERT_TRUE(code.ok()) << code.error().text().shown(words_for_test());
  EXPECT_EQ(code.value(), 3u);
  EXPECT_EQ(b.read(id).error().text().shown(words_for_test()), "Unavailable pid");
  EXPECT_EQ(b.exit_status(id).error().text().shown(words_for_test()), "Unavailable pid");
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
  EXPECT_EQ(b.read(id).error().text().shown(words_for_test()), "read timeout");
  EXPECT_EQ(b.exit_status(id).value(), 0u);
  EXPECT_EQ(b.read(id).error().text().shown(words_for_test()), "Unavailable pid");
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

TEST_F(InProcess, MixedOutputArrivesWholeAndInOrderBeforeTheExit) {
  auto stream = mixed_stream(5);
  auto id = b.spawn(sh(stream.script)).value();
  auto got = without_cr(read_until(b, id, "END\r\n", std::chrono::seconds(60)));
  EXPECT_TRUE(got == stream.expected) << got.size() << " bytes of " << stream.expected.size();
  EXPECT_EQ(b.exit_status(id).value(), 5u);
}

// The output loop hands a turn's chunks over together; the queue keeps their
// order after what it holds and counts them against its capacity.
TEST(OutputQueueTurns, GatheredChunksKeepOrderAndCountAgainstTheCapacity) {
  OutputQueue q(4);
  int rooms = 0;
  q.on_room = [&] { ++rooms; };
  // A limit of 0 takes one chunk at a time.
  auto pop = [&] {
    OutputQueue::Item item;
    std::optional<FailureText> end;
    EXPECT_EQ(q.pop_merged(std::chrono::milliseconds(0), 0, item, end), OutputQueue::Pop::Item);
    return std::get<Bytes>(item);
  };
  ASSERT_TRUE(q.push(Bytes("a")));
  std::vector<Bytes> turn = {"b", "c"};
  EXPECT_TRUE(q.has_room_or_hold(turn.size()));
  // Two queued and two gathered fill it.
  ASSERT_TRUE(q.push(Bytes("x")));
  EXPECT_FALSE(q.has_room_or_hold(turn.size()));
  EXPECT_TRUE(q.push_all(turn));
  EXPECT_TRUE(turn.empty());
  EXPECT_EQ(pop(), "a");
  EXPECT_EQ(pop(), "x");
  EXPECT_EQ(rooms, 1);  // the held sender is told once
  EXPECT_EQ(pop(), "b");
  EXPECT_EQ(pop(), "c");
  std::vector<Bytes> none;
  EXPECT_TRUE(q.push_all(none));
  OutputQueue::Item item;
  std::optional<FailureText> end;
  EXPECT_EQ(q.pop_merged(std::chrono::milliseconds(0), 0, item, end), OutputQueue::Pop::Timeout);
  // Nobody reads any more: the turn is refused and dropped.
  q.close_receiver();
  std::vector<Bytes> late = {"d"};
  EXPECT_FALSE(q.push_all(late));
  EXPECT_TRUE(late.empty());
}

// One read merges what is ready up to its limit; an end met while merging
// stops the merge and is handed back as dropped, an end met first is the answer.
TEST(OutputQueueTurns, MergeStopsAtTheLimitAndAtAnEnd) {
  OutputQueue q(16);
  for (const char* c : {"aaa", "bbb", "ccc"}) ASSERT_TRUE(q.push(Bytes(c)));
  ASSERT_TRUE(q.push(OutputQueue::End{"boom"}));
  OutputQueue::Item item;
  std::optional<FailureText> end;
  ASSERT_EQ(q.pop_merged(std::chrono::milliseconds(0), 4, item, end), OutputQueue::Pop::Item);
  EXPECT_EQ(std::get<Bytes>(item), "aaabbb");  // 3 <= 4 takes one more, 6 stops
  EXPECT_FALSE(end.has_value());
  ASSERT_EQ(q.pop_merged(std::chrono::milliseconds(0), 100, item, end), OutputQueue::Pop::Item);
  EXPECT_EQ(std::get<Bytes>(item), "ccc");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->shown(words_for_test()), "boom");
  q.close_sender();
  EXPECT_EQ(q.pop_merged(std::chrono::milliseconds(0), 100, item, end), OutputQueue::Pop::Closed);

  OutputQueue first(4);
  ASSERT_TRUE(first.push(OutputQueue::End{"EOF"}));
  ASSERT_TRUE(first.push(Bytes("late")));
  ASSERT_EQ(first.pop_merged(std::chrono::milliseconds(0), 100, item, end), OutputQueue::Pop::Item);
  EXPECT_EQ(std::get<OutputQueue::End>(item).text.shown(words_for_test()), "EOF");
}

TEST_F(InProcess, KillForgetsTheIdAtOnce) {
  auto id = b.spawn(sh("sleep 30")).value();
  auto os_pid = b.pid(id).value();
  EXPECT_GT(os_pid, 0u);
  EXPECT_TRUE(b.kill(id).ok());
  EXPECT_EQ(b.kill(id).error().text().shown(words_for_test()), "Unavailable pid");
  EXPECT_EQ(b.write(id, "x").error().text().shown(words_for_test()), "Unavailable pid");
  EXPECT_EQ(b.pid(id).error().text().shown(words_for_test()), "Unavailable pid");
  // The process itself goes away too.
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(os_pid), 0) != 0; }));
}

// Callers (a restart racing the terminal's own exit) test the code, not the words.
TEST_F(InProcess, AnIdNobodyHoldsCarriesItsCode) {
  auto id = b.spawn(sh("sleep 30")).value();
  ASSERT_TRUE(b.kill(id).ok());
  for (const auto& e : {b.kill(id).error(), b.write(id, "x").error(), b.pid(id).error(), b.restart(id).error()}) {
    EXPECT_EQ(e.code(), kUnavailablePidCode);
    EXPECT_EQ(e.text().shown(words_for_test()), kUnavailablePid);
  }
}

// A terminal's variable the kernel would split or cut (an empty name, one
// holding "=" or NUL, a value holding NUL) refuses the terminal in words
// instead of starting it with another variable or a shortened value.
TEST_F(InProcess, EnvironmentEntriesTheKernelWouldSplitRefuseTheTerminal) {
  const std::map<std::string, std::string> bad[] = {
      {{"", "empty name"}, {"GOOD", "1"}},
      {{"PATH=/tmp/evil:", "x"}, {"GOOD", "1"}},
      {{std::string("BA\0D", 4), "x"}},
      {{"NULVALUE", std::string("a\0b", 3)}},
  };
  for (const auto& env : bad) {
    auto p = sh("echo \"v=$GOOD\"");
    p.env = env;
    auto id = b.spawn(p);
    ASSERT_FALSE(id.ok()) << env.begin()->first;
    EXPECT_EQ(id.error().kind(), AppError::Kind::StartFailed);
    EXPECT_NE(id.error().text().shown(words_for_test()).find("未执行"), std::string::npos);
  }
  EXPECT_TRUE(b.list_pty_with_session().empty());
  auto p = sh("echo \"v=$GOOD\"");
  p.env = {{"GOOD", "1=2"}};
  auto id = b.spawn(p);
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
  EXPECT_NE(read_until(b, id.value(), "v=1=2").find("v=1=2"), std::string::npos);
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
  EXPECT_NE(bad.error().text().shown(words_for_test()).find("/no/such/dir"), std::string::npos) << bad.error().text().shown(words_for_test());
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
  ASSERT_TRUE(again.ok()) << again.error().text().shown(words_for_test());
  EXPECT_NE(again.value(), id);
  EXPECT_NE(read_until(b, again.value(), "20 90").find("20 90"), std::string::npos);
  EXPECT_EQ(b.read(id).error().text().shown(words_for_test()), "Unavailable pid");
  EXPECT_EQ(b.list_pty_with_session(), (std::vector<ActiveTerminal>{{again.value(), "keep"}}));
  EXPECT_EQ(b.restart(id).error().text().shown(words_for_test()), "Unavailable pid");
  b.kill(again.value()).value();
}

// Whether the child has ended, without reaping it.
bool has_ended(std::uint32_t os_pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(os_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

TEST_F(InProcess, ManyTerminalsAtOnceEachOutputReachesItsOwnReader) {
  constexpr int kCount = 24;
  constexpr int kLines = 40;
  // Each answers a line with kLines numbered lines under the line's tag.
  const std::string script = "while read x; do i=0; while [ $i -lt " + std::to_string(kLines) +
                             " ]; do echo \"$x-$i\"; i=$((i+1)); done; echo \"$x-end\"; done";
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kCount; ++i) ids.push_back(b.spawn(sh(script)).value());
  auto quitter = b.spawn(sh("read x; echo bye; exit 7")).value();

  auto round = [&](const std::string& name) {
    SCOPED_TRACE(name);
    auto tag = [&](int i) { return "<" + name + std::to_string(i) + ">"; };
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(b.write(ids[i], tag(i) + "\n").ok());
    for (int i = 0; i < kCount; ++i) {
      auto got = read_until(b, ids[i], tag(i) + "-end");
      size_t at = 0;
      for (int n = 0; n < kLines; ++n) {
        auto line = tag(i) + "-" + std::to_string(n) + "\r\n";
        auto p = got.find(line, at);
        ASSERT_NE(p, std::string::npos) << "terminal " << i << " line " << n << ": " << got;
        at = p + line.size();
      }
      EXPECT_NE(got.find(tag(i) + "-end", at), std::string::npos) << got;
      // Nothing of another terminal's tags.
      for (size_t p = got.find('<'); p != std::string::npos; p = got.find('<', p + 1))
        EXPECT_EQ(got.compare(p, tag(i).size(), tag(i)), 0) << "terminal " << i << ": " << got;
    }
  };
  round("a");
  // One program ends: its terminal ends and its id is let go of...
  ASSERT_TRUE(b.write(quitter, "go\n").ok());
  EXPECT_NE(read_until(b, quitter, "bye").find("bye"), std::string::npos);
  EXPECT_EQ(b.exit_status(quitter).value(), 7u);
  EXPECT_EQ(b.read(quitter).error().text().shown(words_for_test()), "Unavailable pid");
  // ...while the others go on.
  round("b");
  EXPECT_EQ(b.list_pty_with_session().size(), static_cast<size_t>(kCount));
  for (auto id : ids) EXPECT_TRUE(b.kill(id).ok());
  EXPECT_TRUE(b.list_pty_with_session().empty());
}

TEST_F(InProcess, AFullQueueHoldsItsProgramBackWhileOtherTerminalsGoOn) {
  // More than the queue and the terminal's own buffer hold together.
  constexpr long kBytes = 12L * 1024 * 1024;
  auto flood = b.spawn(sh("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x; echo END; exit 4")).value();
  auto flood_pid = b.pid(flood).value();
  auto echo = b.spawn(sh("while read x; do echo \"got-$x\"; done")).value();
  // Nobody reads the flood: its program waits for room instead of running to its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(has_ended(flood_pid));
  // The other terminal is read all the while.
  for (int i = 0; i < 3; ++i) {
    auto want = "got-" + std::to_string(i);
    ASSERT_TRUE(b.write(echo, std::to_string(i) + "\n").ok());
    EXPECT_NE(read_until(b, echo, want).find(want), std::string::npos);
  }
  EXPECT_FALSE(has_ended(flood_pid));
  // Reading lets it go on, and nothing was lost on the way.
  auto all = read_until(b, flood, "END", std::chrono::seconds(60));
  EXPECT_EQ(std::count(all.begin(), all.end(), 'x'), kBytes);
  EXPECT_EQ(b.exit_status(flood).value(), 4u);
  EXPECT_TRUE(b.kill(echo).ok());
}

TEST_F(InProcess, AKilledTerminalHeldBackIsLetGoOfAtOnce) {
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  // The first terminal starts the output loop, which keeps its own descriptors.
  b.kill(b.spawn(sh("true")).value()).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = open_fds();
  // Its program fills the queue and waits; nobody reads. Once held, the
  // terminal is no longer read, so its subscriber hears nothing more.
  auto held = b.spawn(sh("head -c 12000000 /dev/zero; sleep 30")).value();
  auto sub = b.subscribe_output(held).value();
  bool heard = false;
  for (;;) {
    auto got = sub.recv(std::chrono::milliseconds(300));
    ASSERT_NE(got.kind, OutputChannel::Received::Kind::Closed);
    if (got.kind == OutputChannel::Received::Kind::Timeout && heard) break;
    heard = true;
  }
  EXPECT_GT(open_fds(), before);
  EXPECT_TRUE(b.kill(held).ok());
  EXPECT_TRUE(eventually([&] { return open_fds() <= before; })) << open_fds() << " > " << before;
}

TEST_F(InProcess, ScreenOperationsAreNotOffered) {
  EXPECT_EQ(b.snapshot(7, true).error().text().shown(words_for_test()), "snapshot not supported by this backend");
  EXPECT_EQ(b.reset_screen(7).error().text().shown(words_for_test()), "reset_screen not supported by this backend");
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
