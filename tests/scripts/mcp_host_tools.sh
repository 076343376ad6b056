#!/bin/bash
# The MCP host's tools through the official MCP SDK client (npm), on both of
# an agent's roads: streamable HTTP to /mcp with an access token, and stdio
# through the companion brinvel-mcp with a token limited to workspaces. The
# host runs inside a `brinvel-invoke --script` session of its own instance
# number, with sessions, a transcript, a snippet and a project seeded through
# the program's own rows. Checked: 75 tools whose input schemas all compile
# (ajv, the SDK's own validator), correct answers of the session and
# knowledge tools, resources and prompts, the scope refusals, the audit rows
# of the calls and the self-check. Then the MCP page of the real window shows
# its endpoint, the self-check and the audit rows of an agent's calls
# (tests/e2e/mcp_host_driver.mjs).
set -u
WORK=$(mktemp -d)
INVOKE_PID=""
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$INVOKE_PID" ]; then stop_tree "$INVOKE_PID"; wait "$INVOKE_PID" 2>/dev/null || true; fi
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/invoke.err" ] && tail -20 "$WORK/invoke.err"; exit 1; }
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
LIB="$HERE/lib"
source "$LIB/peers.bash" || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1

install_agents "$WORK/agents" @modelcontextprotocol/sdk
command -v node >/dev/null || fail "node is needed to run the MCP SDK client"
# ajv comes with the SDK, which validates with it itself.
(cd "$WORK/agents" && node -e 'require.resolve("ajv/dist/2020")') >/dev/null 2>&1 ||
  fail "no ajv next to the MCP SDK in $WORK/agents/node_modules"
cp "$LIB/mcp_tools_client.mjs" "$WORK/agents/"
# The tools agents are shown: the published list the catalogue generates
# (tools/gen_tool_catalogue.py), so a tool declared and regenerated needs no
# count changed here.
PUBLISHED="$HERE/../fixtures/mcp/tools_list.json"
published_names() { python3 -c 'import json,sys; print(json.dumps(sorted(t["name"] for t in json.load(open(sys.argv[1]))["tools"])))' "$PUBLISHED"; }
NAMES=$(published_names) || fail "the published tool list $PUBLISHED"

N=13
mkdir -p "$WORK/home"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset CLAUDE_CONFIG_DIR XDG_DATA_HOME BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN
DATA="$HOME/.local/share/com.quendal.tauri"
ENDPOINT="$DATA/mcp-rpc-instance-$N.json"

mkfifo "$WORK/in"
"$BRINVEL_BIN_DIR/brinvel-invoke" --instance=$N --script <"$WORK/in" >"$WORK/out" 2>"$WORK/invoke.err" &
INVOKE_PID=$!
exec 3>"$WORK/in"
wait_for 30 "the endpoint file" test -s "$ENDPOINT"

echo 0 >"$WORK/next_id"
# call CMD ARGS: sends a call and prints its reply's "ok" value (fails on an
# error). The id is counted in a file: calls run in command substitutions.
call() {
  local id=$(($(cat "$WORK/next_id") + 1))
  echo $id >"$WORK/next_id"
  echo "{\"id\":$id,\"cmd\":\"$1\",\"args\":$2}" >&3
  wait_for 60 "the reply to $1" grep -q "^{\"id\":$id," "$WORK/out"
  grep "^{\"id\":$id," "$WORK/out" | python3 -c '
import json, sys
r = json.load(sys.stdin)
if "ok" not in r:
    sys.exit("error: " + json.dumps(r))
print(json.dumps(r["ok"]))' || fail "$1 answered $(grep "^{\"id\":$id," "$WORK/out")"
}
field() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[k]
print(v)' "$@"; }

