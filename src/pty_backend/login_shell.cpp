#include "pty_backend/login_shell.h"

#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "base/env.h"
#include "base/process.h"
#include "platform/paths.h"

namespace brinvel::pty_backend {

namespace stdfs = std::filesystem;

namespace {

// Puts each directory of the given PATH that the login sequence dropped back
// in front of PATH, in the given order, then removes every name it used. In
// the common subset of sh, dash, bash and zsh.
constexpr const char* kRestorePath = R"(__brinvel_rest=${BRINVEL_TERMINAL_PATH-}
__brinvel_front=
while [ -n "$__brinvel_rest" ]; do
  __brinvel_dir=${__brinvel_rest%%:*}
  case $__brinvel_rest in *:*) __brinvel_rest=${__brinvel_rest#*:} ;; *) __brinvel_rest= ;; esac
  case ":$PATH:$__brinvel_front:" in
    *":$__brinvel_dir:"*) ;;
    *) if [ -n "$__brinvel_dir" ]; then __brinvel_front=${__brinvel_front:+$__brinvel_front:}$__brinvel_dir; fi ;;
  esac
done
if [ -n "$__brinvel_front" ]; then PATH=$__brinvel_front${PATH:+:$PATH}; export PATH; fi
unset BRINVEL_TERMINAL_PATH __brinvel_rest __brinvel_front __brinvel_dir
)";

// The same for fish, given with -C (run after its configuration).
constexpr const char* kFishRestorePath =
    "begin; set -l front; for dir in (string split -- : \"$BRINVEL_TERMINAL_PATH\"); "
    "if test -n \"$dir\"; and not contains -- $dir $PATH $front; set front $front $dir; end; end; "
    "set -gx PATH $front $PATH; end; set -e BRINVEL_TERMINAL_PATH";

// What `bash -l` runs: /etc/profile, then the first readable of the user's
// three profiles. A bash built to read a system bashrc (Debian's reads
// /etc/bash.bashrc) has read it before this file, and /etc/profile would read
// it again for a shell with a prompt: the prompt is put aside meanwhile, so
// that file runs once.
std::string bash_init(bool read_system_bashrc) {
  std::string s = "# Started by Brinvel's terminals: bash's login sequence, then the PATH the terminal was given.\n";
  s += "if [ -r /etc/profile ]; then\n";
  if (read_system_bashrc) s += "  __brinvel_ps1=${PS1-}; unset PS1\n";
  s += "  . /etc/profile\n";
  if (read_system_bashrc) s += "  if [ -z \"${PS1+x}\" ]; then PS1=$__brinvel_ps1; fi; unset __brinvel_ps1\n";
  s += "fi\n"
       "if [ -r \"$HOME/.bash_profile\" ]; then . \"$HOME/.bash_profile\"\n"
       "elif [ -r \"$HOME/.bash_login\" ]; then . \"$HOME/.bash_login\"\n"
       "elif [ -r \"$HOME/.profile\" ]; then . \"$HOME/.profile\"\n"
       "fi\n";
  return s + kRestorePath;
}

// zsh reads its files from ZDOTDIR: each of ours reads the user's file of the
// same name with ZDOTDIR set as the user has it (their files may read it or
// move it), then points back here for the next one. The last, .zlogin, leaves
// ZDOTDIR as the user's files left it.
std::string zsh_file(const std::string& name) {
  std::string s = "# Started by Brinvel's terminals: the user's " + name + ", read where the user keeps it.\n";
  if (name == ".zshenv") {
    s += "__brinvel_own=$ZDOTDIR\n"
         "__brinvel_user=${BRINVEL_USER_ZDOTDIR:-$HOME}\n"
         "unset BRINVEL_USER_ZDOTDIR\n";
  }
  s += "ZDOTDIR=$__brinvel_user\n"
       "if [[ -r $ZDOTDIR/" + name + " ]]; then builtin source $ZDOTDIR/" + name + "; fi\n"
       "__brinvel_user=${ZDOTDIR:-$HOME}\n";
  if (name != ".zlogin") return s + "ZDOTDIR=$__brinvel_own\n";
  s += "if [[ $__brinvel_user == $HOME ]]; then unset ZDOTDIR; else ZDOTDIR=$__brinvel_user; fi\n"
       "unset __brinvel_own __brinvel_user\n";
  return s + kRestorePath;
}

