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
# it succeeds; past the limit calls the sourcing script's own `fail`.
wait_for() {
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $end ] && fail "timed out waiting for: $what"
    sleep 0.2
  done
}
