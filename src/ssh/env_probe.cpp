/*
 * Learns in one script run who the user on a remote host is, which distribution and login shell it
 * has, and where each wanted tool lives and in which version. remote_env_probe picks the tool
 * names, fills them and the caller's path overrides into a shell template, runs the result through
 * the pool and hands the output to parse_probe_output. Names must pass probe_executables before
 * build_probe_script, because they enter the script unquoted. The parsed connect parameters are
 * stored in the pool before the report goes back.
 */
#include "ssh/env_probe.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "agents/paths.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "ssh/file_io.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kLogTarget = "brinvel_lib::commands::remote_host";
// Bounds the whole run. Where the host has a timeout command, the script's own limits stay well
// below it: four shell attempts of 8 s, npm's 8 s and 12 s for the tools, which run side by side,
// make about 52 s. Without that command this is what ends a hanging tool.
constexpr int kProbeLimitSecs = 120;

// Runs under the host's plain sh whatever the login shell is; every value
// comes back on a marker line of its own so start-file noise is ignored.
constexpr const char* kScript = R"SH(echo __BEGIN__
echo "__HOME__=$HOME"
echo "__UID__=$(id -u 2>/dev/null || echo unknown)"
if [ -r /etc/os-release ]; then
  . /etc/os-release
  echo "__DISTRO_ID__=$ID"
  echo "__DISTRO_LIKE__=${ID_LIKE:-}"
else
  echo "__DISTRO_ID__=unknown"
  echo "__DISTRO_LIKE__="
fi
# npm run for its prefix and version leaves no log file in the account's home.
npm_config_logs_max=0; npm_config_update_notifier=false; export npm_config_logs_max npm_config_update_notifier
TMO=""; TMOV=""
if command -v timeout >/dev/null 2>&1; then TMO="timeout 8"; TMOV="timeout 12"; fi
ME=$(id -un 2>/dev/null)
LOGIN_SHELL=$(getent passwd "$ME" 2>/dev/null | cut -d: -f7)
if [ -z "$LOGIN_SHELL" ] || [ ! -x "$LOGIN_SHELL" ]; then
  LOGIN_SHELL=$(awk -F: -v u="$(id -u 2>/dev/null)" '$3==u {print $7; exit}' /etc/passwd 2>/dev/null)
