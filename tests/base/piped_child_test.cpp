// Stopping a child that speaks over pipes: the closed input, SIGTERM, and
// SIGKILL for one that ignores both, each ending in a reaped status.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/piped_child.h"

namespace brinvel::process {
namespace {

using namespace std::chrono_literals;

// Starts the script and waits for its first line (its traps are set before it).
std::unique_ptr<PipedChild> start(const std::string& script) {
  auto c = spawn_piped(Command("/bin/sh", {"-c", script}));
  EXPECT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
  const int out = (*c)->take_stdout();
  char ch = 0;
  while (::read(out, &ch, 1) == 1 && ch != '\n') {
  }
  ::close(out);
  return std::move(*c);
}

TEST(PipedChildStop, EachChildEndsTheWayItListens) {
  struct Case {
    const char* what;
    const char* script;
    bool terminate_first;
    bool exited;
    int code_or_signal;
  };
  const Case cases[] = {
      {"ends when its input closes", "echo ready; cat >/dev/null; exit 3", false, true, 3},
      {"ends on SIGTERM", "echo ready; exec sleep 30", true, false, SIGTERM},
      {"ignores SIGTERM and is killed", "trap '' TERM; echo ready; while :; do sleep 0.05; done", true, false, SIGKILL},
      {"ignores its closed input and is killed", "echo ready; exec sleep 30", false, false, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = start(c.script);
    child->close_stdin();
    auto st = child->stop(300ms, c.terminate_first);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->exited, c.exited);
    EXPECT_EQ(c.exited ? st->code : st->signal, c.code_or_signal);
  }
}

// After the reap the id may belong to another process: nothing is signalled and the status stays.
TEST(PipedChildStop, AReapedChildIsNeverSignalledAgain) {
  auto child = start("echo ready; exit 5");
  auto first = child->wait();
  EXPECT_TRUE(child->terminate().ok());
  EXPECT_TRUE(child->kill().ok());
  auto again = child->stop(10ms, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, first.code);
  EXPECT_TRUE(again->exited);
}

}  // namespace
}  // namespace brinvel::process
