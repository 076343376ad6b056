#!/usr/bin/env bash
# The program under its watchdog, as real processes: it starts through the
# real setup sequence, comes back after kill -9 of the main process, hands a
# plain second start over to the running program (desktop), runs a second
# instance beside the first with separate data, and (where the program
# can be told to quit without a display) ends the supervision with an orderly
# quit.
#
# With the desktop program built (BRINVEL_BIN_DIR/brinvel) it runs that under
# Xvfb, started the way a user starts it (the entry hands over to the
# watchdog). Without it, the program is the core test program in its headless
# app mode, which runs the same setup sequence and close handler.
set -euo pipefail
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1

bin=${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}
work=$(mktemp -d "${TMPDIR:-/tmp}/brinvel-run-XXXXXX")
pids=()
cleanup() {
  local p
  # Everything started here carries the work directory on its command line or
  # in its environment: stop exactly those processes, by pid.
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in $(grep -l -s -a "$work" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | sort -u); do
    if [ "$p" != "$$" ] && [ "$p" != "$BASHPID" ]; then kill -9 "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -d "$work/logs" ] && tail -n 40 "$work"/logs/*.log >&2; exit 1; }
count() { grep -c -s -- "$1" "$2" || true; }

export HOME="$work/home" BRINVEL_LOG_DIR="$work/logs"
unset XDG_DATA_HOME BRINVEL_NO_WATCHDOG BRINVEL_SUPERVISED || true
mkdir -p "$HOME" "$BRINVEL_LOG_DIR"
data="$HOME/.local/share/com.quendal.tauri"
wlog="$BRINVEL_LOG_DIR/brinvel-watchdog.log"

if [ -x "$bin/brinvel" ] && command -v Xvfb >/dev/null; then
  mode=desktop
  start_xvfb "$work" || fail "no X server"
  # The user's start: the entry hands the run to a new watchdog and ends.
  "$bin/brinvel" >"$work/entry.out" 2>&1 || fail "the entry process did not end with 0"
  # The supervised program moves this run's log aside as it starts: look in both files.
  wait_for 10 "the hand-over line" grep -qs "存活确认通过" "$BRINVEL_LOG_DIR/brinvel-startup.log" \
    "$BRINVEL_LOG_DIR/brinvel-startup.prev.log"
else
  mode=headless
  program="$(cd "$bin/.." && pwd)/tests/test_app"
  [ -x "$program" ] || fail "neither $bin/brinvel nor $program is built"
  export BRINVEL_APPCORE_CHILD=app BRINVEL_TEST_CLOSE_BEHAVIOR=quit BRINVEL_TEST_CONTROL="$work/control"
  "$bin/brinvel-watchdog" --main "$program" --pty-host "$bin/brinvel-pty-host" --dump-dir "$BRINVEL_LOG_DIR" \
    >"$work/main.out" 2>&1 &
  watchdog=$!
  pids+=($watchdog)
fi
echo "mode: $mode"

started() { [ "$(count 'started main pid=' "$wlog")" -ge "$1" ]; }
setup_done() { grep -q "setup 完成" "$BRINVEL_LOG_DIR/brinvel-startup.log" 2>/dev/null; }

wait_for 60 "the watchdog to start the program" started 1
wait_for 60 "the first setup to finish" setup_done
grep -q "默认实例模式" "$BRINVEL_LOG_DIR/brinvel-startup.log" || fail "the first process is not the default instance"
# The watchdog keeps a pty host for the program's terminals.
grep -q "RpcBackend 连接成功" "$BRINVEL_LOG_DIR/brinvel-startup.log" || fail "the program does not use the watchdog's pty host"
host_pid=$(grep -o 'started pty host pid=[0-9]*' "$wlog" | head -n1 | cut -d= -f2)
[ -n "$host_pid" ] || fail "the watchdog started no pty host"
first=$(grep -o 'started main pid=[0-9]*' "$wlog" | tail -n1 | cut -d= -f2)
kill -0 "$first" || fail "main process $first is not running"

# A crash: the watchdog starts the program again, as the default instance.
kill -9 "$first"
wait_for 60 "the restart after kill -9" started 2
second=$(grep -o 'started main pid=[0-9]*' "$wlog" | tail -n1 | cut -d= -f2)
[ "$second" != "$first" ] || fail "no new main process"
# The restarted program moves the first run's log aside before it starts its
# own: wait for both, so the first run's lines are not taken for the second's.
restarted_setup_done() { grep -qs "setup 完成" "$BRINVEL_LOG_DIR/brinvel-startup.prev.log" && setup_done; }
wait_for 60 "the second setup to finish" restarted_setup_done
grep -q "main ended without the shutdown flag" "$wlog" || fail "the watchdog did not see the crash"
grep -q "默认实例模式" "$BRINVEL_LOG_DIR/brinvel-startup.log" || fail "the restarted process is not the default instance"
kill -0 "$host_pid" || fail "the pty host did not survive the crash of the program"
grep -q "RpcBackend 连接成功" "$BRINVEL_LOG_DIR/brinvel-startup.log" || fail "the restarted program did not reconnect to the pty host"
[ "$(count 'started pty host pid=' "$wlog")" -eq 1 ] || fail "the pty host was started more than once"

# A second instance beside it, unsupervised, with logs of its own.
second_logs="$work/logs-2"
mkdir -p "$second_logs"
if [ $mode = desktop ]; then
  # A plain start while the program runs only brings its window forward.
  again=0
  BRINVEL_LOG_DIR="$second_logs" timeout 20 "$bin/brinvel" >"$work/again.out" 2>&1 || again=$?
  [ "$again" -eq 0 ] || fail "a plain second start ended with code $again: $(cat "$work/again.out")"
  grep -q "brought forward" "$work/again.out" || fail "a plain second start did not hand over to the running program"
  [ -d "$data/instance-2" ] && fail "a plain second start made an instance of its own"
  # An instance asked for by its number runs beside it.
  BRINVEL_NO_WATCHDOG=1 BRINVEL_LOG_DIR="$second_logs" "$bin/brinvel" --instance=2 >"$work/second.out" 2>&1 &
else
  BRINVEL_LOG_DIR="$second_logs" BRINVEL_TEST_CONTROL="$work/control-2" "$program" >"$work/second.out" 2>&1 &
fi
pids+=($!)
wait_for 60 "the second instance's setup" grep -qs "setup 完成" "$second_logs/brinvel-startup.log"
grep -q "多开实例模式: instance-2" "$second_logs/brinvel-startup.log" || fail "the second process is not instance 2"
[ -d "$data/instance-2" ] || fail "no data directory of instance 2"
[ -d "$HOME/.claude-instance-2" ] || fail "no agent directory of instance 2"
kill -0 "$second" || fail "the first instance died when the second started"

if [ $mode = headless ]; then
  # An orderly quit leaves the shutdown flag; the watchdog ends with the program.
  echo close >"$work/control"
  wait_for 30 "the watchdog to end" bash -c "! kill -0 $watchdog 2>/dev/null"
  wait "$watchdog" || fail "the watchdog ended with an error"
  grep -q "main ended in order" "$wlog" || fail "the watchdog did not see an orderly end"
  [ "$(count 'started main pid=' "$wlog")" -eq 2 ] || fail "the program was started again after the quit"
fi
echo "PASS ($mode)"