# Seed: two sessions of one project (one with a Claude transcript), a snippet, a recent project.
PROJECT="$WORK/proj/alpha"
mkdir -p "$PROJECT"
echo plain >"$WORK/plain.txt"
call create_session "{\"input\":{\"id\":\"s-alpha\",\"title\":\"Deploy pipeline rework\",\"project_path\":\"$PROJECT\",\"model\":\"opus\",\"claude_session_id\":\"c-alpha\"}}" >/dev/null
call create_session "{\"input\":{\"id\":\"s-beta\",\"title\":\"Unrelated chat\",\"project_path\":\"$WORK/proj/beta\",\"model\":\"sonnet\"}}" >/dev/null
call create_snippet '{"input":{"title":"deploy checklist","content":"1. build\n2. ship","category":"ops"}}' >/dev/null
call add_recent_project "{\"path\":\"$PROJECT\",\"workspaceId\":\"local\"}" >/dev/null
CLAUDE_DIR=$(call get_instance_info '{}' | field claude_config_dir) || fail "get_instance_info"
ENC=$(python3 -c 'import re,sys; print(re.sub(r"[^A-Za-z0-9]", "-", sys.argv[1]))' "$PROJECT")
mkdir -p "$CLAUDE_DIR/projects/$ENC"
{
  echo '{"type":"user","message":{"role":"user","content":"how do we roll back a deploy?"}}'
  echo '{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash"},{"type":"text","text":"Use the rollback job."}]}}'
} >"$CLAUDE_DIR/projects/$ENC/c-alpha.jsonl"

full=$(call create_mcp_token '{"name":"sdk-full"}' | field token) || fail "create_mcp_token"
local_only=$(call create_mcp_token '{"name":"sdk-local","scopeWorkspaceIds":["local"]}' | field token) || fail "scoped token"
elsewhere=$(call create_mcp_token '{"name":"sdk-elsewhere","scopeWorkspaceIds":["ws-remote"]}' | field token) || fail "scoped token"
MCP_URL=$(field mcpUrl <"$ENDPOINT")

CALLS=$(cat <<JSON
[["list_sessions", {"project_path": "$PROJECT"}],
 ["search_sessions", {"query": "DEPLOY"}],
 ["get_session", {"id": "s-alpha"}],
 ["read_session_transcript", {"id": "s-alpha", "grep": "rollback"}],
 ["recent_projects", {}],
 ["list_snippets", {"category": "ops"}],
 ["save_snippet", {"title": "saved by an agent", "content": "text"}],
 ["add_memory", {"project_path": "$PROJECT", "title": "Rollback", "content": "use the job"}],
 ["list_memories", {"project_path": "$PROJECT"}],
 ["dashboard_summary", {}],
 ["list_api_profiles", {}],
 ["get_session", {}],
 ["read_project_file", {"path": "$PROJECT", "file": "x"}],
 ["browser_open", {"url": "example.org"}],
 ["list_project_dir", {"path": "../.."}],
 ["add_memory", {"project_path": "relative/p", "title": "t", "content": "c"}],
 ["read_project_file", {"path": "$PROJECT", "file": "x", "pageSize": 5}],
 ["add_memory", {"project_path": "$WORK/plain.txt", "title": "t", "content": "c"}]]
JSON
)
http_out=$(cd "$WORK/agents" && timeout 120 node mcp_tools_client.mjs http "$MCP_URL" "$full" "$CALLS" 2>&1)
echo "$http_out" >"$WORK/http.json"
python3 - "$WORK/http.json" "$PROJECT" "$NAMES" "$WORK" <<'PY' || fail "the SDK client over /mcp: $http_out"
import json, sys
out = json.load(open(sys.argv[1]))
project = sys.argv[2]
assert "refused" not in out, out.get("refused")
assert out["toolNames"] == json.loads(sys.argv[3]), out["toolNames"]
assert out["schemaErrors"] == [], out["schemaErrors"]
calls = {}
for c in out["calls"]:
    calls.setdefault(c["name"], []).append(c)
def data(name, i=0):
    c = calls[name][i]
    assert not c.get("isError") and "rpcError" not in c, c
    return c["data"]
