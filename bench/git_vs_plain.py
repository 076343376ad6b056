#!/usr/bin/env python3
"""The git rows against plain git on one large repository, in the same run.

    python3 bench/git_vs_plain.py [--repo DIR] [--keep] [--one-off]
    (BRINVEL_BIN_DIR: the folder of brinvel-invoke, default build/src)

The repository is generated with git fast-import unless --repo names one made
before: 100,000 files (BRINVEL_BENCH_FILES) and 50,000 commits
(BRINVEL_BENCH_COMMITS) on one branch, checked out, with 400 files of 64 KiB
rewritten in the work tree (a diff of about 50 MB) and 200 small edits.

One `brinvel-invoke --script` process is kept alive (the real start-up,
dispatcher and rows, as the window calls them) and asked for get_git_status,
get_git_log (all 50,000 commits) and get_git_diff; the reference is git run
directly with the same arguments and its output read whole. Each pair runs
alternately, best of BRINVEL_BENCH_RUNS (default 5), wall time from the
request to the last byte of the reply. The figure is the ratio row / git.

With --one-off each row is a new `brinvel-invoke NAME ARGS` process, as a
script or another program calls it once, timed from its start to its exit
with the reply written out; the reference is git started the same way.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

FILES = int(os.environ.get("BRINVEL_BENCH_FILES", "100000"))
COMMITS = int(os.environ.get("BRINVEL_BENCH_COMMITS", "50000"))
RUNS = int(os.environ.get("BRINVEL_BENCH_RUNS", "5"))
BIG_FILES, BIG_BYTES = 400, 64 * 1024
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="b@example.invalid",
           GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="b@example.invalid")


def git(repo, *args, **kw):
    return subprocess.run(["git", "-C", repo, *args], env=ENV, check=True, **kw)


def big_text(i, variant):
    line = "%s line %%06d of file %d: " % (variant, i) + "x" * 100 + "\n"
    n = BIG_BYTES // len(line % 0)
    return "".join(line % k for k in range(n))


def generate(repo):
    """One fast-import stream: every file in the first commit, then one small change per commit."""
    git(repo, "init", "-q", "-b", "main")
    t0 = time.monotonic()
    p = subprocess.Popen(["git", "-C", repo, "fast-import", "--quiet"], stdin=subprocess.PIPE, env=ENV)
    out = p.stdin

    def data(b):
        out.write(b"data %d\n" % len(b))
        out.write(b)
        out.write(b"\n")

    when = 1500000000
    out.write(b"commit refs/heads/main\nmark :1\ncommitter Bench <b@example.invalid> %d +0000\n" % when)
    data(b"initial tree")
    for i in range(FILES):
        path = b"src/d%03d/f%06d.txt" % (i % 1000, i) if i >= BIG_FILES else b"big/f%03d.txt" % i
        body = big_text(i, "old").encode() if i < BIG_FILES else b"file %d\nsecond line\n" % i
        out.write(b"M 100644 inline %s\n" % path)
        data(body)
    for c in range(2, COMMITS + 1):
        i = BIG_FILES + (c * 7919) % (FILES - BIG_FILES)
        out.write(b"commit refs/heads/main\nmark :%d\ncommitter Bench <b@example.invalid> %d +0000\n" % (c, when + c))
        data(b"change %d to file %d" % (c, i))
        out.write(b"from :%d\n" % (c - 1))
        out.write(b"M 100644 inline src/d%03d/f%06d.txt\n" % (i % 1000, i))
        data(b"file %d\nsecond line\nedit %d\n" % (i, c))
    out.close()
    if p.wait() != 0:
        raise SystemExit("fast-import failed")
    git(repo, "checkout", "-q", "-f", "main")
    for i in range(BIG_FILES):
        with open(os.path.join(repo, "big/f%03d.txt" % i), "w") as f:
            f.write(big_text(i, "new"))
    for i in range(BIG_FILES, BIG_FILES + 200):
        with open(os.path.join(repo, "src/d%03d/f%06d.txt" % (i % 1000, i)), "a") as f:
            f.write("work tree edit\n")
    print("generated %d files, %d commits in %.1f s" % (FILES, COMMITS, time.monotonic() - t0), flush=True)


class Rows:
    """One brinvel-invoke --script process; a call is timed to the end of its reply line."""

    def __init__(self, invoke, home):
        env = dict(ENV, HOME=home, BRINVEL_LOG_DIR=os.path.join(home, "logs"))
        self.p = subprocess.Popen([invoke, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.n = 0

    def call(self, cmd, args):
        self.n += 1
        t0 = time.monotonic()
        self.p.stdin.write((json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n").encode())
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit("brinvel-invoke ended")
            if line.startswith(b'{"id":%d,' % self.n) or b'"id":%d' % self.n in line[:40]:
                took = time.monotonic() - t0
                reply = json.loads(line)
                if "error" in reply:
                    raise SystemExit("%s: %s" % (cmd, reply["error"]))
                return took, len(line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)


def one_off(invoke, home, cmd, args):
    env = dict(ENV, HOME=home, BRINVEL_LOG_DIR=os.path.join(home, "logs"))
    t0 = time.monotonic()
    r = subprocess.run([invoke, cmd, json.dumps(args)], env=env, capture_output=True)
    took = time.monotonic() - t0
    if r.returncode != 0:
        raise SystemExit("%s: %s" % (cmd, r.stderr[:300]))
    return took, len(r.stdout)


def plain(repo, args):
    t0 = time.monotonic()
    r = subprocess.run(["git", "-c", "core.quotepath=false", *args], cwd=repo, env=ENV, capture_output=True)
    took = time.monotonic() - t0
    if r.returncode != 0:
        raise SystemExit("git %s: %s" % (args, r.stderr[:300]))
    return took, len(r.stdout)


def main():
    keep = "--keep" in sys.argv
    repo = sys.argv[sys.argv.index("--repo") + 1] if "--repo" in sys.argv else None
    work = tempfile.mkdtemp(prefix="brinvel-git-bench-")
    try:
        if not repo:
            repo = os.path.join(work, "repo")
            os.makedirs(repo)
            generate(repo)
        invoke = os.path.join(os.environ.get("BRINVEL_BIN_DIR", "build/src"), "brinvel-invoke")
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        fresh = "--one-off" in sys.argv
        if fresh:
            one_off(invoke, home, "get_git_status", {"projectPath": repo})  # the data folder, once
            rows = None
        else:
            rows = Rows(invoke, home)
            rows.call("get_git_status", {"projectPath": repo})  # start-up and the enhanced PATH, once
        cases = [
            ("status", "get_git_status", {"projectPath": repo}, ["status", "--porcelain=v1", "-b", "-uall"]),
            ("log 50k", "get_git_log", {"projectPath": repo, "limit": COMMITS},
             ["log", "--format=%h%x00%s%x00%an%x00%ar", "-%d" % COMMITS, "--no-merges"]),
            ("diff ~50 MB", "get_git_diff", {"projectPath": repo}, ["diff", "--no-color", "-p"]),
        ]
        print("%-12s %10s %10s %7s %12s %12s" % ("case", "row s", "git s", "ratio", "reply B", "git out B"))
        for label, cmd, args, git_args in cases:
            best_row = best_git = float("inf")
            row_bytes = git_bytes = 0
            for _ in range(RUNS):
                t, git_bytes = plain(repo, git_args)
                best_git = min(best_git, t)
                t, row_bytes = one_off(invoke, home, cmd, args) if fresh else rows.call(cmd, args)
                best_row = min(best_row, t)
            print("%-12s %10.3f %10.3f %7.2f %12d %12d" % (label, best_row, best_git, best_row / best_git,
                                                           row_bytes, git_bytes), flush=True)
        if rows:
            rows.close()
    finally:
        if keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
