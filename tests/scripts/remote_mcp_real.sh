#!/bin/bash
# Remote MCP access against a real OpenSSH server: Debian's sshd on loopback
# port, chosen free, with its own host key, key authentication for the user running
# the test, HOME on the server side inside the test's directory and
# AllowTcpForwarding yes. First the pool's tunnel cases in test_ssh (two
# forwards, large transfers, an exec using the tunnel of its own connection,
# the MCP forward made once and again after a reconnect); then, through
# brinvel-invoke --script, a host is connected, ensure_remote_mcp registers
# the workbench in the host's .claude.json, and a request from the host's
# side to the forwarded port reaches the workbench's own MCP endpoint, which
# admits the host's token and answers initialize; revoke takes the
# registration away and the endpoint refuses the old token. Last, a server run with
# AllowTcpForwarding no: the forward is refused with its text.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
PORT=  # a free one, chosen by sshd_prepare
WORK=$(mktemp -d)
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
cleanup() {
  sshd_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/peers.bash" || exit 1

if [ ! -x "$SSHD" ] || ! command -v ssh-keygen >/dev/null || ! command -v curl >/dev/null; then
  skip_requested ssh && skip_peer ssh "OpenSSH's server or curl is not installed"
  fail "OpenSSH's server or curl is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
fi

sshd_prepare host_key
sshd_write_config "$S/forwarding.conf" "$S/host_key" "AllowTcpForwarding yes"
sshd_write_config "$S/no_forwarding.conf" "$S/host_key" "AllowTcpForwarding no"

export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run" BRINVEL_TEST_AUTOMATION=1
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

TESTS="$BRINVEL_BIN_DIR/../tests/test_ssh"
[ -x "$TESTS" ] || fail "test_ssh is not built"
run_cases() {  # gtest filter
  local out
  out=$(BRINVEL_SSH_PORT=$PORT BRINVEL_SSH_SERVER_PID=$SSHD_PID BRINVEL_SSH_USER=$USER_NAME \
    BRINVEL_SSH_KEY="$WORK/client_key" timeout 240 "$TESTS" --gtest_filter="$1" 2>&1) ||
    { echo "$out" | grep -v '^\[INFO' | tail -60; fail "$1 against sshd"; }
  echo "$out" | grep -q "PASSED" || { echo "$out" | tail -20; fail "$1 ran no case"; }
  echo "$out" | grep -E '^\[ +(OK|PASSED) +\]'

}

cat >"$WORK/conversation.py" <<'PY'
import json, os, subprocess, sys, time

INVOKE, WORK, USER, PORT, RHOME, PHASE, LIB = sys.argv[1:8]
PORT = int(PORT)
sys.path.insert(0, LIB)
from invoke_script import Script

def fail(msg):
    raise SystemExit("FAIL: " + msg)

def host_claude_json():
    with open(os.path.join(RHOME, ".claude.json"), encoding="utf-8") as f:
        return json.load(f)

INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": "remote-agent", "version": "1"}}})

def from_the_host(remote_port, token):
    """What an agent on the host does: an MCP initialize to its loopback port.
    Answers (HTTP status, body)."""
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
                        "-H", f"Authorization: Bearer {token}", "-H", "Content-Type: application/json",
                        "-H", "Accept: application/json, text/event-stream", "--data", INITIALIZE,
                        f"http://127.0.0.1:{remote_port}/mcp"], capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"curl through the forward: {r.stderr}")
    body, _, status = r.stdout.rpartition("\n")
    return int(status), body

def initialized(remote_port, token):
    status, body = from_the_host(remote_port, token)
    assert status == 200, (status, body)
    answer = json.loads(body)
    assert answer["result"]["serverInfo"]["name"], answer
    return answer

def ensure_when_served(s, ws):
    """The MCP host binds its port shortly after the session starts."""
    deadline = time.monotonic() + 30
    while True:
        e = s.refused("ensure_remote_mcp", {"workspaceId": ws}, seconds=150)
        if e != "本机 MCP 端点尚未就绪（应用刚启动或正在重绑），稍后再试" or time.monotonic() > deadline:
            return e
        time.sleep(0.2)

