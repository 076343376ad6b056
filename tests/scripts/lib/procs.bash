# Process helpers of the script tests (sourced).

# stop_tree PID: ends a process and the processes it started (the program,
# WebKit's helpers under it), deepest first: TERM, up to 5 s, then KILL.
stop_tree() {
  local pid=$1 child
  for child in $(pgrep -P "$pid" 2>/dev/null || true); do stop_tree "$child"; done
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# wait_for SECONDS DESCRIPTION COMMAND...: runs the command every 0.2 s until
# it succeeds; past the limit calls the sourcing script's own `fail`. The
# wait ends as soon as the condition holds, so its ceiling is a hang's: never
# below BRINVEL_TEST_HANG_S (300 s), since a machine at three times its core
# count takes many times the SECONDS a caller saw on a quiet one.
wait_for() {
  local limit=$1 what=$2; shift 2
  local hang=${BRINVEL_TEST_HANG_S:-300}
  [ "$limit" -lt "$hang" ] && limit=$hang
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $end ] && fail "timed out waiting for: $what"
    sleep 0.2
  done
}

# wait_started PID DESCRIPTION COMMAND...: waits as wait_for does until the
# command succeeds (a stand-in's port file, a socket) while the process PID
# that makes it true runs; returns at once when that process has ended first,
# so the caller's own check of the outcome says why with the process's log.
wait_started() {
  local pid=$1 what=$2; shift 2
  wait_for 300 "$what" started_or_ended "$pid" "$@"
}
started_or_ended() {
  local pid=$1; shift
  "$@" || ! kill -0 "$pid" 2>/dev/null
}

# stop_started: stop_tree for every process id in the sourcing script's
# `pids` array, the last started first, then waits for them.
stop_started() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_tree "${pids[i]}"; done
  wait 2>/dev/null || true
}

# start_xvfb DIR [SCREEN]: an X server on a display it chooses itself (it
# writes the number to descriptor 3), so tests run side by side never share
# one; SCREEN is its size (1920x1080x24). Exports DISPLAY and adds the server
# to `pids`.
start_xvfb() {
  local dir=$1 screen=${2:-1920x1080x24}
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  local xvfb=$!
  pids+=($xvfb)
  # Until it names its display or ends; a hang's ceiling only.
  local end=$((SECONDS + ${BRINVEL_TEST_HANG_S:-300}))
  until [ -s "$dir/display" ] || ! kill -0 "$xvfb" 2>/dev/null || [ $SECONDS -ge $end ]; do sleep 0.1; done
  if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start:"; cat "$dir/xvfb.log"
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$dir/display")"
}

# start_session_bus DIR: a private session bus, as on a desktop, when
# dbus-daemon is there; exports DBUS_SESSION_BUS_ADDRESS (else unsets it)
# and adds the daemon to `pids`.
start_session_bus() {
  local dir=$1
  unset DBUS_SESSION_BUS_ADDRESS
  command -v dbus-daemon >/dev/null || return 0
  dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$dir/bus" >/dev/null 2>&1 &
  local bus=$!
  pids+=($bus)
  local end=$((SECONDS + ${BRINVEL_TEST_HANG_S:-300}))
  until [ -s "$dir/bus" ] || ! kill -0 "$bus" 2>/dev/null || [ $SECONDS -ge $end ]; do sleep 0.1; done
  if [ -s "$dir/bus" ]; then export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/bus")"; fi
}

# listen_port PID: the TCP port the process PID listens on (the first one),
# or nothing while it listens on none: read from its own sockets in /proc.
listen_port() {
  local pid=$1 inodes hex
  inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | sed 's/^socket:\[\([0-9]*\)\]$/\1/' | tr '\n' ' ')
  [ -n "$inodes" ] || return 0
  hex=$(awk -v list=" $inodes" 'NR > 1 && $4 == "0A" && index(list, " " $10 " ") { split($2, a, ":"); print a[2]; exit }' \
    "/proc/$pid/net/tcp" 2>/dev/null)
  [ -n "$hex" ] && printf '%d\n' "0x$hex"
  return 0
}

# start_webdriver LOG: WebKitWebDriver on a port the system gives it (port 0:
# a port chosen beforehand as free can be taken by another test before the
# driver binds it, and a driver then meets that test's server), added to
# `pids`; sets WEBDRIVER_PORT once it listens (await_webdriver).
start_webdriver() {
  WebKitWebDriver --port=0 >"$1" 2>&1 &
  pids+=($!)
  await_webdriver $! "$1"
}

# await_webdriver PID LOG: sets WEBDRIVER_PORT once the WebKitWebDriver PID
# (started with --port=0) listens. Fails (status 1, with its log) when it
# ends first or does not listen within a hang's ceiling.
await_webdriver() {
  local pid=$1 log=$2 end
  end=$((SECONDS + ${BRINVEL_TEST_HANG_S:-300}))
  WEBDRIVER_PORT=""
  until [ -n "$WEBDRIVER_PORT" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "WebKitWebDriver ended at its start:"; cat "$log"; return 1; fi
    if [ $SECONDS -ge $end ]; then echo "WebKitWebDriver did not listen"; cat "$log"; return 1; fi
    sleep 0.1
    WEBDRIVER_PORT=$(listen_port "$pid")
  done
}
