#!/usr/bin/env bash
# The updater end to end through brinvel-invoke --script in a fresh HOME:
# a feed and packages served by a stand-in update server on loopback that
# cuts a body short, answers 206/416 and refuses; packages signed by the real
# minisign; the download interrupted, resumed, paused and continued; the
# checked bytes handed to the installer (an application image named by
# APPIMAGE); a tampered file and another key's signature refused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/peers.bash" || exit 1
source "$here/lib/procs.bash" || exit 1
BIN=${BRINVEL_BIN_DIR:?}
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v minisign >/dev/null; then
  skip_requested minisign && skip_peer minisign "minisign is not installed"
  fail "minisign is missing (scripts/install-deps installs it); set BRINVEL_SKIP_PEERS=minisign to skip"
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
export BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$work/srv" && mkdir -m 700 "$XDG_RUNTIME_DIR"

# Two keys without passwords; the package is an ELF-looking image of 3 MiB.
minisign -G -W -p "$work/a.pub" -s "$work/a.key" >/dev/null
minisign -G -W -p "$work/b.pub" -s "$work/b.key" >/dev/null
{ printf '\177ELF'; head -c 3145728 /dev/urandom; } >"$work/srv/pkg.bin"
minisign -S -s "$work/a.key" -m "$work/srv/pkg.bin" -x "$work/pkg.a.minisig" -t "brinvel 99.0.0" >/dev/null
minisign -S -s "$work/b.key" -m "$work/srv/pkg.bin" -x "$work/pkg.b.minisig" -t "brinvel 99.0.0" >/dev/null
# The running "application image" the installer replaces.
printf 'old image' >"$work/app.AppImage"
export APPIMAGE="$work/app.AppImage"

python3 "$here/lib/update_server.py" "$work/srv" "$work/port" 1 100000 2>"$work/server.log" &
server_pid=$!
wait_started "$server_pid" "the stand-in update server's port" test -s "$work/port"
[ -s "$work/port" ] || fail "the stand-in update server did not start"
port=$(cat "$work/port")
base="http://127.0.0.1:$port"
target=$(uname -m | sed 's/^/linux-/')
python3 - "$work" "$base" "$target" <<'EOF2'
import base64, json, sys
work, base, target = sys.argv[1:]
b64 = lambda p: base64.b64encode(open(p, "rb").read()).decode()
feed = {"version": "99.0.0", "notes": "stand-in release", "pub_date": "2026-12-01T00:00:00Z",
        "platforms": {target: {"url": base + "/cut/pkg.bin", "signature": b64(work + "/pkg.a.minisig")}},
        "mirrors": {target: [base + "/deny/pkg.bin", base + "/cut/pkg.bin", 7, base + "/slow/pkg.bin",
                              "file://" + work + "/srv/pkg.bin"]}}
json.dump(feed, open(work + "/srv/update.json", "w"))
EOF2

python3 - "$BIN/brinvel-invoke" "$work" "$base" <<'EOF2'
import base64, json, os, queue, subprocess, sys, threading, time
INVOKE, WORK, BASE = sys.argv[1:]
b64 = lambda p: base64.b64encode(open(p, "rb").read()).decode()

def fail(msg):
    raise SystemExit("FAIL: " + msg)

class Script:
    def __init__(self):
        self.p = subprocess.Popen([INVOKE, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(WORK + "/invoke.err", "w"), text=True)
        self.lines, self.events, self.n = queue.Queue(), [], 0
        threading.Thread(target=lambda: [self.lines.put(json.loads(l)) for l in self.p.stdout], daemon=True).start()

    def answer(self, cmd, args=None, timeout=60):
        self.n += 1
        self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args or {}}) + "\n")
        self.p.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                fail("no answer to " + cmd)
            if "event" in line:
                self.events.append(line)
            elif line.get("id") == self.n:
                return line

    def ok(self, cmd, args=None, timeout=60):
        r = self.answer(cmd, args, timeout)
        if "ok" not in r:
            fail("%s failed: %s" % (cmd, r))
        return r["ok"]

    def refused(self, cmd, args=None):
        r = self.answer(cmd, args)
        if "ok" in r:
            fail("%s should have failed: %s" % (cmd, r))
        return r["error"]

    def progress(self, pred, what, timeout=60):
        """The first download-progress payload (from now on) that pred accepts."""
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                e = self.events.pop(0)
                if e["event"] == "updater://download-progress" and pred(e["payload"]):
                    return e["payload"]
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                fail("no progress event for " + what)
            if "event" in line:
                self.events.append(line)

s = Script()
s.ok("set_setting", {"key": "updater.endpoints", "value": json.dumps([BASE + "/gone/update.json", BASE + "/update.json"])})
s.ok("set_setting", {"key": "updater.pubkey", "value": b64(WORK + "/a.pub")})

