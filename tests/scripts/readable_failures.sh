#!/bin/bash
# Failures a person reads, on every channel a caller reaches the program by:
# the one-off command line, a --script session, the share preview's payload,
# the MCP endpoint and the phone gateway. Each is sent a number past a
# double's range, text that is not UTF-8 and half a surrogate pair (worded
# with what and where, never the parser's own message), and a long value (a
# 100 KB command name, a 100 KB argument of a failing row and tool, an object
# of 100,000 keys), which every answer quotes cut with its length.
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LIB="$SRC/tests/scripts/lib"
. "$LIB/peers.bash" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v curl >/dev/null || { skip_requested gateway && skip_peer gateway "curl is missing"; fail "curl is missing (set BRINVEL_SKIP_PEERS=gateway to skip)"; }

export HOME="$work/home" BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset CLAUDE_CONFIG_DIR XDG_DATA_HOME BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN

python3 - "$BIN/brinvel-invoke" "$LIB" "$work" <<'PY' || fail "a failure a person cannot read"
import json, os, subprocess, sys, time

INVOKE, LIB, WORK = sys.argv[1:4]
sys.path.insert(0, LIB)
from invoke_script import Script
from gateway_client import routes

def fail(msg):
    raise SystemExit("FAIL: " + msg)

# What no answer may hold: the parser's own words, or a long value whole.
RAW = ("json.exception", "number overflow", "未闭合的引号", "invalid string:")
HUGE = "h" * 100000
BIG_OBJECT = {"k%d" % i: i for i in range(100000)}

def readable(channel, text, *words, longest=2000):
    if isinstance(text, (dict, list)):
        text = json.dumps(text, ensure_ascii=False)
    for raw in RAW:
        if raw in text:
            fail("%s answered in raw words (%s): %s" % (channel, raw, text[:400]))
    for w in words:
        if w not in text:
            fail("%s did not say %r: %s" % (channel, w, text[:400]))
    if len(text) > longest:
        fail("%s quoted a long value whole (%d characters): %s" % (channel, len(text), text[:400]))

# What each bad text must be worded as.
BAD_TEXTS = [
    (b'{"a":1e400}', "数字 1e400 超出了能表示的范围"),
    (b'{"a":"\xff"}', "字符串里有不是 UTF-8 的字节"),
    (b'{"a":"\\ud800"}', "半个代理对"),
]

# The one-off command line.
def one_off(*args):
    return subprocess.run([INVOKE.encode(), *[a if isinstance(a, bytes) else a.encode() for a in args]],
                          capture_output=True, timeout=120)
for body, words in BAD_TEXTS:
    r = one_off("get_db_path", body)
    readable("one-off arguments %r" % body, r.stderr.decode("utf-8", "replace"), words)
for body, words in BAD_TEXTS[:1] + BAD_TEXTS[2:]:
    r = one_off("share_settings_preview", json.dumps({"payload": body.decode()}))
    readable("share_settings_preview %r" % body, r.stderr.decode("utf-8", "replace"), words)
r = one_off(HUGE)
readable("a 100 KB command name", r.stderr.decode("utf-8", "replace"), "not found", "100000 字节")
r = one_off("respond_danger_command", json.dumps({"id": HUGE, "approved": True}))
readable("respond_danger_command with a 100 KB id", r.stderr.decode("utf-8", "replace"), "确认 id 过长")
if "File name too long" in r.stderr.decode("utf-8", "replace"):
    fail("respond_danger_command answered the system's words")
r = one_off("read_background_image_base64", json.dumps({"path": ""}))
# The path's type refuses a blank where the row's arguments are decoded, naming the argument.
readable("read_background_image_base64 with a blank path", r.stderr.decode("utf-8", "replace"), "invalid args `path`")
readable("read_background_image_base64 with a blank path", r.stderr.decode("utf-8", "replace"), "路径为空")
if "Invalid argument" in r.stderr.decode("utf-8", "replace"):
    fail("read_background_image_base64 answered the system's words")

