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
