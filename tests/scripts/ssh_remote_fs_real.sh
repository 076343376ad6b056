#!/bin/bash
# A host's files through its shell against Debian's sshd on loopback: testing
# for and creating directories (trimmed, nested, in the home directory),
# creating, renaming and deleting entries with every refusal in the user's
# words, names that start with "-" or hold quotes taken literally, an image
# read as a data URL, and whole-file reads up to the file limit and refused
# past it by their size. Each change is checked on the disk behind the
# server; everything goes through brinvel-invoke --script.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
sshd_test_begin

sshd_start_sftp
R="$REMOTE_HOME"
mkdir -p "$R/top/keep"
printf 'old content' >"$R/top/taken.txt"
printf '\x89PNG\r\n\x1a\n-pixels-' >"$R/top/icon.PNG"
printf 'text' >"$R/top/notes.txt"
printf 'x' >"$R/top/README"
head -c 9437184 /dev/zero >"$R/top/nine-mib.txt"
head -c 8388608 /dev/zero | tr '\0' 'a' >"$R/top/eight-mib.txt"

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$R" "$SCRIPT_DIR/lib" <<'PY' || fail "the conversation"
import base64, json, os, sys
INVOKE, WORK, USER, PORT, R, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                               "username": USER, "authMethod": "key",
                                               "privateKeyPath": f"{WORK}/client_key"}})
H = {"hostId": host}
def text(e):
    return json.dumps(e, ensure_ascii=False)

# Not connected: the rows that test the connection first say so.
for cmd, args in (("check_remote_directory_exists", {"path": "~"}),
                  ("create_remote_directory", {"parentPath": "", "name": "x"}),
                  ("ensure_remote_directory", {"path": "~/x"})):
    assert "远程主机未连接" in text(s.refused(cmd, {**H, **args})), cmd
s.call("connect_remote_host", {"input": {"hostId": host}}, 150)

# Directories exist for "~" and absolute paths, not for files or missing paths.
for path, found in (("~", True), (R + "/top", True), ("~/top/keep", True), (R + "/top/taken.txt", False),
                    ("~/missing", False)):
    assert s.call("check_remote_directory_exists", {**H, "path": path}) is found, path

# Creating directories: trimmed names, nested names, the home directory for an empty parent.
assert s.call("create_remote_directory", {**H, "parentPath": "~/top", "name": "  made  "}) == R + "/top/made"
assert s.call("create_remote_directory", {**H, "parentPath": R + "/top", "name": "a/b"}) == R + "/top/a/b"
assert s.call("create_remote_directory", {**H, "parentPath": "", "name": "at home"}) == R + "/at home"
assert s.call("create_remote_directory", {**H, "parentPath": "~/top", "name": "made"}) == R + "/top/made"
assert os.path.isdir(R + "/top/a/b") and os.path.isdir(R + "/at home")
for name, why in (("", "目录名不能为空"), ("../x", "目录名禁止包含 .."), ("x..y", "目录名禁止包含 .."),
                  ("/abs", "目录名不能以 / 开头（请用绝对路径模式）")):
    assert why in text(s.refused("create_remote_directory", {**H, "parentPath": "~", "name": name})), name
assert "创建目录失败（exit=" in text(s.refused("create_remote_directory",
                                                {**H, "parentPath": R + "/top/taken.txt", "name": "in"}))
s.call("ensure_remote_directory", {**H, "path": "~/a b/c"})
s.call("ensure_remote_directory", {**H, "path": R + "/it's"})
assert os.path.isdir(R + "/a b/c") and os.path.isdir(R + "/it's")
assert "路径不能为空" in text(s.refused("ensure_remote_directory", {**H, "path": "   "}))

# Files: created empty, never over an existing one; names are taken literally.
top = R + "/top"
assert s.call("create_remote_file", {**H, "parentPath": top + "/", "name": "new.txt"}) == top + "/new.txt"
assert os.path.getsize(top + "/new.txt") == 0
for name in ("-n", "it's $(x)"):
    assert s.call("create_remote_file", {**H, "parentPath": top, "name": name}) == top + "/" + name
    assert os.path.exists(os.path.join(top, name)), name
e = s.refused("create_remote_file", {**H, "parentPath": top, "name": "taken.txt"})
assert "新建文件失败" in text(e), e
assert open(top + "/taken.txt").read() == "old content"
assert "文件名不能包含路径分隔符" in text(s.refused("create_remote_file", {**H, "parentPath": top, "name": "a/b"}))

