#!/usr/bin/env bash
# The pet's rows through brinvel-invoke --script in a fresh HOME: the settings
# record round trip, a pack imported from a zip archive, listed, exported and
# imported again, a hostile archive, a damaged one and one whose image does
# not decode refused, and the memories.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

python3 - "$BIN/brinvel-invoke" "$work" <<'EOF2'
import base64, json, os, subprocess, sys, zipfile
INVOKE, WORK = sys.argv[1:]

def fail(msg):
    raise SystemExit("FAIL: " + msg)

# A 3x2 grey picture, and a file that only starts like one.
png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAAAAAC4HznGAAAADklEQVR4nGPgEpFjAGIAAcAAeUUXv8cAAAAASUVORK5CYII=")
not_png = b"\x89PNG\r\n\x1a\n" + b"\0" * 64
with zipfile.ZipFile(WORK + "/cat.zip", "w") as z:
    z.writestr("cat/manifest.json", json.dumps({"id": "x", "name": "Cat", "base": "base.png"}))
    z.writestr("cat/base.png", png)
with zipfile.ZipFile(WORK + "/evil.zip", "w") as z:
    z.writestr("manifest.json", json.dumps({"id": "x", "name": "Evil", "base": "base.png"}))
    z.writestr("../../base.png", png)
with zipfile.ZipFile(WORK + "/blank.zip", "w") as z:
    z.writestr("manifest.json", json.dumps({"id": "x", "name": "Blank", "base": "base.png"}))
    z.writestr("base.png", not_png)
# A central directory past the end of the file: libarchive fails it without a text of its own.
open(WORK + "/damaged.zip", "wb").write(base64.b64decode(
    "UEsDBBQAAAAAANp2j10sWvsyXwAAAF8AAAAIAAAAcGV0Lmpzb257ImlkejogImV2aWwiLCAibmFtZSI6ICJFdmlsIiwgInZlcnNpb24iOiAiMSIs"
    "ICJhdXRob3IiOiAieCIvdG1wL3M0c3BjZS1ldC16aXBhYnNQSwUGAAAAAAQABAD2AAAAWgEAAAAA"))

def script(calls):
    """The replies of one --script run by call index; imports run off the
    window's thread, so a run's calls may answer out of order."""
    p = subprocess.run([INVOKE, "--script"], input="\n".join(json.dumps({"id": i, "cmd": c, "args": a})
                       for i, (c, a) in enumerate(calls)) + "\n", capture_output=True, text=True, timeout=120)
    replies = {json.loads(l)["id"]: json.loads(l) for l in p.stdout.splitlines() if "id" in json.loads(l)}
    if len(replies) != len(calls):
        fail("replies %r\n%s" % (replies, p.stderr))
    return replies

calls = [
    ("pet_get_config", {}),
    ("pet_pack_import", {"srcPath": WORK + "/cat.zip"}),
    ("pet_pack_import", {"srcPath": WORK + "/evil.zip"}),
    ("pet_memory_count", {}),
    ("pet_memory_create", {"input": {"content": " likes tea ", "source": "manual", "pinned": True}}),
    ("pet_memory_create", {"input": {"content": "likes tea"}}),
    ("pet_memory_count", {}),
    ("pet_memory_create", {"input": {"content": "  "}}),
    ("pet_pack_import", {"srcPath": WORK + "/blank.zip"}),
    ("pet_pack_import", {"srcPath": WORK + "/damaged.zip"}),
]
replies = script(calls)
config = replies[0]["ok"]
if len(config) != 38 or config["activePackId"] != "spirit" or config["equipped"] != {}:
    fail("config %r" % config)
pack = replies[1]["ok"]
if pack["manifest"]["name"] != "Cat" or not pack["assets"]["base.png"].startswith("data:image/png;base64,"):
    fail("import %r" % replies[1])
if replies[2].get("error") != "角色包内含非法路径: ../../base.png":
    fail("the hostile archive: %r" % replies[2])
listed = script([("pet_pack_list", {})])[0]
if os.path.exists(WORK + "/base.png") or [x["manifest"]["name"] for x in listed["ok"]] != ["Cat"]:
    fail("list %r" % listed)
if replies[4]["ok"]["content"] != "likes tea" or not replies[4]["ok"]["pinned"] or replies[5]["ok"]["id"] != replies[4]["ok"]["id"]:
    fail("memories %r %r" % (replies[4], replies[5]))
if replies[6]["ok"] != 1 or replies[7].get("error") != "参数无效: 记忆内容不能为空":
    fail("count or empty content %r %r" % (replies[6], replies[7]))
if not replies[8].get("error", "").startswith("素材 base.png 无法使用: PNG 解码失败: "):
    fail("a pack whose image does not decode: %r" % replies[8])
if not replies[9].get("error", "").startswith("角色包解压失败: "):
    fail("the damaged archive: %r" % replies[9])

# A second process: the record written and the pack exported and imported again.
changed = dict(config, scale=1.25, posX=-1, persona="calm")
pid = pack["manifest"]["id"]
calls = [
    ("pet_set_config", {"config": changed}),
    ("pet_get_config", {}),
    ("pet_pack_export", {"id": pid, "destPath": WORK + "/cat.aipet"}),
    ("pet_pack_import", {"srcPath": WORK + "/cat.aipet"}),
    ("pet_pack_delete", {"id": pid}),
    ("pet_pack_delete", {"id": "../x"}),
    ("pet_set_config", {"config": {k: v for k, v in config.items() if k != "wander"}}),
]
replies = script(calls)
if replies[1]["ok"] != changed:
    fail("the record read back %r" % replies[1])
if replies[3]["ok"]["assets"] != pack["assets"] or replies[3]["ok"]["manifest"]["id"] == pid:
    fail("export and import again %r" % replies[3])
if replies[4]["ok"] is not True or replies[5].get("error") != "非法角色 id":
    fail("delete %r %r" % (replies[4], replies[5]))
if "wander" not in replies[6].get("error", ""):
    fail("a record without a key: %r" % replies[6])
print("pet_invoke: ok")
EOF2
