#!/usr/bin/env bash
# A New terminal finds the agent the program installed. An ordinary user
# (made here, with Debian's skeleton files, on the system's /etc/profile as it
# is) has an executable `claude` in npm's user prefix, where the program's
# install button puts it, and nothing else installed; for each shell a user
# may have, the terminal is started the way the window starts it (the answer
# of get_default_shell and get_pty_env given to pty_spawn), `claude` is typed
# by name and must run. The user's start-up files, some of which set PATH
# afresh as /etc/profile does, each run once, and the shell is left with
# nothing of the program's own start-up in its variables.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
BIN=${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}
source "$HERE/lib/peers.bash" || exit 1
WORK=$(mktemp -d /tmp/brinvel-terminal-path.XXXXXX)
USER_NAME="brvterm$$"
made_user=""
cleanup() {
  if [ -n "$made_user" ]; then
    # The user's shells end with the script process; anything left belongs to
    # the user made here and is stopped by its process id.
    local p
    for p in $(ps -o pid= -u "$USER_NAME" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    userdel "$USER_NAME" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "terminal_agent_path: FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  skip_requested user && skip_peer user "an ordinary user is made with useradd, which needs root"
  fail "an ordinary user is made with useradd and runuser, which need root (BRINVEL_SKIP_PEERS=user skips)"
fi
for sh in bash zsh fish dash tcsh; do
  if ! command -v "$sh" >/dev/null; then
    skip_requested shells && skip_peer shells "$sh is missing"
    fail "$sh is missing (scripts/install-deps installs it; BRINVEL_SKIP_PEERS=shells skips)"
  fi
done

chmod 755 "$WORK"
useradd -m -k /etc/skel -d "$WORK/home" -s /bin/bash "$USER_NAME" || fail "useradd"
made_user=1
H="$WORK/home"
# What the install button leaves: npm's user prefix with the agent's command in its bin.
mkdir -p "$H/.npm-global/bin" "$H/.config/fish" "$H/logs"
printf '#!/bin/sh\necho "the agent ran from $0"\n' >"$H/.npm-global/bin/claude"
chmod 755 "$H/.npm-global/bin/claude"
# Each start-up file says that it ran with a line the typed commands do not hold.
printf '\necho "read-$((2+3))-profile"\n' >>"$H/.profile"
printf 'emulate sh -c ". /etc/profile"\necho "read-$((2+3))-zprofile"\n' >"$H/.zprofile"
printf 'echo "read-$((2+3))-zshrc"\n' >"$H/.zshrc"
printf 'set -gx PATH /usr/bin /bin\necho read-(math 2 + 3)-fishconfig\n' >"$H/.config/fish/config.fish"
printf '@ n = 2 + 3\necho "read-$n-login"\n' >"$H/.login"
chown -R "$USER_NAME:" "$H"

# shell | the lines that must each be on the screen once | the command typed
cases='/bin/bash|read-5-profile|claude; echo "zd=${ZDOTDIR-none} given=${BRINVEL_TERMINAL_PATH-none} done-$((6*7))"
/usr/bin/dash|read-5-profile|claude; echo "zd=${ZDOTDIR-none} given=${BRINVEL_TERMINAL_PATH-none} done-$((6*7))"
/usr/bin/zsh|read-5-zprofile read-5-zshrc|claude; echo "zd=${ZDOTDIR-none} given=${BRINVEL_TERMINAL_PATH-none} done-$((6*7))"
/usr/bin/fish|read-5-fishconfig|claude; echo "zd=$ZDOTDIR""none given=$BRINVEL_TERMINAL_PATH""none done-"(math 6 \* 7)
/usr/bin/tcsh|read-5-login|claude; @ n = 6 * 7; if (! $?ZDOTDIR && ! $?BRINVEL_TERMINAL_PATH) echo "zd=none given=none done-$n"'

while IFS='|' read -r shell once typed; do
  runuser -u "$USER_NAME" -- env -i HOME="$H" USER="$USER_NAME" LOGNAME="$USER_NAME" SHELL="$shell" \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 BRINVEL_LOG_DIR="$H/logs" \
    python3 - "$BIN/brinvel-invoke" "$HERE/lib" "$shell" "$once" "$typed" <<'PY' || fail "a terminal of $shell"
import base64, os, re, sys, time
INVOKE, LIB, SHELL, ONCE, TYPED = sys.argv[1:6]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402

s = Script(INVOKE)
file, args = s.call("get_default_shell")
if file != SHELL:
    s.fail("get_default_shell answered %s for SHELL=%s" % (file, SHELL))
pid = s.call("pty_spawn", {"file": file, "args": args, "cols": 200, "rows": 50, "cwd": None,
                           "env": s.call("get_pty_env"), "sessionId": None})
s.call("pty_write", {"pid": pid, "data": TYPED + "\n"})
# The terminal's output, its control sequences taken out, up to the line the
# echo prints once the typed command has run (each read waits for output).
raw = b""
screen = ""
for _ in range(400):
    raw += base64.b64decode(s.call("pty_read", {"pid": pid})["$bytes"])
    screen = re.sub(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[()][0-9A-Za-z]|[=>])", "",
                    raw.decode("utf-8", "replace")).replace("\r", "")
    if "zd=" in screen and "done-42" in screen.split("zd=")[-1]:
        break
else:
    s.fail("%s never ran the typed line; its output:\n%s" % (SHELL, screen))
if "the agent ran from %s/.npm-global/bin/claude" % os.environ["HOME"] not in screen:
    s.fail("%s did not find claude by name; the screen:\n%s" % (SHELL, screen))
if "zd=none given=none done-42" not in screen:
    s.fail("%s kept the program's start-up variables; the screen:\n%s" % (SHELL, screen))
for line in ONCE.split():
    n = sum(1 for l in screen.splitlines() if l.strip() == line)
    if n != 1:
        s.fail("%s read the start-up file that prints %s %d times; the screen:\n%s" % (SHELL, line, n, screen))
s.call("pty_kill", {"pid": pid})
s.close()
print("ok: " + SHELL)
PY
done <<<"$cases"
echo "terminal_agent_path: ok"
