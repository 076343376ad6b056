#!/usr/bin/env bash
# The pty host across real workbench processes: brinvel-invoke runs start-up
# and one command per process, so every call is a workbench that starts,
# connects to the host and ends without saying goodbye. Terminals spawned by
# one process are adopted by the next; a client written here in Python (an
# independent speaker of the wire format) reads their scrollback and output
# back from the host. Without a host, start-up falls back to in-process
# terminals within its bounded wait.
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/procs.bash" || exit 1

export HOME="$work/home" BRINVEL_LOG_DIR="$work/logs"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
id="script-$$"
sock="$XDG_RUNTIME_DIR/brinvel/brinvel-pty-host-$id.sock"

"$BIN/brinvel-pty-host" --id "$id" 2>"$work/host.log" &
host_pid=$!
wait_started "$host_pid" "the pty host's socket" test -S "$sock"
[ -S "$sock" ] || fail "the host did not create $sock"
[ "$(stat -c %a "$XDG_RUNTIME_DIR/brinvel")" = 700 ] || fail "socket directory is not 0700"
[ "$(stat -c %a "$sock")" = 600 ] || fail "socket is not 0600"

export BRINVEL_PTY_HOST_AUTO=
export BRINVEL_PTY_HOST_ENDPOINT_ID="$id"
invoke() { "$BIN/brinvel-invoke" "$@" 2>>"$work/invoke.err"; }
spawn_args() {
  printf '{"file":"sh","args":["-c","printf \\"%s\\\\n\\"; exec cat"],"cols":80,"rows":24,"env":{},"sessionId":"%s"}' "$1" "$2"
}

[ "$(invoke pty_spawn "$(spawn_args first-output s-one)")" = 1 ] || fail "spawn in the host"
grep -q "RpcBackend 连接成功（第 1 次尝试），使用 Rpc 模式" "$BRINVEL_LOG_DIR/brinvel-startup.log" || fail "no success line in the start-up log"
[ "$(invoke pty_spawn "$(spawn_args second-output s-two)")" = 1 ] || fail "spawn from a second process"
# The same session id again: attached, not started twice.
[ "$(invoke pty_spawn "$(spawn_args never-shown s-one)")" = 1 ] || fail "attach on conflict"

listed=$(invoke pty_list_active)
[ "$listed" = '[[1,"s-one"],[2,"s-two"]]' ] || fail "adoption listed $listed"

python3 - "$sock" <<'EOF'
import socket, struct, sys, time

def s(t):
    b = t.encode()
    assert len(b) < 32
    return bytes([0xa0 | len(b)]) + b

def frame(payload):
    return struct.pack('<I', len(payload)) + payload

def read_frame(c):
    def exact(n):
        buf = b''
        while len(buf) < n:
            chunk = c.recv(n - len(buf))
            if not chunk:
                raise SystemExit('FAIL: the host closed the connection')
            buf += chunk
        return buf
    (n,) = struct.unpack('<I', exact(4))
    return exact(n)

c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
c.settimeout(10)
c.connect(sys.argv[1])
c.sendall(frame(b'\x83' + s('method') + s('hello') + s('version') + b'\x01' + s('client_name') + s('py-check')))
assert b'welcome' in read_frame(c), 'no welcome'

# The scrollback of a terminal whose workbench process is long gone.
c.sendall(frame(b'\x83' + s('method') + s('snapshot') + s('session_id') + s('s-one') + s('include_history') + b'\xc3'))
snap = read_frame(c)
assert b'snapshot' in snap and b'first-output' in snap, snap
assert b'never-shown' not in snap, 'the conflicting spawn started a second program'

# Every byte since offset 0 is still in the ring, followed by new input's echo.
c.sendall(frame(b'\x83' + s('method') + s('write') + s('session_id') + s('s-two') + s('data') + b'\xc4\x06typed\n'))
c.sendall(frame(b'\x83' + s('method') + s('subscribe') + s('session_id') + s('s-two') + s('from_offset') + b'\x00'))
seen, deadline = b'', time.time() + 10
# The terminal's echo and cat's copy (frames may split them apart).
while seen.count(b'typed\r\n') < 2 and time.time() < deadline:
    seen += read_frame(c)
assert b'second-output' in seen and seen.count(b'typed\r\n') == 2, seen
assert b'gap_warning' not in seen
print('python client: scrollback and output read back from the host')
EOF

# The host goes away: the next workbench falls back to its own terminals.
kill -9 "$host_pid"; wait "$host_pid" 2>/dev/null || true; host_pid=""
[ "$(invoke pty_list_active)" = '[]' ] || fail "in-process fallback"
grep -q "RpcBackend 连接失败 (connect to pty-host: .*（已重试 [0-9]* 次）), 回退 InProcess" "$BRINVEL_LOG_DIR/brinvel-startup.log" \
  || fail "no fallback line in the start-up log"
echo "pty_host.sh: 1 passed, 0 failed"
