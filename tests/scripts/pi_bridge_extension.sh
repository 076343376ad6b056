#!/bin/bash
# The MCP bridge extension the workbench installs for Pi, run the way Pi runs
# it: its TypeScript is compiled by esbuild (from ui/node_modules) and loaded
# by node with a stand-in of Pi's extension interface. Two lists name a stdio
# MCP server that logs on its standard output; the workbench's entry wins over
# the user's of the same name, a disabled entry is never started, the tool is
# registered as "<server>__<tool>" and a call reaches the server under the
# tool's own name.
set -u
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
expect_in() { case "$1" in *"$2"*) ;; *) fail "$3: expected [$2] in [$1]";; esac; }

ESBUILD="$SRC/ui/node_modules/.bin/esbuild"
if ! command -v node >/dev/null || [ ! -x "$ESBUILD" ]; then
  skip_requested agents && skip_peer agents "node or esbuild (ui/node_modules) is missing"
  fail "node and esbuild (npm ci in ui/) are needed to run Pi's bridge extension"
fi

mkdir -p "$WORK/agent/extensions"
python3 - "$SRC/src/agent_config/pi_bridge.cpp" >"$WORK/bridge.ts" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
start = text.index('R"TS(') + len('R"TS(')
sys.stdout.write(text[start:text.index(')TS"', start)])
PY
"$ESBUILD" "$WORK/bridge.ts" --format=esm --platform=node --outfile="$WORK/agent/extensions/brinvel-mcp-bridge.mjs" --log-level=warning \
  || fail "the extension does not compile"

cat >"$WORK/server.mjs" <<'JS'
// A stdio MCP server that also logs on standard output.
import { createInterface } from "node:readline";
const who = process.argv[2];
process.stdout.write("starting " + who + "\n");
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
createInterface({ input: process.stdin }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  if (m.method === "initialize") send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: m.params.protocolVersion, capabilities: {}, serverInfo: { name: who } } });
  else if (m.method === "tools/list") send({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "search", description: "", inputSchema: { type: "object", properties: { q: { type: "string" } } } }] } });
  else if (m.method === "tools/call") send({ jsonrpc: "2.0", id: m.id, result: { content: [{ type: "text", text: who + ":" + m.params.name + ":" + JSON.stringify(m.params.arguments) }] } });
});
JS
node_bin=$(command -v node)
cat >"$WORK/agent/brinvel-mcp-bridge.json" <<EOF2
{"servers":[{"name":"docs","command":"$node_bin","args":["$WORK/server.mjs","workbench"]}]}
EOF2
cat >"$WORK/agent/pi-mcp-servers.json" <<EOF2
{"servers":[{"name":"docs","command":"$node_bin","args":["$WORK/server.mjs","user"]},
            {"name":"off","disabled":true,"command":"/nonexistent/never-started"},
            {"command":"/nonexistent/no-name"}]}
EOF2

cat >"$WORK/pi.mjs" <<'JS'
// Pi itself keeps its event loop alive; the extension's children and pipes do not.
const alive = setInterval(() => {}, 1000);
const tools = [];
const pi = { registerTool: (t) => tools.push(t) };
const ext = await import(process.argv[2]);
await ext.default(pi);
const out = { names: tools.map((t) => t.name), descriptions: tools.map((t) => t.description) };
out.result = await tools[0].execute("call-1", { q: "x" });
console.log(JSON.stringify(out));
clearInterval(alive);
JS
result=$(cd "$WORK" && timeout 60 node pi.mjs "$WORK/agent/extensions/brinvel-mcp-bridge.mjs" 2>"$WORK/stderr") \
  || fail "the extension failed in Pi's stand-in: $(cat "$WORK/stderr")"
log=$(cat "$WORK/stderr")
expect_in "$result" '"names":["docs__search"]' "registered tools"
expect_in "$result" '"descriptions":["search"]' "a tool without a description"
expect_in "$result" 'workbench:search:{\"q\":\"x\"}' "the call reached the workbench's server under the tool's own name"
expect_in "$log" "[brinvel-mcp] docs: 重名，已跳过后一条" "duplicate log"
expect_in "$log" "[brinvel-mcp] docs (stdio): 已注册 1 个工具" "registration log"
case "$log" in *never-started*|*off*) fail "a disabled server was touched: $log";; esac
echo "PASS"
