#!/bin/bash
# `ask_project` and `recall_project_experience` through the official MCP SDK
# client (npm): the host starts the real Claude Code from npm headless inside
# the target project, pointed at a stand-in Messages API on loopback, and
# answers with what it printed. A prompt that looks like an option stays the
# prompt. Recall lists the memory and the session stored for the project.
set -u
BIN=${BRINVEL_BIN_DIR:?}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
LIB="$HERE/lib"
WORK=$(mktemp -d)
standin_pid=""
INVOKE_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$INVOKE_PID" ]; then stop_tree "$INVOKE_PID"; wait "$INVOKE_PID" 2>/dev/null || true; fi
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/invoke.err" ] && tail -20 "$WORK/invoke.err"; exit 1; }
source "$LIB/peers.bash" || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1
source "$LIB/mcp_host_session.bash" || exit 1
source "$LIB/claude_standin.bash" || exit 1
start_claude_against_standin anthropic_standin.py
install_agents "$WORK/agents" @modelcontextprotocol/sdk
cp "$LIB/mcp_tools_client.mjs" "$WORK/agents/"
if [ "$(id -u)" = 0 ]; then export IS_SANDBOX=1; fi
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN
start_host_session 19
P="$WORK/project"
full=$(host_call 1 create_mcp_token '{"name":"ask-full"}' | field token) || fail "create_mcp_token"
host_call 2 save_memory "{\"input\":{\"project_path\":\"$P\",\"title\":\"Rollback\",\"content\":\"use the rollback job\"}}" >/dev/null
host_call 3 create_session "{\"input\":{\"id\":\"s-ask\",\"title\":\"Rollback drill\",\"project_path\":\"$P/\"}}" >/dev/null

CALLS=$(cat <<JSON
[["ask_project", {"path": "$P", "prompt": "--version of the build?", "timeout_sec": 120}],
 ["ask_project", {"path": "$P/missing", "prompt": "hi"}],
 ["recall_project_experience", {"path": "$P", "query": "rollback"}]]
JSON
)
out=$(cd "$WORK/agents" && timeout 200 node mcp_tools_client.mjs http "$MCP_URL" "$full" "$CALLS" 2>&1)
echo "$out" >"$WORK/http.json"
python3 - "$WORK/http.json" <<'PY' || fail "ask_project / recall through the SDK client: $out"
import json, sys
c = json.load(open(sys.argv[1]))["calls"]
ask = c[0]
assert not ask["isError"], ask
# Claude Code took the option-like text as the prompt and the stand-in echoed it.
assert ask["data"]["ok"] is True and ask["data"]["answer"] == "standin reply: --version of the build?", ask
assert c[1]["isError"] and c[1]["data"].startswith("[notfound] 目标项目目录不存在"), c[1]
r = c[2]["data"]
assert [m["title"] for m in r["fromMemory"]] == ["Rollback"], r
assert [s["id"] for s in r["fromSessions"]] == ["s-ask"] and r["fromSessions"][0]["snippet"] == "Rollback drill", r
PY
echo "PASS"
