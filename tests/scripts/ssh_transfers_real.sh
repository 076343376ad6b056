#!/bin/bash
# SFTP transfers against Debian's sshd and its sftp-server on loopback:
# uploads and downloads report progress and end "done" with the bytes
# intact; an existing destination is replaced only by a complete copy; a
# cancelled or failed copy (the server refusing a write part way, the SFTP
# server gone mid-copy) leaves neither a ".part" on either end nor a changed
# destination; failures (those, a missing folder) arrive as "error" events in
# the user's and the server's words.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
sshd_test_begin

# Debian's sftp-server under a file size limit when the test writes one into
# the server's home ("ulimit -f", KiB): a write past it fails (EFBIG, the
# signal ignored) and the server refuses it, as on a full disk.
# Each server notes its pid, so the test can end the one serving a copy.
cat >"$WORK/sftp-subsystem" <<SUB
#!/bin/bash
echo \$\$ >>"$WORK/sftp-pids"
trap '' XFSZ
if [ -f "$WORK/remote-home/.fsize-limit" ]; then ulimit -f "\$(cat "$WORK/remote-home/.fsize-limit")"; fi
exec "$SFTP_SERVER" -d "$WORK/remote-home"
SUB
chmod +x "$WORK/sftp-subsystem"
sshd_start_sftp "$WORK/sftp-subsystem"

mkdir -p "$WORK/local" "$REMOTE_HOME/up"
head -c 5000000 /dev/urandom >"$WORK/local/big.bin"
: >"$WORK/local/empty.txt"
head -c 200000000 /dev/zero >"$REMOTE_HOME/huge.bin"
echo "old remote" >"$REMOTE_HOME/up/big.bin"
echo "old local" >"$WORK/local/huge.bin"

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$(realpath "$REMOTE_HOME")" "$SCRIPT_DIR/lib" <<'PY' || fail "the conversation"
import hashlib, os, sys

INVOKE, WORK, USER, PORT, R, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script

def digest(p):
    return hashlib.sha256(open(p, "rb").read()).hexdigest()

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                             "username": USER, "authMethod": "key",
                                             "privateKeyPath": f"{WORK}/client_key"}})
s.call("connect_remote_host", {"input": {"hostId": host}}, seconds=150)
final = lambda i: s.wait_event("sftp-transfer-progress", lambda p: p["id"] == i and p["status"] != "running", 120)

# Upload over an existing file, an empty file and a missing one, in order.
ids = s.call("sftp_upload", {"hostId": host, "localPaths": [f"{WORK}/local/big.bin", f"{WORK}/local/empty.txt",
                                                             f"{WORK}/local/missing"], "remoteDir": f"{R}/up/"})
assert len(ids) == 3 and ids == sorted(ids), ids
done = final(ids[0])
assert done == {"id": ids[0], "kind": "upload", "name": "big.bin", "transferred": 5000000, "total": 5000000,
                "status": "done", "error": None, "target": f"{R}/up/"}, done
assert digest(f"{R}/up/big.bin") == digest(f"{WORK}/local/big.bin")
assert not os.path.exists(f"{R}/up/big.bin.part")
running = [e["payload"] for e in s.events if e["payload"]["id"] == ids[0] and e["payload"]["status"] == "running"]
assert running and running[-1]["transferred"] == 5000000, running[-1:]
assert final(ids[1])["status"] == "done" and os.path.getsize(f"{R}/up/empty.txt") == 0
assert not [e for e in s.events if e["payload"]["id"] == ids[1] and e["payload"]["status"] == "running"]
e = final(ids[2])
assert e["status"] == "error" and e["error"].startswith(f"读取本地文件信息失败 {WORK}/local/missing: "), e

