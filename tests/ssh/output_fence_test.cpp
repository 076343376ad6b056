// The fence between what a host's login shell prints and a command's own
// output: the stream in pieces of every size, both marks split between them,
// chatter on either side, a shell that never ran the command; and the line
// itself as each login shell sshd may hand it to reads it, with start-up
// files that print before the command and at the shell's exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "base/process.h"
#include "base/testing.h"
#include "ssh/output_fence.h"

namespace brinvel::ssh {
namespace {

std::string through(OutputFence& fence, const std::string& stream, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < stream.size(); at += piece) out += fence.feed(std::string_view(stream).substr(at, piece));
  return out;
}

TEST(SshOutputFence, PassesOnlyWhatLiesBetweenTheMarksHoweverTheStreamIsCut) {
  const CommandMarks m = new_command_marks();
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"no chatter", m.head + "main\n" + m.tail + "0:", "main\n", 0},
      {"a banner line", "BANNER\n" + m.head + "## main\n M a.txt\n" + m.tail + "0:", "## main\n M a.txt\n", 0},
      {"a banner without its newline", "BANNER" + m.head + "main" + m.tail + "3:", "main", 3},
      {"nothing between the marks", "motd\n" + m.head + m.tail + "1:", "", 1},
      {"an exit trap's line after the tail", m.head + "main\n" + m.tail + "0:BYE-FROM-TRAP\n", "main\n", 0},
      {"the head's text again in the output", "x\n" + m.head + "a" + m.head + "b" + m.tail + "0:",
       "a" + m.head + "b", 0},
      {"output that begins like the tail", m.head + "a" + m.tail.substr(0, 9) + "b" + m.tail + "0:",
       "a" + m.tail.substr(0, 9) + "b", 0},
      {"chatter past the kept tail", std::string(200000, 'c') + m.head + "out" + m.tail + "0:", "out", 0},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, m.tail.size() - 1, m.tail.size() + 1, std::size_t{65536}}) {
      OutputFence fence(m.head, m.tail);
      EXPECT_EQ(through(fence, c.stream, piece), c.want) << c.name << ", pieces of " << piece;
      EXPECT_TRUE(fence.passed() && fence.ended()) << c.name;
      EXPECT_EQ(fence.status(), c.status) << c.name;
      EXPECT_EQ(fence.unfenced_rest(), "") << c.name;
    }
}

TEST(SshOutputFence, AStreamWithoutItsMarksIsTheShellsAloneOrCutShort) {
  const CommandMarks m = new_command_marks();
  OutputFence never(m.head, m.tail);
  // The marks of another command are not this one's.
  const CommandMarks other = new_command_marks();
  EXPECT_EQ(through(never, "bash: warning\n" + other.head + "out" + other.tail + "0:", 4), "");
  EXPECT_FALSE(never.passed());
  EXPECT_EQ(never.unfenced_rest().substr(0, 14), "bash: warning\n");

  // A command cut short: what it printed last (held back in case it began
  // the tail mark) is still its output, and no status came.
  OutputFence cut(m.head, m.tail);
  std::string seen = through(cut, m.head + "partial:brinvel-e", 5);
  EXPECT_FALSE(cut.ended());
  seen += cut.held_output();
  EXPECT_EQ(seen, "partial:brinvel-e");
  EXPECT_EQ(cut.status(), std::nullopt);
}

// The five login shells sshd may hand the line to, each with start-up files
// that print on both streams before the command and again when the shell
// exits (where the shell has such a hook), as hosts' owners keep them.
struct LoginShell {
  const char* name;
  // Relative to HOME, and its text.
  std::vector<std::pair<std::string, std::string>> startup;
  std::map<std::string, std::optional<std::string>> env;
};

std::vector<LoginShell> login_shells(const std::string& home) {
  return {
      // A non-interactive bash reads $BASH_ENV (sshd's makes it read ~/.bashrc).
      {"bash",
       {{".bashrc", "echo BANNER; echo BANNER-ERR >&2; set -e; trap 'echo BYE-FROM-TRAP; echo BYE-ERR >&2' EXIT\n"}},
       {{"BASH_ENV", home + "/.bashrc"}}},
      {"dash", {}, {}},
      {"zsh", {{".zshenv", "echo BANNER; echo BANNER-ERR >&2; setopt nounset; zshexit() { echo BYE-FROM-TRAP }\n"}}, {}},
      {"fish",
       {{".config/fish/config.fish",
         "echo BANNER; echo BANNER-ERR >&2; function bye --on-event fish_exit; echo BYE-FROM-TRAP; end\n"}},
       {}},
      {"tcsh", {{".tcshrc", "echo BANNER; sh -c 'echo BANNER-ERR >&2'\n"}}, {}},
  };
}

