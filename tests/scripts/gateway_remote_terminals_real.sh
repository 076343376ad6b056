#!/bin/bash
# A terminal on a connected host reached from a phone: a real OpenSSH server
# on loopback (lib/sshd.bash) is the host, the rows the window calls
# (brinvel-invoke --script) connect it, open a terminal there and start the
# gateway; curl and node's `ws` are the phone. The terminal is listed beside
# the local ones, streamed, typed into, pressed, interrupted and removed.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
SRC=$(cd "$SCRIPT_DIR/../.." && pwd)
LIB="$SRC/tests/scripts/lib"
PORT=
WORK=$(mktemp -d)
source "$LIB/sshd.bash" || exit 1
cleanup() {
  sshd_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; exit 1; }
source "$LIB/peers.bash" || exit 1

if [ ! -x "$SSHD" ]; then
  skip_requested ssh && skip_peer ssh "OpenSSH's server is not installed"
  fail "OpenSSH's server is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
fi
for peer in curl node; do
  command -v "$peer" >/dev/null || { skip_requested gateway && skip_peer gateway "$peer is missing"; fail "$peer is missing (set BRINVEL_SKIP_PEERS=gateway to skip)"; }
done
WS_DIR="$SRC/ui/node_modules"
[ -f "$WS_DIR/ws/package.json" ] || { skip_requested gateway && skip_peer gateway "ws is not installed"; fail "ui/node_modules/ws is missing (run npm ci in ui/)"; }

sshd_prepare host_a
sshd_write_config "$S/sshd_a.conf" "$S/host_a"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
sshd_start "$S/sshd_a.conf"

NODE_PATH_WS="$WS_DIR" python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$LIB" <<'PY' || fail "the conversation"
import json, sys

INVOKE, WORK, USER, PORT, LIB = sys.argv[1:6]
sys.path.insert(0, LIB)
from invoke_script import Script
from gateway_client import Stream, routes


def fail(msg):
    raise SystemExit("FAIL: " + msg)


s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                               "username": USER, "authMethod": "key",
                                               "privateKeyPath": WORK + "/client_key"}})
s.call("connect_remote_host", {"input": {"hostId": host}}, seconds=150)
pid = s.call("remote_pty_spawn", {"hostId": host, "command": "@LOGIN_SHELL@", "cols": 80, "rows": 24, "env": {},
                                  "sessionId": "gw-remote"})
if pid < 1000000:
    fail("a remote terminal id: %r" % pid)

st = s.call("start_remote_server", {"port": 0, "host": "127.0.0.1", "token": None, "basePath": None})
base = "http://127.0.0.1:%d/api/v1" % st["port"]
curl = routes(base, WORK)

pin = s.call("start_pair_session", {"publicUrl": base[:-len("/api/v1")]})["pin"]
code, paired = curl("POST", "/pair/confirm", body={"pin": pin, "device_name": "Pixel"})
if code != 200:
    fail("pairing: %r %r" % (code, paired))
token = paired["token"]

if curl("GET", "/pty/%d/screen" % pid)[0] != 401:
    fail("a remote terminal must need a token too")
code, listed = curl("GET", "/pty", token)
item = next((i for i in listed.get("items", []) if i["pty_id"] == pid), None)
if code != 200 or pid not in listed["ids"] or item is None:
    fail("pty list: %r %r" % (code, listed))
if item != {"pty_id": pid, "remote": True, "host_id": host, "session_id": "gw-remote"}:
    fail("the remote item: %r" % item)

phone = Stream("ws://127.0.0.1:%d/api/v1/pty/%d/stream" % (st["port"], pid), token)
wait_for = phone.wait_for

hello = wait_for(lambda m: "frame" in m, "the hello frame")
if json.loads(hello["frame"]) != {"pty_id": pid, "type": "hello"}:
    fail("hello: %r" % hello)

# Typed from the phone into the host's shell; the output comes back on the stream.
code, typed = curl("POST", "/pty/%d/prompt" % pid, token, {"text": "echo on''-the-host"})
if code != 200 or typed != {"append_newline": True, "bytes_written": len("echo on''-the-host") + 1, "pty_id": pid}:
    fail("prompt: %r %r" % (code, typed))
wait_for(lambda m: "on-the-host" in m.get("frame", "").replace("on''-the-host", ""), "the command's output")

# A key and an interrupt reach the host; the screen is not kept for a remote terminal.
code, pressed = curl("POST", "/pty/%d/key" % pid, token, {"key": "Enter"})
if code != 200 or not pressed["ok"]:
    fail("key: %r %r" % (code, pressed))
code, stopped = curl("POST", "/pty/%d/interrupt" % pid, token)
if code != 200 or stopped != {"action": "interrupt", "ok": True, "pty_id": pid}:
    fail("interrupt: %r %r" % (code, stopped))
code, screen = curl("GET", "/pty/%d/screen" % pid, token)
if code != 200 or screen != {"pty_id": pid, "supported": False, "text": ""}:
    fail("screen: %r %r" % (code, screen))
# A remote id that is not open is unknown.
if curl("POST", "/pty/%d/key" % (pid + 7), token, {"key": "enter"})[0] != 404:
    fail("an unknown remote id must answer 404")

# Killed from the phone: the stream ends, the terminal is gone from the list and the rows.
code, killed = curl("POST", "/pty/%d/kill" % pid, token)
if code != 200 or killed != {"action": "kill", "ok": True, "pty_id": pid}:
    fail("kill: %r %r" % (code, killed))
wait_for(lambda m: '"type":"closed"' in m.get("frame", ""), "the closed notice", 15)
phone.wait(timeout=15)
if pid in curl("GET", "/pty", token)[1]["ids"]:
    fail("a killed terminal must leave the list")
if s.refused("remote_pty_write", {"pid": pid, "data": "x"}) != "Unavailable remote pty id":
    fail("the killed terminal must be gone from the manager")
if curl("POST", "/pty/%d/prompt" % pid, token, {"text": "x"})[0] != 404:
    fail("a prompt to a killed terminal must answer 404")
s.call("stop_remote_server")
s.close()
print("gateway_remote_terminals_real: ok")
PY
