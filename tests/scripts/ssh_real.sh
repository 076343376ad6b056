#!/bin/bash
# Remote hosts against a real OpenSSH server: Debian's sshd on a free loopback
# port with its own host key, key authentication for the user running the
# test, and HOME on the server side pointed into the test's own directory so
# nothing of the machine's real home is touched. Every step goes through
# brinvel-invoke --script (the real start-up, dispatcher and pool), after
# the pool's own cases in test_ssh (threads, reconnect): add a
# host, connect (the fingerprint is stored), run the environment probe, write
# and read a remote file, use the host as the remote workspace of other
# subsystems (Kimi Code's configuration, Claude Code and Codex profile
# switching and Codex's auth status), refuse a changed host key, accept
# it on request, and disconnect.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
PORT=  # a free one, chosen by sshd_prepare
WORK=$(mktemp -d)
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
cleanup() {
  sshd_stop
  # The second server (the changed host key) is started by the driver below.
  if [ -f "$WORK/sshd_b.pid" ]; then kill "$(cat "$WORK/sshd_b.pid")" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; exit 1; }
source "$SCRIPT_DIR/lib/peers.bash" || exit 1

if [ ! -x "$SSHD" ] || ! command -v ssh-keygen >/dev/null; then
  skip_requested ssh && skip_peer ssh "OpenSSH's server is not installed"
  fail "OpenSSH's server is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
fi

sshd_prepare host_a host_b
sshd_write_config "$S/sshd_a.conf" "$S/host_a" "Subsystem sftp internal-sftp"
sshd_write_config "$S/sshd_b.conf" "$S/host_b" "Subsystem sftp internal-sftp"

export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
# The keyring is not needed: secrets are typed, not remembered.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

sshd_start "$S/sshd_a.conf"

# The pool itself: many threads on one connection, and the reconnect after
# the server drops the connection.
TESTS="$BRINVEL_BIN_DIR/../tests/test_ssh"
[ -x "$TESTS" ] || fail "test_ssh is not built"
out=$(BRINVEL_SSH_PORT=$PORT BRINVEL_SSH_SERVER_PID=$SSHD_PID BRINVEL_SSH_USER=$USER_NAME \
  BRINVEL_SSH_KEY="$WORK/client_key" timeout 600 "$TESTS" --gtest_filter='ScriptDrivenSshPool.*' 2>&1) ||
  { echo "$out" | tail -40; fail "the pool against sshd"; }

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" "$SSHD" "$SSHD_PID" <<'PY' || fail "the conversation"
import json, os, queue, socket, subprocess, sys, threading, time, signal

INVOKE, WORK, USER, PORT, RHOME, SSHD, SSHD_PID = sys.argv[1:8]
PORT = int(PORT)

def listening():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        return True
    except OSError:
        return False

def swap_host_key():
    """Stops the first server by its pid and starts one with another host key."""
    os.kill(int(SSHD_PID), signal.SIGTERM)
    for _ in range(3000):
        if not listening():
            break
        time.sleep(0.1)
    with open(f"{WORK}/sshd.log", "a") as log:
        b = subprocess.Popen([SSHD, "-D", "-e", "-f", f"{WORK}/sshd/sshd_b.conf"], stderr=log)
    with open(f"{WORK}/sshd_b.pid", "w") as f:
        f.write(str(b.pid))
    for _ in range(3000):
        if listening():
            return
        time.sleep(0.1)
    fail("the second sshd did not listen")

def fail(msg):
    raise SystemExit("FAIL: " + msg)