struct Ran {
  std::string out, err;
  std::optional<int> status;
  bool out_passed = false, err_passed = false;
};

Ran run_under(const LoginShell& shell, const std::string& home, const std::string& command,
              const std::optional<std::string>& input) {
  const CommandMarks m = new_command_marks();
  process::Command cmd(shell.name, {"-c", fenced_command(m, command, input.has_value())});
  cmd.env = shell.env;
  cmd.env["HOME"] = home;
  cmd.env["SHLVL"] = std::nullopt;
  process::RunOptions o;
  o.stdin_data = input ? std::optional<std::string>(input_preamble(m) + *input) : std::optional<std::string>("");
  auto r = process::run(cmd, o);
  EXPECT_TRUE(r.ok()) << shell.name;
  if (!r.ok()) return {};
  OutputFence out(m.head, m.tail), err(m.head, m.tail);
  Ran ran;
  ran.out = through(out, r->out, 7);
  ran.err = through(err, r->err, 7);
  ran.status = out.status();
  ran.out_passed = out.passed() && out.ended();
  ran.err_passed = err.passed() && err.ended();
  return ran;
}

bool have(const char* shell) {
  return process::run(process::Command("/bin/sh", {"-c", std::string("command -v ") + shell}), {}).value().status.success();
}

// The one word list: every shell runs the command under /bin/sh (zsh's
// `path`, fish's syntax and tcsh's `>&2` never meet it), without the options
// the start-up files set, and only the command's own bytes pass either fence.
TEST(SshOutputFence, EveryLoginShellRunsTheCommandUnderShBetweenTheMarks) {
  brinvel::testing::TempDir dir;
  const std::string home = dir.path().string();
  const char* skip = std::getenv("BRINVEL_SKIP_PEERS");
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> input;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {"both streams and an exit status", "printf 'out\\n'; printf 'err\\n' >&2; exit 3", std::nullopt, "out\n", "err\n", 3},
      // zsh's `path` is its PATH; an unset variable is no error under sh.
      {"sh's own words", "path=/x; dirname -- \"$path/y\"; echo \"[$unset_here]\"; for d in */ .[!.]*/; do :; done",
       std::nullopt, "/x\n[]\n", "", 0},
      {"a failing command after set -e", "set -e; false; echo never", std::nullopt, "", "", 1},
      {"input that begins with a line", "cat; echo", std::string("first\nsecond"), "first\nsecond\n", "", 0},
      {"no input: standard input is empty", "cat; echo end", std::nullopt, "end\n", "", 0},
  };
  for (const auto& shell : login_shells(home)) {
    if (!have(shell.name)) {
      if (skip && std::string(skip).find("shells") != std::string::npos) {
        std::cout << "skipped on request (BRINVEL_SKIP_PEERS contains shells): " << shell.name << " is missing\n";
        continue;
      }
      ADD_FAILURE() << shell.name << " is not installed (scripts/install-deps); BRINVEL_SKIP_PEERS=shells skips";
      continue;
    }
    for (const auto& [file, content] : shell.startup) {
      std::filesystem::create_directories((dir.path() / file).parent_path());
      std::ofstream(dir.path() / file) << content;
    }
    for (const auto& c : cases) {
      const Ran r = run_under(shell, home, c.command, c.input);
      EXPECT_TRUE(r.out_passed && r.err_passed) << shell.name << ": " << c.name;
      EXPECT_EQ(r.out, c.out) << shell.name << ": " << c.name;
      EXPECT_EQ(r.err, c.err) << shell.name << ": " << c.name;
      EXPECT_EQ(r.status, c.status) << shell.name << ": " << c.name;
    }
    for (const auto& [file, content] : shell.startup) std::filesystem::remove(dir.path() / file);
  }
}

