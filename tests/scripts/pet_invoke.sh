#!/usr/bin/env bash
# The pet's rows through brinvel-invoke --script in a fresh HOME: the settings
# record round trip, a pack imported from a zip archive, listed, exported and
# imported again, a hostile archive refused, and the memories.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

python3 - "$BIN/brinvel-invoke" "$work" <<'EOF2'
import json, os, subprocess, sys, zipfile
INVOKE, WORK = sys.argv[1:]

def fail(msg):
    raise SystemExit("FAIL: " + msg)

png = b"\x89PNG\r\n\x1a\n" + b"\0" * 64
with zipfile.ZipFile(WORK + "/cat.zip", "w") as z:
    z.writestr("cat/manifest.json", json.dumps({"id": "x", "name": "Cat", "base": "base.png"}))
    z.writestr("cat/base.png", png)
with zipfile.ZipFile(WORK + "/evil.zip", "w") as z:
    z.writestr("manifest.json", json.dumps({"id": "x", "name": "Evil", "base": "base.png"}))
    z.writestr("../../base.png", png)

calls = [
    ("pet_get_config", {}),
    ("pet_pack_import", {"srcPath": WORK + "/cat.zip"}),
    ("pet_pack_import", {"srcPath": WORK + "/evil.zip"}),
    ("pet_pack_list", {}),
    ("pet_memory_create", {"input": {"content": " likes tea ", "source": "manual", "pinned": True}}),
    ("pet_memory_create", {"input": {"content": "likes tea"}}),
    ("pet_memory_count", {}),
    ("pet_memory_create", {"input": {"content": "  "}}),
]
p = subprocess.run([INVOKE, "--script"], input="\n".join(json.dumps({"id": i, "cmd": c, "args": a})
                   for i, (c, a) in enumerate(calls)) + "\n", capture_output=True, text=True, timeout=120)
replies = {}
for line in p.stdout.splitlines():
    m = json.loads(line)
    if "id" in m:
        replies[m["id"]] = m
if len(replies) != len(calls):
    fail("replies %r\n%s" % (replies, p.stderr))
config = replies[0]["ok"]
if len(config) != 38 or config["activePackId"] != "spirit" or config["equipped"] != {}:
    fail("config %r" % config)
pack = replies[1]["ok"]
if pack["manifest"]["name"] != "Cat" or not pack["assets"]["base.png"].startswith("data:image/png;base64,"):
    fail("import %r" % replies[1])
if replies[2].get("error") != "角色包内含非法路径: ../../base.png":
    fail("the hostile archive: %r" % replies[2])
if os.path.exists(WORK + "/base.png") or [x["manifest"]["name"] for x in replies[3]["ok"]] != ["Cat"]:
    fail("list %r" % replies[3])
if replies[4]["ok"]["content"] != "likes tea" or not replies[4]["ok"]["pinned"] or replies[5]["ok"]["id"] != replies[4]["ok"]["id"]:
    fail("memories %r %r" % (replies[4], replies[5]))
if replies[6]["ok"] != 1 or replies[7].get("error") != "参数无效: 记忆内容不能为空":
    fail("count or empty content %r %r" % (replies[6], replies[7]))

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
p = subprocess.run([INVOKE, "--script"], input="\n".join(json.dumps({"id": i, "cmd": c, "args": a})
                   for i, (c, a) in enumerate(calls)) + "\n", capture_output=True, text=True, timeout=120)
replies = {json.loads(l)["id"]: json.loads(l) for l in p.stdout.splitlines() if "id" in json.loads(l)}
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