// sh and dash read ENV after the login profiles: ours reads the user's ENV
// file, if they had one, and puts the PATH back.
std::string sh_env() {
  std::string s = "# Started by Brinvel's terminals: the user's ENV file, then the PATH the terminal was given.\n";
  s += "if [ -n \"${BRINVEL_USER_ENV-}\" ]; then\n"
       "  ENV=$BRINVEL_USER_ENV; unset BRINVEL_USER_ENV\n"
       "  if [ -r \"$ENV\" ]; then . \"$ENV\"; fi\n"
       "else\n"
       "  unset ENV\n"
       "fi\n";
  return s + kRestorePath;
}

// Writes the file unless it already holds `text`.
bool ensure_file(const stdfs::path& path, const std::string& text) {
  if (auto now = fs::read_file(path); now.ok() && *now == text) return true;
  auto st = fs::write_file_atomic(path, text);
  if (!st.ok()) log::warn("brinvel_lib::pty", "[pty] 终端启动文件写入失败 " + path.string() + ": " + st.error().text());
  return st.ok();
}

// Whether the bash at `program` reads /etc/bash.bashrc by itself, as
// Debian's does; answered once per program.
bool reads_system_bashrc(const std::string& program, const std::string& path_var) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  std::lock_guard lk(mu);
  if (auto it = known.find(program); it != known.end()) return it->second;
  bool yes = false;
  auto where = program.find('/') == std::string::npos ? process::find_in_path(program, path_var)
                                                      : std::optional<stdfs::path>(program);
  if (where) {
    if (auto bytes = fs::read_file(*where); bytes.ok()) yes = bytes->find("/etc/bash.bashrc") != std::string::npos;
  }
  known[program] = yes;
  return yes;
}

std::string value_of(const std::map<std::string, std::string>& env, const std::map<std::string, std::string>& user_env,
                     const std::string& name) {
  if (auto it = env.find(name); it != env.end()) return it->second;
  if (auto it = user_env.find(name); it != user_env.end()) return it->second;
  return {};
}

}  // namespace

bool is_login_shell_args(const std::vector<std::string>& args) {
  bool login = false;
  for (const auto& a : args) {
    if (a == "-l" || a == "--login") login = true;
    else if (a != "-i") return false;
  }
  return login;
}

ShellStart login_shell_start(ShellStart start, const stdfs::path& dir,
                             const std::map<std::string, std::string>& user_env) {
  if (!is_login_shell_args(start.args)) return start;
  const std::string name = stdfs::path(start.file).filename().string();
  // csh and tcsh take -l only as their one argument (with -i beside it they
  // refuse to start); on a terminal they are interactive without it. Their
  // system login files leave PATH as given.
  if (name == "tcsh" || name == "csh") {
    start.args = {"-l"};
    return start;
  }
  const auto path_it = start.env.find("PATH");
  if (path_it == start.env.end()) return start;
  const std::string given_path = path_it->second;

  if (name == "fish") {
    start.args.push_back("-C");
    start.args.push_back(kFishRestorePath);
  } else if (name == "bash") {
    const bool sys = reads_system_bashrc(start.file, given_path);
    const auto file = dir / (sys ? "bash-login-after-system-bashrc" : "bash-login");
    if (!ensure_file(file, bash_init(sys))) return start;
    // An interactive shell that is not a login shell reads its init file;
    // the file is the login sequence.
    start.args = {"--init-file", file.string(), "-i"};
  } else if (name == "zsh") {
    const auto zdir = dir / "zsh";
    for (const char* f : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
      if (!ensure_file(zdir / f, zsh_file(f))) return start;
    }
    if (auto user = value_of(start.env, user_env, "ZDOTDIR"); !user.empty()) start.env["BRINVEL_USER_ZDOTDIR"] = user;
    start.env["ZDOTDIR"] = zdir.string();
  } else if (name == "sh" || name == "dash") {
    const auto file = dir / "sh-env";
    if (!ensure_file(file, sh_env())) return start;
    if (auto user = value_of(start.env, user_env, "ENV"); !user.empty()) start.env["BRINVEL_USER_ENV"] = user;
    start.env["ENV"] = file.string();
  } else {
    return start;
  }
  start.env[kGivenPathVar] = given_path;
  return start;
}

ShellStart login_shell_for_terminal(ShellStart start) {
  auto data = platform::app_data_dir();
  if (!data) return start;
  std::map<std::string, std::string> user_env;
  for (const char* name : {"ZDOTDIR", "ENV"}) {
    if (auto v = env::get(name)) user_env[name] = *v;
  }
  return login_shell_start(std::move(start), *data / "terminal-shell", user_env);
}

}  // namespace brinvel::pty_backend