found = s.ok("updater_check")
if not found or found["version"] != "99.0.0":
    fail("the check found %r" % found)
rid = found["rid"]

sources = s.ok("updater_dl_sources", {"rid": rid})
urls = [x["url"] for x in sources]
if urls != [BASE + "/cut/pkg.bin", BASE + "/deny/pkg.bin", BASE + "/slow/pkg.bin", "file://" + WORK + "/srv/pkg.bin"]:
    fail("sources %r" % sources)
host = BASE.split("://")[1]
if any(x["label"] != host for x in sources[:3]) or [x["index"] for x in sources] != [0, 1, 2, 3]:
    fail("labels or indices %r" % sources)

probes = s.ok("updater_dl_probe_sources", {"rid": rid})
if [p["available"] for p in probes] != [True, False, True, None] or probes[0]["reason"] is not None:
    fail("probes %r" % probes)
# Another scheme is never requested.
if probes[3]["reason"] != "连接失败：只支持 http / https 地址":
    fail("the file:// source: %r" % probes[3])
if probes[1]["reason"] != "该源拒绝匿名下载（HTTP 403）：token required for downloads":
    fail("the refusal reason %r" % probes[1]["reason"])

# Pause while idle answers the idle record and sends no event.
if s.ok("updater_dl_pause")["status"] != "idle" or any(e["event"] == "updater://download-progress" for e in s.events):
    fail("pause while idle")

# Interrupted and resumed: the first answer of /cut stops after 100000 bytes;
# the task continues the same source with a ranged request.
size = os.path.getsize(WORK + "/srv/pkg.bin")
s.ok("updater_dl_start", {"rid": rid, "sourceIndex": 0})
done = s.progress(lambda p: p["status"] in ("done", "failed"), "the first download", 90)
if done["status"] != "done" or done["downloaded"] != size or done["total"] != size:
    fail("the cut download ended as %r" % done)
log = open(WORK + "/server.log").read()
if "GET /cut/pkg.bin bytes=100000-" not in log:
    fail("no ranged request continued the cut body:\n" + log)

part = os.path.join(WORK, "cache", "com.quendal.tauri", "updates", "99.0.0_" + "linux-" + os.uname().machine + ".part")
if open(part, "rb").read() != open(WORK + "/srv/pkg.bin", "rb").read():
    fail("the package file differs from the served one")

# Installed: the application image now holds exactly the package.
if s.ok("updater_dl_install", {"rid": rid}) is not None:
    fail("install answered a value")
if open(WORK + "/app.AppImage", "rb").read() != open(WORK + "/srv/pkg.bin", "rb").read():
    fail("the application image was not replaced by the package")
if os.stat(WORK + "/app.AppImage").st_mode & 0o777 != 0o755:
    fail("the new image is not executable")
open(WORK + "/app.AppImage", "wb").write(b"old image")

# Tampered after the download: refused, nothing installed.
data = bytearray(open(part, "rb").read())
data[5000] ^= 1
open(part, "wb").write(data)
e = s.refused("updater_dl_install", {"rid": rid})
if not e.startswith("更新包签名校验不通过（文件可能损坏或被篡改）："):
    fail("tampered package: %r" % e)
if open(WORK + "/app.AppImage", "rb").read() != b"old image":
    fail("a tampered package reached the installer")

# Pause and resume on the slow source: restart from byte 0, pause once some
# bytes are in, resume with a ranged request.
s.ok("updater_dl_start", {"rid": rid, "sourceIndex": 2, "restart": True})
s.progress(lambda p: p["status"] == "downloading" and p["downloaded"] > 200000, "bytes from the slow source")
again = s.ok("updater_dl_start", {"rid": rid, "sourceIndex": 2})
if again["status"] != "downloading" or again["downloaded"] == 0:
    fail("starting the running source again did not answer the running download: %r" % again)
paused = s.ok("updater_dl_pause")
if paused["status"] != "paused" or paused["speed"] != 0:
    fail("pause answered %r" % paused)
time.sleep(0.5)
kept = os.path.getsize(part)
slow = [l for l in open(WORK + "/server.log") if l.startswith("GET /slow/pkg.bin") and "bytes=0-0" not in l]
if len(slow) != 1:
    fail("starting the running source again sent another request")
if not 0 < kept < size:
    fail("the partial file holds %d bytes" % kept)
if s.ok("updater_dl_state")["status"] != "paused":
    fail("the state is not paused")
e = s.refused("updater_dl_install", {"rid": rid})
if e != "更新包尚未下载完成，无法安装":
    fail("install while paused: %r" % e)
s.ok("updater_dl_resume", {"rid": rid})
done = s.progress(lambda p: p["status"] in ("done", "failed"), "the resumed download", 90)
if done["status"] != "done" or done["downloaded"] != size:
    fail("the resumed download ended as %r" % done)
