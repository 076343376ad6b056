#!/bin/bash
# The project broker's file and skill tools through the official MCP SDK client (npm)
# over streamable HTTP with a full access token, against a fixture project
# beside a folder outside it. The host runs inside a `brinvel-invoke --script`
# session of its own instance number. Checked: an agent lists, reads, writes
# and edits files of the project; it is refused outside the root, through a
# symbolic link that leads out (files and folders, reading and writing), on
# secrets and with a workspace-scoped token through the companion; nothing
# outside the project changes.
set -u
WORK=$(mktemp -d)
INVOKE_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$INVOKE_PID" ]; then stop_tree "$INVOKE_PID"; wait "$INVOKE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/invoke.err" ] && tail -20 "$WORK/invoke.err"; exit 1; }
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
LIB="$HERE/lib"
source "$LIB/peers.bash" || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1
source "$LIB/mcp_host_session.bash" || exit 1

install_agents "$WORK/agents" @modelcontextprotocol/sdk
command -v node >/dev/null || fail "node is needed to run the MCP SDK client"
cp "$LIB/mcp_tools_client.mjs" "$WORK/agents/"

mkdir -p "$WORK/home"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset CLAUDE_CONFIG_DIR XDG_DATA_HOME BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN
start_host_session 17
full=$(host_call 1 create_mcp_token '{"name":"broker-full"}' | field token) || fail "create_mcp_token"
scoped=$(host_call 2 create_mcp_token '{"name":"broker-scoped","scopeWorkspaceIds":["local"]}' | field token) || fail "scoped token"

# The fixture: a project with sources and a secret, a folder outside it, and
# links inside the project that lead out.
P="$WORK/proj"
O="$WORK/outside"
mkdir -p "$P/src" "$P/node_modules/dep" "$O"
printf 'int main() {\n  return 1;\n}\n' >"$P/src/main.c"
printf 'TOKEN=x\n' >"$P/.env"
printf 'keep\n' >"$O/victim.txt"
ln -s "$O" "$P/out"
ln -s "$O/victim.txt" "$P/victim-link"
ln -s "$P" "$WORK/proj-link"
mkdir -p "$P/.claude/skills/release"
printf -- '---\nname: release\ndescription: Ship a release to the servers\n---\nRun make release.\n' >"$P/.claude/skills/release/SKILL.md"

CALLS=$(cat <<JSON
[["list_project_dir", {"path": "$WORK/proj-link", "depth": 3}],
 ["read_project_file", {"path": "$P", "file": "src\\\\main.c", "grep": "RETURN"}],
 ["edit_project_file", {"path": "$P", "file": "src/main.c", "old_text": "return 1;", "new_text": "return 0;"}],
 ["write_project_file", {"path": "$P", "file": "docs/notes.md", "content": "# Notes\n"}],
 ["read_project_file", {"path": "$P", "file": "src/main.c"}],
 ["read_project_file", {"path": "$P", "file": "../outside/victim.txt"}],
 ["read_project_file", {"path": "$P", "file": "$O/victim.txt"}],
 ["read_project_file", {"path": "$P", "file": "out/victim.txt"}],
 ["write_project_file", {"path": "$P", "file": "victim-link", "content": "owned"}],
 ["write_project_file", {"path": "$P", "file": "out/planted.txt", "content": "owned"}],
 ["edit_project_file", {"path": "$P", "file": "out/victim.txt", "old_text": "keep", "new_text": "owned"}],
 ["list_project_dir", {"path": "$P", "sub": "out"}],
 ["read_project_file", {"path": "$P", "file": ".env"}],
 ["read_project_file", {"path": "$WORK/missing", "file": "x"}],
 ["inspect_project", {"path": "$P"}],
 ["match_project_skills", {"path": "$P", "query": "ship release"}],
 ["read_project_skill", {"path": "$P", "name": "release"}],
 ["read_project_skill", {"path": "$P", "name": "../../outside"}]]
JSON
)
out=$(cd "$WORK/agents" && timeout 120 node mcp_tools_client.mjs http "$MCP_URL" "$full" "$CALLS" 2>&1)
echo "$out" >"$WORK/http.json"
python3 - "$WORK/http.json" <<'PY' || fail "the broker's file tools through the SDK client: $out"
import json, sys
out = json.load(open(sys.argv[1]))
assert "refused" not in out, out.get("refused")
assert out["schemaErrors"] == [], out["schemaErrors"]
c = out["calls"]
def ok(i):
    assert not c[i]["isError"] and "rpcError" not in c[i], c[i]
    return c[i]["data"]
def refused(i, kind, part):
    assert c[i]["isError"] and c[i]["data"].startswith("[" + kind + "]") and part in c[i]["data"], (i, c[i])
listing = ok(0)
paths = [e["path"] for e in listing["entries"]]
# node_modules is skipped; the link that leads out is listed but not entered.
assert paths == [".claude", ".claude/skills", ".claude/skills/release", ".env", "out", "src", "src/main.c",
                 "victim-link"], paths
g = ok(1)
assert g["mode"] == "grep" and g["content"] == "2:   return 1;", g
assert ok(2) == {"file": "src/main.c", "replaced": 1}
w = ok(3)
assert w["created"] is True and w["note"] == "已新建文件" and w["bytesWritten"] == 8, w
assert "return 0;" in ok(4)["content"]
refused(5, "denied", "非法路径分量")
refused(6, "denied", "拒绝绝对路径")
for i in (7, 8, 9, 10, 11):
    refused(i, "denied", "项目之外")
refused(12, "denied", "敏感路径")
refused(13, "notfound", "项目路径不存在或不可访问")
card = ok(14)
assert card["hasClaudeSystem"] is True and card["skills"]["items"] == [{"name": "release", "desc": "Ship a release to the servers"}], card
m = ok(15)
assert m["total"] == 1 and m["matched"][0]["name"] == "release", m
assert ok(16)["body"] == "Run make release.", c[16]
refused(17, "denied", "非法技能名")
PY
[ "$(cat "$O/victim.txt")" = "keep" ] || fail "a file outside the project was changed"
[ ! -e "$O/planted.txt" ] || fail "a file was created outside the project"
[ "$(cat "$P/docs/notes.md")" = "# Notes" ] || fail "the written file is not on disk"
grep -q "return 0;" "$P/src/main.c" || fail "the edit is not on disk"
ls -A "$P/docs" | grep -qv '^notes.md$' && fail "the write left another file behind: $(ls -A "$P/docs")"

# Through the companion a workspace-scoped token may not use the broker at all.
out=$(cd "$WORK/agents" && timeout 120 node mcp_tools_client.mjs stdio "$BRINVEL_BIN_DIR/brinvel-mcp" "$ENDPOINT" \
  "$scoped" "[[\"read_project_file\", {\"path\": \"$P\", \"file\": \"src/main.c\"}]]" 2>&1)
echo "$out" | python3 -c '
import json, sys
c = json.load(sys.stdin)["calls"][0]
assert c["isError"] and c["data"].startswith("[denied] project_* 工具需完整作用域"), c' ||
  fail "a scoped token reached the broker: $out"
echo "PASS"
