#!/bin/bash
# The Codex proxy between real peers: a Chat Completions stand-in upstream on
# loopback, the proxy started the way the workbench starts it (a Codex API
# profile whose provider needs it, applied through brinvel-invoke --script),
# the official OpenAI client library calling its Responses API (streamed and
# not, with a tool), and the real Codex running a streamed turn with a tool
# call through it. The proxy listens on 15700 (the default instance's port).
set -u
WORK=$(mktemp -d)
UP_PID=""
cleanup() { [ -n "$UP_PID" ] && kill "$UP_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/peers.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1

if ! command -v node >/dev/null; then
  skip_requested node && skip_peer node "node is not installed"
  fail "node is not installed (set BRINVEL_SKIP_PEERS=node to skip)"
fi
install_agents "$WORK/peers" openai @openai/codex
CODEX="$WORK/peers/node_modules/.bin/codex"
[ -x "$CODEX" ] || fail "no codex executable after the install"
cp "$LIB/proxies_client.mjs" "$WORK/peers/"

export STANDIN_LOG="$WORK/upstream.log"
python3 "$LIB/proxies_upstream.py" "Hello from the chat stand-in." "echo proxied > proxied.txt" >"$WORK/port" 2>"$WORK/up.err" &
UP_PID=$!
wait_started "$UP_PID" "the upstream stand-in's port" test -s "$WORK/port"
UP=$(head -1 "$WORK/port")
[ -n "$UP" ] || fail "the upstream stand-in did not start: $(cat "$WORK/up.err")"

mkdir -p "$WORK/home" "$WORK/codex" "$WORK/project"
export HOME="$WORK/home" CODEX_HOME="$WORK/codex" BRINVEL_LOG_DIR="$WORK/logs" BRINVEL_LOG=debug

CLIENT="node $WORK/peers/proxies_client.mjs {proxy}"
TURN="cd $WORK/project && timeout 240 $CODEX exec --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox \
  'Run the shell command that writes proxied.txt, then say what you did.' >$WORK/codex.out 2>&1"
timeout 500 python3 "$LIB/proxies_real_driver.py" "$BRINVEL_BIN_DIR/brinvel-invoke" "http://127.0.0.1:$UP/v1" \
  -- "$CLIENT" "$TURN" 2>"$WORK/invoke.err" || { tail -30 "$WORK/codex.out" 2>/dev/null; tail -30 "$WORK/invoke.err"; fail "the proxy between its peers"; }

grep -q 'base_url = "http://127.0.0.1:15700/v1"' "$WORK/codex/config.toml" || fail "config.toml does not point Codex at the proxy: $(cat "$WORK/codex/config.toml")"
[ -f "$WORK/project/proxied.txt" ] || { tail -30 "$WORK/codex.out"; fail "Codex's tool call did not run through the proxy"; }
grep -q "Hello from the chat stand-in." "$WORK/codex.out" || { tail -30 "$WORK/codex.out"; fail "Codex did not show the streamed answer"; }
# Codex's requests carried the profile's key, the library's its own; every
# Codex request arrived translated (Chat Completions, with tools, streamed).
python3 - "$STANDIN_LOG" <<'PY' || fail "what reached the upstream"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
auth = {r["headers"].get("authorization") for r in reqs}
assert "Bearer sk-upstream" in auth and "Bearer sk-through-proxy" in auth, auth
codex = [json.loads(r["body"]) for r in reqs if r["headers"].get("authorization") == "Bearer sk-upstream"]
assert codex and all(b["stream"] is True and b["stream_options"] == {"include_usage": True} for b in codex), codex[:1]
assert any(m.get("role") == "tool" for b in codex for m in b["messages"]), "no tool result went back upstream"
assert all(r["path"] == "/v1/chat/completions" for r in reqs), [r["path"] for r in reqs]
PY
# Prompts never reach the log, only sizes.
if grep -rq "Weather in Paris\|writes proxied.txt" "$WORK/logs" "$WORK/invoke.err" 2>/dev/null; then fail "a prompt reached the log"; fi
grep -q "\[codex-proxy\] POST /v1/responses" "$WORK/invoke.err" || fail "the proxy did not log its requests (sizes)"
echo "ok"
