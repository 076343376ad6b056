// The terminal commands through the real dispatcher and command table.
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "commands/modules.h"
#include "pty_backend/commands.h"
#include "pty_backend/in_process.h"
#include "pty_backend/screen.h"
#include "headless/headless_app.h"

namespace brinvel::pty_backend {
namespace {

using commands::Reply;

// A backend whose screen operations answer from a fixed snapshot.
class ScreenBackend : public InProcessBackend {
 public:
  // Set by the test and returned for whatever terminal id is asked, so the screen commands can be
  // tested without spawning anything.
  TerminalSnapshot snap;
  Result<TerminalSnapshot> snapshot(std::uint32_t, bool) override { return snap; }
};

// Runs commands by name with JSON arguments, as the interface does, and waits for each reply. A
// test calls use() first to put the backend in the app's state, where the commands look for it.
class Commands : public ::testing::Test {
 protected:
  void use(std::shared_ptr<PtyBackend> b) {
    // Stored under the interface type, so a subclass such as ScreenBackend can take the place of
    // the real one.
    app_.state().manage<PtyBackend>(b);
  }
  Reply call(const std::string& name, Json args = Json::object()) {
    std::promise<Reply> done;
    commands::Invocation inv;
    inv.command = name;
    inv.args = std::move(args);
    inv.caller = {"main", "main", "brinvel://localhost/index.html", true};
    // The reply may come from another thread. The promise is local and captured by reference,
    // which works because the function waits for the reply before it returns.
    inv.respond = [&](Reply r) { done.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher_.dispatch(std::move(inv))) << name;
    return done.get_future().get();
  }

