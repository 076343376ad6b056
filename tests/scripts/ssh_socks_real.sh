#!/bin/bash
# The local SOCKS5 proxy through a host, against Debian's sshd on loopback:
# curl's --socks5-hostname reaches an HTTP server on the host's loopback side
# through the proxy (a direct-tcpip channel of the pooled connection), many
# requests at once and a large body intact; a closed target port gets the
# general failure and the connection stays usable; the proxy environment of a
# host follows its proxy mode; completed CONNECTs beyond the proxy's cap are
# refused while the program's other servers answer, and the pipes close with
# their clients. Everything goes through brinvel-invoke --script.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
PORT=
WORK=$(mktemp -d)
HTTP_PID=""
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
cleanup() {
  sshd_stop
  if [ -n "$HTTP_PID" ]; then kill "$HTTP_PID" 2>/dev/null; wait "$HTTP_PID" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; [ -f "$WORK/invoke.err" ] && tail -20 "$WORK/invoke.err"; exit 1; }
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1

if [ ! -x "$SSHD" ] || ! command -v ssh-keygen >/dev/null || ! command -v curl >/dev/null; then
  skip_requested ssh && skip_peer ssh "OpenSSH's server or curl is not installed"
  fail "OpenSSH's server or curl is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
fi

sshd_prepare host_a
sshd_write_config "$S/sshd_a.conf" "$S/host_a" "AllowTcpForwarding yes"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
sshd_start "$S/sshd_a.conf"

# The HTTP server the host reaches on its loopback side.
mkdir -p "$WORK/www"
echo "hello through the host" >"$WORK/www/hello.txt"
head -c 3000000 /dev/urandom >"$WORK/www/big.bin"
HTTP_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$HTTP_PORT" >/dev/null 2>&1 &
HTTP_PID=$!
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_started "$HTTP_PID" "the web server on port $HTTP_PORT" listening "$HTTP_PORT"
listening "$HTTP_PORT" || fail "the web server on port $HTTP_PORT did not start"

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$HTTP_PORT" "$SCRIPT_DIR/lib" <<'PY' || fail "the conversation"
import hashlib, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

INVOKE, WORK, USER, PORT, HTTP_PORT, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script

def fail(msg):
    raise SystemExit("FAIL: " + msg)

def curl(port, url, *extra):
    return subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5-hostname", f"127.0.0.1:{port}", *extra, url],
                          capture_output=True, timeout=60)

s = Script(INVOKE)
host_id = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                                "username": USER, "authMethod": "key",
                                                "privateKeyPath": f"{WORK}/client_key"}})
assert s.call("get_remote_socks_proxy_port", {"hostId": host_id}) is None

# Started before the host is connected: a CONNECT gets the general failure.
sport = s.call("ensure_remote_socks_proxy", {"hostId": host_id})
assert isinstance(sport, int) and sport > 0, sport
assert s.call("ensure_remote_socks_proxy", {"hostId": host_id}) == sport
assert s.call("get_remote_socks_proxy_port", {"hostId": host_id}) == sport
r = curl(sport, f"http://localhost:{HTTP_PORT}/hello.txt")
assert r.returncode != 0 and b"SOCKS" in r.stderr, r

s.call("connect_remote_host", {"input": {"hostId": host_id}}, seconds=150)
# The same listener serves the new connection; the name resolves on the host.
r = curl(sport, f"http://localhost:{HTTP_PORT}/hello.txt")
assert r.returncode == 0 and r.stdout == b"hello through the host\n", r

# Many at once over the one connection, each body intact.
want = hashlib.sha256(open(f"{WORK}/www/big.bin", "rb").read()).hexdigest()
with ThreadPoolExecutor(6) as ex:
    got = list(ex.map(lambda _: curl(sport, f"http://127.0.0.1:{HTTP_PORT}/big.bin"), range(6)))
for r in got:
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256(r.stdout).hexdigest() == want

# A closed port on the host's side: refused, and the connection is kept.
r = curl(sport, "http://127.0.0.1:1/")
assert r.returncode != 0, r
assert s.call("is_remote_host_connected", {"hostId": host_id}) is True
r = curl(sport, f"http://127.0.0.1:{HTTP_PORT}/hello.txt")
assert r.returncode == 0 and r.stdout == b"hello through the host\n", r