# Uploads keep many writes in flight: sizes around one write (32 KiB) and the
# writes in flight (2 MiB), and a large odd one, all at once over the one
# connection, arrive byte for byte and are the only files left.
sizes = (1, 32767, 32768, 32769, 2 * 1024 * 1024 - 1, 2 * 1024 * 1024, 2 * 1024 * 1024 + 1, 9437191, 24 * 1024 * 1024 + 3)
os.makedirs(f"{WORK}/sized-up")
for n in sizes:
    with open(f"{WORK}/sized-up/up-{n}.bin", "wb") as f:
        f.write(os.urandom(n))
os.makedirs(f"{R}/sized-up")
ids = s.call("sftp_upload", {"hostId": host, "localPaths": [f"{WORK}/sized-up/up-{n}.bin" for n in sizes],
                             "remoteDir": f"{R}/sized-up"})
for n, i in zip(sizes, ids):
    d = final(i)
    assert d["status"] == "done" and d["transferred"] == n, (n, d)
    assert digest(f"{R}/sized-up/up-{n}.bin") == digest(f"{WORK}/sized-up/up-{n}.bin"), n
assert sorted(os.listdir(f"{R}/sized-up")) == sorted(f"up-{n}.bin" for n in sizes), os.listdir(f"{R}/sized-up")

# The server refuses a write part way (its file size limit, 3000 KiB): the
# upload ends "error" in the server's words, after some bytes and short of the
# whole, and the existing destination keeps its bytes.
with open(f"{R}/.fsize-limit", "w") as f:
    f.write("3000")
with open(f"{R}/sized-up/big.bin", "w") as f:
    f.write("old remote\n")
e = final(s.call("sftp_upload", {"hostId": host, "localPaths": [f"{WORK}/local/big.bin"], "remoteDir": f"{R}/sized-up"})[0])
assert e["status"] == "error" and e["error"] == "写入远端失败: Failure: SFTP server: Failure", e
assert open(f"{R}/sized-up/big.bin").read() == "old remote\n"
assert not os.path.exists(f"{R}/sized-up/big.bin.part")
assert all(p["payload"]["transferred"] <= 3000 * 1024 for p in s.events
           if p["payload"]["id"] == e["id"] and p["payload"]["status"] == "running")
os.remove(f"{R}/.fsize-limit")
# A folder the server does not have: the open is refused in its words.
e = final(s.call("sftp_upload", {"hostId": host, "localPaths": [f"{WORK}/local/big.bin"], "remoteDir": f"{R}/nowhere"})[0])
assert e["status"] == "error" and e["error"] == f"远端创建文件失败 {R}/nowhere/big.bin.part: NoSuchFile: SFTP server: No such file", e

# Download into a new local folder, bytes intact.
i = s.call("sftp_download", {"hostId": host, "remotePath": f"{R}/up/big.bin", "localDir": f"{WORK}/down/"})
d = final(i)
assert d["status"] == "done" and d["name"] == "big.bin" and d["target"] == f"{WORK}/down/", d
assert digest(f"{WORK}/down/big.bin") == digest(f"{WORK}/local/big.bin")

# Downloads keep many reads in flight: sizes around one read (32 KiB) and the
# window of reads (2 MiB), and a large odd one, arrive byte for byte.
for n in (0, 1, 32767, 32768, 32769, 2 * 1024 * 1024 - 1, 2 * 1024 * 1024, 2 * 1024 * 1024 + 1, 9437191):
    with open(f"{R}/sized-{n}.bin", "wb") as f:
        f.write(os.urandom(n))
    i = s.call("sftp_download", {"hostId": host, "remotePath": f"{R}/sized-{n}.bin", "localDir": f"{WORK}/sized"})
    d = final(i)
    assert d["status"] == "done" and d["transferred"] == n, (n, d)
    assert digest(f"{WORK}/sized/sized-{n}.bin") == digest(f"{R}/sized-{n}.bin"), n
    assert not os.path.exists(f"{WORK}/sized/sized-{n}.bin.part"), n

