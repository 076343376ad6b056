#!/bin/bash
# The real Codex app-server, installed from the npm registry into a temporary
# prefix, with its model API pointed at the stand-in of the tests on loopback:
# the service's handshake, thread start and a streamed turn (a case of
# test_codex_app_server that only this script runs), the command rows through
# brinvel-invoke, and one brinvel-invoke --script process driving a turn the
# way the window does, with an approval request answered through its row,
# and the chat view's thread list offering that thread and one that codex
# exec left on disk.
set -u
WORK=$(mktemp -d)
STANDIN_PID=""
STANDIN2_PID=""
cleanup() {
  [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null
  [ -n "$STANDIN2_PID" ] && kill "$STANDIN2_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/peers.bash" || exit 1

source "$LIB/npm_agents.bash" || exit 1
install_agents "$WORK/agents" @openai/codex
CODEX="$WORK/agents/node_modules/.bin/codex"
[ -x "$CODEX" ] || fail "no codex executable after the install"

python3 "$LIB/responses_standin.py" "Hello from the stand-in." >"$WORK/port" 2>"$WORK/standin.err" &
STANDIN_PID=$!
wait_started "$STANDIN_PID" "the stand-in model API's port" test -s "$WORK/port"
PORT=$(head -1 "$WORK/port")
[ -n "$PORT" ] || fail "the stand-in model API did not start: $(cat "$WORK/standin.err")"

mkdir -p "$WORK/codex" "$WORK/home"
cat >"$WORK/codex/config.toml" <<TOML
model = "standin-model"
model_provider = "standin"
[model_providers.standin]
name = "Stand-in"
base_url = "http://127.0.0.1:$PORT/v1"
env_key = "STANDIN_API_KEY"
wire_api = "responses"
TOML
printf '#!/bin/sh\necho "PATH=%s:/usr/bin:/bin"\n' "$(dirname "$CODEX")" >"$WORK/shell"
chmod +x "$WORK/shell"
export HOME="$WORK/home" SHELL="$WORK/shell" CODEX_HOME="$WORK/codex" STANDIN_API_KEY=sk-standin \
  BRINVEL_LOG_DIR="$WORK/logs" BRINVEL_REAL_CODEX="$CODEX"

TESTS="$BRINVEL_BIN_DIR/../tests/test_codex_app_server"
out=$(timeout 180 "$TESTS" --gtest_filter='ScriptDrivenRealCodex.*' 2>&1) || { echo "$out" | tail -40; fail "the service against the real Codex"; }
case "$out" in *"[  PASSED  ] 1 test"*) ;; *) echo "$out" | tail -20; fail "the real Codex case did not run";; esac

# A turn through one script process, with a stand-in that asks for a command.
python3 "$LIB/responses_standin.py" "Done after the command." "touch approved.txt" >"$WORK/port2" 2>"$WORK/standin2.err" &
STANDIN2_PID=$!
wait_started "$STANDIN2_PID" "the second stand-in's port" test -s "$WORK/port2"
PORT2=$(head -1 "$WORK/port2")
[ -n "$PORT2" ] || fail "the second stand-in did not start: $(cat "$WORK/standin2.err")"
mkdir -p "$WORK/codex2" "$WORK/project"
sed "s|127.0.0.1:$PORT/|127.0.0.1:$PORT2/|" "$WORK/codex/config.toml" >"$WORK/codex2/config.toml"
# A conversation the user had in the terminal before, answered by the first
# stand-in: the chat view's thread list must offer it beside its own thread.
mkdir -p "$WORK/earlier"
(cd "$WORK/earlier" && CODEX_HOME="$WORK/codex2" timeout 120 "$CODEX" exec --skip-git-repo-check \
  -c "model_providers.standin.base_url=\"http://127.0.0.1:$PORT/v1\"" "say hello" >"$WORK/exec.out" 2>&1) \
  || fail "codex exec: $(tail -5 "$WORK/exec.out")"
ROLLOUT=$(find "$WORK/codex2/sessions" -name 'rollout-*.jsonl' | head -1)
[ -n "$ROLLOUT" ] || fail "codex exec left no conversation on disk"
EARLIER=$(head -1 "$ROLLOUT" | python3 -c 'import json,sys; print(json.load(sys.stdin)["payload"]["id"])') \
  || fail "the conversation's first line names no id: $(head -c 300 "$ROLLOUT")"
PATH="$(dirname "$CODEX"):$PATH" CODEX_HOME="$WORK/codex2" timeout 300 python3 "$LIB/codex_script_turn.py" \
  "$BRINVEL_BIN_DIR/brinvel-invoke" "$WORK/project" "Done after the command." "$EARLIER" \
  || fail "the turn through brinvel-invoke --script"
kill "$STANDIN2_PID" 2>/dev/null
[ -f "$WORK/project/approved.txt" ] || fail "the approved command did not run in the project"

# The rows through the real start-up: a thread starts on the real app-server.
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
out=$(PATH="$(dirname "$CODEX"):$PATH" timeout 120 "$INVOKE" codex_thread_start "{\"params\":{\"cwd\":\"$WORK\"}}") \
  || fail "codex_thread_start: $out"
case "$out" in *'"modelProvider":"standin"'*) ;; *) fail "codex_thread_start answered: $out";; esac
out=$(timeout 60 "$INVOKE" codex_thread_interrupt '{"threadId":"  ","turnId":"t"}' 2>&1)
case "$out" in *"参数 threadId 不能为空"*) ;; *) fail "blank threadId: $out";; esac
echo "ok"
