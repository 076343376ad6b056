#!/usr/bin/env python3
"""Token statistics as a user runs them against simdjson validating the same lines.

  python3 bench/token_stats_vs_simdjson.py [--corpus DIR] [--rounds 5] [--build build]

Writes (or takes) a corpus of bench/make_corpus.py: 500 MB of Claude Code
transcripts and 200 MB of Codex rollouts. Each round, on all cores and then
pinned to two (the first two cores this process may run on, `taskset -c 2,3`
under `taskset -c 2-7`; it pins the program, its threads and the reference
alike), runs alternately:
  - the one-off `brinvel-invoke get_token_stats '{"forceRefresh":true}'` in a
    HOME holding the stores, its kept statistics removed first (so it reads
    every file), and the same for `get_codex_token_stats`;
  - the reference, bench_simdjson_lines (simdjson's DOM parser on every line
    of the same files, over as many threads as the program's scan);
  - the calls a user repeats, each a new one-off process with the statistics
    the first one kept: the refresh (forceRefresh, nothing changed: no
    transcript is read), the plain repeated call (no forceRefresh), and a
    trivial one-off of the same program and storage (`get_dashboard_stats`)
    as their reference;
  - a process answering the same row from a --script session, whose first
    call is timed alone: what a new process costs over its start-up.
Prints per round: the load average, wall times, the ratio program ÷ simdjson,
the peak memory (max RSS) of the first, refreshing and repeated processes, the
ratio repeated ÷ trivial one-off, and at the end the median ratios.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run_rss(argv, env=None):
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.execve(argv[0], argv, env if env is not None else os.environ)
        finally:
            os._exit(127)
    _, status, ru = os.wait4(pid, 0)
    dt = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed ({os.waitstatus_to_exitcode(status)})")
    return dt, ru.ru_maxrss


def first_call_ms(invoke, env, row, pin):
    """A new --script process: the first call of `row`, timed alone, after the process is up."""
    p = subprocess.Popen(pin + [invoke, "--script"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)

    def call(i, cmd, args):
        p.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
        p.stdin.flush()
        for line in p.stdout:
            j = json.loads(line)
            if j.get("id") == i:
                if "ok" not in j:
                    sys.exit(f"{cmd} failed: {j}")
                return
        sys.exit(f"{cmd}: no answer")

    call(1, "get_dashboard_stats", {})
    t0 = time.perf_counter()
    call(2, row, {})
    dt = time.perf_counter() - t0
    p.stdin.close()
    p.wait()
    return dt * 1000


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(here), "build"))
    a = ap.parse_args()
    invoke = os.path.join(a.build, "src", "brinvel-invoke")
    ref = os.path.join(a.build, "bench", "bench_simdjson_lines")
    if not os.path.exists(invoke):
        sys.exit(f"no {invoke}: build brinvel-invoke first")
    if not os.path.exists(ref):
        sys.exit(f"no {ref}: the reference is built only where simdjson is installed "
                 "(Debian: apt-get install libsimdjson-dev), then: cmake -S . -B build && ninja -C build bench_simdjson_lines")
    tmp = tempfile.mkdtemp(prefix="brinvel-bench-tokens-")
    corpus = a.corpus
    if not corpus:
        corpus = os.path.join(tmp, "corpus")
        subprocess.run([sys.executable, os.path.join(here, "make_corpus.py"), corpus, "--mb", "500", "--codex-mb", "200"],
                       check=True, stdout=subprocess.DEVNULL)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, CLAUDE_CONFIG_DIR=os.path.join(corpus, "claude"),
               CODEX_HOME=os.path.join(corpus, "codex"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"))
    env.pop("BRINVEL_LOG", None)
    kept_dir = os.path.join(home, ".cache", "com.quendal.tauri")
    stores = {"get_token_stats": ("Claude Code", os.path.join(corpus, "claude"), "token-stats-claude-code.bin"),
              "get_codex_token_stats": ("Codex", os.path.join(corpus, "codex"), "token-stats-codex.bin")}
    # The answers must be those of a whole count: checked once before the rounds.
    for row in stores:
        out = subprocess.run([invoke, row, '{"forceRefresh":true}'], env=env, capture_output=True, check=True).stdout
        if not json.loads(out).get("total_sessions"):
            sys.exit(f"{row}: no sessions counted in {corpus}")
    ratios, repeats = {}, {}
    two = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
    print(f"{'round':>5} {'cores':>5} {'load':>6} {'store':<11} {'forced s':>9} {'simdjson s':>10} {'ratio':>6} "
          f"{'peak MiB':>8} {'refresh s':>9} {'peak MiB':>8} {'repeated s':>10} {'peak MiB':>8} {'trivial s':>9} "
          f"{'rep/triv':>8} {'first call ms':>13}")
    for r in range(a.rounds):
        for cores, pin in (("all", []), (two, [shutil.which("taskset") or "/usr/bin/taskset", "-c", two])):
            for row, (name, store, kept) in stores.items():
                load = os.getloadavg()[0]
                kept_file = os.path.join(kept_dir, kept)
                if os.path.exists(kept_file):
                    os.remove(kept_file)
                prog, rss = run_rss(pin + [invoke, row, '{"forceRefresh":true}'], env)
                refs, _ = run_rss(pin + [ref, store])
                refresh, refresh_rss = run_rss(pin + [invoke, row, '{"forceRefresh":true}'], env)
                repeated, repeated_rss = run_rss(pin + [invoke, row, "{}"], env)
                trivial, _ = run_rss(pin + [invoke, "get_dashboard_stats", "{}"], env)
                first = first_call_ms(invoke, env, row, pin)
                ratio = prog / refs
                ratios.setdefault((cores, name), []).append(ratio)
                repeats.setdefault((cores, name), []).append(repeated / trivial)
                print(f"{r + 1:>5} {cores:>5} {load:>6.1f} {name:<11} {prog:>9.3f} {refs:>10.3f} {ratio:>6.2f} "
                      f"{rss / 1024:>8.1f} {refresh:>9.3f} {refresh_rss / 1024:>8.1f} {repeated:>10.3f} "
                      f"{repeated_rss / 1024:>8.1f} {trivial:>9.3f} {repeated / trivial:>8.2f} {first:>13.1f}",
                      flush=True)
    print("median ratio program ÷ simdjson (first run), and repeated call ÷ trivial one-off:")
    for (cores, name), v in ratios.items():
        rep = repeats[(cores, name)]
        print(f"  {cores:>4} cores  {name:<11} {statistics.median(v):.2f} (min {min(v):.2f}, max {max(v):.2f})"
              f"   repeated {statistics.median(rep):.2f} (min {min(rep):.2f}, max {max(rep):.2f})")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
