#!/bin/bash
# PuTTY key files against Debian's sshd on loopback: puttygen (Debian's
# putty-tools) makes Ed25519, ECDSA and RSA keys in both file versions (2:
# SHA-1 key derivation, 3: Argon2id), with and without a passphrase; each
# signs in with the right passphrase and runs a command on the host. A wrong
# or missing passphrase, and a file whose MAC no longer matches, are refused
# in the user's words before the server sees a request.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$HERE/lib/sshd.bash" || exit 1
sshd_test_begin

if ! command -v puttygen >/dev/null; then
  skip_requested ssh && skip_peer ssh "puttygen (putty-tools) is not installed"
  fail "puttygen is not installed (scripts/install-deps installs putty-tools; BRINVEL_SKIP_PEERS=ssh skips)"
fi
sshd_start_sftp
printf 'signed in with a PuTTY key' >"$REMOTE_HOME/hello.txt"
K="$WORK/ppk"
mkdir -p "$K"
printf 'a phrase with spaces' >"$K/pass"
: >"$K/empty"
for kind in ed25519 ecdsa rsa; do
  for version in 2 3; do
    for lock in pass empty; do
      key="$K/$kind-v$version-$lock.ppk"
      bits=()
      [ "$kind" = rsa ] && bits=(-b 2048)
      [ "$kind" = ecdsa ] && bits=(-b 256)
      puttygen -q -t "$kind" "${bits[@]}" -o "$key" --new-passphrase "$K/$lock" --ppk-param "version=$version" \
        || fail "puttygen $key"
      head -1 "$key" | grep -q "^PuTTY-User-Key-File-$version: " || fail "$key is not a version $version file"
      puttygen "$key" --old-passphrase "$K/$lock" -O public-openssh >>"$S/authorized_keys" || fail "public key of $key"
    done
  done
done
# One file whose private part was changed after it was written.
python3 - "$K/ed25519-v3-empty.ppk" "$K/tampered.ppk" <<'PY' || fail "the tampered file"
import sys
lines = open(sys.argv[1]).read().splitlines()
at = next(i for i, l in enumerate(lines) if l.startswith("Private-Lines: ")) + 1
# One bit of the private key flipped: the MAC no longer matches.
lines[at] = ("B" if lines[at][0] != "B" else "C") + lines[at][1:]
open(sys.argv[2], "w").write("\n".join(lines) + "\n")
PY

python3 - "$INVOKE" "$USER_NAME" "$PORT" "$K" "$HERE/lib" <<'PY' || fail "the conversation"
import glob, json, os, sys
INVOKE, USER, PORT, K, LIB = sys.argv[1:6]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402
PHRASE = open(os.path.join(K, "pass")).read()

s = Script(INVOKE)
def host_for(path):
    return s.call("create_remote_host", {"input": {"alias": os.path.basename(path), "hostname": "127.0.0.1",
                                                   "port": int(PORT), "username": USER, "authMethod": "key",
                                                   "privateKeyPath": path}})
def text(e):
    return json.dumps(e, ensure_ascii=False)

keys = sorted(glob.glob(os.path.join(K, "*-v*-*.ppk")))
assert len(keys) == 12, keys
for path in keys:
    host = host_for(path)
    locked = path.endswith("-pass.ppk")
    if locked:
        for wrong in (None, "not the phrase"):
            args = {"hostId": host} if wrong is None else {"hostId": host, "passphrase": wrong}
            e = text(s.refused("connect_remote_host", {"input": args}, 150))
            assert e.find(f"加载私钥失败 ({path}): PuTTY 私钥") >= 0, (path, e)
    s.call("connect_remote_host", {"input": {"hostId": host, **({"passphrase": PHRASE} if locked else {})}}, 150)
    assert s.call("read_remote_text_file", {"hostId": host, "path": "~/hello.txt"}) == "signed in with a PuTTY key", path
    s.call("disconnect_remote_host", {"hostId": host})
    print(os.path.basename(path), "ok")

tampered = os.path.join(K, "tampered.ppk")
e = text(s.refused("connect_remote_host", {"input": {"hostId": host_for(tampered)}}, 150))
assert f"加载私钥失败 ({tampered}): PuTTY 私钥文件已损坏（MAC 校验失败）" in e, e
s.close()
print("ok")
PY
echo "PuTTY key files on an SSH host: ok"
