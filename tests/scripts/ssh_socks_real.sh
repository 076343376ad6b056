#!/bin/bash
# The local SOCKS5 proxy through a host, against Debian's sshd on loopback:
# curl's --socks5-hostname reaches an HTTP server on the host's loopback side
# through the proxy (a direct-tcpip channel of the pooled connection), many
# requests at once and a large body intact; a closed target port gets the
# general failure and the connection stays usable; the proxy environment of a
# host follows its proxy mode. Everything goes through brinvel-invoke --script.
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
assert s.call("get_remote_proxy_env", {"hostId": "no-such-host"}) == {}

s.call("disconnect_remote_host", {"hostId": host_id})
s.close()
print("ok")
PY
echo "PASS"