assert [s["id"] for s in data("list_sessions")["sessions"]] == ["s-alpha"]
hits = data("search_sessions")["sessions"]
assert [h["id"] for h in hits] == ["s-alpha"] and hits[0]["snippet"] == "Deploy pipeline rework", hits
assert data("get_session")["model"] == "opus"
t = data("read_session_transcript")
assert t["mode"] == "grep" and t["totalMessages"] == 2 and t["matched"] == 1, t
assert t["messages"][0]["text"] == "[使用工具: Bash]\nUse the rollback job.", t
assert [p["path"] for p in data("recent_projects")["projects"]] == [project]
assert [s["title"] for s in data("list_snippets")["snippets"]] == ["deploy checklist"]
assert data("save_snippet")["saved"] is True
assert data("add_memory")["added"] is True
assert [m["title"] for m in data("list_memories")["memories"]] == ["Rollback"]
assert data("dashboard_summary")["totalSessions"] >= 2
assert data("list_api_profiles") == {"profiles": []}
# A missing required argument never reaches the host; the project broker
# answers from its own module (tests/scripts/project_broker_mcp.sh); the
# browser tools need the window, which the command-line runner does not have.
assert calls["get_session"][1].get("rpcError") == -32602, calls["get_session"][1]
assert calls["read_project_file"][0]["isError"] and calls["read_project_file"][0]["data"].startswith("[notfound] 读不到文件 x")
assert calls["browser_open"][0]["data"] == "[error] Brinvel 主窗口未就绪（此能力仅在 App 运行时可用）", calls["browser_open"][0]
# A relative path and an undeclared key are refused before anything runs,
# naming the field (and the record's keys); nothing was stored under the
# relative path.
for name, i, says in (("list_project_dir", 0, "相对路径不会被解析: 「../..」 (field `path`)"),
                      ("add_memory", 1, "相对路径不会被解析: 「relative/p」 (field `project_path`)"),
                      ("read_project_file", 1, "unknown field `pageSize`; the fields are `path`, `file`, `page`")):
    c = calls[name][i]
    assert c.get("rpcError") == -32602 and says in c["message"], c
# A path whose text reads but whose place the disk refuses (a plain file for
# a folder) is checked once the call is read, after a scoped call's objects:
# the same words, as a failed tool result.
c = calls["add_memory"][2]
assert c.get("isError") and c["data"] == "[error] failed to deserialize parameters: 「%s/plain.txt」 是普通文件，这里需要一个文件夹 (field `project_path`)" % sys.argv[4], c
assert out["resources"][0] == "brinvel://dashboard" and "brinvel://session/s-alpha" in out["resources"], out["resources"]
assert out["firstResource"]["text"].startswith("# Brinvel Dashboard"), out["firstResource"]
assert len(out["prompts"]) == 8 and out["prompt"] == "请用 brinvel 工具找跟「deploy」相关的 snippet：", out
PY

# A workspace-scoped token is refused on /mcp altogether.
out=$(cd "$WORK/agents" && timeout 60 node mcp_tools_client.mjs http "$MCP_URL" "$local_only" '[]' 2>&1)
echo "$out" | grep -q '"refused"' && echo "$out" | grep -q '限定了 workspace 作用域' ||
  fail "a scoped token was not refused on /mcp: $out"

# Through the companion the scope applies per call.
SCOPED_CALLS='[["list_sessions", {}], ["get_session", {"id": "s-alpha"}], ["inspect_project", {"path": "/"}], ["ping", {}],
  ["list_snippets", {}], ["switch_api_profile", {"id": "none"}]]'
for who in local_only elsewhere; do
  out=$(cd "$WORK/agents" && timeout 120 node mcp_tools_client.mjs stdio "$BRINVEL_BIN_DIR/brinvel-mcp" "$ENDPOINT" \
    "${!who}" "$SCOPED_CALLS" 2>&1)
  echo "$out" >"$WORK/$who.json"
  python3 - "$WORK/$who.json" "$who" "$NAMES" <<'PY' || fail "the SDK client through brinvel-mcp ($who): $out"