# Renaming stays in the directory and never replaces what is there.
assert s.call("rename_remote_path", {**H, "path": top + "/made/", "newName": "renamed"}) == top + "/renamed"
assert os.path.isdir(top + "/renamed") and not os.path.exists(top + "/made")
assert s.call("rename_remote_path", {**H, "path": top + "/-n", "newName": "-m"}) == top + "/-m"
assert "目标名称已存在" in text(s.refused("rename_remote_path", {**H, "path": top + "/new.txt", "newName": "taken.txt"}))
assert open(top + "/taken.txt").read() == "old content" and os.path.exists(top + "/new.txt")
assert "名称不能包含路径分隔符" in text(s.refused("rename_remote_path", {**H, "path": top + "/new.txt", "newName": "x/y"}))
assert "改名失败" in text(s.refused("rename_remote_path", {**H, "path": top + "/gone", "newName": "still-gone"}))

# Deleting: the root and the home directory are refused, anything else goes with its content.
for path in ("/", "///", "", "~", "~/", "$HOME", "$HOME/"):
    assert "拒绝删除危险路径" in text(s.refused("delete_remote_path", {**H, "path": path})), path
assert s.call("delete_remote_path", {**H, "path": top + "/renamed"}) is None
assert s.call("delete_remote_path", {**H, "path": top + "/-m"}) is None
assert s.call("delete_remote_path", {**H, "path": top + "/never-there"}) is None
assert not os.path.exists(top + "/renamed") and not os.path.exists(top + "/-m") and os.path.isdir(top + "/keep")

# Images as data URLs; other files are refused before anything is read.
url = s.call("read_remote_file_as_data_url", {**H, "path": top + "/icon.PNG"})
assert url.startswith("data:image/png;base64,"), url
assert base64.b64decode(url.split(",", 1)[1]) == open(top + "/icon.PNG", "rb").read()
assert "不支持的图片类型: .txt" in text(s.refused("read_remote_file_as_data_url", {**H, "path": top + "/notes.txt"}))
e = s.refused("read_remote_file_as_data_url", {**H, "path": top + "/README"})
assert "不支持的图片类型: ." in text(e) and "README" not in text(e), e
assert "远程文件不存在" in text(s.refused("read_remote_file_as_data_url", {**H, "path": top + "/gone.png"}))

# A whole-file read: up to the 8 MiB file limit; over it, refused in that limit's terms.
assert s.call("read_remote_text_file", {**H, "path": top + "/eight-mib.txt"}, 120) == "a" * 8388608
e = s.refused("read_remote_text_file", {**H, "path": top + "/nine-mib.txt"})
assert "远程文件过大 (9437184 bytes > 8 MB)" in text(e), e

# A name that is not UTF-8 is listed marked, with U+FFFD for its bytes; no
# row acts on that shown name, each says why, and the file stays.
bad = os.fsencode(top) + b"/bad\xffname"
with open(bad, "wb") as f:
    f.write(b"kept")
listing = s.call("list_remote_directory", {**H, "path": top})
shown = [e for e in listing["entries"] if e["notUtf8"]]
assert [e["name"] for e in shown] == ["bad\ufffdname"], listing
for row, extra in (("read_remote_text_file", {}), ("delete_remote_path", {}), ("write_remote_text_file", {"content": "x"}),
                   ("rename_remote_path", {"newName": "good"}), ("sftp_remove_file", {})):
    e = s.refused(row, {**H, "path": shown[0]["path"], **extra})
    assert "路径包含非 UTF-8 字符，无法按列出的名称操作" in text(e), (row, e)
assert open(bad, "rb").read() == b"kept" and not os.path.exists(top + "/good")
os.remove(bad)
# The same for a folder such a name holds: nothing is made in it, or beside it.
bad_dir = os.fsencode(top) + b"/dir\xfe"
os.mkdir(bad_dir)
shown = [e for e in s.call("list_remote_directory", {**H, "path": top})["entries"] if e["notUtf8"]]
assert [e["name"] for e in shown] == ["dir\ufffd"] and shown[0]["isDir"], shown
for row in ("create_remote_file", "create_remote_directory", "sftp_make_dir"):
    e = s.refused(row, {**H, "parentPath": shown[0]["path"], "name": "made"})
    assert "路径包含非 UTF-8 字符，无法按列出的名称操作" in text(e), (row, e)
assert os.listdir(bad_dir) == [] and not os.path.exists(top + "/dir\ufffd")
os.rmdir(bad_dir)

# The listing of the directory shows what is left.
listing = s.call("list_remote_directory", {**H, "path": "~/top"})
assert listing["cwd"] == top and [e["name"] for e in listing["entries"] if e["isDir"]] == ["a", "keep"], listing
s.call("disconnect_remote_host", H)
s.close()
print("ok")
PY
echo "a host's files through its shell: ok"
