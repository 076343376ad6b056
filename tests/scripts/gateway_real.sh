#!/usr/bin/env bash
# The phone gateway with real clients: curl for the routes, node's `ws` for
# the terminal stream, and the QR payload opened the way the phone does.
# Terminals live in a real pty host; pairing, revocation and the audit log go
# through the rows the window calls (brinvel-invoke --script), then the same
# from the real window's Phones view (tests/e2e/phones_driver.mjs), whose
# revoke button must end the phone's stream within a second; there a phone's
# prompt reaches the window's Claude chat and the view runs the self-check.
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
LIB="$SRC/tests/scripts/lib"
# shellcheck source=lib/peers.bash
. "$LIB/peers.bash" || exit 1
# shellcheck source=lib/procs.bash
. "$LIB/procs.bash" || exit 1
work=$(mktemp -d)
host_pid=""
pids=()
cleanup() {
  # The host first: stop_started waits for every child of this shell.
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for peer in curl node; do
  command -v "$peer" >/dev/null || { skip_requested gateway && skip_peer gateway "$peer is missing"; fail "$peer is missing (set BRINVEL_SKIP_PEERS=gateway to skip)"; }
done
WS_DIR="$SRC/ui/node_modules"
[ -f "$WS_DIR/ws/package.json" ] || { skip_requested gateway && skip_peer gateway "ws is not installed"; fail "ui/node_modules/ws is missing (run npm ci in ui/)"; }

export HOME="$work/home" BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
id="gateway-$$"
sock="$XDG_RUNTIME_DIR/brinvel/brinvel-pty-host-$id.sock"
"$BIN/brinvel-pty-host" --id "$id" 2>"$work/host.log" &
host_pid=$!
wait_started "$host_pid" "the pty host's socket" test -S "$sock"
[ -S "$sock" ] || fail "the pty host did not create $sock"
export BRINVEL_PTY_HOST_AUTO= BRINVEL_PTY_HOST_ENDPOINT_ID="$id"

# The chat bridge gives the window a few seconds to answer a phone's prompt;
# the drivers here answer for it, and on a busy machine they may take longer.
export BRINVEL_TEST_CHAT_BRIDGE_MS=300000

NODE_PATH_WS="$WS_DIR" BRINVEL_TEST_AUTOMATION=1 python3 - "$BIN/brinvel-invoke" "$LIB" "$work" <<'PY' || fail "the conversation"
import json, os, subprocess, sys, time

INVOKE, LIB, WORK = sys.argv[1:4]
sys.path.insert(0, LIB)
from invoke_script import Script
from gateway_client import Stream, routes

PAIR_KEY = "6f72766e2d7061697273696e672d7061796c6f61642d6b65792d763221a7c3e1"

def fail(msg):
    raise SystemExit("FAIL: " + msg)

s = Script(INVOKE)
st = s.call("start_remote_server", {"port": 0, "host": "127.0.0.1", "token": None, "basePath": None})
if not st["running"] or st["host"] != "127.0.0.1":
    fail("start: %r" % st)
base = "http://127.0.0.1:%d/api/v1" % st["port"]
if "已在运行" not in s.refused("start_remote_server", {"port": 0}):
    fail("a second start must be refused")

curl = routes(base, WORK)
# Requests without a token come from another address, as a stranger's would:
# an address's failures are not cleared by its successes, and ten a minute
# lock it out, the phones paired from it included.
stranger = routes(base, WORK, source="127.0.0.2")

code, ping = curl("GET", "/ping")
if code != 200 or ping["service"] != "orvane-remote":
    fail("ping: %r %r" % (code, ping))
for method, path in [("GET", "/pty"), ("POST", "/pty/0/key"), ("GET", "/pty/0/screen"), ("DELETE", "/pair/devices/me")]:
    if stranger(method, path)[0] != 401:
        fail("%s %s answered without a token" % (method, path))

# Pairing by PIN.
pin = s.call("start_pair_session", {"publicUrl": base[:-len("/api/v1")]})["pin"]
code, paired = curl("POST", "/pair/confirm", body={"pin": pin, "device_name": "  Pixel  "})
if code != 200 or paired["device_name"] != "Pixel" or len(paired["token"]) != 64:
    fail("PIN pairing: %r %r" % (code, paired))
pin_token = paired["token"]

# Pairing by the QR ticket, opened as the phone opens it.
info = s.call("start_pair_session", {"publicUrl": base[:-len("/api/v1")] + "/"})
plain = json.loads(subprocess.run(["node", LIB + "/gateway_phone.mjs", "open-qr", info["qr_payload"], PAIR_KEY],
                                  capture_output=True, text=True, check=True, timeout=30).stdout)
if plain["v"] != 2 or plain["url"] != base[:-len("/api/v1")]:
    fail("QR payload: %r" % plain)
code, qr = curl("POST", "/pair/qr-confirm", body={"ticket": plain["ticket"], "device_name": "Tablet"})
if code != 200:
    fail("QR pairing: %r %r" % (code, qr))
# The PIN of the same challenge is spent with it.
if curl("POST", "/pair/confirm", body={"pin": info["pin"], "device_name": "x"})[0] != 401:
    fail("the PIN of a used challenge must be refused")

devices = s.call("list_paired_devices")
if sorted(d["name"] for d in devices) != ["Pixel", "Tablet"]:
    fail("devices: %r" % devices)

# The session list through a paired device: created from the phone and from
# the window's row, read, searched in the transcripts, trashed.
code, made = curl("POST", "/sessions", pin_token, {"title": "from the phone", "project_path": "/tmp/proj"})
if code != 200 or made["title"] != "from the phone" or made["title_source"] != "user":
    fail("create: %r %r" % (code, made))
if curl("POST", "/sessions", pin_token, {"claude_session_id": "../x"})[0] != 400:
    fail("an agent session id that is not a plain name must be refused")
desk = s.call("create_session", {"input": {"title": "from the desk"}})
code, listed = curl("GET", "/sessions", pin_token)
if code != 200 or sorted(x["id"] for x in listed) != sorted([made["id"], desk["id"]]):
    fail("list: %r %r" % (code, listed))
code, one = curl("GET", "/sessions/" + desk["id"], pin_token)
if code != 200 or one != desk:
    fail("read: %r %r vs %r" % (code, one, desk))
projects = os.path.join(os.environ["HOME"], ".claude", "projects", "-tmp-proj")
os.makedirs(projects)
with open(os.path.join(projects, "abc-1.jsonl"), "w") as f:
    f.write(json.dumps({"type": "user", "message": {"role": "user", "content": "where is the gateway needle"}}) + "\n")
code, found = curl("GET", "/sessions/search?q=gateway%20needle&max=500", pin_token)
if code != 200 or [(h["session_id"], h["line_number"]) for h in found["results"]] != [("abc-1", 1)]:
    fail("search: %r %r" % (code, found))
code, gone = curl("DELETE", "/sessions/" + made["id"], pin_token)
if code != 200 or gone != {"action": "deleted", "session_id": made["id"]}:
    fail("delete: %r %r" % (code, gone))
if [x["id"] for x in curl("GET", "/sessions", pin_token)[1]] != [desk["id"]]:
    fail("a trashed session must leave the list")
if stranger("GET", "/sessions")[0] != 401:
    fail("the session list must need a token")

# The snippets of the window, listed to the phone.
snip = s.call("create_snippet", {"input": {"title": "greet", "content": "hello"}})
code, snippets = curl("GET", "/snippets", pin_token)
if code != 200 or snippets["count"] != 1 or snippets["snippets"][0]["id"] != snip["id"]:
    fail("snippets: %r %r" % (code, snippets))

# The routes of the phone's second half need a token too (a few here: ten
# failures a minute lock an address out; test_gateway checks every route).
for method, path in [("GET", "/sessions/x/messages"), ("POST", "/sessions/x/prompt"), ("POST", "/upload")]:
    if stranger(method, path, body={})[0] != 401:
        fail("%s %s answered without a token" % (method, path))

# The chat bridge through the real dispatcher: the prompt waits for the main
# window's answer, which this script gives as the window would; any other
# window is refused.
import threading
# The other window's runner is started before the prompt: its start (seconds
# on a busy machine) must not eat the time the bridge waits for an answer.
other = Script(INVOKE, ["--window=settings"])
got = {}
t = threading.Thread(target=lambda: got.update(r=curl("POST", "/sessions/%s/prompt" % desk["id"], pin_token,
                                                      {"text": "  from the phone ", "append_newline": False})))
t.start()
sent = s.wait_event("remote:chat-bridge-send", lambda p: p.get("sessionId") == desk["id"], 300)
if sent["text"] != "  from the phone " or sent["submit"] is not False:
    fail("bridge event: %r" % sent)
if "主窗口" not in other.refused("remote_chat_bridge_result", {"reqId": sent["reqId"], "ok": True, "detail": None}):
    fail("only the main window may answer for its chats")
other.close()
if s.call("remote_chat_bridge_result", {"reqId": sent["reqId"], "ok": True, "detail": None}) is not True:
    fail("the main window's answer was not taken")
t.join(15)
if got.get("r") != (200, {"delivered": True, "session_id": desk["id"]}):
    fail("bridged prompt: %r" % got.get("r"))
if s.call("remote_chat_bridge_result", {"reqId": sent["reqId"], "ok": False, "detail": "late"}) is not False:
    fail("a second answer must change nothing")
if curl("POST", "/sessions/%s/prompt" % desk["id"], pin_token, {"text": "   "}) != (400, {"error": "text 不能为空"}):
    fail("a blank prompt must be refused")
code, up = curl("POST", "/sessions/%s/activate" % desk["id"], pin_token)
if code != 200 or s.wait_event("remote:activate-session", lambda p: p == desk["id"], 300) != desk["id"]:
    fail("activate: %r %r" % (code, up))

# The conversation of a session, read from its transcript.
with open(os.path.join(projects, "conv-1.jsonl"), "w") as f:
    for rec in [{"type": "user", "uuid": "a", "timestamp": "2026-01-01T00:00:01Z", "message": {"content": "old"}},
                {"type": "system", "subtype": "compact_boundary", "uuid": "b", "parentUuid": "a", "timestamp": "2026-01-01T00:00:02Z"},
                {"type": "user", "uuid": "c", "parentUuid": "b", "timestamp": "2026-01-01T00:00:03Z", "message": {"content": "new"}},
                {"type": "assistant", "uuid": "d", "parentUuid": "c", "timestamp": "2026-01-01T00:00:04Z",
                 "message": {"content": [{"type": "text", "text": "answer"}, {"type": "tool_use", "name": "Bash", "input": {"c": 1}}]}}]:
        f.write(json.dumps(rec) + "\n")
conv = s.call("create_session", {"input": {"title": "conv", "project_path": "/tmp/proj", "claude_session_id": "conv-1"}})
code, msgs = curl("GET", "/sessions/%s/messages" % conv["id"], pin_token)
if code != 200 or [m["content"] for m in msgs["messages"]] != ["── 对话已压缩 /compact ──", "new", "answer\n[使用工具: Bash]"] \
        or msgs["blocks_messages"][-1]["blocks"][1] != {"input": {"c": 1}, "name": "Bash", "type": "tool_use"}:
    fail("messages: %r %r" % (code, msgs))

# Folders, uploads, speech, agents and the profile switch.
code, spaces = curl("GET", "/fs/workspaces", pin_token)
if code != 200 or spaces["workspaces"][0]["id"] != "local":
    fail("workspaces: %r %r" % (code, spaces))
os.makedirs(os.path.join(WORK, "tree", "sub"))
code, listing = curl("GET", "/fs/list?workspace=local&path=" + WORK + "/tree", pin_token)
if code != 200 or [e["name"] for e in listing["entries"]] != ["sub"] or listing["roots"][0]["path"] != "/":
    fail("list: %r %r" % (code, listing))
if curl("POST", "/fs/mkdir", pin_token, {"parent": WORK + "/tree", "name": "../out"})[0] != 400 or os.path.exists(WORK + "/out"):
    fail("a folder name with a separator must be refused")
code, made_dir = curl("POST", "/fs/mkdir", pin_token, {"parent": WORK + "/tree", "name": "made"})
if code != 200 or not os.path.isdir(made_dir["path"]):
    fail("mkdir: %r %r" % (code, made_dir))
code, upload = curl("POST", "/upload", pin_token, {"filename": "../../photo 1.png", "mime": "image/png", "content_base64": "aGVsbG8="})
if code != 200 or not upload["filename"].endswith("-.._.._photo_1.png") or open(upload["path"], "rb").read() != b"hello" \
        or "mobile-uploads" not in upload["path"]:
    fail("upload: %r %r" % (code, upload))
code, heard = curl("POST", "/asr/transcribe", pin_token, {"audio_base64": "AA==", "mime": "audio/wav"})
if code != 500 or heard["error"] != "参数无效: ASR API Key 未配置":
    fail("speech without a key: %r %r" % (code, heard))
code, agents = curl("GET", "/providers", pin_token)
if code != 200 or "claude-code" not in [a["id"] for a in agents["providers"]]:
    fail("providers: %r %r" % (code, agents))
prof = s.call("create_api_profile", {"name": "Relay", "provider": "anthropic", "apiKey": "sk-relay-secret-4242",
                                     "baseUrl": "http://127.0.0.1:9/relay"})
code, switched = curl("POST", "/api-profiles/active", pin_token, {"tool": "claude-code", "id": prof["id"]})
if code != 200 or switched != {"active_id": prof["id"], "active_name": "Relay", "tool": "claude-code"}:
    fail("switch: %r %r" % (code, switched))
settings = json.load(open(os.path.join(os.environ["HOME"], ".claude", "settings.json")))
if settings.get("env", {}).get("ANTHROPIC_BASE_URL") != "http://127.0.0.1:9/relay":
    fail("the switch must reach Claude Code's settings: %r" % settings)
code, profiles = curl("GET", "/api-profiles?tool=claude-code", pin_token)
if profiles["active_id"] != prof["id"] or "sk-relay-secret" in json.dumps(profiles):
    fail("profiles after the switch: %r" % profiles)
if curl("POST", "/api-profiles/active", pin_token, {"tool": "codex", "id": None}) != (500, {"error": "Codex 切回默认请在桌面端操作"}):
    fail("codex back to its default stays on the desktop")

# The security self-check of this gateway (loopback, no static token).
report = s.call("run_security_audit", {"publicUrl": "http://phone.example"})
levels = {i["id"]: i["level"] for i in report["items"]}
if levels["bind"] != "pass" or levels["tls"] != "fail" or report["overall"] != "fail" or levels["auth"] != "pass":
    fail("self-check: %r" % report)

# A real terminal of the pty host (bash, whose line editor takes bracketed
# pastes), listed and streamed to the phone.
pty = s.call("pty_spawn", {"file": "/bin/bash", "args": ["--norc", "--noprofile"], "cols": 80, "rows": 24, "cwd": None, "env": {}, "sessionId": "gw-test"})
code, listed = curl("GET", "/pty", pin_token)
if code != 200 or pty not in listed["ids"]:
    fail("pty list: %r" % listed)

phone = Stream("ws://127.0.0.1:%d/api/v1/pty/%d/stream" % (st["port"], pty), pin_token)
wait_for = phone.wait_for

hello = wait_for(lambda m: "frame" in m, "the hello frame")
if json.loads(hello["frame"]) != {"pty_id": pty, "type": "hello"}:
    fail("hello: %r" % hello)
wait_for(lambda m: m.get("pong") == "are-you-there", "the pong")

# Typed from the phone: the prompt route pastes, then presses Enter.
code, typed = curl("POST", "/pty/%d/prompt" % pty, pin_token, {"text": "echo phone''-typed"})
if code != 200 or typed["bytes_written"] != len("echo phone''-typed") + 1:
    fail("prompt: %r %r" % (code, typed))
wait_for(lambda m: "phone-typed" in m.get("frame", "").replace("phone''-typed", ""), "the command's output")
code, screen = curl("GET", "/pty/%d/screen" % pty, pin_token)
if code != 200 or not screen["supported"] or "phone-typed" not in screen["text"]:
    fail("screen: %r %r" % (code, screen))
if curl("POST", "/pty/%d/key" % pty, pin_token, {"key": "ctrl-c"})[0] != 400:
    fail("an unknown key must be refused")
if curl("POST", "/pty/1000007/interrupt", pin_token)[0] != 404:
    fail("a remote terminal that is not open answers as unknown")

# Revoked from the window: the stream ends with "closed" within a second.
device = next(d["device_id"] for d in devices if d["name"] == "Pixel")
before = time.time()
if s.call("revoke_paired_device", {"deviceId": device}) is not True:
    fail("revoke")
closed = wait_for(lambda m: '"type":"closed"' in m.get("frame", ""), "the closed notice", 5)
wait_for(lambda m: m.get("closed"), "the end of the connection", 5)
if closed["t"] / 1000.0 - before > 1.0:
    fail("the stream ended %.2f s after the revocation" % (closed["t"] / 1000.0 - before))
if curl("GET", "/pty", pin_token)[0] != 401:
    fail("a revoked token must be refused")
if curl("GET", "/pty", qr["token"])[0] != 200:
    fail("the other device must go on")
phone.wait(timeout=10)

actions = [r["action"] for r in s.call("list_remote_audit_log", {"limit": 1000})]
for needed in ["device_paired", "device_paired_qr", "write_prompt", "read_screen", "send_key", "auth_failure",
               "create_session", "delete_session", "list_snippets", "session_prompt", "activate_session", "upload",
               "fs_mkdir", "fs_list_dir", "switch_api_profile", "list_providers", "asr_transcribe"]:
    if needed not in actions:
        fail("no %s row in the audit log: %r" % (needed, actions))
writes = [r for r in s.call("list_remote_audit_log") if r["action"] == "write_prompt"]
if writes[0]["device_id"] != device:
    fail("the audit row must carry the device: %r" % writes[0])
if s.call("clear_remote_audit_log") != len(actions) or s.call("list_remote_audit_log") != []:
    fail("clear")
if s.call("stop_remote_server")["running"]:
    fail("stop")
s.close()
print("gateway_real: ok")
PY

# The Phones view of the real window, with this script as the phone.
binary="$BIN/brinvel"
if [ ! -x "$binary" ] || ! command -v Xvfb >/dev/null || ! command -v WebKitWebDriver >/dev/null; then
  skip_requested window && skip_peer window "the window, Xvfb or WebKitWebDriver is missing"
  fail "the window check needs $binary, Xvfb and WebKitWebDriver (set BRINVEL_SKIP_PEERS=window to skip)"
fi
# The window's Claude chat, which a phone's prompt reaches through the chat
# bridge: the real Claude Code against the stand-in model API.
# shellcheck source=lib/npm_agents.bash
. "$LIB/npm_agents.bash" || exit 1
install_agents "$work/agents" @anthropic-ai/claude-code
[ -x "$work/agents/node_modules/.bin/claude" ] || fail "no claude after the install"
python3 "$LIB/anthropic_standin.py" "$work/standin-port" "$work/requests.jsonl" 2>"$work/standin.log" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in API's port" test -s "$work/standin-port"
[ -s "$work/standin-port" ] || fail "the stand-in API did not start: $(cat "$work/standin.log")"
mkdir -p "$work/project" "$work/tmp" && chmod 700 "$work/tmp"
printf '#!/bin/sh\necho "PATH=%s:%s"\n' "$work/agents/node_modules/.bin" "$(dirname "$(command -v node)"):/usr/bin:/bin" >"$work/shell"
chmod +x "$work/shell"
export SHELL="$work/shell" TMPDIR="$work/tmp" CLAUDE_CONFIG_DIR="$work/claude"
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$work/standin-port")" ANTHROPIC_API_KEY=sk-standin-key
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
if [ "$(id -u)" = 0 ]; then export IS_SANDBOX=1; fi
unset LC_ALL LC_MESSAGES LANGUAGE

mkdir -p "$work/xdg/data" "$work/xdg/cache" "$work/xdg/config"
start_xvfb "$work" || fail "no X server"
start_session_bus "$work"
export XDG_DATA_HOME="$work/xdg/data" XDG_CACHE_HOME="$work/xdg/cache" XDG_CONFIG_HOME="$work/xdg/config"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1 LANG=en_US.UTF-8
unset BRINVEL_SUPERVISED
free_port() { node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"; }
gateway_port=$(free_port)
start_webdriver "$work/webdriver.log" || fail "WebKitWebDriver did not start"
port=$WEBDRIVER_PORT
artifacts="$(dirname "$BIN")/test-artifacts"
if ! node "$SRC/tests/e2e/phones_driver.mjs" "http://127.0.0.1:$port" "$binary" "$artifacts" "$gateway_port" "$WS_DIR" \
  "$work/project"; then
  tail -n 40 "$work/webdriver.log"
  cat "$work/requests.jsonl" 2>/dev/null | tail -n 5 || true
  fail "the Phones view in the window"
fi
echo "gateway_real: window ok"
