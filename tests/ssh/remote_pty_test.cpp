// The command line of a remote terminal and the parsing of tmux's session
// list: pure texts, checked case by case (the real sshd and tmux are driven
// by tests/scripts/ssh_terminals_real.sh).
#include <gtest/gtest.h>

#include "base/text.h"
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

TEST(RemoteTerminalLine, ShellAndFlagsFollowTheLoginShell) {
  struct Case {
    std::string login_shell, command, line;
  };
  const Case cases[] = {
      // The terminal's shell is the login shell itself, login and
      // interactive, started by /bin/sh so that no shell before it reads the
      // start-up files; with no probe results, bash.
      {"", "@LOGIN_SHELL@", "'/bin/sh' -c 'exec '\\''bash'\\'' '\\''-l'\\'' '\\''-i'\\'''"},
      {"/bin/zsh", "  @LOGIN_SHELL@\t", "'/bin/sh' -c 'exec '\\''/bin/zsh'\\'' '\\''-l'\\'' '\\''-i'\\'''"},
      {"/bin/busybox", "@LOGIN_SHELL@", "'/bin/sh' -c 'exec '\\''/bin/busybox'\\'' sh '\\''-l'\\'' '\\''-i'\\'''"},
      // A shell of another family takes -l alone; a login shell with no name
      // gives /bin/sh.
      {"/usr/bin/fish", "@LOGIN_SHELL@", "'/bin/sh' -c 'exec '\\''/usr/bin/fish'\\'' '\\''-l'\\'''"},
      {"/bin/tcsh", "@LOGIN_SHELL@", "'/bin/sh' -c 'exec '\\''/bin/tcsh'\\'' '\\''-l'\\'''"},
      {"/bin/bash/", "@LOGIN_SHELL@", "'/bin/sh' -c 'exec '\\''/bin/sh'\\'' '\\''-i'\\'''"},
      // A command of the user's runs in the login shell's environment.
      {"/bin/zsh", "claude", "'/bin/zsh' -l -c 'claude'"},
      // The marker in lower case is an ordinary command, passed untrimmed.
      {"/bin/bash", "@login_shell@ ", "'/bin/bash' -l -c '@login_shell@ '"},
  };
  for (const auto& c : cases) {
    auto line = remote_terminal_command_line(c.login_shell, std::nullopt, request(c.command));
    ASSERT_TRUE(line.ok()) << c.login_shell;
    EXPECT_EQ(*line, c.line) << c.login_shell << " / " << c.command;
  }
}

TEST(RemoteTerminalLine, PathDirectoryAndEnvironmentComeFirstQuoted) {
  auto r = request("@LOGIN_SHELL@");
  r.cwd = "~/it's";
  r.env = {{"LANG", "en_US.UTF-8"}, {"Q", "a'b"}};
  auto line = remote_terminal_command_line("/bin/zsh", std::string("/p a"), r);
  ASSERT_TRUE(line.ok());
  // The script before the outer quoting.
  const std::string script =
      "export PATH='/p a' && cd -- '~/it'\\''s' && export LANG='en_US.UTF-8' && export Q='a'\\''b' && exec "
      "'/bin/zsh' '-l' '-i'";
  EXPECT_EQ(*line, "'/bin/sh' -c " + text::shell_single_quote(script));
}

TEST(RemoteTerminalLine, TmuxWrapsTheLineEvenForAnEmptyName) {
  for (std::string name : {"orvane-a1", ""}) {
    auto r = request("top");
    r.tmux_session = name;
    auto line = remote_terminal_command_line("/bin/bash", std::nullopt, r);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "tmux -u -L 'orvane' set -g status off ';' set -g mouse on ';' new -AD -s " +
                         text::shell_single_quote(name) + " " + text::shell_single_quote("'/bin/bash' -l -c 'top'"));
  }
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
