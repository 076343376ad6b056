#!/bin/bash
# Real MCP clients against the workbench's MCP host, started the way the
# program starts it (here inside a `brinvel-invoke --script` session of its
# own instance number, so its ports and files are its own):
# - the official MCP SDK client (npm) connects over streamable HTTP with an
#   access token, lists the 75 tools and calls one; a workspace-scoped token
#   and a token whose address allow-list lacks the loopback are refused;
# - the real Claude Code (npm), after the workbench's "connect" of its
#   integration, reports the workbench's stdio entry as connected: it starts
#   the companion brinvel-mcp, which answers the handshake; in a turn against
#   a stand-in model API that asks for a workbench tool, Claude Code calls it
#   through the companion and the call lands in the audit log.
set -u
WORK=$(mktemp -d)
INVOKE_PID=""
STANDIN_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$STANDIN_PID" ] && stop_tree "$STANDIN_PID"
  if [ -n "$INVOKE_PID" ]; then stop_tree "$INVOKE_PID"; wait "$INVOKE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/invoke.err" ] && tail -20 "$WORK/invoke.err"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/peers.bash" || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1

install_agents "$WORK/agents" @anthropic-ai/claude-code @modelcontextprotocol/sdk
AGENTS="$WORK/agents/node_modules/.bin"
[ -x "$AGENTS/claude" ] || fail "no claude executable after the install"
[ -d "$WORK/agents/node_modules/@modelcontextprotocol/sdk" ] || fail "no MCP SDK after the install"

# The instance number keeps this run on its own ports and files.
N=12
mkdir -p "$WORK/home"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run" PATH="$AGENTS:$PATH"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset CLAUDE_CONFIG_DIR XDG_DATA_HOME BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN
DATA="$HOME/.local/share/com.quendal.tauri"
ENDPOINT="$DATA/mcp-rpc-instance-$N.json"

mkfifo "$WORK/in"
"$BRINVEL_BIN_DIR/brinvel-invoke" --instance=$N --script <"$WORK/in" >"$WORK/out" 2>"$WORK/invoke.err" &
INVOKE_PID=$!
exec 3>"$WORK/in"
wait_for 30 "the endpoint file" test -s "$ENDPOINT"
[ "$(stat -c %a "$ENDPOINT")" = 600 ] || fail "the endpoint file is not private"

# call ID CMD ARGS: sends a call and prints its reply line.
call() {
  echo "{\"id\":$1,\"cmd\":\"$2\",\"args\":$3}" >&3
  wait_for 60 "the reply to $2" grep -q "^{\"id\":$1," "$WORK/out"
  grep "^{\"id\":$1," "$WORK/out"
}
token_of() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ok"]["token"])' "$1"; }

plain=$(token_of "$(call 1 create_mcp_token '{"name":"sdk"}')") || fail "create_mcp_token"
scoped=$(token_of "$(call 2 create_mcp_token '{"name":"scoped","scopeWorkspaceIds":["local"]}')") || fail "scoped token"
far=$(token_of "$(call 3 create_mcp_token '{"name":"far","ipAllowlist":["10.9.8.7"]}')") || fail "allow-list token"

cat >"$WORK/agents/sdk_client.mjs" <<'JS'
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
const [url, token] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "brinvel-test", version: "1.0.0" });
try {
  await client.connect(transport);
  const tools = await client.listTools();
  const info = client.getServerVersion();
  const call = await client.callTool({ name: "list_sessions", arguments: {} }).then(
    () => "answered", (e) => `error ${e.code}`);
  console.log(JSON.stringify({ server: info, tools: tools.tools.length, call,
                               instructions: (client.getInstructions() || "").split("\n")[0] }));
  await transport.terminateSession();
  await client.close();
} catch (e) {
  console.log(JSON.stringify({ refused: String(e.message || e) }));
}
JS
MCP_URL=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mcpUrl"])' "$ENDPOINT")
sdk() { (cd "$WORK/agents" && timeout 60 node sdk_client.mjs "$MCP_URL" "$1" 2>&1); }

# As many tools as the catalogue publishes (regenerated with it).
PUBLISHED_COUNT=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["tools"]))' \
  "$LIB/../../fixtures/mcp/tools_list.json") || fail "the published tool list"
out=$(sdk "$plain")
echo "$out" | grep -q '"server":{"name":"brinvel","version":"0.1.0"},"tools":'"$PUBLISHED_COUNT"',"call":"answered"' ||
  fail "the SDK client with an access token: $out"
echo "$out" | grep -q 'Brinvel（岚序）MCP' || fail "the SDK client saw no instructions: $out"
out=$(sdk "$scoped")
echo "$out" | grep -q '"refused"' && echo "$out" | grep -q '限定了 workspace 作用域' ||
  fail "a scoped token was not refused on /mcp: $out"
