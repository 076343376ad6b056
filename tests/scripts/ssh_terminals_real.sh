#!/bin/bash
# Remote terminals and the host's tmux sessions against a real OpenSSH server
# (lib/sshd.bash) and a real tmux on the "host", every step through
# brinvel-invoke --script: a terminal inside tmux runs a command, the SSH
# connection is killed under it, the host is connected again and a terminal
# with the same session name finds the screen as it was; the tmux rows list,
# test and kill those sessions; a terminal without tmux ends with its shell.
# The tmux server lives in the test's own directory (TMUX_TMPDIR on the
# server side) and is stopped by the test. The host's ~/.bashrc prints a line
# on each stream, which only the terminals show.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
PORT=
WORK=$(mktemp -d)
source "$HERE/lib/sshd.bash" || exit 1
cleanup() {
  [ -d "$WORK/tmux" ] && TMUX_TMPDIR="$WORK/tmux" tmux -L orvane kill-server 2>/dev/null
  [ -d "$WORK/tmux" ] && TMUX_TMPDIR="$WORK/tmux" tmux kill-server 2>/dev/null
  sshd_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; [ -f "$WORK/program.log" ] && tail -40 "$WORK/program.log"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1

if [ ! -x "$SSHD" ] || ! command -v tmux >/dev/null; then
  skip_requested ssh && skip_peer ssh "OpenSSH's server or tmux is not installed"
  fail "OpenSSH's server or tmux is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
fi

sshd_prepare host_a
sshd_write_config "$S/sshd_a.conf" "$S/host_a"
mkdir -m 700 -p "$WORK/tmux"
sed -i "s|^SetEnv HOME=.*|SetEnv HOME=$REMOTE_HOME TMUX_TMPDIR=$WORK/tmux|" "$S/sshd_a.conf"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
sshd_start "$S/sshd_a.conf"
sshd_chatty_shell

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" "$SSHD_PID" "$HERE/lib" <<'PY' || fail "the conversation"
import base64, os, signal, subprocess, sys, time

INVOKE, WORK, USER, PORT, RHOME, SSHD_PID, LIB = sys.argv[1:8]
PORT = int(PORT)
sys.path.insert(0, LIB)
from invoke_script import Script as Driver  # noqa: E402


def fail(msg):
    raise SystemExit("FAIL: " + msg)


class Script(Driver):
    def call(self, cmd, args=None, timeout=90):
        return self.answer(cmd, args, timeout)

    def ok(self, cmd, args=None, timeout=90):
        r = self.call(cmd, args, timeout)
        if "ok" not in r:
            fail(f"{cmd} failed: {r}")
        return r["ok"]

    def error(self, cmd, args=None, timeout=90):
        return self.refused(cmd, args, timeout)

    def finish(self):
        self.close()


# A hang's ceiling: waits end when their condition holds.
HANG = int(os.environ.get("BRINVEL_TEST_HANG_S", "300"))


# The program's log (its standard error).
LOG = os.path.join(WORK, "program.log")


def wait_for_log(needle):
    """The first line of the program's log holding `needle`."""
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        with open(LOG, errors="replace") as f:
            for line in f:
                if needle in line:
                    return line
        time.sleep(0.1)
    fail(f"no log line with {needle!r}")


def read_terminal(s, pid, needle=None, limit=HANG):
    """Reads the terminal until `needle` was printed (the output), or, without
    one, until it reports its end (the output and the end text)."""
    seen = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        r = s.call("remote_pty_read", {"pid": pid})
        if "error" in r:
            if r["error"] == "read timeout":
                continue
            if needle is None:
                return seen, r["error"]
            fail(f"read ended with {r['error']!r} before {needle!r}; saw {seen!r}")
        seen += base64.b64decode(r["ok"]["$bytes"])
        if needle is not None and needle.encode() in seen:
            return seen
    fail(f"{needle or 'the end'!r} never came; saw {seen!r}")


def read_until(s, pid, needle):
    return read_terminal(s, pid, needle)


def read_to_end(s, pid):
    return read_terminal(s, pid)

os.environ["BRINVEL_LOG"] = "info"  # the log reaches standard error only when asked for
s = Script(INVOKE, stderr=open(LOG, "w"))
host = s.ok("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": PORT,
                                             "username": USER, "authMethod": "key",
                                             "privateKeyPath": f"{WORK}/client_key"}})

# Not connected: the existence test answers false, the others refuse.
assert s.ok("check_remote_tmux_session_exists", {"hostId": host, "sessionName": "orvane-x"}) is False
assert s.error("list_remote_tmux_sessions", {"hostId": host}) == "远程主机未连接"
assert s.error("kill_remote_tmux_server", {"hostId": host}) == "远程主机未连接"
e = s.error("remote_pty_spawn", {"hostId": host, "command": "@LOGIN_SHELL@", "cols": 80, "rows": 24, "env": {}})
assert e == f"Remote host {host} 未连接", e