// A start-up file that reads a line of standard input takes the empty line
// sent ahead of the mark; one that reads everything leaves the command no
// mark, and the command does not run on what is left.
TEST(SshOutputFence, InputTakenByAStartUpFileIsToldNotRunOn) {
  brinvel::testing::TempDir dir;
  const std::string home = dir.path().string();
  const std::string rc = home + "/.bashrc";
  LoginShell bash{"bash", {}, {{"BASH_ENV", rc}}};
  const std::string writes = "cat > \"$HOME/got\"";
  std::ofstream(rc) << "read -r FIRST\n";
  Ran one_line = run_under(bash, home, writes, std::string("line one\nline two\n"));
  EXPECT_EQ(one_line.status, 0);
  EXPECT_EQ(brinvel::testing::read_text(dir.path() / "got"), "line one\nline two\n");

  std::filesystem::remove(dir.path() / "got");
  std::ofstream(rc) << "cat > /dev/null\n";
  const CommandMarks m = new_command_marks();
  process::Command cmd("bash", {"-c", fenced_command(m, writes, true)});
  cmd.env = bash.env;
  cmd.env["HOME"] = home;
  process::RunOptions o;
  o.stdin_data = input_preamble(m) + "content";
  auto r = process::run(cmd, o);
  ASSERT_TRUE(r.ok());
  OutputFence out(m.head, m.tail);
  EXPECT_EQ(through(out, r->out, 9), "");
  EXPECT_EQ(out.ending(), std::string(kInputTakenEnding));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "got"));
}

// A start-up file that moves the shell's standard output (away, onto the
// error stream, or the errors onto it) would make the command's answer empty
// or mixed with its errors: the command does not run, and the stream that
// still reaches the channel says so. A start-up file that unsets HOME or
// leaves a PATH without the system's folders leaves the command the
// account's home and its tools.
TEST(SshOutputFence, AStartUpFileThatMovesTheStreamsOrEmptiesHomeAndPath) {
  brinvel::testing::TempDir dir;
  const std::string home = dir.path().string();
  const std::string rc = home + "/.bashrc";
  const LoginShell bash{"bash", {}, {{"BASH_ENV", rc}}};
  const std::string ran = home + "/ran";
  struct Moved {
    const char* startup;
    bool told_on_out, told_on_err;
  };
  const Moved moved[] = {
      {"exec >/dev/null\n", false, true},
      {"exec 1>&2\n", false, true},
      {"exec 2>&1\n", true, false},
      {"exec >&-\n", false, true},
      {"exec >>\"$HOME/log\"\n", false, true},
  };
  for (const auto& c : moved) {
    std::ofstream(rc) << c.startup;
    const CommandMarks m = new_command_marks();
    process::Command cmd("bash", {"-c", fenced_command(m, "echo ran > '" + ran + "'", false)});
    cmd.env = bash.env;
    cmd.env["HOME"] = home;
    process::RunOptions o;
    o.stdin_data = "";
    auto r = process::run(cmd, o);
    ASSERT_TRUE(r.ok()) << c.startup;
    OutputFence out(m.head, m.tail), err(m.head, m.tail);
    EXPECT_EQ(through(out, r->out, 5), "") << c.startup;
    EXPECT_EQ(through(err, r->err, 5), "") << c.startup;
    EXPECT_EQ(out.ending() == std::string(kOutputMovedEnding), c.told_on_out) << c.startup;
    EXPECT_EQ(err.ending() == std::string(kOutputMovedEnding), c.told_on_err) << c.startup;
    EXPECT_FALSE(std::filesystem::exists(ran)) << c.startup;
  }

  // Only standard output matters: errors sent away still leave the answer whole.
  std::ofstream(rc) << "exec 2>/dev/null\n";
  EXPECT_EQ(run_under(bash, home, "echo out", std::nullopt).out, "out\n");

  const std::string account_home = ::getpwuid(::getuid())->pw_dir;
  std::ofstream(rc) << "unset HOME; PATH=/nonexistent\n";
  const Ran bare = run_under(bash, home, "printf '%s' \"$HOME\"; printf x | base64", std::nullopt);
  EXPECT_TRUE(bare.out_passed) << bare.err;
  EXPECT_EQ(bare.out, account_home + "eA==\n");
  EXPECT_EQ(bare.status, 0);
}

}  // namespace
}  // namespace brinvel::ssh