s = Script(INVOKE)
key = f"{WORK}/client_key"
if PHASE == "forwarding":
    host_id = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": PORT,
                                                    "username": USER, "authMethod": "key", "privateKeyPath": key}})
    with open(f"{WORK}/host_id", "w") as f:
        f.write(host_id)
    ws = f"remote:{host_id}"
    # Not connected yet: refused in words once the endpoint serves.
    e = ensure_when_served(s, ws)
    assert e == f"远程主机 {host_id} 尚未连接", e
    e = s.refused("ensure_remote_mcp", {"workspaceId": "local"})
    assert e == "本机 workspace 不需要 MCP 隧道（AI CLI 直接读本机端点文件）", e

    s.call("connect_remote_host", {"input": {"hostId": host_id}}, seconds=150)
    # The host already has Claude Code settings of its own; they stay.
    with open(os.path.join(RHOME, ".claude.json"), "w") as f:
        json.dump({"numStartups": 7, "mcpServers": {"mine": {"command": "tool"}}}, f)
    setup = s.call("ensure_remote_mcp", {"workspaceId": ws}, seconds=150)
    assert list(setup) == ["remotePort", "url", "tokenName", "entryName"], setup
    rp = setup["remotePort"]
    assert setup["url"] == f"http://127.0.0.1:{rp}/mcp", setup
    assert setup["tokenName"] == f"远程主机 {host_id}", setup
    doc = host_claude_json()
    assert doc["numStartups"] == 7 and doc["mcpServers"]["mine"] == {"command": "tool"}, doc
    entry = doc["mcpServers"][setup["entryName"]]
    assert entry["type"] == "http" and entry["url"] == setup["url"], entry
    token = entry["headers"]["Authorization"].removeprefix("Bearer ")
    tokens = [t for t in s.call("list_mcp_tokens") if t["name"] == setup["tokenName"] and not t["revoked"]]
    assert len(tokens) == 1 and tokens[0]["scopeWorkspaceIds"] is None, tokens

    # From the host's side through the forward to the workbench's side.
    initialized(rp, token)
    status, _ = from_the_host(rp, "not-a-token")
    assert status == 401, status

    # Again on the same connection: the same port, a new token, one token of the name.
    again = s.call("ensure_remote_mcp", {"workspaceId": ws}, seconds=150)
    assert again["remotePort"] == rp, again
    new_token = host_claude_json()["mcpServers"][again["entryName"]]["headers"]["Authorization"].removeprefix("Bearer ")
    assert new_token != token
    tokens = [t for t in s.call("list_mcp_tokens") if t["name"] == setup["tokenName"] and not t["revoked"]]
    assert len(tokens) == 1, tokens
    initialized(rp, new_token)
    # The replaced token no longer opens the endpoint.
    status, _ = from_the_host(rp, token)
    assert status == 401, status

    # Revoking takes the registration and the token away; the host's own entry stays.
    assert s.call("revoke_remote_mcp", {"workspaceId": ws}, seconds=150) is None
    doc = host_claude_json()
    assert setup["entryName"] not in doc["mcpServers"] and "mine" in doc["mcpServers"], doc
    assert not [t for t in s.call("list_mcp_tokens") if t["name"] == setup["tokenName"]]
    status, _ = from_the_host(rp, new_token)
    assert status == 401, status
    assert s.call("revoke_remote_mcp", {"workspaceId": "local"}) is None

    s.call("disconnect_remote_host", {"hostId": host_id})
    e = s.refused("ensure_remote_mcp", {"workspaceId": ws})
    assert e == f"远程主机 {host_id} 尚未连接", e
else:
    with open(f"{WORK}/host_id") as f:
        host_id = f.read()
    ws = f"remote:{host_id}"
    s.call("connect_remote_host", {"input": {"hostId": host_id}}, seconds=150)
    before = open(os.path.join(RHOME, ".claude.json")).read()
    e = ensure_when_served(s, ws)
    assert e == f"远程主机 {host_id} 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP", e
    assert open(os.path.join(RHOME, ".claude.json")).read() == before
    assert not [t for t in s.call("list_mcp_tokens") if t["name"] == f"远程主机 {host_id}"]
s.close()
print("done", PHASE, flush=True)
PY

sshd_start "$S/forwarding.conf"
run_cases 'ScriptDrivenTunnel.*'
python3 "$WORK/conversation.py" "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" forwarding "$LIB" ||
  fail "the conversation with forwarding allowed"
sshd_stop

sshd_start "$S/no_forwarding.conf"
run_cases 'ScriptDrivenRefusingSshd.*'
python3 "$WORK/conversation.py" "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" refused "$LIB" ||
  fail "the conversation with forwarding refused"
sshd_stop
echo "done"