class Script:
    def __init__(self):
        self.err = open(f"{WORK}/invoke.err", "a")
        self.p = subprocess.Popen([INVOKE, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.n = 0
        threading.Thread(target=self._read, daemon=True).start()
    def _read(self):
        for raw in self.p.stdout:
            self.lines.put(json.loads(raw))
        self.lines.put(None)
    def call(self, cmd, args=None, timeout=300):
        self.n += 1
        self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                fail(f"no reply to {cmd} within {timeout} s")
            if line is None:
                fail(f"output ended before the reply to {cmd}")
            if line.get("id") == self.n:
                return line
            self.seen.append(line)
    def ok(self, cmd, args=None, timeout=300):
        r = self.call(cmd, args, timeout)
        if "ok" not in r:
            fail(f"{cmd} failed: {r}")
        return r["ok"]
    def error(self, cmd, args=None, timeout=300):
        r = self.call(cmd, args, timeout)
        if "error" not in r:
            fail(f"{cmd} should have failed: {r}")
        return r["error"]
    def finish(self):
        self.p.stdin.close()
        if self.p.wait(300) != 0:
            fail("brinvel-invoke --script did not end cleanly")

s = Script()
key = f"{WORK}/client_key"
host_id = s.ok("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": PORT,
                                                "username": USER, "authMethod": "key", "privateKeyPath": key}})
hosts = s.ok("list_remote_hosts")
assert [h["id"] for h in hosts] == [host_id], hosts
assert hosts[0]["known_host_fingerprint"] is None

# Before connecting, every remote operation says the host is not connected.
e = s.error("read_remote_text_file", {"hostId": host_id, "path": "~/x"})
assert e == f"Remote host {host_id} 未连接", e
assert s.ok("is_remote_host_connected", {"hostId": host_id}) is False

# First connect: the key is trusted on first use and stored.
report = s.ok("connect_remote_host", {"input": {"hostId": host_id}}, timeout=300)
fp = report["fingerprint"]
assert report["fingerprintVerification"] == "unknown", report
assert fp.startswith("SHA256:") and len(fp) == 50, fp
assert report["homeDir"] == RHOME, report
assert report["tools"][0]["tool"] == "node", report["tools"]
assert s.ok("get_remote_host", {"id": host_id})["known_host_fingerprint"] == fp
assert s.ok("is_remote_host_connected", {"hostId": host_id}) is True

# The environment probe again, on the live connection.
env = s.ok("detect_remote_env", {"hostId": host_id}, timeout=300)
assert env["fingerprintVerification"] == "match" and env["resolvedPath"], env

# Whole files: parents are created, contents survive quotes and non-ASCII text.
text = "line 'one'\n第二行 $HOME `x`\n"
s.ok("write_remote_text_file", {"hostId": host_id, "path": "~/deep/er/f'ile.txt", "content": text})
with open(os.path.join(RHOME, "deep/er/f'ile.txt"), encoding="utf-8") as f:
    assert f.read() == text
assert s.ok("read_remote_text_file", {"hostId": host_id, "path": "~/deep/er/f'ile.txt"}) == text
e = s.error("read_remote_text_file", {"hostId": host_id, "path": "~/missing"})
assert e == "远程文件不存在: ~/missing", e

# Another subsystem's remote workspace through the published shell.
ws = f"remote:{host_id}"
toml = 'default_model = "kimi-test"\n'
s.ok("write_kimi_config", {"workspaceId": ws, "content": toml})
assert s.ok("read_kimi_config", {"workspaceId": ws}) == toml
with open(os.path.join(RHOME, ".kimi-code/config.toml"), encoding="utf-8") as f:
    assert f.read() == toml

# A Claude Code key profile switched on the remote workspace lands in the
# host's settings.json, read back over the same connection.
claude_key = "sk-remote-switch-0123456789abcdefghij"
pid = s.ok("create_api_profile", {"name": "remote key", "provider": "custom", "apiKey": claude_key,
                                  "baseUrl": "https://gw.example.test", "workspaceId": ws})["id"]
