#!/bin/bash
# Project files of an SSH host against Debian's sshd on loopback (a free
# port): the workspace list names the host, a directory lists through the
# remote shell (folders first, the parent, names with blanks and quotes, "~"
# for the home folder), a file is read and saved back, and a folder that does
# not exist, a hostile path and a host that is not connected are refused.
# The same folder listed locally gives the same names, a name holding a
# newline among them, while the host's ~/.bashrc prints on both streams.
# Every step goes through brinvel-invoke --script.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
sshd_test_begin

sshd_prepare host_a
sshd_write_config "$S/sshd.conf" "$S/host_a"
sshd_client_env

PROJ="$WORK/proj"
mkdir -p "$PROJ/src" "$PROJ/Zeta dir" "$PROJ/a'quote" "$PROJ/new
line dir"
printf 'export const x = 1;\n' > "$PROJ/src/main.ts"
printf 'hello\n' > "$PROJ/README.md"
printf 'b\n' > "$PROJ/b file.txt"
touch "$WORK/marker-should-stay"

sshd_start "$S/sshd.conf"
sshd_chatty_shell

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$PROJ" "$LIB" <<'PY' || fail "the conversation"
import os, sys

INVOKE, WORK, USER, PORT, PROJ, LIB = sys.argv[1:7]
sys.path.insert(0, LIB)
from invoke_script import Script

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                             "username": USER, "authMethod": "key",
                                             "privateKeyPath": f"{WORK}/client_key"}})
workspaces = s.call("list_workspaces")
assert [w["kind"] for w in workspaces] == ["local", "remote"], workspaces
assert workspaces[1]["remote_host_id"] == host and workspaces[1]["display_name"] == "loopback", workspaces

e = s.refused("list_remote_directory", {"hostId": host, "path": PROJ})
assert e == "远程主机未连接", e
s.call("connect_remote_host", {"input": {"hostId": host}}, seconds=150)

listing = s.call("list_remote_directory", {"hostId": host, "path": PROJ + "/"})
names = [(x["name"], x["isDir"]) for x in listing["entries"]]
assert names == [("a'quote", True), ("new\nline dir", True), ("src", True), ("Zeta dir", True), ("b file.txt", False),
                 ("README.md", False)], names
assert listing["cwd"] == PROJ and listing["parent"] == WORK, listing
assert listing["entries"][3]["path"] == PROJ + "/Zeta dir", listing

local = s.call("list_directory", {"path": PROJ})
assert sorted(x["name"] for x in local) == sorted(n for n, _ in names), local

inner = s.call("list_remote_directory", {"hostId": host, "path": PROJ + "/a'quote"})
assert inner["cwd"] == PROJ + "/a'quote" and inner["entries"] == [], inner
home = s.call("list_remote_directory", {"hostId": host, "path": "~"})
assert home["cwd"] == WORK + "/remote-home", home  # the host's own HOME (lib/sshd.bash)
root = s.call("list_remote_directory", {"hostId": host, "path": "/"})
assert root["parent"] is None and any(x["path"] == "/etc" for x in root["entries"]), root["parent"]

# A path is one word on the host: nothing in it runs.
hostile = PROJ + "/$(touch " + WORK + "/pwned)"
e = s.refused("list_remote_directory", {"hostId": host, "path": hostile})
assert e.startswith("远程目录不可访问（exit="), e
assert not os.path.exists(WORK + "/pwned"), "a command substitution ran"
e = s.refused("list_remote_directory", {"hostId": host, "path": PROJ + "/missing"})
assert e.startswith("远程目录不可访问（exit="), e

text = s.call("read_remote_text_file", {"hostId": host, "path": PROJ + "/src/main.ts"})
assert text == "export const x = 1;\n", text
s.call("write_remote_text_file", {"hostId": host, "path": PROJ + "/src/main.ts", "content": "export const x = 2;\n"})
assert open(PROJ + "/src/main.ts").read() == "export const x = 2;\n"
assert s.call("read_text_file", {"path": PROJ + "/src/main.ts"}) == "export const x = 2;\n"
s.close()
print("files_remote_real: ok")
PY