if "GET /slow/pkg.bin bytes=%d-" % kept not in open(WORK + "/server.log").read():
    fail("the resume did not ask for the rest from byte %d" % kept)

# Signed by another key: the key id does not match.
s.ok("set_setting", {"key": "updater.pubkey", "value": b64(WORK + "/b.pub")})
e = s.refused("updater_dl_install", {"rid": rid})
if not e.startswith("更新包签名校验不通过（文件可能损坏或被篡改）：") or "key" not in e:
    fail("another key: %r" % e)
s.ok("set_setting", {"key": "updater.pubkey", "value": "not base64!"})
e = s.refused("updater_dl_install", {"rid": rid})
if not e.startswith("更新公钥 base64 解码失败："):
    fail("a key that is not base64: %r" % e)
s.ok("set_setting", {"key": "updater.pubkey", "value": "\n  " + b64(WORK + "/a.pub") + "\n"})

# A partial file larger than the package: 416, the file is deleted; the
# file:// source after it is refused without a request.
cancelled = s.ok("updater_dl_cancel")
if os.path.exists(part):
    fail("cancel left the package file")
if (cancelled["status"], cancelled["downloaded"], cancelled["total"], cancelled["version"], cancelled["sourceIndex"]) \
        != ("idle", 0, None, "99.0.0", 2):
    fail("cancel answered %r" % cancelled)
open(part, "wb").write(b"x" * (size + 10))
s.ok("updater_dl_start", {"rid": rid, "sourceIndex": 2})
failed = s.progress(lambda p: p["status"] in ("done", "failed"), "the 416 download", 60)
if failed["status"] != "failed" or "本地缓存与下载源不匹配，已清理，请重新下载" not in (failed["error"] or "") \
        or "只支持 http / https 地址" not in failed["error"]:
    fail("the 416 answer ended as %r" % failed)
if os.path.exists(part):
    fail("the 416 answer left the partial file")
e = s.refused("updater_dl_start", {"rid": rid, "sourceIndex": 4})
if e != "下载源 #4 不存在（当前共 4 个源）":
    fail("a source index out of range: %r" % e)

# Sources whose 206 answer starts elsewhere than the partial file ends, states
# no range, or a total other than the package's: the bytes are not spliced
# in, the partial file is deleted and the package asked for again from byte 0.
package = open(WORK + "/srv/pkg.bin", "rb").read()
for mode in ("shift", "norange", "bigtotal"):
    feed = json.load(open(WORK + "/srv/update.json"))
    for entry in feed["platforms"].values():
        entry["url"] = BASE + "/%s/pkg.bin" % mode
    feed["mirrors"] = {}
    json.dump(feed, open(WORK + "/srv/update.json", "w"))
    rid2 = s.ok("updater_check")["rid"]
    open(part, "wb").write(package[:1000])
    s.ok("updater_dl_start", {"rid": rid2, "sourceIndex": 0})
    done = s.progress(lambda p: p["status"] in ("done", "failed"), "the %s range" % mode, 60)
    if (done["status"], done["downloaded"], done["total"]) != ("done", size, size):
        fail("a %s range ended as %r" % (mode, done))
    if open(part, "rb").read() != package:
        fail("a %s range left other bytes than the package's" % mode)
    asked = [l for l in open(WORK + "/server.log").read().splitlines() if l.startswith("GET /%s/" % mode)]
    if asked != ["GET /%s/pkg.bin bytes=1000-" % mode, "GET /%s/pkg.bin None" % mode]:
        fail("a %s range was asked as %r" % (mode, asked))
    s.ok("updater_release", {"rid": rid2})
    s.ok("updater_dl_cancel")

# A feed that gives a member twice (a second signature, a second version) is
# refused: readers would disagree on which one counts.
good_feed = open(WORK + "/srv/update.json").read()
for doubled in (good_feed.replace('"signature": ', '"signature": "forged", "signature": ', 1),
                good_feed.replace('"version": ', '"version": "100.0.0", "version": ', 1)):
    if doubled == good_feed:
        fail("the feed has no member to double")
    open(WORK + "/srv/update.json", "w").write(doubled)
    e = s.refused("updater_check")
    if "更新清单格式非法：" not in e or "duplicate field" not in e:
        fail("a feed with a member given twice: %r" % e)
open(WORK + "/srv/update.json", "w").write(good_feed)

# A released pending update: its rid is refused.
s.ok("updater_release", {"rid": rid})
e = s.refused("updater_dl_sources", {"rid": rid})
if not e.startswith("拿不到更新信息（rid=%d，可能已被释放）：" % rid):
    fail("a released rid: %r" % e)
s.p.stdin.close()
s.p.wait(60)
print("updates_real: ok")
EOF2