  shell::HeadlessApp app_;
  Runtime rt_{2, 4};
  // Declared after the app and the run time it refers to, so it is built after them and destroyed
  // before them.
  commands::Dispatcher dispatcher_{commands::command_table(), app_, rt_};
};

TEST_F(Commands, SpawnWriteReadListAndExit) {
  use(std::make_shared<InProcessBackend>(InProcessOptions{std::chrono::milliseconds(200)}));
  // The shell waits in read until the test writes a line, so it is still running when the
  // terminals are listed.
  Json spawn = {{"file", "sh"}, {"args", {"-c", "read x; echo got-$x; exit 4"}}, {"cols", 80}, {"rows", 24}};
  auto no_env = call("pty_spawn", spawn);
  EXPECT_EQ(no_env.type, Reply::Type::Error);
  EXPECT_NE(no_env.body.find("env"), std::string::npos);
  // The refused spawn started nothing and used no id: the next one gets 0.
  EXPECT_EQ(call("pty_list_active").body, "[]");

  spawn["env"] = Json::object();
  spawn["cwd"] = nullptr;
  auto id = call("pty_spawn", spawn);
  ASSERT_EQ(id.type, Reply::Type::Json) << id.body;
  EXPECT_EQ(id.body, "0");
  EXPECT_EQ(call("pty_list_active").body, "[[0,null]]");
  EXPECT_EQ(call("pty_write", {{"pid", 0}, {"data", "yes\n"}}).body, "null");

  std::string out;
  // Output may come in pieces and a read may time out first, so the loop collects until the text
  // is there. It looks for "got-yes" because the terminal can echo the typed "yes" before the
  // shell answers.
  for (int i = 0; i < 50 && out.find("got-yes") == std::string::npos; ++i) {
    auto r = call("pty_read", {{"pid", 0}});
    if (r.type == Reply::Type::Error) {
      ASSERT_EQ(r.body, "read timeout");
      continue;
    }
    // Output is a raw body, never JSON, even when it is plain text.
    ASSERT_EQ(r.type, Reply::Type::Bytes);
    out += r.body;
  }
  EXPECT_NE(out.find("got-yes"), std::string::npos);
  EXPECT_EQ(call("pty_exit_status", {{"pid", 0}}).body, "4");
  // After the end, this backend no longer knows the id, where the RPC backend gives an empty read.
  EXPECT_EQ(call("pty_read", {{"pid", 0}}).body, "Unavailable pid");
}

TEST_F(Commands, WaitingTerminalsHoldNoThreadOfTheSharedPools) {
  // Far more waits than the run time has threads (2 workers, 4 blocking):
  // every open terminal view keeps a read and an exit wait outstanding.
  use(std::make_shared<InProcessBackend>(InProcessOptions{std::chrono::milliseconds(2000)}));
  Json sleeper = {{"file", "sh"}, {"args", {"-c", "sleep 30"}}, {"cols", 80}, {"rows", 24}, {"env", Json::object()}};
  std::vector<std::promise<Reply>> waits(12);
  for (int i = 0; i < 6; ++i) {
    auto id = call("pty_spawn", sleeper);
    ASSERT_EQ(id.type, Reply::Type::Json) << id.body;
    for (const char* name : {"pty_exit_status", "pty_read"}) {
      commands::Invocation inv;
      inv.command = name;
      inv.args = {{"pid", std::stoul(id.body)}};
      // Two slots for each terminal: name[4] is 'e' in pty_exit_status and 'r' in pty_read, so
      // terminal 3 uses slots 6 and 7. The callbacks keep pointers into the vector, which
      // therefore must not grow.
      inv.respond = [p = &waits[static_cast<size_t>(2 * i + (name[4] == 'r'))]](Reply r) { p->set_value(std::move(r)); };
      ASSERT_TRUE(dispatcher_.dispatch(std::move(inv)));
    }
  }
  // A terminal opened now still answers at once.
  Json echo = {{"file", "sh"}, {"args", {"-c", "echo still-served; sleep 30"}}, {"cols", 80}, {"rows", 24}, {"env", Json::object()}};
  auto id = call("pty_spawn", echo);
  ASSERT_EQ(id.type, Reply::Type::Json) << id.body;
  std::string out;
  for (int k = 0; k < 20 && out.find("still-served") == std::string::npos; ++k) {
    auto r = call("pty_read", {{"pid", std::stoul(id.body)}});
    // A read that times out just uses up one of the tries.
    if (r.type == Reply::Type::Bytes) out += r.body;
  }
  EXPECT_NE(out.find("still-served"), std::string::npos) << out;
  // Ids 0 to 5 are the sleepers and 6 is the echo terminal.
  for (int i = 0; i <= 6; ++i) call("pty_kill", {{"pid", i}});
  for (auto& w : waits) w.get_future().wait();  // the kills end the exit waits; reads end by their own time limit
}

TEST_F(Commands, ArgumentsOutOfRangeAreRefusedBeforeTheBackend) {
  use(std::make_shared<InProcessBackend>());
  // 4294967296 is one more than the largest 32-bit id; cut down to 32 bits it would become 0 and
  // could hit a real terminal.
  for (auto args : {Json{{"pid", -1}}, Json{{"pid", 4294967296LL}}, Json{{"pid", "1"}}, Json::object()}) {
    auto r = call("pty_kill", args);
    EXPECT_EQ(r.type, Reply::Type::Error);
    // "Unavailable pid" is the backend's own answer, so any other text shows that the argument was
    // refused earlier. The id 9 below is well formed and does get that far.
    EXPECT_NE(r.body, "Unavailable pid") << args.dump();
  }
  EXPECT_EQ(call("pty_kill", {{"pid", 9}}).body, "Unavailable pid");
}

TEST_F(Commands, ScreenCommandsOnTheInProcessBackendAnswerItsTexts) {
  use(std::make_shared<InProcessBackend>());
  EXPECT_EQ(call("pty_snapshot", {{"pid", 0}, {"includeHistory", true}}).body, "snapshot not supported by this backend");
  EXPECT_EQ(call("pty_screen_text", {{"pid", 0}}).body, "snapshot not supported by this backend");
  EXPECT_EQ(call("pty_reset_screen", {{"pid", 0}}).body, "reset_screen not supported by this backend");
  // Restart is supported here, so it gets as far as looking for terminal 0, which does not exist.
  EXPECT_EQ(call("pty_restart", {{"pid", 0}}).body, "Unavailable pid");
}

TEST_F(Commands, SnapshotFrameAndScreenText) {
  auto b = std::make_shared<ScreenBackend>();
  use(b);
  b->snap = {80, 24, "\x1b[1mhi"};
  auto frame = call("pty_snapshot", {{"pid", 0}});
  ASSERT_EQ(frame.type, Reply::Type::Bytes);
  // The frame is the columns and rows as 16-bit little-endian numbers, 80 = 0x50 and 24 = 0x18,
  // followed by the data untouched. The explicit size keeps the zero bytes.
  EXPECT_EQ(frame.body, std::string("\x50\x00\x18\x00", 4) + "\x1b[1mhi");

  struct Case {
    std::uint16_t cols, rows;
    std::string data, text;
  };
  // On 1 x 1 the "b" wraps and scrolls "a" away. On five columns "abcdefg" fills the rows "abcde"
  // and "fg", which are joined without a line feed because the break came from wrapping.
  for (const auto& c : std::vector<Case>{
           {0, 0, "ab", "b"},                       // a 0 x 0 snapshot renders on 1 x 1
           {5, 3, "abcdefg", "abcdefg"},            // a wrapped row joins the next
           {10, 4, "a  \r\n\x1b[31mb\r\n\r\n", "a\nb"},  // trailing blanks and line feeds go
           {10, 2, "x\x1b[2J\x1b[Hy", "y"},         // escape sequences are applied, not shown
       }) {
    b->snap = {c.cols, c.rows, c.data};
    // The text comes back as a JSON string, so a line feed in it is escaped and the expected value
    // has to be dumped the same way.
    EXPECT_EQ(call("pty_screen_text", {{"pid", 0}}).body, Json(c.text).dump()) << c.data;
  }
}

TEST_F(Commands, ShellAndEnvironmentFollowShell) {
  use(std::make_shared<InProcessBackend>());
  const char* saved = std::getenv("SHELL");
  // Copied because the pointer from getenv may not survive the changes below; afterwards it only
  // tells whether the variable was set at all.
  std::string keep = saved ? saved : "";
  ::unsetenv("SHELL");
  EXPECT_EQ(call("get_default_shell").body, R"(["/bin/zsh",["-l","-i"]])");
  // Compared as parsed JSON, so the order of the keys does not matter. Without SHELL in the
  // environment there is no such key in the answer either.
  EXPECT_EQ(nlohmann::json::parse(call("get_pty_env").body),
            nlohmann::json::parse(R"({"TERM":"xterm-256color","COLORTERM":"truecolor"})"));
  ::setenv("SHELL", "/bin/fish", 1);
  EXPECT_EQ(call("get_default_shell").body, R"(["/bin/fish",["-l","-i"]])");
  EXPECT_EQ(Json::parse(call("get_pty_env").body)["SHELL"], "/bin/fish");
  if (saved) ::setenv("SHELL", keep.c_str(), 1);
  else ::unsetenv("SHELL");
}

TEST(Screen, RenderRedrawsTheScreenWithItsHistory) {
  // Rows come first here, then columns, the reverse of a snapshot. Four lines on three rows push
  // "one" into the history, which leaves one history line.
  Screen s(3, 10, 100);
  s.feed("one\r\ntwo\r\nthree\r\n\x1b[32mfour");
  EXPECT_EQ(s.history_lines(), 1u);
  EXPECT_EQ(s.text(), "two\nthree\nfour");
  // What render gives back, fed into a fresh screen of the same size, shows the same.
  Screen copy(3, 10, 100);
  copy.feed(s.render(true));
  EXPECT_EQ(copy.text(), s.text());
  EXPECT_EQ(copy.history_lines(), 1u);
  // The colour is written in its indexed form after a reset: the green fed in as 32 comes out as
  // 0;38;5;2.
  EXPECT_NE(s.render(false).find("\x1b[0;38;5;2mfour"), std::string::npos);
  // A reset clears the history together with the screen.
  s.reset();
  EXPECT_EQ(s.text(), "");
  EXPECT_EQ(s.history_lines(), 0u);
}

}  // namespace
}  // namespace brinvel::pty_backend
