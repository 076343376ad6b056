#pragma once
// How a terminal starts the user's login shell so that it still finds the
// programs this workbench installed. A login shell runs the system's profile,
// and Debian's /etc/profile sets PATH afresh: the PATH the terminal was given
// (the one every agent and install runs with) is lost, and an agent installed
// into npm's user prefix is "command not found". Each known shell is started
// so that it runs its own login sequence exactly once and then puts the
// directories of the given PATH that the sequence dropped back in front; no
// file of the user's is touched.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brinvel::pty_backend {

struct ShellStart {
  std::string file;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The variable holding the PATH the terminal was given, read and removed by
// the start-up code this module writes.
inline constexpr const char* kGivenPathVar = "BRINVEL_TERMINAL_PATH";

// True for the arguments of a login shell a terminal starts: only "-l"/"--login"
// and "-i", a login flag among them.
bool is_login_shell_args(const std::vector<std::string>& args);

// The start of `start` (a login shell, see is_login_shell_args) for bash,
// zsh, fish and sh/dash, with its start-up files under `dir` (written when
// missing or different); other shells and other commands come back unchanged.
// `start.env` must hold PATH; `user_env` gives ZDOTDIR and ENV when the
// terminal's variables do not.
ShellStart login_shell_start(ShellStart start, const std::filesystem::path& dir,
                             const std::map<std::string, std::string>& user_env);

// The same for a terminal of this program: start-up files in the
// application data folder, ZDOTDIR and ENV from this process's environment.
ShellStart login_shell_for_terminal(ShellStart start);

}  // namespace brinvel::pty_backend
