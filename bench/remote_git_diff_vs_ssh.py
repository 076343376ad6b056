#!/usr/bin/env python3
"""A host's git diff through the program against `ssh host git diff` written to a file, in the same run.

    python3 bench/remote_git_diff_vs_ssh.py
    (BRINVEL_BIN_DIR: the folder of brinvel-invoke, default build/src)

A private Debian sshd listens on 127.0.0.1 (bench/loopback_sshd.py); the
"host's" repository has BRINVEL_BENCH_FILES (default 400) files of 64 KiB,
committed and then rewritten in the work tree: a patch of about 50 MB.

One `brinvel-invoke --script` process in a fresh HOME is kept alive (the real
start-up, dispatcher and rows, as the window calls them): it connects the
host once, then `remote_git_diff` is timed from the request to the last byte
of its reply line (the first byte's time is printed too: the reply streams
while git runs). The reference is OpenSSH's ssh running the same git command
line on the host (`git -c core.quotepath=false diff --no-color --no-ext-diff
--src-prefix=a/ --dst-prefix=b/ -p`) with its output written to a file,
over a connection kept open as the program keeps its own (ControlMaster,
opened before the rounds), timed from start to exit. Each runs alternately,
the program first in one round and ssh first in the next, BRINVEL_BENCH_RUNS
rounds (default 5); the figures are the best times and
the median of the per-round ratios program / ssh (goal: at most 1.2).
BRINVEL_BENCH_BUSY=1 keeps every core this process may run on busy with a
spinning child per core; run it under `taskset -c 0,1` to pin everything
(sshd, git, the program, ssh) to two cores. The load average is printed
before and after.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from loopback_sshd import client_env, free_port, load_average, start_busy_cores, start_sshd, stop_busy_cores

FILES = int(os.environ.get("BRINVEL_BENCH_FILES", "400"))
RUNS = int(os.environ.get("BRINVEL_BENCH_RUNS", "5"))
BIN = os.environ.get("BRINVEL_BIN_DIR", os.path.join(HERE, "..", "build", "src"))
GIT_ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="b@example.invalid",
               GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="b@example.invalid")


def big_text(i, variant):
    line = "%s line %%06d of file %d: " % (variant, i) + "x" * 100 + "\n"
    return "".join(line % k for k in range(64 * 1024 // len(line % 0)))


def make_repo(repo):
    os.makedirs(os.path.join(repo, "big"))
    subprocess.run(["git", "init", "-q", "-b", "main", repo], env=GIT_ENV, check=True)
    for i in range(FILES):
        with open(os.path.join(repo, "big", "f%03d.txt" % i), "w") as f:
            f.write(big_text(i, "old"))
    subprocess.run(["git", "-C", repo, "add", "."], env=GIT_ENV, check=True)
    subprocess.run(["git", "-C", repo, "commit", "-qm", "files"], env=GIT_ENV, check=True)
    for i in range(FILES):
        with open(os.path.join(repo, "big", "f%03d.txt" % i), "w") as f:
            f.write(big_text(i, "new"))


class Rows:
    """One `brinvel-invoke --script` process whose output is read raw, so that
    a reply is timed to its bytes and parsed only after the clock stops."""

    def __init__(self, invoke, env):
        self.p = subprocess.Popen([invoke, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.n = 0
        self.rest = b""

    def timed_call(self, cmd, args):
        self.n += 1
        t0 = time.monotonic()
        self.p.stdin.write((json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n").encode())
        self.p.stdin.flush()
        head = b'{"id":%d,' % self.n
        fd = self.p.stdout.fileno()
        first, pieces = None, []  # the reply's pieces once its head is seen
        chunk, self.rest = self.rest, b""
        while True:
            if first is None:
                at = chunk.find(head)
                if at >= 0:
                    first = time.monotonic() - t0
                    chunk = chunk[at:]
                else:
                    self.rest = chunk[chunk.rfind(b"\n") + 1:]  # event lines before the reply
            if first is not None:
                end = chunk.find(b"\n")
                if end >= 0:
                    took = time.monotonic() - t0
                    pieces.append(chunk[:end])
                    self.rest = chunk[end + 1:]
                    return took, first, self.parse(cmd, b"".join(pieces))
                pieces.append(chunk)
            select.select([fd], [], [], 600)
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise SystemExit("brinvel-invoke ended")
            if first is None:
                chunk = self.rest + chunk

    def parse(self, cmd, line):
        try:
            reply = json.loads(line)
        except ValueError:  # cut short: the error follows on the next line
            fd = self.p.stdout.fileno()
            while b"\n" not in self.rest:
                self.rest += os.read(fd, 1 << 20)
            reply = json.loads(self.rest[:self.rest.find(b"\n")])
        if "error" in reply:
            raise SystemExit("%s: %s" % (cmd, reply["error"]))
        return reply["ok"]

    def call(self, cmd, args):
        return self.timed_call(cmd, args)[2]

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)


def main():
    work = tempfile.mkdtemp(prefix="brinvel-bench-rdiff-")
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    port = free_port()
    sshd, remote = start_sshd(work, port, user)
    control = None
    try:
        repo = os.path.join(remote, "repo")
        make_repo(repo)
        key = os.path.join(work, "client_key")
        ssh = ["ssh", "-i", key, "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={work}/known_hosts",
               "-o", "BatchMode=yes", "-o", f"ControlPath={work}/control", "-p", str(port), f"{user}@127.0.0.1"]
        control = subprocess.Popen([*ssh[:-1], "-M", "-N", ssh[-1]])
        subprocess.run([*ssh, "true"], check=True)  # waits for the master
        line = (f"cd -- '{repo}' && git -c core.quotepath=false diff --no-color --no-ext-diff --src-prefix=a/ "
                "--dst-prefix=b/ -p")
        out_file = os.path.join(work, "ref.patch")

        rows = Rows(os.path.join(BIN, "brinvel-invoke"), client_env(work))
        host = rows.call("create_remote_host", {"input": {"alias": "bench", "hostname": "127.0.0.1", "port": port,
                                                          "username": user, "authMethod": "key",
                                                          "privateKeyPath": key}})
        rows.call("connect_remote_host", {"input": {"hostId": host}})

        def program():
            took, first, sections = rows.timed_call("remote_git_diff", {"hostId": host, "projectPath": repo})
            if len(sections) != FILES:
                sys.exit(f"remote_git_diff gave {len(sections)} files, not {FILES}")
            return took, first

        def reference():
            t0 = time.monotonic()
            with open(out_file, "wb") as f:
                subprocess.run([*ssh, line], check=True, stdout=f)
            return time.monotonic() - t0

        busy = start_busy_cores()
        print(f"{len(os.sched_getaffinity(0))} cores, {len(busy)} spinning children; "
              f"load average before: {load_average()}", flush=True)
        mine, firsts, theirs = [], [], []
        try:
            for r in range(RUNS):
                # The program first in one round, ssh first in the next: neither
                # always meets the caches (and the load) the other left.
                if r % 2:
                    theirs.append(reference())
                took, first = program()
                mine.append(took)
                firsts.append(first)
                if r % 2 == 0:
                    theirs.append(reference())
                print(f"  round ({'ssh' if r % 2 else 'program'} first): program {mine[-1]:.3f} s "
                      f"(first byte {first:.3f} s), ssh {theirs[-1]:.3f} s", flush=True)
        finally:
            stop_busy_cores(busy)
        print(f"load average after: {load_average()}")
        size = os.path.getsize(out_file)
        rounds = sorted(m / t for m, t in zip(mine, theirs))
        print(f"a patch of {size / 1e6:.1f} MB on the host, {RUNS} rounds")
        print(f"  remote_git_diff   best {min(mine):6.3f} s (first byte after {min(firsts):.3f} s)")
        print(f"  ssh git diff > f  best {min(theirs):6.3f} s")
        print(f"  program / ssh: {min(mine) / min(theirs):.2f}x (best times), median of rounds "
              f"{rounds[len(rounds) // 2]:.2f}x")
        rows.call("disconnect_remote_host", {"hostId": host})
        rows.close()
    finally:
        if control:
            control.kill()
            control.wait()
        sshd.kill()
        sshd.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
