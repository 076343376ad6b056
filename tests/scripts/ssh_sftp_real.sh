#!/bin/bash
# Browsing and changing a host's files over SFTP against Debian's sshd and its
# sftp-server on loopback: list the start directory and absolute paths (order,
# modes, links, parents), make a directory, rename, change modes and remove a
# file, each checked on the disk behind the server, and the failures in the
# user's words. Everything goes through brinvel-invoke --script.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
sshd_test_begin

sshd_start_sftp

# What the host holds.
R="$REMOTE_HOME"
mkdir -p "$R/src" "$R/Docs" "$R/sub dir/inner"
printf 'bee' >"$R/b.txt"
printf 'a' >"$R/A.txt"
printf 'readme!' >"$R/README"
printf 'x' >"$R/.bashrc"
ln -s "$R/sub dir" "$R/link"
chmod 0640 "$R/b.txt"
touch -d '2024-01-02 03:04:05 UTC' "$R/A.txt"

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$R" "$SCRIPT_DIR/lib" <<'PY' || fail "the conversation"
import os, stat, sys

INVOKE, WORK, USER, PORT, R, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                             "username": USER, "authMethod": "key",
                                             "privateKeyPath": f"{WORK}/client_key"}})
# Not connected: every command says so, after the argument checks.
assert s.refused("sftp_list_dir", {"hostId": host, "path": "~"}) == f"Remote host {host} 未连接"
assert s.refused("sftp_rename", {"hostId": host, "path": "/a", "newName": "x/y"}) == "名称不能包含路径分隔符"
s.call("connect_remote_host", {"input": {"hostId": host}}, seconds=150)
real = os.path.realpath(R)

# The start directory, by every spelling of it.
for p in ["", "~", "  ~  "]:
    listing = s.call("sftp_list_dir", {"hostId": host, "path": p})
    assert listing["cwd"] == real, (p, listing["cwd"])
# The connect itself may leave files of its own (the probe's npm cache): only ours are compared.
ours = {"Docs", "src", "sub dir", ".bashrc", "A.txt", "b.txt", "link", "README"}
names = [e["name"] for e in listing["entries"] if e["name"] in ours]
assert names == ["Docs", "src", "sub dir", ".bashrc", "A.txt", "b.txt", "link", "README"], names
assert not {".", ".."} & {e["name"] for e in listing["entries"]}
by = {e["name"]: e for e in listing["entries"]}
assert list(by["A.txt"].keys()) == ["name", "path", "isDir", "isSymlink", "size", "mtime", "permissions"]
mode = stat.filemode(os.stat(f"{R}/A.txt").st_mode)
assert by["A.txt"] == {"name": "A.txt", "path": f"{real}/A.txt", "isDir": False, "isSymlink": False, "size": 1,
                       "mtime": 1704164645, "permissions": mode}, by["A.txt"]
assert by["b.txt"]["permissions"] == "-rw-r-----", by["b.txt"]
assert by["Docs"]["isDir"] and by["Docs"]["permissions"].startswith("d"), by["Docs"]
assert by["link"]["isSymlink"] and not by["link"]["isDir"] and by["link"]["permissions"].startswith("l"), by["link"]
assert listing["parent"] == os.path.dirname(real), listing["parent"]

# Relative to the start directory, through a link, and the root.
sub = s.call("sftp_list_dir", {"hostId": host, "path": "~/sub dir"})
assert sub["cwd"] == f"{real}/sub dir" and [e["name"] for e in sub["entries"]] == ["inner"], sub
assert s.call("sftp_list_dir", {"hostId": host, "path": f"{real}/link"})["cwd"] == f"{real}/sub dir"
root = s.call("sftp_list_dir", {"hostId": host, "path": "/"})
assert root["cwd"] == "/" and root["parent"] is None and any(e["path"] == "/etc" for e in root["entries"]), root["cwd"]
assert s.call("sftp_list_dir", {"hostId": host, "path": f"{real}/"})["cwd"] == real
e = s.refused("sftp_list_dir", {"hostId": host, "path": f"{real}/missing"})
assert e.startswith(f"解析远程路径失败 {real}/missing: ") or e.startswith(f"读取远程目录失败 {real}/missing: "), e

# Make a directory, rename it and a file, change modes, remove a file.
assert s.call("sftp_make_dir", {"hostId": host, "parentPath": real + "/", "name": "new"}) == f"{real}/new"
assert os.path.isdir(f"{R}/new")
e = s.refused("sftp_make_dir", {"hostId": host, "parentPath": real, "name": "new"})
assert e.startswith(f"远端创建目录失败 {real}/new: "), e
assert s.call("sftp_rename", {"hostId": host, "path": f"{real}/new/", "newName": "renamed"}) == f"{real}/renamed"
assert os.path.isdir(f"{R}/renamed") and not os.path.exists(f"{R}/new")
assert s.call("sftp_rename", {"hostId": host, "path": f"{real}/README", "newName": "READ ME.md"}) == f"{real}/READ ME.md"
assert open(f"{R}/READ ME.md").read() == "readme!"
e = s.refused("sftp_rename", {"hostId": host, "path": f"{real}/gone", "newName": "x"})
assert e.startswith("远端重命名失败: "), e

before = os.stat(f"{R}/READ ME.md")
s.call("sftp_chmod", {"hostId": host, "path": f"{real}/READ ME.md", "mode": " 4755 "})
after = os.stat(f"{R}/READ ME.md")
assert stat.S_IMODE(after.st_mode) == 0o4755 and stat.S_ISREG(after.st_mode), oct(after.st_mode)
assert (after.st_size, after.st_mtime) == (before.st_size, before.st_mtime)
s.call("sftp_chmod", {"hostId": host, "path": f"{real}/renamed", "mode": "700"})
assert stat.S_ISDIR(os.stat(f"{R}/renamed").st_mode) and stat.S_IMODE(os.stat(f"{R}/renamed").st_mode) == 0o700
e = s.refused("sftp_chmod", {"hostId": host, "path": f"{real}/gone", "mode": "644"})
assert e.startswith(f"读取远端文件属性失败 {real}/gone: "), e
assert s.refused("sftp_chmod", {"hostId": host, "path": f"{real}/b.txt", "mode": "75a"}) == \
    "权限格式不正确：75a（应为 3-4 位八进制，如 755）"

s.call("sftp_remove_file", {"hostId": host, "path": f"{real}/b.txt"})
assert not os.path.exists(f"{R}/b.txt")
e = s.refused("sftp_remove_file", {"hostId": host, "path": f"{real}/renamed"})
assert e.startswith(f"远端删除文件失败 {real}/renamed: ") and os.path.isdir(f"{R}/renamed"), e

# Each command closes its session and channel: many in a row stay well
# within the server's sessions per connection.
for _ in range(20):
    assert s.call("sftp_list_dir", {"hostId": host, "path": "~"})["cwd"] == real
s.call("disconnect_remote_host", {"hostId": host})
s.close()
print("ok")
PY
echo PASS
