#!/usr/bin/env python3
"""A host's Claude Code project of many transcripts, listed and read by the program, against `scp -r` of its folder.

    python3 bench/host_transcripts_vs_scp.py
    (BRINVEL_BIN_DIR: the folder of brinvel-invoke, default build/src;
     BRINVEL_BENCH_SIZES: the project sizes, default "213 2000";
     BRINVEL_BENCH_RUNS: rounds, default 3)

A private Debian sshd listens on 127.0.0.1 (bench/loopback_sshd.py). The host's
project folder holds a /clear pair Claude Code wrote and one-turn sessions made
from the lines of another (tests/scripts/lib/many_transcripts.py), as the
host test has it. One `brinvel-invoke --script` process in a fresh HOME keeps
the host connected, as the window does. Each round runs, in turn:
  - program, nothing kept: the host's copies in the cache folder removed, then
    list_provider_sessions of the project and read_session_messages of the
    pair's first transcript (the listing brings every transcript of the
    folder, the read finds the chain by the heads);
  - program, kept: the same two rows again, the copies kept from before;
  - scp -r of the project's folder into a fresh local folder (its own
    connection, as a user types it).
Odd rounds run the program first, even rounds scp first. The figures are the
best time of each and the medians of the per-round ratios program / scp.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "scripts", "lib"))
from invoke_script import Script  # noqa: E402
import many_transcripts  # noqa: E402
from loopback_sshd import client_env, free_port, load_average, start_sshd  # noqa: E402

RUNS = int(os.environ.get("BRINVEL_BENCH_RUNS", "3"))
SIZES = [int(x) for x in os.environ.get("BRINVEL_BENCH_SIZES", "213 2000").split()]
BIN = os.environ.get("BRINVEL_BIN_DIR", os.path.join(HERE, "..", "build", "src"))


def timed(fn):
    t0 = time.monotonic()
    fn()
    return time.monotonic() - t0


def main():
    if not shutil.which("scp"):
        sys.exit("OpenSSH's scp is needed")
    work = tempfile.mkdtemp(prefix="brinvel-bench-transcripts-")
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    port = free_port()
    sshd, remote = start_sshd(work, port, user)
    key = os.path.join(work, "client_key")
    ssh_opts = ["-i", key, "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={work}/known_hosts",
                "-o", "BatchMode=yes", "-P", str(port)]
    env = client_env(work)
    env.pop("XDG_CACHE_HOME", None)
    env["CLAUDE_CONFIG_DIR"] = os.path.join(work, "local-claude")
    os.environ.clear()
    os.environ.update(env)
    cache = os.path.join(env["HOME"], ".cache", "com.quendal.tauri", "host-transcripts")
    s = Script(os.path.join(BIN, "brinvel-invoke"))
    print(f"load before: {load_average()}")
    try:
        host = s.call("create_remote_host", {"input": {"alias": "bench", "hostname": "127.0.0.1", "port": port,
                                                       "username": user, "authMethod": "key",
                                                       "privateKeyPath": key}})
        s.call("connect_remote_host", {"input": {"hostId": host}}, 150)
        ws = f"remote:{host}"
        for size in SIZES:
            projects = os.path.join(remote, ".claude", "projects")
            shutil.rmtree(projects, ignore_errors=True)
            folder = os.path.join(projects, "-work-app")
            root, _ = many_transcripts.write_project(folder, size)
            mb = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)) / 1e6

            def program(keep):
                if not keep:
                    shutil.rmtree(cache, ignore_errors=True)
                listed = {}

                def go():
                    listed["rows"] = s.call("list_provider_sessions", {"providerId": "claude-code",
                                                                       "projectPath": "/work/app", "workspaceId": ws}, 600)
                    listed["read"] = s.call("read_session_messages", {"projectPath": "/work/app",
                                                                      "claudeSessionId": root, "workspaceId": ws}, 600)
                t = timed(go)
                if len(listed["rows"]) != size or not listed["read"]:
                    s.fail(f"the program listed {len(listed['rows'])} of {size}")
                return t

            def scp():
                dest = os.path.join(work, "scp-copy")
                shutil.rmtree(dest, ignore_errors=True)
                t = timed(lambda: subprocess.run(["scp", "-r", "-q", *ssh_opts, f"{user}@127.0.0.1:{folder}", dest],
                                                 check=True, stdout=subprocess.DEVNULL))
                if len(os.listdir(dest)) != size:
                    sys.exit("scp copied a different folder")
                return t

            times = {"nothing kept": [], "kept": [], "scp -r": []}
            ratios = {"nothing kept": [], "kept": []}
            for r in range(RUNS):
                order = ["program", "scp"] if r % 2 == 0 else ["scp", "program"]
                got = {}
                for who in order:
                    if who == "program":
                        got["nothing kept"] = program(False)
                        got["kept"] = program(True)
                    else:
                        got["scp -r"] = scp()
                for k, v in got.items():
                    times[k].append(v)
                for k in ratios:
                    ratios[k].append(got[k] / got["scp -r"])
            print(f"{size} transcripts ({mb:.2f} MB), {RUNS} rounds:")
            for k, v in times.items():
                print(f"  {k:14s} best {min(v):.3f} s")
            for k, v in ratios.items():
                print(f"  {k:14s} / scp -r: median {statistics.median(v):.2f} (best times {min(times[k]) / min(times['scp -r']):.2f})")
    finally:
        s.close()
        sshd.kill()
        sshd.wait()
        print(f"load after: {load_average()}")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
