// The command line of a remote terminal and the parsing of tmux's session
// list: pure texts, checked case by case (the real sshd and tmux are driven
// by tests/scripts/ssh_terminals_real.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/encoding.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "ssh/output_fence.h"
#include "ssh/remote_pty.h"
#include "ssh/tmux_sessions.h"

namespace brinvel::ssh {
namespace {

RemoteSpawnRequest request(std::string command) {
  RemoteSpawnRequest r;
  r.host_id = "h";
  r.command = std::move(command);
  return r;
}

// The script a line has /bin/sh run: the line is sh_script_line's, whose one
// word holds the script as base64 after "b=".
std::string run_by_sh(const std::string& line) {
  const std::string head = "exec /bin/sh -c 'PATH=\"${PATH:+$PATH:}/usr/bin:/bin\"; b=";
  EXPECT_TRUE(line.starts_with(head)) << line;
  if (!line.starts_with(head)) return {};
  const auto end = line.find(';', head.size());
  auto script = encoding::base64_decode(std::string_view(line).substr(head.size(), end - head.size()));
  EXPECT_TRUE(script.ok()) << line;
  EXPECT_EQ(line, sh_script_line(script.ok() ? *script : std::string()));
  return script.ok() ? *script : std::string();
}

TEST(RemoteTerminalLine, ShellAndFlagsFollowTheLoginShell) {
  struct Case {
    std::string login_shell, command, script;
  };
  const Case cases[] = {
      // The terminal's shell is the login shell itself, login and
      // interactive, started by /bin/sh so that no shell before it reads the
      // start-up files; with no probe results, bash.
      {"", "@LOGIN_SHELL@", "exec 'bash' '-l' '-i'"},
      {"/bin/zsh", "  @LOGIN_SHELL@\t", "exec '/bin/zsh' '-l' '-i'"},
      {"/bin/busybox", "@LOGIN_SHELL@", "exec '/bin/busybox' sh '-l' '-i'"},
      // A shell of another family takes -l alone; a login shell with no name
      // gives /bin/sh.
      {"/usr/bin/fish", "@LOGIN_SHELL@", "exec '/usr/bin/fish' '-l'"},
      {"/bin/tcsh", "@LOGIN_SHELL@", "exec '/bin/tcsh' '-l'"},
      {"/bin/bash/", "@LOGIN_SHELL@", "exec '/bin/sh' '-i'"},
      // A command of the user's runs in the login shell's environment where
      // that shell reads sh's words; else under /bin/sh itself.
      {"/bin/zsh", "claude", "exec '/bin/zsh' -l -c 'claude'"},
      {"", "claude", "exec 'bash' -l -c 'claude'"},
      {"/usr/bin/fish", "claude", "claude"},
      // busybox runs nothing by itself: it is told to be sh.
      {"/bin/busybox", "claude", "exec '/bin/busybox' sh -l -c 'claude'"},
      // The marker in lower case is an ordinary command, passed untrimmed.
      {"/bin/bash", "@login_shell@ ", "exec '/bin/bash' -l -c '@login_shell@ '"},
  };
  for (const auto& c : cases) {
    auto line = remote_terminal_command_line(c.login_shell, std::nullopt, request(c.command));
    ASSERT_TRUE(line.ok()) << c.login_shell;
    EXPECT_EQ(run_by_sh(*line), c.script) << c.login_shell << " / " << c.command;
  }
}

TEST(RemoteTerminalLine, PathDirectoryAndEnvironmentComeFirstQuoted) {
  auto r = request("@LOGIN_SHELL@");
  r.cwd = "~/it's";
  r.env = {{"LANG", "en_US.UTF-8"}, {"Q", "a'b"}};
  auto line = remote_terminal_command_line("/bin/zsh", std::string("/p a"), r);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(run_by_sh(*line),
            "export PATH='/p a' && cd -- '~/it'\\''s' && export LANG='en_US.UTF-8' && export Q='a'\\''b' && exec "
            "'/bin/zsh' '-l' '-i'");
}

// tmux is started by /bin/sh, and the line it gives its own shell (the
// account's login shell) is sh_script_line's as well.
TEST(RemoteTerminalLine, TmuxWrapsTheLineEvenForAnEmptyName) {
  for (std::string name : {"orvane-a1", "", "it's\\ \n"}) {
    auto r = request("top");
    r.tmux_session = name;
    auto line = remote_terminal_command_line("/bin/bash", std::nullopt, r);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(run_by_sh(*line), "exec tmux -u -L 'orvane' 'set' '-g' 'status' 'off' ';' 'set' '-g' 'mouse' 'on' ';' "
                                "'new' '-AD' '-s' " +
                                    text::shell_single_quote(name) + " " +
                                    text::shell_single_quote(sh_script_line("exec '/bin/bash' -l -c 'top'")));
  }
}

bool shell_installed(const std::string& shell) {
  return process::run(process::Command("/bin/sh", {"-c", "command -v " + shell}), {}).value().status.success();
}

// sshd hands the line to the account's login shell as "<shell> -c <line>":
// under every family of login shell a command, a directory and a value
// holding backslashes, newlines, quotes, "$" and backticks reach /bin/sh (and
// the login shell of sh's family it starts) byte for byte. fish read the
// backslashes inside sh's single quotes, and tcsh refused a newline there.
TEST(RemoteTerminalLine, EveryLoginShellPassesTheCommandOnAsWritten) {
  brinvel::testing::TempDir dir;
  const std::string odd = "a b'c\\\\d\ne $x `y`";
  const std::filesystem::path cwd = dir.path() / odd;
  std::filesystem::create_directories(cwd);
  auto r = request("printf '[%s]\\n' \"$V\" 'a\\\\b' \"$(pwd)\" 'it'\\''s' '`x`' '$HOME'\nprintf 'line2\\n'");
  r.cwd = cwd.string();
  r.env = {{"V", "x\\y\nz $HOME `q` \"w\""}};
  const std::string want = "[x\\y\nz $HOME `q` \"w\"]\n[a\\\\b]\n[" + cwd.string() + "]\n[it's]\n[`x`]\n[$HOME]\nline2\n";
  const char* skip = std::getenv("BRINVEL_SKIP_PEERS");
  for (std::string shell : {"sh", "bash", "dash", "zsh", "fish", "tcsh"}) {
    if (!shell_installed(shell)) {
      if (skip && std::string(skip).find("shells") != std::string::npos) {
        std::cout << "skipped on request (BRINVEL_SKIP_PEERS contains shells): " << shell << " is missing\n";
        continue;
      }
      ADD_FAILURE() << shell << " is not installed (scripts/install-deps); BRINVEL_SKIP_PEERS=shells skips";
      continue;
    }
    const auto path = process::run(process::Command("/bin/sh", {"-c", "command -v " + shell}), {}).value().out;
    const std::string login_shell(text::trim(path));
    auto line = remote_terminal_command_line(login_shell, std::nullopt, r);
    ASSERT_TRUE(line.ok()) << shell;
    process::Command cmd(login_shell, {"-c", *line});
    cmd.env["HOME"] = dir.path().string();
    auto ran = process::run(cmd, {});
    ASSERT_TRUE(ran.ok()) << shell;
    EXPECT_EQ(ran->out, want) << shell << ": " << ran->err;
    EXPECT_TRUE(ran->status.success()) << shell << ": " << ran->err;
  }
}

// sshd takes one argument of kMaxFencedLine bytes at most, and tmux's client
// sends its server kTmuxCommandBytes at most: a terminal whose line (base64,
// and for tmux base64 inside base64) is longer is refused in words before
// anything reaches the host, instead of ending with tmux's "failed to send
// command" on its screen.
TEST(RemoteTerminalLine, ALineTooLongForSshdOrTmuxIsRefused) {
  struct Case {
    std::size_t command_bytes;
    bool tmux;
    const char* refusal;  // the start of the words, or null: the line is made
  } cases[] = {
      {8000, true, nullptr},
      {12500, true, "tmux 会话里的命令过长（"},
      {12500, false, nullptr},
      {90000, false, nullptr},
      {100000, false, "命令行过长（"},
      {100000, true, "tmux 会话里的命令过长（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command_bytes) + (c.tmux ? " in tmux" : ""));
    auto r = request("echo " + std::string(c.command_bytes - 5, 'x'));
    if (c.tmux) r.tmux_session = "orvane-long";
    auto line = remote_terminal_command_line("/bin/bash", std::nullopt, r);
    if (!c.refusal) {
      ASSERT_TRUE(line.ok()) << line.error().text().shown(words_for_test());
      EXPECT_LE(line->size(), kMaxFencedLine);
      continue;
    }
    ASSERT_FALSE(line.ok());
    EXPECT_TRUE(line.error().text().shown(words_for_test()).starts_with(c.refusal))
        << line.error().text().shown(words_for_test());
  }
}

// The bound is tmux's own: a command of kTmuxCommandBytes is sent, one byte
// more is refused by tmux itself.
TEST(RemoteTerminalLine, TmuxTakesACommandOfItsBoundAndNoMore) {
  if (!shell_installed("tmux")) {
    const char* skip = std::getenv("BRINVEL_SKIP_PEERS");
    if (skip && std::string(skip).find("tmux") != std::string::npos)
      GTEST_SKIP() << "skipped on request (BRINVEL_SKIP_PEERS contains tmux): tmux is missing";
    FAIL() << "tmux is not installed (scripts/install-deps); BRINVEL_SKIP_PEERS=tmux skips";
  }
  brinvel::testing::TempDir dir;
  auto tmux = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"-L", "bound"});
    process::Command cmd("tmux", words);
    cmd.env["TMUX_TMPDIR"] = dir.path().string();
    auto ran = process::run(cmd, {});
    EXPECT_TRUE(ran.ok());
    return ran.ok() ? *ran : process::RunOutput{};
  };
  for (std::size_t extra : {0, 1}) {
    // The words tmux sends: "new", "-d", "-s", the name and the command.
    const std::string name = "s" + std::to_string(extra);
    const std::size_t fixed = 4 + 3 + 3 + name.size() + 1 + 1;
    const std::string command = "#" + std::string(kTmuxCommandBytes - fixed - 1 + extra, 'a');
    auto ran = tmux({"new", "-d", "-s", name, command});
    EXPECT_EQ(ran.status.success(), extra == 0) << extra << ": " << ran.err;
  }
  tmux({"kill-server"});
}

