#!/usr/bin/env bash
# The browser's rows through brinvel-invoke --script in a fresh HOME, with the
# browser window as the headless shell's window: a tab and a blank tab
# opened, a tab through a saved host opened (its tunnel needs no connection
# until a page asks), a link previewed from a
# loopback site (python3's http.server), a background preset listed and the
# folder guard; and as a tab's page ("--window=embed-…"), every command but
# the report channels refused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=${BRINVEL_BIN_DIR:?}
SRC=${BRINVEL_SOURCE_DIR:?}
source "$here/lib/procs.bash" || exit 1
fail() { echo "browser_invoke: FAIL: $*"; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export BRINVEL_LOG_DIR="$work/logs" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$SRC/tests/fixtures/browser_site" >"$work/site.log" 2>&1 &
pids+=($!)
wait_for 20 "the fixture site" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null

python3 - "$BIN/brinvel-invoke" "$work" "$port" <<'EOF2'
import json, os, re, subprocess, sys
INVOKE, WORK, PORT = sys.argv[1:]
SITE = f"http://127.0.0.1:{PORT}"

def fail(msg):
    raise SystemExit("FAIL: " + msg)

def script(calls, *flags):
    lines = "\n".join(json.dumps({"id": i, "cmd": c, "args": a}) for i, (c, a) in enumerate(calls)) + "\n"
    p = subprocess.run([INVOKE, *flags, "--script"], input=lines, capture_output=True, text=True, timeout=120)
    out = {}
    for line in p.stdout.splitlines():
        rec = json.loads(line)
        if "id" in rec:
            out[rec["id"]] = rec
    if len(out) != len(calls):
        fail(f"{len(calls)} calls, {len(out)} answers: {p.stdout}\n{p.stderr}")
    return [out[i] for i in range(len(calls))]

# The calls of one script run concurrently: each script here is one step.
def one(cmd, args, *flags):
    return script([(cmd, args)], *flags)[0]

host = ("--window=preview-ext-main",)
first = one("browser_add_tab", {"url": SITE + "/app.html", "forceProxy": False}, *host)
if first.get("ok") != "embed-ext-1":
    fail(f"the first tab: {first}")

# The DevTools probe has no window on screen here: it says that it placed,
# probed and wrote nothing, and promises no report.
SPIKE_ZH = "主窗不在屏幕上：没有放置测试视图，也没有探测端口、没有写报告。"
spike = one("embed_spike", {})
if spike.get("ok") != SPIKE_ZH:
    fail(f"the DevTools probe: {spike}")

blank = one("browser_add_tab", {"url": "  ", "forceChildLabel": "embed-a"}, *host)
if blank.get("ok") != "embed-a":
    fail(f"a blank tab: {blank}")

previews = [
    ("fetch_url_preview", {"url": SITE + "/app.html"}),
    ("fetch_url_preview", {"url": "file:///etc/passwd"}),
    ("apply_background_preset", {"id": "amber-ember"}),
    ("read_background_image_base64", {"path": "/etc/hostname"}),
    ("browser_eval", {"label": "main", "script": "1"}),
    ("embed_driver_report", {"id": "d1", "payload": "{}"}),
    ("browser_tab_menu_payload", {}),
]
r = script(previews)
p = r[0].get("ok") or fail(f"the link preview: {r[0]}")
if p["title"] != "Fixture app for the browser" or p["description"] != "A loopback page with a console line, a request and a button.":
    fail(f"the link preview fields: {p}")
if p["favicon"] != SITE + "/favicon.ico":
    fail(f"the favicon fallback: {p}")
if r[1].get("error") != "仅支持 http/https 链接":
    fail(f"a file address: {r[1]}")
preset = r[2].get("ok") or fail(f"the preset: {r[2]}")
listed = one("list_background_images", {})
if not os.path.basename(preset).startswith("preset_amber-ember-") or listed.get("ok") != [preset]:
    fail(f"the preset and the list: {r[2]} {listed}")
if r[3].get("error") != "只能操作应用数据目录内的背景图":
    fail(f"the folder guard: {r[3]}")
# A tab through a host's tunnel names a saved host: an id no saved host has is refused where it is decoded.
saved = one("create_remote_host", {"input": {"alias": "h1", "hostname": "127.0.0.1", "port": 22, "username": "u",
                                             "authMethod": "password"}}).get("ok") or fail("saving a host")
refused = one("browser_add_tab", {"url": "http://127.0.0.1:5173/", "remoteHostId": "h1"}, *host)
if "没有这个远程主机" not in refused.get("error", ""):
    fail(f"a tunnel tab of an unknown host: {refused}")
tunnel = one("browser_add_tab", {"url": "http://127.0.0.1:5173/", "remoteHostId": saved}, *host)
if not str(tunnel.get("ok", "")).startswith("embed-ext-"):
    fail(f"a tunnel tab: {tunnel}")
if not r[4].get("error", "").startswith("拒绝操作非预览窗/面板: main"):
    fail(f"the label guard: {r[4]}")
if r[5].get("error") != "仅嵌入面板可使用回传通道":
    fail(f"the report channel from a window: {r[5]}")
if r[6].get("ok", "missing") is not None:
    fail(f"no staged menu: {r[6]}")

# As a tab's page: application commands are refused; the report channel answers.
r = script([("list_sessions", {}), ("plugin:window|show", {"label": "main"}), ("embed_driver_report", {"id": "d9", "payload": "{}"})],
           "--window=embed-x", "--url=" + SITE + "/app.html")
if r[0].get("error") != "embed panel blocked command: list_sessions":
    fail(f"a tab page's command: {r[0]}")
if "embed panel blocked command" not in r[1].get("error", "") and "not allowed" not in r[1].get("error", ""):
    fail(f"a tab page's plugin command: {r[1]}")
if "ok" not in r[2] or r[2]["ok"] is not None:
    fail(f"the report channel from a tab: {r[2]}")
# With the interface in English the probe answers in English.
if "ok" not in one("set_setting", {"key": "app.language", "value": "en"}):
    fail("the interface language not stored")
spike = one("embed_spike", {})
SPIKE_EN = "The main window is not on screen: no test view was placed, no port probed and no report written."
if spike.get("ok") != SPIKE_EN:
    fail(f"the DevTools probe in English: {spike}")
print("browser_invoke: ok")
EOF2