s.ok("connect_remote_host", {"input": {"hostId": host}}, timeout=150)
# No tmux server yet: nothing listed, nothing found.
assert s.ok("list_remote_tmux_sessions", {"hostId": host}) == []
assert s.ok("check_remote_tmux_session_exists", {"hostId": host, "sessionName": "orvane-t1"}) is False

# An environment key that is no shell name never reaches the host.
e = s.error("remote_pty_spawn", {"hostId": host, "command": "@LOGIN_SHELL@", "cols": 80, "rows": 24,
                                 "env": {"A;touch x": "1"}})
assert e == "环境变量名无效: A;touch x", e
assert s.ok("remote_pty_active_count") == 0

# A terminal inside tmux: the directory, the environment (a value with a
# quote) and the login shell.
pid = s.ok("remote_pty_spawn", {"hostId": host, "command": " @LOGIN_SHELL@ ", "cwd": RHOME, "cols": 100,
                                "rows": 30, "env": {"GREETING": "it's here"}, "tmuxSession": "orvane-t1",
                                "sessionId": "app-1"})
assert pid >= 1000000, pid
s.ok("remote_pty_write", {"pid": pid, "data": "echo \"$GREETING\" > marker; printf 'SCREEN-%s\\n' kept\n"})
read_until(s, pid, "SCREEN-kept")
with open(os.path.join(RHOME, "marker")) as f:
    assert f.read() == "it's here\n"
s.ok("remote_pty_resize", {"pid": pid, "cols": 120, "rows": 40})
s.ok("remote_pty_write", {"pid": pid, "data": "stty size\n"})
read_until(s, pid, "40 120")
assert s.ok("list_remote_tmux_sessions", {"hostId": host}) == ["orvane-t1"]
assert s.ok("check_remote_tmux_session_exists", {"hostId": host, "sessionName": "orvane-t1"}) is True