fi
if [ -z "$LOGIN_SHELL" ] || [ ! -x "$LOGIN_SHELL" ]; then LOGIN_SHELL="${SHELL:-/bin/sh}"; fi
echo "__LOGIN_SHELL__=$LOGIN_SHELL"
SHELL_MODE=""; SHELL_PATH=""
# The login shell's PATH between marks of this probe: what its start-up files
# print (a line that looks like PATH=... included) is never taken for it. The
# words are read alike by every shell, and /bin/sh prints the value.
M='@PATH_MARK@'
for OPTS in "-l -i" "-l" "-i" ""; do
  P=$(TERM=dumb POWERLEVEL9K_INSTANT_PROMPT=off ZSH_DISABLE_COMPFIX=true $TMO "$LOGIN_SHELL" $OPTS -c "exec /bin/sh -c 'printf %s $M\"\$PATH\"$M'" </dev/null 2>/dev/null)
  case "$P" in *"$M"*"$M"*) P=${P#*"$M"}; P=${P%%"$M"*} ;; *) P="" ;; esac
  if [ -n "$P" ]; then SHELL_MODE="$OPTS"; SHELL_PATH="$P"; break; fi
done
echo "__SHELL_MODE__=$SHELL_MODE"
echo "__SHELL_PATH__=$SHELL_PATH"
if printf '1\n2\n' | sort -V >/dev/null 2>&1; then VSORT="sort -V"; else VSORT="sort"; fi
PROBE_PATH="$SHELL_PATH"
add_dir() {
  if [ -d "$1" ]; then
    echo "__DIR__=$1"
    if [ -n "$PROBE_PATH" ]; then PROBE_PATH="$PROBE_PATH:$1"; else PROBE_PATH="$1"; fi
  fi
}
for d in "$HOME/.opencode/bin" "$HOME/.bun/bin" "$HOME/.local/bin" "$HOME/bin" "$HOME/.npm-global/bin" \
  "$HOME/.npm-packages/bin" "$HOME/.node_modules/bin" "$HOME/.yarn/bin" "$HOME/.config/yarn/global/node_modules/.bin" \
  "$HOME/.local/share/pnpm" "$HOME/.volta/bin" "$HOME/.asdf/shims" "$HOME/.local/share/mise/shims" "$HOME/.rd/bin" \
  "$HOME/.cargo/bin" "$HOME/.deno/bin" "@CLAUDE_LOCAL@" "$HOME/.linuxbrew/bin" /home/linuxbrew/.linuxbrew/bin \
  /opt/homebrew/bin /usr/local/bin /usr/local/sbin /usr/bin /bin /usr/sbin /sbin /snap/bin /opt/bin; do
  add_dir "$d"
done
for d in $(ls -d "$HOME"/.nvm/versions/node/*/bin 2>/dev/null | $VSORT | tail -2); do add_dir "$d"; done
for d in $(ls -d "$HOME"/.local/share/fnm/node-versions/*/installation/bin 2>/dev/null | $VSORT | tail -2); do add_dir "$d"; done
for d in $(ls -d "$HOME"/.local/state/fnm_multishells/*/bin 2>/dev/null | tail -2); do add_dir "$d"; done
for d in $(ls -d "$HOME"/.asdf/installs/nodejs/*/bin 2>/dev/null | $VSORT | tail -2); do add_dir "$d"; done
for d in $(ls -d "$HOME"/.volta/tools/image/node/*/bin 2>/dev/null | $VSORT | tail -2); do add_dir "$d"; done
if [ -n "$PROBE_PATH" ]; then PATH="$PROBE_PATH:$PATH"; fi
export PATH
NPM_BIN=$(command -v npm 2>/dev/null)
case "$NPM_BIN" in /*) ;; *) NPM_BIN="" ;; esac
NPM_PREFIX=""
if [ -n "$NPM_BIN" ]; then NPM_PREFIX=$($TMO "$NPM_BIN" prefix -g 2>/dev/null | head -1); fi
if [ -n "$NPM_PREFIX" ] && [ -d "$NPM_PREFIX/bin" ]; then PATH="$NPM_PREFIX/bin:$PATH"; echo "__DIR__=$NPM_PREFIX/bin"; fi
echo "__NPM_BIN__=$NPM_BIN"
echo "__NPM_PREFIX__=$NPM_PREFIX"
echo "__PROBE_PATH__=$PATH"
override_for() {
  case "$1" in
@OVERRIDE_CASES@
    *) printf '' ;;
  esac
}
for t in @BINARIES@; do
  (
    p=""
    o=$(override_for "$t")
    if [ -n "$o" ]; then
      if [ -x "$o" ]; then p="$o"; echo "__OVERRIDE_USED__$t"; else echo "__OVERRIDE_MISSING__$t"; fi
    fi
    if [ -z "$p" ]; then
      p=$(command -v "$t" 2>/dev/null)
      case "$p" in /*) ;; *) p="" ;; esac
    fi
    if [ -n "$p" ]; then
      out=$($TMOV "$p" --version 2>/dev/null | tr -d '\r')
      v=$(printf '%s\n' "$out" | grep -m1 -E '[0-9]+\.[0-9]+')
      if [ -z "$v" ]; then v=$(printf '%s\n' "$out" | grep -m1 -v '^[[:space:]]*$'); fi
      v=$(printf '%s' "$v" | tr '|' ' ')
      echo "__TOOL__$t|$p|$v"
    else
      echo "__TOOL__$t||"
    fi
  ) &
done
wait
echo __END__
)SH";

// Names stand bare in the script's "for t in" list and in marker lines divided by "|", so a space,
// quote, "$" or "|" would break one or the other. Empty names and names over 64 bytes are refused
// too.
bool accepted_name(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  return std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The search goes on behind the inserted text, so a replacement that contains the mark itself does
// not loop for ever. The mark must not be empty.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// With extra = {"git", "claude", "a b"} the result is node, npm, bun, git, tmux, claude: git is
// there already and "a b" is not accepted.
std::vector<std::string> probe_executables(const std::vector<std::string>& extra) {
  std::vector<std::string> out{"node", "npm", "bun", "git", "tmux"};
  for (const auto& e : extra)
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  std::erase_if(out, [](const std::string& n) { return !accepted_name(n); });
  return out;
}

// Expects names that came through probe_executables. An override that cannot be used is skipped
// without an error, and the tool is then looked up on the PATH like the others.
std::string build_probe_script(const std::vector<std::string>& executables,
                               const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> cases;
  for (const auto& [name, path] : overrides) {  // std::map: byte order
    // The script asks for overrides only while it walks the executables, so an arm for another
    // name would never be reached.
    if (std::find(executables.begin(), executables.end(), name) == executables.end()) continue;
    std::string p = trimmed(path);
    // Only absolute paths count. The path is quoted below, so the host's shell would not expand a
    // leading "~".
    if (p.empty() || p[0] != '/') continue;
    // One arm of the script's case statement, for instance 'claude') printf '%s' '/opt/my
    // tools/claude' ;; where the quotes keep the space in the path. The script uses the path if it
    // is executable; otherwise it reports the override as missing and searches the PATH.
    cases.push_back("    " + text::shell_single_quote(name) + ") printf '%s' " +
                    text::shell_single_quote(p) + " ;;");
  }
  // Without overrides the mark becomes an empty line, and the case keeps just its default arm.
  std::string joined_cases;
  for (std::size_t i = 0; i < cases.size(); ++i) joined_cases += (i ? "\n" : "") + cases[i];
  std::string names;
  for (std::size_t i = 0; i < executables.size(); ++i) names += (i ? " " : "") + executables[i];
  std::string script = kScript;
  replace_all(script, "@OVERRIDE_CASES@", joined_cases);
  replace_all(script, "@BINARIES@", names);
  // This lands between double quotes in the template, so a variable in the path is expanded on the
  // host.
  replace_all(script, "@CLAUDE_LOCAL@", agents::remote_path(agents::kClaude, "local"));
  // A new value for each script: output of a start-up file cannot contain it by chance and be cut
  // out as the PATH.
  replace_all(script, "@PATH_MARK@", "brinvel-path-" + uuid::new_v4());
  return script;
}

// The fingerprint and its verification are passed through to the report and not examined here.
// When the run fails nothing is stored, so the pool keeps the parameters it had.
Result<RemoteEnvReport> remote_env_probe(SshConnectionPool& pool, const std::string& host_id,
                                         const std::string& fingerprint, const std::string& verification,
                                         const std::map<std::string, std::string>& overrides,
                                         const std::vector<std::string>& agent_executables) {
  // The same list goes to the script and to the parser, so both speak of the same tools.
  const auto executables = probe_executables(agent_executables);
  const std::string script = build_probe_script(executables, overrides);
  // The runner runs it under the host's /bin/sh whatever the login shell is.
  auto ran = ssh_exec_combined(pool, host_id, script, false, std::chrono::seconds(kProbeLimitSecs));
  if (!ran.ok()) {
    // Only a timeout gets this advice; other errors are passed on unchanged.
    if (ran.error().kind() == AppError::Kind::TimedOut)
      return err("远程环境探测超时（" + std::to_string(kProbeLimitSecs) +
                 "s）。常见原因：远端某个 CLI 的 --version 卡死，且该主机没有 timeout 命令可供掐断。可先在远端手动执行 "
                 "`claude --version` 等逐个排查。");
    return err(std::move(ran).error());
  }
  auto parsed = parse_probe_output(ran->output, executables);
  // Empty when none of the shell's four start modes gave a PATH. That is no failure: the script
  // has still searched its fixed list of directories.
  if (parsed.shell_path.empty())
    log::warn(kLogTarget, "[ssh] " + host_id + " 登录 shell(" + parsed.params.login_shell +
                              ") PATH 探测失败，已退回目录直扫兜底");
  // ssh_exec_combined reads the stored parameters when it is asked to export the PATH.
  pool.store_connect_params(host_id, parsed.params);
  parsed.report.fingerprint = fingerprint;
  parsed.report.fingerprintVerification = verification;
  // A member of a local variable is not moved by a plain return, hence the explicit move.
  return std::move(parsed.report);
}

}  // namespace brinvel::ssh