TEST(RemoteTerminalLine, EnvironmentKeysMustBeShellNames) {
  for (std::string key : {"A B", "1X", "X=Y", "$(id)", ""}) {
    auto r = request("true");
    r.env = {{key, "v"}};
    auto line = remote_terminal_command_line("/bin/bash", std::nullopt, r);
    ASSERT_FALSE(line.ok()) << key;
    EXPECT_EQ(line.error().text().shown(words_for_test()), "环境变量名无效: " + key);
  }
  auto r = request("true");
  r.env = {{"_ok9", "v"}};
  EXPECT_TRUE(remote_terminal_command_line("/bin/bash", std::nullopt, r).ok());
}

// tmux asks for the terminal's secondary device attributes at every attach
// and gives up after a few seconds: the host terminal's reader answers at
// once, as the window's emulator would, and the window never sees the
// question (its late answer would reach the shell as typed text).
TEST(RemoteTerminalQueries, DeviceAttributeQuestionsAreAnsweredAtOnceAndTakenOut) {
  const std::string answer = "\x1b[>0;276;0c";
  struct Case {
    std::vector<std::string> reads;
    std::string shown, answers;
  };
  const Case cases[] = {
      {{"\x1b[?1049h\x1b[>c\x1b[>qprompt$ "}, "\x1b[?1049h\x1b[>qprompt$ ", answer},
      {{"a\x1b[>0cb\x1b[>cc"}, "abc", answer + answer},
      // A question cut off by a read is held back until its end comes, then answered once.
      {{"draw\x1b[", ">c$ "}, "draw$ ", answer},
      {{"draw\x1b[>", "0c"}, "draw", answer},
      // Other sequences that start alike go through whole, also across reads.
      {{"\x1b[", ">4;1m x"}, "\x1b[>4;1m x", ""},
      {{"\x1b[?25l\x1b[1;1H"}, "\x1b[?25l\x1b[1;1H", ""},
  };
  for (const auto& c : cases) {
    std::string carry, shown, answers;
    for (auto chunk : c.reads) {
      answers += answer_device_attribute_queries(chunk, carry);
      shown += chunk;
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(carry, "");
  }
}

TEST(TmuxSessions, NamesAreTrimmedFilteredAndQuotedWithoutQuotes) {
  // The default server: only the program's prefix; its own server: every session it holds.
  EXPECT_EQ(parse_tmux_session_names("orvane-a\n  orvane-b \r\nx-orvane-c\n\nmine\n", true),
            (std::vector<std::string>{"orvane-a", "orvane-b"}));
  EXPECT_EQ(parse_tmux_session_names("orvane-a\n  orvane-b \r\nx-orvane-c\n\nmine\n", false),
            (std::vector<std::string>{"orvane-a", "orvane-b", "x-orvane-c", "mine"}));
  EXPECT_TRUE(parse_tmux_session_names("", false).empty());
  EXPECT_EQ(tmux_session_word("orvane-'x'"), "'orvane-x'");
  EXPECT_EQ(tmux_socket_args(false), "-L orvane ");
  EXPECT_EQ(tmux_socket_args(true), "");
}

}  // namespace
}  // namespace brinvel::ssh