s.ok("switch_api_profile", {"id": pid, "workspaceId": ws}, timeout=300)
settings = json.loads(s.ok("read_remote_text_file", {"hostId": host_id, "path": "~/.claude/settings.json"}))
assert settings["env"]["ANTHROPIC_API_KEY"] == claude_key, settings
assert settings["env"]["ANTHROPIC_BASE_URL"] == "https://gw.example.test", settings
assert oct(os.stat(os.path.join(RHOME, ".claude/settings.json")).st_mode & 0o777) == "0o600"
# An unparsable settings.json on the host is refused and left as it was.
s.ok("write_remote_text_file", {"hostId": host_id, "path": "~/.claude/settings.json", "content": "{ broken"})
e = s.error("switch_api_profile", {"id": pid, "workspaceId": ws}, timeout=300)
assert "settings.json" in json.dumps(e, ensure_ascii=False), e
assert s.ok("read_remote_text_file", {"hostId": host_id, "path": "~/.claude/settings.json"}) == "{ broken"
# Back to the official login: the key variables leave the host.
s.ok("write_remote_text_file", {"hostId": host_id, "path": "~/.claude/settings.json", "content": json.dumps(settings)})
s.ok("switch_api_profile", {"workspaceId": ws}, timeout=300)
settings = json.loads(s.ok("read_remote_text_file", {"hostId": host_id, "path": "~/.claude/settings.json"}))
assert "ANTHROPIC_API_KEY" not in settings["env"], settings
# The hooks editor reads and replaces the host's hooks; the other members stay
# and the former file is kept beside it.
assert s.ok("get_claude_hooks", {"workspaceId": ws}, timeout=300) == settings.get("hooks", {})
hooks = {"Stop": [{"hooks": [{"type": "command", "command": "echo 'done' \"$HOME\" 第二"}]}]}
assert s.ok("set_claude_hooks", {"workspaceId": ws, "hooks": hooks}, timeout=300) is None
assert s.ok("get_claude_hooks", {"workspaceId": ws}, timeout=300) == hooks
after = json.loads(s.ok("read_remote_text_file", {"hostId": host_id, "path": "~/.claude/settings.json"}))
assert after == {**settings, "hooks": hooks}, after
assert json.loads(s.ok("read_remote_text_file", {"hostId": host_id, "path": "~/.claude/settings.json.bak"})) == settings
assert not os.path.exists(os.path.join(RHOME, ".claude/settings.json.brinvel-tmp"))

# Codex on the host: the auth status reads the host's own auth.json, and a
# key profile switched there is active for that workspace only.
st = s.ok("get_codex_auth_status", {"workspaceId": ws}, timeout=300)
assert st["authFileExists"] is False and st["mode"] == "none", st
assert st["authFilePath"] == os.path.join(RHOME, ".codex/auth.json"), st
s.ok("write_remote_text_file", {"hostId": host_id, "path": "~/.codex/auth.json",
                                "content": '{"OPENAI_API_KEY":"sk-codex-remote"}'})
st = s.ok("get_codex_auth_status", {"workspaceId": ws}, timeout=300)
assert st["authFileExists"] is True and st["mode"] == "api_key", st
cid = s.ok("create_codex_api_profile", {"name": "remote codex", "provider": "openai", "apiKey": "sk-c",
                                        "baseUrl": "", "model": "", "useProxy": False, "workspaceId": ws})["id"]
s.ok("switch_codex_api_profile", {"id": cid, "workspaceId": ws}, timeout=300)
assert [p["is_active"] for p in s.ok("list_codex_api_profiles", {"workspaceId": ws})] == [True]
assert not any(p["is_active"] for p in s.ok("list_codex_api_profiles", {}))
# The host has no Codex transcripts yet: no rate limits, and no local ones instead.
assert s.ok("get_codex_rate_limits", {"workspaceId": ws}, timeout=300) is None
# The raw editors of Codex's files reach the host's files; text that would not
# parse is refused and the file stays.
assert "sk-codex-remote" in s.ok("read_codex_auth", {"workspaceId": ws}, timeout=300)
s.ok("write_codex_config", {"workspaceId": ws, "content": 'model = "gpt-remote"\n'}, timeout=300)
assert s.ok("read_codex_config", {"workspaceId": ws}, timeout=300) == 'model = "gpt-remote"\n'
e = s.error("write_codex_config", {"workspaceId": ws, "content": "model = ["}, timeout=300)
assert "TOML" in e, e
e = s.error("write_codex_auth", {"workspaceId": ws, "content": "{not json"}, timeout=300)
assert "JSON" in e, e
assert open(os.path.join(RHOME, ".codex/config.toml")).read() == 'model = "gpt-remote"\n'
assert "sk-codex-remote" in open(os.path.join(RHOME, ".codex/auth.json")).read()
# Codex's MCP list of the host lives in the host's config.toml, beside what was there.
s.ok("add_codex_mcp_server", {"workspaceId": ws, "name": "hosttool", "command": "node", "args": ["tool.js"],
                              "env": {}}, timeout=300)
