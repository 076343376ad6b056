#!/usr/bin/env python3
"""Collects the failures the rows answer to bad input, as the window reads them.

Calls every command row that acts only on its arguments and this machine's
files (no installs, downloads, hosts, windows, processes or deletions; see
SKIP) through `brinvel-invoke --script` in a fresh HOME and working folder,
with bad input of each row's declared argument types: empty texts, then
paths and names that do not exist, then paths under a regular file (which
the system refuses with its own error number). The fresh HOME holds broken
agent settings (JSON and TOML that do not parse), so rows that read them fail
with the libraries' faults, and the back end runs under a Chinese system
locale, unlike the English view the test also words them in. Each distinct
failure's window form ({"code","message","data"}) is kept, with the fresh
HOME written as /home/user, and saved as the fixture the interface's test
words in both languages (ui/test/fixtures/failureSweep.json).

Usage: failure_sweep.py BUILD/src/brinvel-invoke OUT.json
"""
import json
import os
import re
import subprocess
import sys
import tempfile

# Rows left out: they install, download, reach hosts or the network, start or
# end processes and terminals, open windows and dialogs, or change what
# exists outside the fresh HOME. A sweep must not do any of that.
SKIP = re.compile(
    r"install|upgrade|update|download|kill|quit|exit|restart|relaunch|shutdown|open|reveal|launch|spawn|pty|"
    r"terminal|ssh|remote|connect|sync|send|webdav|proxy|gateway|browser|window|webview|tray|clipboard|voice|"
    r"record|screenshot|delete|remove|trash|uninstall|reset|login|logout|oauth|quota|refresh|fetch|push|pull|"
    r"clone|mcp|notify|email|smtp|phone|mobile|tunnel|socks|port|server|daemon|watch|start|stop|run_|exec|"
    r"test_|probe|check_|detect|models|suggest|polish|asr|dictat|pet_|focus|drag|menu|dialog|pick|frontend|"
    r"heartbeat|shell|hook|updater|plugin|embed|design|devtools|app_|instance|wake|shortcut|hotkey|schedule|"
    r"codex_app|chat|claude_session|agent_run|task_run|interrupt|approve|decision|takeover|rotate|switch|"
    r"close_processes|notification|generate|summar|preflight|share_|collect_diagnostics"
)

BAD_PATH = "/nonexistent/brinvel-sweep/missing"
# Under a regular file of the fresh HOME: the system answers "Not a directory".
UNDER_FILE = "{home}/plain-file/inside"

# Agent settings that do not parse, for the rows that read them.
BROKEN_FILES = {
    ".claude/settings.json": '{"hooks": [1,',
    ".claude.json": "{broken",
    ".codex/config.toml": "model = \n[[",
    ".gemini/settings.json": "{,}",
    "plain-file": "a file, not a folder\n",
}


def value(ty, variant, name, records):
    """A bad value of a declared type (a description, base/type_desc.h): empty
    on the first pass, missing on the second."""
    kind = ty["kind"]
    missing = UNDER_FILE if variant == 2 else BAD_PATH
    if kind == "path":
        return missing if variant else "relative/path"
    if kind in ("string", "content", "host_path", "relative_path", "enum"):
        if variant == 0:
            return ""
        lowered = name.lower()
        if any(w in lowered for w in ("path", "dir", "file", "cwd", "folder", "root")):
            return missing
        return "no-such-" + name
    if kind in ("integer", "number"):
        return 0 if variant == 0 else 999999
    if kind == "boolean":
        return False
    if kind == "array":
        return [] if variant == 0 else [value(ty["of"], variant, name, records)]
    if kind in ("map", "object"):
        return {}
    if kind == "record":
        fields = records.get(ty["name"], [])
        return {f["name"]: value(f["type"], variant, f["name"], records) for f in fields if f.get("required")}
    return "" if variant == 0 else "no-such-" + name


def calls(rows, home):
    n = 0
    for row in rows:
        name = row["name"]
        if SKIP.search(name):
            continue
        for variant in (0, 1, 2):
            args = {}
            for a in row.get("argTypes", []):
                if a.get("required"):
                    args[a["name"]] = value(a["type"], variant, a["name"], row.get("records", {}))
            args = json.loads(json.dumps(args).replace("{home}", home))
            n += 1
            yield {"id": n, "cmd": name, "args": args}
            if not row.get("argTypes"):
                break


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    invoke, out_path = os.path.abspath(argv[1]), argv[2]
    rows = json.loads(subprocess.run([invoke, "--list-command-types"], capture_output=True, text=True, check=True).stdout)
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state")
        # A system locale unlike the English view: no text of the system's
        # own may come through in it.
        env.update(LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8", LANGUAGE="zh_CN:zh")
        for name, text in BROKEN_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            with open(os.path.join(home, name), "w", encoding="utf-8") as f:
                f.write(text)
        lines = "".join(json.dumps(c) + "\n" for c in calls(rows, home))
        by_id = {c["id"]: c["cmd"] for c in calls(rows, home)}
        done = subprocess.run([invoke, "--script", "--drain-ms=3000"], input=lines, capture_output=True, text=True,
                              cwd=home, env=env, timeout=600)
        seen, failures = set(), []
        for line in done.stdout.splitlines():
            try:
                reply = json.loads(line)
            except json.JSONDecodeError:
                continue
            failure = reply.get("failure")
            if not isinstance(failure, dict):
                continue
            message = failure["message"].replace(home, "/home/user")
            key = (failure["code"], message)
            if key in seen:
                continue
            seen.add(key)
            swept = {"cmd": by_id.get(reply.get("id"), "?"), "code": failure["code"], "message": message}
            if isinstance(failure.get("data"), dict):
                swept["data"] = json.loads(json.dumps(failure["data"], ensure_ascii=False).replace(home, "/home/user"))
            failures.append(swept)
    failures.sort(key=lambda f: (f["cmd"], f["message"]))
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(failures, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"{len(failures)} distinct failures from {len(by_id)} calls", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