# The proxy variables for programs on the host follow its proxy mode.
assert s.call("get_remote_proxy_env", {"hostId": host_id}) == {}
s.call("set_remote_host_proxy_mode", {"id": host_id, "mode": "url", "proxyUrl": "http://proxy.test:3128"})
env = s.call("get_remote_proxy_env", {"hostId": host_id})
assert env == {k: "http://proxy.test:3128" for k in
               ["HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"]}, env
# An id no saved host has is refused where it is decoded.
assert "没有这个远程主机" in s.refused("get_remote_proxy_env", {"hostId": "no-such-host"})

s.call("disconnect_remote_host", {"hostId": host_id})
s.close()
print("ok")
PY

# Completed CONNECTs to a target that holds its end, from a program under a
# soft limit of 1,024 open files: beyond the proxy's cap a CONNECT gets the
# general failure, the program's other servers keep answering, and once the
# clients close their pipes close too and the proxy serves again.
python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$HTTP_PORT" "$SCRIPT_DIR/lib" <<'PY' || fail "the flood of completed CONNECTs"
import http.client, os, resource, socket, sys, threading, time

INVOKE, WORK, USER, PORT, HTTP_PORT, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script

def fail(msg):
    raise SystemExit("FAIL: " + msg)

# The target: accepts and holds every connection, sending nothing.
holder = socket.socket()
holder.bind(("127.0.0.1", 0))
holder.listen(4096)
hold_port = holder.getsockname()[1]
held_far = []
def accept_all():
    while True:
        try:
            c, _ = holder.accept()
        except OSError:
            return
        held_far.append(c)
threading.Thread(target=accept_all, daemon=True).start()

s = Script(INVOKE, ["--instance=16"], ["prlimit", "--nofile=1024:1024", "--"])
pid = s.proc.pid
host_id = s.call("create_remote_host", {"input": {"alias": "flood", "hostname": "127.0.0.1", "port": int(PORT),
                                                "username": USER, "authMethod": "key",
                                                "privateKeyPath": f"{WORK}/client_key"}})
s.call("connect_remote_host", {"input": {"hostId": host_id}}, seconds=150)
sport = s.call("ensure_remote_socks_proxy", {"hostId": host_id})
s.call("start_codex_proxy")
codex = s.call("get_codex_proxy_status")["port"]
soft = int(open("/proc/%d/limits" % pid).read().split("Max open files")[1].split()[0])
if soft != 1024:
    fail("the program does not run under the soft limit: %d" % soft)

def connect(port, target_port, timeout=30):
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    c.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"))
    got = b""
    while len(got) < 12:
        part = c.recv(64)
        if not part:
            break
        got += part
    return c, got

def codex_health():
    h = http.client.HTTPConnection("127.0.0.1", codex, timeout=10)
    h.request("GET", "/health")
    status = h.getresponse().status
    h.close()
    return status

own_soft, own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(own_hard, 8192) if own_hard != resource.RLIM_INFINITY else 8192,
                                            own_hard))
clients, carried, refused = [], 0, 0
for i in range(995):
    try:
        c, got = connect(sport, hold_port)
    except OSError:
        continue  # a connection closed under the flood is the server's right
    clients.append(c)
    # The method's answer (05 00), then the request's: 05 00 carried, 05 01 refused.
    if got[2:4] == b"\x05\x00":
        carried += 1
    elif got[2:4] == b"\x05\x01":
        refused += 1
if carried == 0:
    fail("no CONNECT was carried")
if refused == 0:
    fail("%d CONNECTs carried and none refused: the carried pipes have no cap" % carried)
if codex_health() != 200:
    fail("the Codex proxy did not answer under the flood")
if s.call("is_remote_host_connected", {"hostId": host_id}) is not True:
    fail("the host's connection went under the flood")
print("%d carried, %d refused with the general failure; the other servers answered" % (carried, refused))

for c in clients:
    c.close()
# The pipes close with their clients: the proxy carries again (polled until
# it does; the ceiling is a hang's, as the other scripts' waits).
deadline = time.time() + 300
while True:
    c, got = connect(sport, int(HTTP_PORT))
    c.close()
    if got[2:4] == b"\x05\x00":
        break
    if time.time() > deadline:
        fail("the proxy still refuses after its clients closed: %r" % got)
    time.sleep(0.2)
if codex_health() != 200:
    fail("the Codex proxy did not answer after the flood")
s.call("disconnect_remote_host", {"hostId": host_id})
s.close()
holder.close()
print("ok")
PY
echo "PASS"