# The SSH connection dies under the terminal (the sshd processes serving it
# are killed, every one: a monitor ended alone can leave its session holding
# the socket open): the terminal ends, the tmux session stays on the host
# (its server left sshd's tree when it went to the background).
def descendants(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []  # ended meanwhile
    return children + [d for c in children for d in descendants(c)]
serving = descendants(SSHD_PID)
assert serving, "no connection process under sshd"
for c in serving:
    try:
        os.kill(c, signal.SIGTERM)
    except ProcessLookupError:
        pass  # ended with its parent
# The end of the connection is the disconnect: told as soon as it is seen,
# not when the next liveness probe (45 s apart) finds it; the log says which
# found it, so the wait itself needs only a hang's ceiling.
s.wait_event("remote-host-disconnected", lambda p: p == host, seconds=HANG)
found = wait_for_log(f"[ssh] {host} 连接已断开（")
assert "探活无应答" not in found, found
_, end = read_to_end(s, pid)
assert end == "EOF", end
assert s.ok("remote_pty_active_count") == 1

# A terminal with the same session name, asked for while the host reconnects
# on its own, waits for the new connection: tmux draws the screen as it was,
# and the shell still knows its environment. Nobody connected by hand.
pid2 = s.ok("remote_pty_spawn", {"hostId": host, "command": "@LOGIN_SHELL@", "cols": 120, "rows": 40, "env": {},
                                 "tmuxSession": "orvane-t1"})
s.wait_event("remote-host-reconnected", lambda p: p == host, seconds=HANG)
assert pid2 == pid + 1, (pid, pid2)
read_until(s, pid2, "SCREEN-kept")
s.ok("remote_pty_write", {"pid": pid2, "data": "echo \"again:$GREETING\"\n"})
read_until(s, pid2, "again:it's here")

# Killing a terminal only detaches its tmux client; its id is gone afterwards.
s.ok("remote_pty_kill", {"pid": pid})
s.ok("remote_pty_kill", {"pid": pid2})
assert s.error("remote_pty_read", {"pid": pid2}) == "Unavailable remote pty id"
assert s.error("remote_pty_write", {"pid": pid2, "data": "x"}) == "Unavailable remote pty id"
s.ok("remote_pty_kill", {"pid": pid2})
assert s.ok("remote_pty_active_count") == 0
assert s.ok("list_remote_tmux_sessions", {"hostId": host}) == ["orvane-t1"]

# The tmux rows against the real tmux: a name with quotes is used without
# them, a missing session says why. A terminal started under any name is
# listed and closed by that name; on the account's own default server only
# the program's prefix may be killed.
tmux_env = {**os.environ, "TMUX_TMPDIR": f"{WORK}/tmux"}
subprocess.run(["tmux", "-L", "orvane", "new", "-d", "-s", "orvane-b2"], env=tmux_env, check=True)
subprocess.run(["tmux", "new", "-d", "-s", "mine"], env=tmux_env, check=True)
pid_w = s.ok("remote_pty_spawn", {"hostId": host, "command": "@LOGIN_SHELL@", "cols": 80, "rows": 24, "env": {},
                                  "tmuxSession": "work 1"})
s.ok("remote_pty_write", {"pid": pid_w, "data": "echo in-work-$((2+3))\n"})
read_until(s, pid_w, "in-work-5")
assert s.ok("list_remote_tmux_sessions", {"hostId": host}) == ["orvane-b2", "orvane-t1", "work 1"]
assert s.ok("list_remote_tmux_sessions", {"hostId": host, "legacy": True}) == []
s.ok("kill_remote_tmux_session", {"hostId": host, "sessionName": "work 1"})
assert s.ok("check_remote_tmux_session_exists", {"hostId": host, "sessionName": "work 1"}) is False
read_to_end(s, pid_w)
s.ok("remote_pty_kill", {"pid": pid_w})
e = s.error("kill_remote_tmux_session", {"hostId": host, "sessionName": "mine", "legacy": True})
assert e == "仅允许清理 'orvane-' 前缀的 session（避免误伤）", e
assert subprocess.run(["tmux", "has-session", "-t", "mine"], env=tmux_env).returncode == 0
subprocess.run(["tmux", "kill-server"], env=tmux_env)
s.ok("kill_remote_tmux_session", {"hostId": host, "sessionName": "orvane-'b2'"})
assert s.ok("list_remote_tmux_sessions", {"hostId": host}) == ["orvane-t1"]
e = s.error("kill_remote_tmux_session", {"hostId": host, "sessionName": "orvane-gone"})
assert e.startswith("kill-session 失败:\n") and "orvane-gone" in e, e
s.ok("kill_remote_tmux_server", {"hostId": host})
assert s.ok("list_remote_tmux_sessions", {"hostId": host}) == []
s.ok("kill_remote_tmux_server", {"hostId": host})

# Without tmux the terminal ends with its command: every read says EOF until
# it is killed, and it is still counted meanwhile.
pid3 = s.ok("remote_pty_spawn", {"hostId": host, "command": "echo done-$((1+2))", "cols": 80, "rows": 24, "env": {}})
out, end = read_to_end(s, pid3)
assert b"done-3" in out and end == "EOF", (out, end)
assert s.error("remote_pty_read", {"pid": pid3}) == "EOF"
assert s.error("remote_pty_write", {"pid": pid3, "data": "x"}) == "PTY 已关闭（write_tx send 失败）"
assert s.ok("remote_pty_active_count") == 1
s.ok("remote_pty_kill", {"pid": pid3})

# The terminal's shell reads the start-up files once, as plain "ssh -t"
# starts it: a login shell reading the profile, which reads ~/.bashrc (as
# Debian's does). Only the host's bash that sshd hands the line to reads
# ~/.bashrc on its own before it, as for every command sent over ssh; no
# shell between that one and the terminal's reads anything.
with open(f"{RHOME}/.profile", "w") as f:
    f.write('echo PROFILE-READ\n. "$HOME/.bashrc"\n')
with open(f"{RHOME}/.bashrc", "w") as f:
    # A shell running a command line has it in BASH_EXECUTION_STRING.
    f.write('if [ -n "${BASH_EXECUTION_STRING:-}" ]; then echo RC-READ-BY-COMMAND; else echo RC-READ-INTERACTIVE; fi\n')
pid4 = s.ok("remote_pty_spawn", {"hostId": host, "command": "@LOGIN_SHELL@", "cwd": RHOME, "cols": 200, "rows": 24,
                                 "env": {}})
s.ok("remote_pty_write", {"pid": pid4, "data": "echo SHELL-$((6*7)) \"$-\"; exit\n"})
out, end = read_to_end(s, pid4)
assert b"SHELL-42" in out and end == "EOF", (out, end)
assert out.count(b"PROFILE-READ") == 1, out
assert out.count(b"RC-READ-INTERACTIVE") == 1, out
assert out.count(b"RC-READ-BY-COMMAND") <= 1, out
s.ok("remote_pty_kill", {"pid": pid4})
s.ok("disconnect_remote_host", {"hostId": host})
s.finish()
print("ok")
PY
echo "remote terminals and tmux sessions: ok"
