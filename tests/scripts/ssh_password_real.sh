#!/bin/bash
# Password sign-in against Debian's sshd on loopback: a user made for the test
# (useradd and chpasswd, so the test runs as root; the user is removed after)
# signs in with the password typed into the connect request, runs a command on
# the host, and the connection test does the same; a wrong password is the
# server's refusal naming the user, and no password at all (no keyring in the
# test) is refused before a connection is opened.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
PORT=
WORK=$(mktemp -d)
PW_USER="brinvelpw$$"
made_user=""
source "$HERE/lib/sshd.bash" || exit 1
cleanup() {
  sshd_stop
  if [ -n "$made_user" ]; then userdel "$PW_USER" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1

if [ ! -x "$SSHD" ] || ! command -v useradd >/dev/null || [ "$(id -u)" -ne 0 ]; then
  skip_requested ssh && skip_peer ssh "password sign-in needs OpenSSH's server and root to make a user"
  fail "password sign-in needs OpenSSH's server and root to make a test user (BRINVEL_SKIP_PEERS=ssh skips)"
fi

sshd_prepare host_a
PASSWORD="pw with 'quotes' $(date +%s%N)"
useradd -M -d "$WORK/pw-home" -s /bin/sh "$PW_USER" || fail "useradd"
made_user=1
printf '%s:%s\n' "$PW_USER" "$PASSWORD" | chpasswd || fail "chpasswd"
mkdir -p "$WORK/pw-home"
chown "$PW_USER" "$WORK/pw-home"
printf 'signed in with a password' >"$WORK/pw-home/hello.txt"
chown "$PW_USER" "$WORK/pw-home/hello.txt"
sshd_write_config "$S/sshd_a.conf" "$S/host_a"
# This server takes passwords of the test's user only.
sed -i -e 's/^PasswordAuthentication no/PasswordAuthentication yes/' -e "s/^AllowUsers .*/AllowUsers $PW_USER/" \
  -e "s|^SetEnv HOME=.*|SetEnv HOME=$WORK/pw-home|" "$S/sshd_a.conf"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
sshd_start "$S/sshd_a.conf"

python3 - "$INVOKE" "$PW_USER" "$PORT" "$PASSWORD" "$HERE/lib" <<'PY' || fail "the conversation"
import json, sys
INVOKE, USER, PORT, PASSWORD, LIB = sys.argv[1:6]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "by password", "hostname": "127.0.0.1", "port": int(PORT),
                                               "username": USER, "authMethod": "password"}})
def text(e):
    return json.dumps(e, ensure_ascii=False)

e = s.refused("connect_remote_host", {"input": {"hostId": host}}, 150)
assert "password 认证缺少 password 参数（且 OS Keychain 中没有记住的密码）" in text(e), e
e = s.refused("connect_remote_host", {"input": {"hostId": host, "password": PASSWORD + "x"}}, 150)
assert f"SSH 密码认证被服务器拒绝（用户名 {USER} 或密码错误）" in text(e), e
assert s.call("is_remote_host_connected", {"hostId": host}) is False

s.call("connect_remote_host", {"input": {"hostId": host, "password": PASSWORD}}, 150)
assert s.call("is_remote_host_connected", {"hostId": host}) is True
assert s.call("read_remote_text_file", {"hostId": host, "path": "~/hello.txt"}) == "signed in with a password"
s.call("disconnect_remote_host", {"hostId": host})

test = {"hostname": "127.0.0.1", "port": int(PORT), "username": USER, "authMethod": "password"}
s.call("test_remote_host_connection", {"input": {**test, "password": PASSWORD}}, 150)
e = s.refused("test_remote_host_connection", {"input": {**test, "password": "wrong"}}, 150)
assert "SSH 密码认证被服务器拒绝" in text(e), e
s.close()
print("ok")
PY
echo "password sign-in on an SSH host: ok"