s.ok("toggle_codex_mcp_server", {"workspaceId": ws, "name": "hosttool", "disabled": True}, timeout=300)
listed = s.ok("list_codex_mcp_servers", {"workspaceId": ws}, timeout=300)
assert [(m["name"], m["command"], m["disabled"]) for m in listed] == [("hosttool", "node", True)], listed
assert s.ok("list_codex_mcp_servers", {}) == []
import tomllib
with open(os.path.join(RHOME, ".codex/config.toml"), "rb") as f:
    host_config = tomllib.load(f)
assert host_config["model"] == "gpt-remote", host_config
assert host_config["mcp_servers"]["hosttool"]["args"] == ["tool.js"], host_config

# Connecting a connected host reuses the connection.
again = s.ok("connect_remote_host", {"input": {"hostId": host_id}}, timeout=300)
assert again["fingerprintVerification"] == "match" and again["fingerprint"] == fp, again

s.ok("disconnect_remote_host", {"hostId": host_id})
assert s.ok("is_remote_host_connected", {"hostId": host_id}) is False
e = s.error("read_kimi_config", {"workspaceId": ws})
assert "未连接" in e, e

# The server's key changes: the connect is refused and nothing is stored.
swap_host_key()
mismatch = s.ok("connect_remote_host", {"input": {"hostId": host_id}}, timeout=300)
assert mismatch["fingerprintVerification"] == "mismatch", mismatch
assert mismatch["fingerprint"] != fp and mismatch["fingerprint"].startswith("SHA256:"), mismatch
assert mismatch["tools"] == [], mismatch
assert s.ok("is_remote_host_connected", {"hostId": host_id}) is False
assert s.ok("get_remote_host", {"id": host_id})["known_host_fingerprint"] == fp
# What the user meets next names both keys and the way to accept the new one.
e = s.error("read_remote_text_file", {"hostId": host_id, "path": "~/deep/er/f'ile.txt"})
assert "主机密钥已变化" in e and fp in e and mismatch["fingerprint"] in e and "resetHostKey" in e, e

# Accepting the new key on request stores it.
accepted = s.ok("connect_remote_host", {"input": {"hostId": host_id, "resetHostKey": True}}, timeout=300)
assert accepted["fingerprintVerification"] == "match", accepted
assert accepted["fingerprint"] == mismatch["fingerprint"], accepted
assert s.ok("get_remote_host", {"id": host_id})["known_host_fingerprint"] == mismatch["fingerprint"]

# A wrong user is refused by the server with the user's name in the text.
other = s.ok("create_remote_host", {"input": {"alias": "wrong-user", "hostname": "127.0.0.1", "port": PORT,
                                              "username": "no-such-user-x", "authMethod": "key",
                                              "privateKeyPath": key}})
e = s.error("connect_remote_host", {"input": {"hostId": other, "resetHostKey": True}}, timeout=300)
assert e == "SSH 公钥认证被服务器拒绝（用户名 no-such-user-x 可能错误）", e

s.ok("delete_remote_host", {"id": host_id})
# A deleted host's id names no saved host: refused where it is decoded.
e = s.error("is_remote_host_connected", {"hostId": host_id})
assert "没有这个远程主机" in e, e
assert [h["alias"] for h in s.ok("list_remote_hosts")] == ["wrong-user"]
s.finish()
print("done", flush=True)
PY