out=$(sdk "$far")
echo "$out" | grep -q 'IP 白名单' || fail "a token whose allow-list lacks the loopback was not refused: $out"

# Claude Code: the workbench connects its stdio entry, claude starts the companion.
out=$(call 4 integrate_claude_code '{"input":{"scope":"user"}}')
echo "$out" | grep -q '"entryName":"brinvel"' || fail "integrate_claude_code answered $out"
export CLAUDE_CONFIG_DIR="$HOME/.claude-instance-$N"
# Claude checks the servers of folders the user trusts only; trust the one it runs in.
python3 - "$CLAUDE_CONFIG_DIR/.claude.json" "$WORK" <<'PY' || fail "could not mark the folder trusted"
import json, sys
path, folder = sys.argv[1], sys.argv[2]
doc = json.load(open(path))
doc.setdefault("projects", {}).setdefault(folder, {})["hasTrustDialogAccepted"] = True
json.dump(doc, open(path, "w"), indent=2)
PY
out=$(cd "$WORK" && timeout 120 claude mcp list 2>&1)
echo "$out" | grep -q "^brinvel: $BRINVEL_BIN_DIR/brinvel-mcp" || fail "claude mcp list does not show the entry: $out"
echo "$out" | grep "^brinvel:" | grep -Eq "Connected\s*$" || fail "claude does not report the companion connected: $out"

# The companion forwards to /mcp-rpc with the integration's token.
TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mcpServers"]["brinvel"]["env"]["BRINVEL_TOKEN"])' \
  "$CLAUDE_CONFIG_DIR/.claude.json")
reply=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' |
  BRINVEL_RPC_ENDPOINT="$ENDPOINT" BRINVEL_TOKEN="$TOKEN" timeout 20 "$BRINVEL_BIN_DIR/brinvel-mcp")
# The companion lists the tools the catalogue publishes (regenerated with it).
echo "$reply" | python3 -c 'import json,sys
listed = sorted(t["name"] for t in json.load(sys.stdin)["result"]["tools"])
published = sorted(t["name"] for t in json.load(open(sys.argv[1]))["tools"])
assert listed == published, (listed, published)' "$LIB/../../fixtures/mcp/tools_list.json" ||
  fail "the companion's tools/list: $reply"

# A turn of Claude Code whose model asks for a workbench tool: Claude Code
# calls it through the companion, and the tool's answer reaches the model.
python3 "$LIB/anthropic_standin.py" "$WORK/standin.port" "$WORK/standin.requests" 2>"$WORK/standin.log" &
STANDIN_PID=$!
wait_for 120 "the stand-in API" test -s "$WORK/standin.port"
out=$(cd "$WORK" && ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$WORK/standin.port")" ANTHROPIC_API_KEY=sk-standin-key \
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost \
  timeout 180 claude -p 'call-tool: mcp__brinvel__list_sessions {"limit": 5}' \
  --allowedTools mcp__brinvel__list_sessions 2>&1)
stop_tree "$STANDIN_PID"
echo "$out" | grep -q '^tool said: ' && echo "$out" | grep -q 'yourSessionId' ||
  fail "Claude Code did not get the workbench tool's answer: $out $(tail -5 "$WORK/standin.log")"
audit=$(call 5 list_mcp_audit_log '{"limit":20}')
echo "$audit" | python3 -c '
import json, sys
rows = json.loads(sys.stdin.read().split("\n")[0])["ok"]
assert any(r["tool"] == "list_sessions" and r["source"].startswith("sidecar") and r["verdict"] == "ok"
           and json.loads(r["params"]).get("limit") == 5 for r in rows), rows' ||
  fail "the audit log does not hold Claude Code's call: $audit"
# While a program holds an instance, that program serves its endpoint: a
# command-line runner on the same instance leaves the endpoint file alone
# (it would otherwise point at a port that dies with the runner).
HELD=11
flock -n "$DATA/instance-$HELD.lock" sleep 120 &
HOLDER=$!
wait_for 10 "the held instance's lock" test -e "$DATA/instance-$HELD.lock"
printf '%s\n' '{"wait":"never-sent","timeout_ms":3000}' '{"id":1,"cmd":"list_mcp_tokens"}' |
  timeout 60 "$BRINVEL_BIN_DIR/brinvel-invoke" --instance=$HELD --script >"$WORK/held.out" 2>"$WORK/held.err" ||
  { stop_tree "$HOLDER"; fail "the runner on a held instance: $(cat "$WORK/held.out" "$WORK/held.err")"; }
# flock runs the sleeper as its child, which keeps the lock: end both.
stop_tree "$HOLDER"
grep -q '^{"id":1,"ok":' "$WORK/held.out" || fail "the runner on a held instance did not answer: $(cat "$WORK/held.out")"
[ ! -e "$DATA/mcp-rpc-instance-$HELD.json" ] || fail "a runner wrote the endpoint file of an instance a program holds"

echo "PASS"