import json, sys
out = json.load(open(sys.argv[1]))
who = sys.argv[2]
assert "refused" not in out, out.get("refused")
assert out["toolNames"] == json.loads(sys.argv[3]) and out["schemaErrors"] == [], out
c = {x["name"]: x for x in out["calls"]}
listed = [s["id"] for s in c["list_sessions"]["data"]["sessions"]]
inspect = c["inspect_project"]
assert inspect["isError"] and inspect["data"].startswith("[denied] project_* 工具需完整作用域"), inspect
assert c["ping"].get("rpcError") == -32602  # ping is no catalogue tool
if who == "local_only":
    assert sorted(listed) == ["s-alpha", "s-beta"], listed
    assert c["get_session"]["data"]["id"] == "s-alpha"
    assert "brinvel://session/s-alpha" in out["resources"]
    assert "deploy checklist" in [s["title"] for s in c["list_snippets"]["data"]["snippets"]], c["list_snippets"]
    assert c["switch_api_profile"]["data"] == "[notfound] profile none 不存在", c["switch_api_profile"]
else:
    assert listed == [], listed
    # A session outside the scope answers as one that is not there.
    assert c["get_session"]["data"] == "[notfound] 会话 s-alpha 不存在", c["get_session"]
    # Nothing of this computer's library, its dashboard included, and none
    # of its tools: refused before the arguments are read.
    assert out["resources"] == [], out["resources"]
    for name in ("list_snippets", "switch_api_profile"):
        assert c[name]["isError"] and c[name]["data"].startswith("[denied] 此工具读写本机资料库"), c[name]
PY
done

# Every call is in the audit log, with its caller; no token is in it.
audit=$(call list_mcp_audit_log '{"limit":200}')
echo "$audit" >"$WORK/audit.json"
python3 - "$WORK/audit.json" "$full" "$local_only" "$elsewhere" <<'PY' || fail "the audit log: $audit"
import json, sys
rows = json.load(open(sys.argv[1]))
tokens = sys.argv[2:]
by = {}
for r in rows:
    by.setdefault((r["source"], r["tool"]), []).append(r)
assert by[("streamable-http", "read_session_transcript")][0]["verdict"] == "ok"
assert by[("streamable-http", "browser_open")][0]["verdict"] == "error"
assert by[("sidecar · token:sdk-elsewhere", "get_session")][0]["verdict"] == "notfound"
assert by[("sidecar · token:sdk-local", "list_sessions")][0]["result"] == "ok"
assert all(r["durationMs"] is not None for r in rows)
text = json.dumps(rows)
assert not any(t in text for t in tokens), "a token is in the audit log"
PY

# The self-check exercises the host like a client and finds it healthy.
probe=$(call mcp_probe '{}')
echo "$probe" >"$WORK/probe.json"
python3 - "$WORK/probe.json" <<'PY' || fail "mcp_probe: $probe"
import json, sys
p = json.load(open(sys.argv[1]))
assert p["verdict"] == "ok", p
assert [i["id"] for i in p["items"]] == ["listener", "rpc_auth_gate", "rpc_loopback", "mcp_loopback", "endpoint_file"]
assert all(i["ok"] for i in p["items"]), p["items"]
assert p["items"][2]["detail"] == "ping 通，应答实例 #13", p["items"][2]
sources = [s["source"] for s in p["recentSources"]]
assert "self-check" not in sources and "streamable-http" in sources, sources
PY
# A drifted endpoint file is rewritten by the self-check.
python3 - "$ENDPOINT" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); d["mcpUrl"] = "http://127.0.0.1:1/mcp"
json.dump(d, open(sys.argv[1], "w"))
PY
probe=$(call mcp_probe '{}')
echo "$probe" | python3 -c 'import json,sys; p=json.load(sys.stdin); assert p["endpointFileRewritten"] and p["verdict"]=="degraded", p' ||
  fail "the self-check did not repair the endpoint file: $probe"
[ "$(field mcpUrl <"$ENDPOINT")" = "$MCP_URL" ] || fail "the endpoint file was not rewritten"

# The MCP page of the real window, over the window's own endpoint.
source "$LIB/window_session.bash" || exit 1
run_window_driver mcp_host_driver.mjs "$WORK/xdg/data/com.quendal.tauri/mcp-rpc.json"

echo "PASS"
