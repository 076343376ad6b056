#!/usr/bin/env bash
# The real window started as a person starts it (no WebDriver), under Xvfb:
# the program shows its main window as soon as it exists, without waiting for
# its page or the page to ask; the page loads and is painted; then the start's freed memory is given back. On a machine without a GPU
# render node the main window paints without WebKit's compositor, and the
# log says so once. Everything started here is stopped here.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d /tmp/brinvel-plain-painting.XXXXXX)
pids=()
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "window_plain_painting: FAIL: $*"
  [ -f "$WORK/program.err" ] && tail -n 40 "$WORK/program.err"
  exit 1
}
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/procs.bash" || exit 1
binary="$BRINVEL_BIN_DIR/brinvel"
require_window "$binary"

export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs"
mkdir -p "$HOME" "$WORK/xdg/data" "$WORK/xdg/cache" "$WORK/xdg/config"
export XDG_DATA_HOME="$WORK/xdg/data" XDG_CACHE_HOME="$WORK/xdg/cache" XDG_CONFIG_HOME="$WORK/xdg/config"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_BENCH=1 NO_AT_BRIDGE=1
unset BRINVEL_TEST_AUTOMATION BRINVEL_SUPERVISED
start_xvfb "$WORK" || fail "no X server"
start_session_bus "$WORK"

"$binary" >"$WORK/program.out" 2>"$WORK/program.err" &
pids+=($!)
seen() { grep -q "\[bench\] window=main $1 " "$WORK/program.err"; }
for moment in load-finished first-paint; do
  wait_for 60 "the main window's $moment" seen "$moment"
  echo "ok   the main window reaches $moment"
done
# Shown by the program itself as soon as the window exists: before the page
# has even started loading.
shown_at=$(sed -n 's/.*\[bench\] window=main shown-at-start ms_since_process_start=\([0-9.]*\).*/\1/p' "$WORK/program.err" | head -1)
started_at=$(sed -n 's/.*\[bench\] window=main load-started ms_since_process_start=\([0-9.]*\).*/\1/p' "$WORK/program.err" | head -1)
[ -n "$shown_at" ] || fail "the main window was shown only when its page asked"
[ -n "$started_at" ] || fail "no load-started mark of the main window's page"
awk -v a="$shown_at" -v b="$started_at" 'BEGIN { exit !(a <= b) }' ||
  fail "the main window was shown at $shown_at ms, after its page started loading at $started_at ms"
echo "ok   the program shows the main window as soon as it exists ($shown_at ms), before its page loads ($started_at ms)"

# A few seconds after the main page has loaded, what the start freed in the
# C library's heaps goes back to the system.
wait_for 60 "the start's freed memory given back" seen start-memory-released
echo "ok   once the main page has loaded, the start's freed memory goes back to the system"

render_node=no
for node in /dev/dri/renderD*; do [ -r "$node" ] && [ -w "$node" ] && render_node=yes; done
said() { grep -rqs "没有可用的 GPU 渲染节点" "$WORK/logs" "$WORK/program.err"; }
if [ "$render_node" = no ]; then
  wait_for 10 "the log line about painting without compositing" said
  echo "ok   without a GPU render node the log says the page paints without compositing"
else
  said && fail "a GPU render node is there, yet the log says the page paints without compositing"
  echo "ok   with a GPU render node the compositor stays (nothing logged)"
fi
echo "PASS"