# A cancelled download over an existing file leaves it as it was, and no ".part".
i = s.call("sftp_download", {"hostId": host, "remotePath": f"{R}/huge.bin", "localDir": f"{WORK}/local"})
s.wait_event("sftp-transfer-progress", lambda p: p["id"] == i and p["status"] == "running", 60)
assert s.call("sftp_transfer_cancel", {"id": i}) is None
c = final(i)
assert c["status"] == "cancelled" and c["transferred"] == 0 and c["error"] is None, c
assert open(f"{WORK}/local/huge.bin").read() == "old local\n"
assert not os.path.exists(f"{WORK}/local/huge.bin.part")

# A cancelled upload removes its remote ".part" and keeps the remote file.
with open(f"{WORK}/local/huge.bin", "wb") as f:
    f.write(b"\0" * 200000000)
i = s.call("sftp_upload", {"hostId": host, "localPaths": [f"{WORK}/local/huge.bin"], "remoteDir": f"{R}/up"})[0]
s.wait_event("sftp-transfer-progress", lambda p: p["id"] == i and p["status"] == "running", 60)
s.call("sftp_transfer_cancel", {"id": i})
assert final(i)["status"] == "cancelled"
assert not os.path.exists(f"{R}/up/huge.bin") and not os.path.exists(f"{R}/up/huge.bin.part")

# One upload's files are copied one after another by one worker: a file
# cancelled while an earlier one is still copied is never opened (a thread a
# file would have copied the empty one at once).
os.makedirs(f"{R}/queued")
first, second = s.call("sftp_upload", {"hostId": host, "localPaths": [f"{WORK}/local/huge.bin", f"{WORK}/local/empty.txt"],
                                       "remoteDir": f"{R}/queued"})
s.wait_event("sftp-transfer-progress", lambda p: p["id"] == first and p["status"] == "running", 60)
s.call("sftp_transfer_cancel", {"id": second})
s.call("sftp_transfer_cancel", {"id": first})
assert final(first)["status"] == "cancelled"
q = final(second)
assert q["status"] == "cancelled" and q["transferred"] == 0, q
assert os.listdir(f"{R}/queued") == [], os.listdir(f"{R}/queued")
# The SFTP server serving a copy ends mid-way (as when its connection
# drops): the copy ends "error" and its ".part" is gone from both ends.
def end_servers():
    for line in open(f"{WORK}/sftp-pids").read().split():
        try:
            os.kill(int(line), 9)
        except ProcessLookupError:
            pass
with open(f"{WORK}/local/huge.bin", "wb") as f:
    f.write(b"\0" * 200000000)
for kind, part in (("upload", f"{R}/up/huge.bin.part"), ("download", f"{WORK}/down/huge.bin.part")):
    if kind == "upload":
        i = s.call("sftp_upload", {"hostId": host, "localPaths": [f"{WORK}/local/huge.bin"], "remoteDir": f"{R}/up"})[0]
    else:
        i = s.call("sftp_download", {"hostId": host, "remotePath": f"{R}/huge.bin", "localDir": f"{WORK}/down"})
    s.wait_event("sftp-transfer-progress", lambda p: p["id"] == i and p["status"] == "running", 60)
    assert os.path.exists(part), kind
    end_servers()
    e = final(i)
    assert e["status"] == "error" and e["error"], (kind, e)
    assert "临时文件" not in e["error"], (kind, e)
    assert not os.path.exists(part), (kind, e)
assert not os.path.exists(f"{R}/up/huge.bin")

# Failures in words; a cancel of an unknown id is fine.
e = final(s.call("sftp_download", {"hostId": host, "remotePath": f"{R}/nope", "localDir": f"{WORK}/down"}))
assert e["status"] == "error" and e["error"].startswith(f"读取远端文件信息失败 {R}/nope: "), e
assert s.call("sftp_transfer_cancel", {"id": 999999}) is None
s.call("disconnect_remote_host", {"hostId": host})
e = final(s.call("sftp_download", {"hostId": host, "remotePath": f"{R}/huge.bin", "localDir": f"{WORK}/down"}))
assert e["error"] == f"Remote host {host} 未连接", e
s.close()
print("ok")
PY
echo PASS
