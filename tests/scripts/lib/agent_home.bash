# A throwaway home for brinvel-invoke runs against the agents' files, for the
# script tests that start many of them. Needs $work (the test's temporary
# folder), $BIN (the folder of brinvel-invoke) and a fail function.
#  - agent_home: HOME, the logs, a private runtime folder and CODEX_HOME under
#    $work, with Claude Code's and Codex's folders made;
#  - invoke COMMAND ARGS: one run that must succeed, its output on stdout;
#  - id_of: the "id" of the JSON object on stdin;
#  - run NAME COMMAND ARGS: one run in the background, its output and status in
#    $work/NAME.{out,err,rc}; check NAME: that run succeeded without meeting a
#    locked database.
agent_home() {
  export HOME="$work/home" BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run" CODEX_HOME="$work/home/.codex"
  unset XDG_DATA_HOME CLAUDE_CONFIG_DIR BRINVEL_PTY_HOST_AUTO BRINVEL_PTY_HOST_ENDPOINT_ID
  mkdir -p "$HOME/.claude" "$CODEX_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
}
invoke() { "$BIN/brinvel-invoke" "$@" 2>"$work/invoke.err" || fail "$1: $(cat "$work/invoke.err")"; }
id_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
run() {
  local name=$1; shift
  ( set +e; "$BIN/brinvel-invoke" "$@" >"$work/$name.out" 2>"$work/$name.err"; echo $? >"$work/$name.rc" ) &
}
check() {
  local name=$1
  [ "$(cat "$work/$name.rc")" = 0 ] || fail "$name failed: $(cat "$work/$name.out" "$work/$name.err" | tail -5)"
  ! grep -q "database is locked" "$work/$name.out" "$work/$name.err" || fail "$name met \"database is locked\""
}
