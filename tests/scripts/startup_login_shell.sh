#!/usr/bin/env bash
# The desktop program under Xvfb with a slow and with a hanging login shell
# (SHELL=/bin/bash and a .bash_profile that sleeps): the window's start goes
# on while the shell runs, the children started at start-up (the search-path
# warm-up) get the PATH the shell reported, and a shell that never ends holds
# the children only for their wait and is cut off at its limit with the
# program still running.
# BRINVEL_XVFB_DISPLAY names the display to use (else Xvfb picks a free one).
# Everything started here is stopped here, by process id.
set -euo pipefail
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1

bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
binary="$bin_dir/brinvel"
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
if [ ! -x "$binary" ]; then
  if skip_requested window; then
    skip_peer window "$binary is not built"
  fi
  echo "startup_login_shell: FAIL: $binary is not built (configured with BRINVEL_BUILD_GTK=OFF?); set BRINVEL_SKIP_PEERS=window to skip"
  exit 1
fi
for tool in Xvfb bash; do
  command -v "$tool" >/dev/null || { echo "startup_login_shell: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/brinvel-login-shell.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do stop_tree "$p"; done
  # The login shells run in process groups of their own: found by their HOME.
  for p in $(grep -l -s -a "$work" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | sort -u); do
    if [ "$p" != "$$" ] && [ "$p" != "$BASHPID" ]; then kill -9 "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "startup_login_shell: FAIL: $*" >&2; tail -n 40 "$log" >&2 || true; exit 1; }
# The line number of the first line holding the text (fixed string), or nothing.
line_of() { grep -n -F -m1 -- "$1" "$log" | cut -d: -f1; }

if [ -n "${BRINVEL_XVFB_DISPLAY:-}" ]; then
  Xvfb "$BRINVEL_XVFB_DISPLAY" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=$BRINVEL_XVFB_DISPLAY
  wait_for 10 "Xvfb on $DISPLAY" test -S "/tmp/.X11-unix/X${DISPLAY#:}"
else
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 300 "Xvfb to name its display" test -s "$work/display"
  export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
fi
export SHELL=/bin/bash BRINVEL_NO_WATCHDOG=1 NO_AT_BRIDGE=1
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME BRINVEL_SUPERVISED BRINVEL_TEST_AUTOMATION || true

# start NAME PROFILE: the program in a fresh HOME whose .bash_profile is PROFILE.
start() {
  export HOME="$work/$1/home" BRINVEL_LOG_DIR="$work/$1/logs"
  mkdir -p "$HOME/login-bin" "$BRINVEL_LOG_DIR"
  printf '%s\n' "$2" >"$HOME/.bash_profile"
  log="$BRINVEL_LOG_DIR/brinvel-startup.log"
  "$binary" >"$work/$1.out" 2>&1 &
  app=$!
  pids+=("$app")
}

# A slow start-up file that adds a directory: the search-path warm-up, a child
# started at start-up, waits for the shell and sees that directory.
start slow 'sleep 2; PATH="$HOME/login-bin:$PATH"'
wait_for 300 "setup to finish" grep -q -s -F "setup 完成" "$log"
wait_for 300 "the repair's line" grep -q -s -F "PATH 已从登录 shell 修复" "$log"
wait_for 300 "the warm-up's PATH line" grep -q -s -F "[PATH] 进程原始 = " "$log"
grep -q -s -F "[PATH] 进程原始 = $HOME/login-bin:" "$log" ||
  fail "the warm-up did not start with the login shell's PATH: $(grep -F '[PATH] 进程原始' "$log")"
kill -0 "$app" 2>/dev/null || fail "the program ended"
stop_tree "$app"

# A start-up file that never ends: neither the window's start nor the
# children wait for it (they start with the launch PATH after their 10 s),
# the shell is cut off at its limit (a minute, so that a merely slow shell
# still answers) and the program goes on. (The sleep replaces the shell: an
# interactive bash would ignore the limit's SIGTERM and print its environment
# once its sleep was ended; this one never ends by itself.)
start hanging 'exec sleep infinity'
limit_text="PATH 修复失败: login shell timed out after 60000 ms"
wait_for 300 "setup to finish" grep -q -s -F "setup 完成" "$log"
wait_for 300 "the warm-up's PATH line" grep -q -s -F "[PATH] 进程原始 = " "$log"
wait_for 300 "the repair's time limit" grep -q -s -F "$limit_text" "$log"
setup_line=$(line_of "setup 完成")
warmup_line=$(line_of "[PATH] 进程原始 = ")
limit_line=$(line_of "$limit_text")
[ "$setup_line" -lt "$limit_line" ] || fail "setup waited for the hanging login shell"
[ "$warmup_line" -lt "$limit_line" ] || fail "the warm-up waited for the hanging login shell past the children's wait"
grep -q -s -F "[PATH] 进程原始 = $HOME/login-bin:" "$log" && fail "the warm-up got a PATH the hanging shell never reported"
sleep 1
kill -0 "$app" 2>/dev/null || fail "the program ended after the login shell was cut off"
stop_tree "$app"
echo "startup_login_shell: ok"