# A --script session: bad lines, a long value in a row's failure (a text, an
# object), and the MCP endpoint and the gateway it starts.
s = Script(INVOKE, args=["--instance=15"])
def raw_line(data):
    s.proc.stdin.flush()
    s.proc.stdin.buffer.write(data + b"\n")
    s.proc.stdin.buffer.flush()
    deadline = time.time() + 60
    while time.time() < deadline:
        m = json.loads(s.lines.get(timeout=60))
        if "error" in m and "ok" not in m and "event" not in m:
            return m
    fail("no answer to a bad line")
for body, words in BAD_TEXTS:
    readable("a script line %r" % body, raw_line(b'{"id":9000,"cmd":"get_db_path","args":' + body + b'}'), words)
readable("a script call of a 100 KB command name", s.refused(HUGE), "not found", "100000 字节")
readable("a failing row's 100 KB argument", s.refused("set_remote_host_proxy_mode", {"id": HUGE, "mode": "direct"}),
         "100000 字节")
readable("a failing row's object of 100,000 keys", s.refused("codex_respond_approval", {"id": BIG_OBJECT}), "字节")

# The MCP endpoint: the message's own parse, and a tool's failure quoting a long argument.
endpoint = os.path.join(os.environ["HOME"], ".local/share/com.quendal.tauri/mcp-rpc-instance-15.json")
deadline = time.time() + 60
while not (os.path.exists(endpoint) and os.path.getsize(endpoint) > 0):
    if time.time() > deadline:
        fail("the MCP endpoint file never appeared")
    time.sleep(0.2)
mcp_url = json.load(open(endpoint))["mcpUrl"]
token = s.call("create_mcp_token", {"name": "failures"})["token"]
def mcp(body, session=None):
    cmd = ["curl", "-sS", "-D", WORK + "/mcp-head", "-o", WORK + "/mcp-body", "-X", "POST", mcp_url,
           "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
           "-H", "Accept: application/json, text/event-stream", "--data-binary", "@-"]
    if session:
        cmd += ["-H", "Mcp-Session-Id: " + session]
    subprocess.run(cmd, input=body, check=True, timeout=60)
    head = open(WORK + "/mcp-head", encoding="latin-1").read()
    text = open(WORK + "/mcp-body", encoding="utf-8", errors="replace").read()
    return head, text
for body, words in BAD_TEXTS:
    _, text = mcp(b'{"jsonrpc":"2.0","id":1,"method":"tools/list","params":' + body + b'}')
    readable("an MCP message %r" % body, text, words)
head, _ = mcp(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "failures", "version": "1"}}}).encode())
session = next((l.split(":", 1)[1].strip() for l in head.splitlines() if l.lower().startswith("mcp-session-id:")), None)
mcp(b'{"jsonrpc":"2.0","method":"notifications/initialized"}', session)
_, text = mcp(json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
    "name": "read_project_file", "arguments": {"path": os.environ["HOME"], "file": HUGE}}}).encode(), session)
readable("an MCP tool's failure with a 100 KB argument", text, "字节")

# The phone gateway, with a token of its own.
st = s.call("start_remote_server", {"port": 0, "host": "127.0.0.1", "token": "failures-token", "basePath": None})
base = "http://127.0.0.1:%d/api/v1" % st["port"]
for body, words in BAD_TEXTS:
    r = subprocess.run(["curl", "-sS", "-X", "POST", base + "/fs/mkdir", "-H", "Authorization: Bearer failures-token",
                        "-H", "Content-Type: application/json", "--data-binary", "@-"],
                       input=body, capture_output=True, timeout=60)
    readable("a gateway body %r" % body, r.stdout.decode("utf-8", "replace"), words)
curl = routes(base, WORK)
code, answer = curl("POST", "/fs/mkdir", "failures-token", {"parent": os.environ["HOME"], "name": HUGE})
if code < 400:
    fail("a folder named by 100 KB was made: %r" % (answer,))
readable("a gateway failure with a 100 KB name", answer, "字节")
s.call("stop_remote_server")
s.close()
print("ok")
PY
echo "ok"
