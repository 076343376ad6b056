#!/usr/bin/env python3
"""brinvel-invoke commands that need only the database, against `sh -c true`, in the same run.

    python3 bench/invoke_startup.py [ROW [ARGS_JSON]]
    (BRINVEL_BIN_DIR: the folder of brinvel-invoke, default build/src;
     BRINVEL_BENCH_RUNS: rounds, default 20;
     BRINVEL_BENCH_BEFORE: the folder of an earlier build's brinvel-invoke,
     measured in the same rounds against the same HOME)

Without a row it measures get_db_path '{}', the settings
(get_all_settings '{}'), the session list (list_sessions '{}', over 200
sessions) and the session searches over empty agent stores
(search_sessions_content, search_provider_sessions for claude-code and for
codex: the start of a search, the search itself is bench_search_vs_rg's).
A row runs as a script calls it in
a loop: a HOME whose database the first calls made, each call a new process
with its reply read to the end. Each round runs `sh -c true` and then the row, so
each ratio is taken between runs moments apart; the figures are the median
of the per-round ratios of wall time and the largest peak memory of the row
over three more runs (GNU time's maximum resident set). The machine's load average is printed before and after.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("BRINVEL_BENCH_RUNS", "20"))


def timed(argv, env):
    start = time.perf_counter()
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], p.stderr.decode(errors="replace")))
    return wall


def peak_of(argv, env):
    """The child's own peak (KiB) as GNU time reports it: a forked Python would count its own pages."""
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return int(p.stderr.decode().strip().splitlines()[-1])


def median(v):
    v = sorted(v)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def sessions_made(invoke, env, count):
    """The sessions a listing returns, made through the program as the interface makes them."""
    calls = "".join(json.dumps({"id": i, "cmd": "create_session",
                                "args": {"input": {"title": "session %d" % i, "project_path": "/work/p%d" % (i % 7),
                                                   "provider_id": "claude-code"}}}) + "\n"
                    for i in range(count))
    p = subprocess.run([invoke, "--script"], env=env, input=calls.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if p.returncode != 0 or b'"error"' in p.stdout:
        sys.exit("making the sessions failed: %s" % (p.stdout + p.stderr).decode(errors="replace")[:2000])


def main():
    rows = [(sys.argv[1], sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "{}")] if len(sys.argv) > 1 else \
        [("get_db_path", "get_db_path", "{}"), ("get_all_settings", "get_all_settings", "{}"),
         ("list_sessions", "list_sessions", "{}"),
         ("search_sessions_content", "search_sessions_content", '{"query":"zeppelin"}'),
         ("search claude-code", "search_provider_sessions", '{"providerId":"claude-code","query":"zeppelin"}'),
         ("search codex", "search_provider_sessions", '{"providerId":"codex","query":"zeppelin"}')]
    invoke = os.path.join(os.environ.get("BRINVEL_BIN_DIR", "build/src"), "brinvel-invoke")
    work = tempfile.mkdtemp(prefix="brinvel-startup-bench-")
    try:
        env = dict(os.environ, HOME=os.path.join(work, "home"), BRINVEL_LOG_DIR=os.path.join(work, "logs"))
        os.makedirs(env["HOME"])
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "BRINVEL_LOG"):
            env.pop(k, None)
        # The agents' stores the searches read: there, and empty.
        env["CLAUDE_CONFIG_DIR"] = os.path.join(work, "claude")
        env["CODEX_HOME"] = os.path.join(work, "codex")
        os.makedirs(os.path.join(env["CLAUDE_CONFIG_DIR"], "projects"))
        os.makedirs(os.path.join(env["CODEX_HOME"], "sessions"))
        sessions_made(invoke, env, 200)
        print("load average before: %s" % open("/proc/loadavg").read().split(" ")[:3])
        before = os.environ.get("BRINVEL_BENCH_BEFORE")
        before = os.path.join(before, "brinvel-invoke") if before else None
        print("%-28s %10s %10s %8s %10s %10s" % ("row", "row ms", "sh ms", "ratio", "peak KiB", "sh KiB") +
              (" %10s %8s %10s" % ("before ms", "before", "before KiB") if before else ""))
        for label, row, args in rows:
            measure(invoke, env, label, row, args, before)
        print("load average after: %s" % open("/proc/loadavg").read().split(" ")[:3])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(invoke, env, label, row, args, before=None):
    """One row: the median per-round ratio to `sh -c true`, and its peak; the
    earlier build's too when there is one, run in the same rounds in
    alternating order (the first call runs into a cold cache more often)."""
    cmd = [invoke, row, args]
    old_cmd = [before, row, args] if before else None
    timed(cmd, env)
    if old_cmd:
        timed(old_cmd, env)
    ratios, ours, theirs, old_ratios, olds = [], [], [], [], []
    for r in range(RUNS):
        t_sh = timed(["sh", "-c", "true"], env)
        if old_cmd and r % 2:
            olds.append(timed(old_cmd, env))
        t_row = timed(cmd, env)
        if old_cmd and not r % 2:
            olds.append(timed(old_cmd, env))
        ratios.append(t_row / t_sh)
        ours.append(t_row)
        theirs.append(t_sh)
        if old_cmd:
            old_ratios.append(olds[-1] / t_sh)
    peak = max(peak_of(cmd, env) for _ in range(3))
    sh_peak = peak_of(["sh", "-c", "true"], env)
    line = "%-28s %10.2f %10.2f %8.2f %10d %10d" % (label, median(ours) * 1000, median(theirs) * 1000,
                                                   median(ratios), peak, sh_peak)
    if old_cmd:
        line += " %10.2f %8.2f %10d" % (median(olds) * 1000, median(old_ratios),
                                        max(peak_of(old_cmd, env) for _ in range(3)))
    print(line)


if __name__ == "__main__":
    main()
