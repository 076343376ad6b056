#!/usr/bin/env bash
# SIGTERM and SIGINT end the program through its own exit steps, and one
# process per instance owns the MCP endpoint file:
# - two `brinvel-invoke --script` runners in one HOME: the second leaves the
#   first's endpoint file alone; the first, ended by a signal, removes the
#   file on its way out (exit code 128 + the signal);
# - a runner killed outright leaves a file nobody owns, and the next runner
#   takes it over (the companion's refusal of such a file is a case of
#   test_mcp_host);
# - the desktop program under Xvfb (with a tray watcher stand-in on a private
#   bus), ended by SIGTERM, quits as on the tray's Quit: code 0, tray
#   pictures and endpoint file removed, the shutdown flag written.
# Everything started here is stopped here, by process id.
set -uo pipefail
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/peers.bash" || exit 1
BIN=${BRINVEL_BIN_DIR:?}
SRC=${BRINVEL_SOURCE_DIR:?}
work=$(mktemp -d)
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "quit_on_signal: FAIL: $*"
  tail -n 20 "$work"/*.err "$work"/window/out.log 2>/dev/null
  exit 1
}

export HOME="$work/home" BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN
DATA="$HOME/.local/share/com.quendal.tauri"
ENDPOINT="$DATA/mcp-rpc.json"

# runner NAME: a script session reading calls from a fifo of its own; sets
# RUNNER to its pid.
runner() {
  mkfifo "$work/$1.in"
  "$BIN/brinvel-invoke" --script <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  RUNNER=$!
  pids+=($RUNNER)
  eval "exec {fd_$1}>\"$work/$1.in\""
}
# call NAME ID CMD: one call, waits for its reply.
call() {
  local fd="fd_$1"
  echo "{\"id\":$2,\"cmd\":\"$3\",\"args\":{}}" >&"${!fd}"
  wait_for 60 "the reply to $3 from $1" grep -q "^{\"id\":$2," "$work/$1.out"
}
process_ended() { ! kill -0 "$1" 2>/dev/null; }
# ended PID CODE: waits for the process to end and checks its code.
ended() {
  local code=0
  wait_for 300 "process $1 to end" process_ended "$1"
  wait "$1" || code=$?
  [ "$code" -eq "$2" ] || fail "process $1 ended with code $code, not $2"
}

for sig in TERM INT; do
  runner first
  first=$RUNNER
  wait_for 30 "the endpoint file" test -s "$ENDPOINT"
  published=$(cat "$ENDPOINT")
  runner second
  second=$RUNNER
  call second 1 get_instance_id
  [ "$(cat "$ENDPOINT")" = "$published" ] || fail "the second runner rewrote the first one's endpoint file"
  eval "exec {fd_second}>&-"
  ended "$second" 0
  [ "$(cat "$ENDPOINT")" = "$published" ] || fail "the second runner's end touched the first one's endpoint file"
  call first 1 get_instance_id
  kill -"$sig" "$first"
  code=143
  [ "$sig" = INT ] && code=130
  ended "$first" "$code"
  [ -e "$ENDPOINT" ] && fail "SIG$sig: the runner's exit steps did not remove its endpoint file"
  eval "exec {fd_first}>&-"
  rm -f "$work"/*.in
  echo "quit_on_signal: SIG$sig ends a runner through its exit steps"
done

# A runner killed outright cannot clean up: its file is left, owned by nobody.
runner killed
killed=$RUNNER
wait_for 30 "the endpoint file" test -s "$ENDPOINT"
kill -KILL "$killed"
wait "$killed" 2>/dev/null
[ -s "$ENDPOINT" ] || fail "the killed runner's file is gone"
# As if its port had gone elsewhere meanwhile.
stale='{"instance_id":null,"mcpUrl":"http://127.0.0.1:9/mcp","token":"old","url":"http://127.0.0.1:9/mcp-rpc"}'
printf '%s' "$stale" >"$ENDPOINT"
eval "exec {fd_killed}>&-"
rm -f "$work"/*.in
runner next
wait_for 30 "the next runner's endpoint file" bash -c "grep -q 'mcp-rpc' '$ENDPOINT' && ! grep -q ':9/' '$ENDPOINT'"
eval "exec {fd_next}>&-"
ended "$RUNNER" 0
[ -e "$ENDPOINT" ] && fail "the next runner's end did not remove its endpoint file"
echo "quit_on_signal: a killed runner's file is taken over"

# --- the desktop program --------------------------------------------------------
if [ ! -x "$BIN/brinvel" ]; then
  if skip_requested window; then skip_peer window "$BIN/brinvel is not built"; fi
  fail "$BIN/brinvel is not built; set BRINVEL_SKIP_PEERS=window to skip"
fi
for tool in Xvfb dbus-daemon /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
mkdir -p "$work/window"
start_xvfb "$work/window"
start_session_bus "$work/window"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "dbus-daemon did not start"
: >"$work/window/registry"
/usr/bin/python3 "$SRC/tests/scripts/lib/sni_standin.py" watch "$work/window/registry" >"$work/window/watcher.log" 2>&1 &
pids+=($!)
wait_for 10 "the watcher stand-in" grep -q ready "$work/window/watcher.log"
export BRINVEL_NO_WATCHDOG=1 NO_AT_BRIDGE=1 BRINVEL_MAIN_SHUTDOWN_FLAG="$work/window/flag"
unset BRINVEL_SUPERVISED BRINVEL_TEST_AUTOMATION
"$BIN/brinvel" >"$work/window/out.log" 2>&1 &
program=$!
pids+=($program)
wait_for 60 "the tray's pictures" bash -c "ls '$XDG_RUNTIME_DIR/brinvel-tray-$program'/*.png >/dev/null 2>&1"
wait_for 60 "the window's endpoint file" test -s "$ENDPOINT"
kill -TERM "$program"
ended "$program" 0
[ -d "$XDG_RUNTIME_DIR/brinvel-tray-$program" ] && fail "SIGTERM left the tray's pictures in the runtime folder"
[ -e "$ENDPOINT" ] && fail "SIGTERM left the window's endpoint file"
[ "$(cat "$work/window/flag" 2>/dev/null)" = graceful-exit ] || fail "SIGTERM did not leave the shutdown flag"
echo "quit_on_signal: SIGTERM quits the window program through its exit steps"
echo "quit_on_signal: PASS"
