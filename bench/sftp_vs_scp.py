#!/usr/bin/env python3
"""SFTP uploads and downloads of the program against scp and sftp, in the same run.

    python3 bench/sftp_vs_scp.py
    (BRINVEL_BIN_DIR: the folder of brinvel-invoke, default build/src)

A private Debian sshd with its sftp-server listens on 127.0.0.1 (its own host
key, key sign-in for the user running the benchmark, the server side's files
in a temporary folder). The file is BRINVEL_BENCH_MIB MiB (default 256) of
random bytes.

One `brinvel-invoke --script` process in a fresh HOME is kept alive (the real
start-up, dispatcher and rows, as the window calls them): it connects the host
once, then sftp_upload and sftp_download each copy the file, and the time runs
from the request to the transfer's final "sftp-transfer-progress" event (the
file renamed into place). The references are OpenSSH's scp and sftp (batch
mode, the same key and server), one connection each, as a user types them.
Each of the six runs in turn, the order reversed every other round (the
program first, then last), best of BRINVEL_BENCH_RUNS (default 3); every
copy is compared with the original. The figures are MiB/s and the ratios
program / scp and program / sftp (goal: at least 0.9), from the best times and
as the median of the per-round ratios (on a loaded machine a round's pair ran
seconds apart). BRINVEL_BENCH_ONLY=download (or upload) runs one direction.
BRINVEL_BENCH_BUSY=1 keeps every core this process may run on busy with a
spinning child per core during the rounds; run the whole benchmark under
`taskset -c 0,1` to pin it (sshd, the program and the references) to two
cores. The machine's load average is printed before and after.
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "scripts", "lib"))
from invoke_script import Script  # noqa: E402
from loopback_sshd import (SFTP_SERVER, SSHD, client_env, free_port, load_average, start_busy_cores,  # noqa: E402
                           start_sshd, stop_busy_cores)

MIB = int(os.environ.get("BRINVEL_BENCH_MIB", "256"))
RUNS = int(os.environ.get("BRINVEL_BENCH_RUNS", "3"))
BIN = os.environ.get("BRINVEL_BIN_DIR", os.path.join(HERE, "..", "build", "src"))


def timed(fn):
    t0 = time.monotonic()
    fn()
    return time.monotonic() - t0


def main():
    for need in (SSHD, SFTP_SERVER, shutil.which("scp"), shutil.which("sftp")):
        if not need or not os.path.exists(need):
            sys.exit("OpenSSH's server, sftp-server, scp and sftp are needed")
    work = tempfile.mkdtemp(prefix="brinvel-bench-sftp-")
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    port = free_port()
    sshd, remote = start_sshd(work, port, user)
    local_dir = os.path.join(work, "local")
    os.makedirs(local_dir)
    source = os.path.join(work, "payload.bin")
    with open(source, "wb") as f:
        for _ in range(MIB):
            f.write(os.urandom(1 << 20))
    key = os.path.join(work, "client_key")
    ssh_opts = ["-i", key, "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={work}/known_hosts",
                "-o", "BatchMode=yes", "-P", str(port)]
    env = client_env(work)
    for gone in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY"):
        os.environ.pop(gone, None)
    os.environ.update(env)
    s = Script(os.path.join(BIN, "brinvel-invoke"))
    try:
        host = s.call("create_remote_host", {"input": {"alias": "bench", "hostname": "127.0.0.1", "port": port,
                                                       "username": user, "authMethod": "key",
                                                       "privateKeyPath": key}})
        s.call("connect_remote_host", {"input": {"hostId": host}}, 150)

        def row(cmd, args, check):
            def go():
                ids = s.call(cmd, args, 600)
                tid = ids[0] if isinstance(ids, list) else ids
                done = s.wait_event("sftp-transfer-progress",
                                    lambda p: p["id"] == tid and p["status"] != "running", 1800)
                if done["status"] != "done":
                    s.fail(f"{cmd}: {done}")
            t = timed(go)
            check()
            return t

        def program_upload():
            return row("sftp_upload", {"hostId": host, "localPaths": [source], "remoteDir": remote},
                       lambda: filecmp.cmp(source, os.path.join(remote, "payload.bin"), shallow=False) or s.fail("upload"))

        def program_download():
            return row("sftp_download", {"hostId": host, "remotePath": os.path.join(remote, "payload.bin"),
                                         "localDir": local_dir},
                       lambda: filecmp.cmp(source, os.path.join(local_dir, "payload.bin"), shallow=False)
                       or s.fail("download"))

        def run(argv, check):
            t = timed(lambda: subprocess.run(argv, check=True, stdout=subprocess.DEVNULL))
            check()
            return t

        target = f"{user}@127.0.0.1"
        batch_put, batch_get = os.path.join(work, "put"), os.path.join(work, "get")
        open(batch_put, "w").write(f"put {source} {remote}/ref.bin\n")
        open(batch_get, "w").write(f"get {remote}/ref.bin {local_dir}/ref.bin\n")
        same = lambda a, b: (lambda: filecmp.cmp(a, b, shallow=False) or sys.exit(f"{b} differs"))  # noqa: E731
        cases = {
            "program upload": program_upload,
            "scp upload": lambda: run(["scp", "-q", *ssh_opts, source, f"{target}:{remote}/ref.bin"],
                                      same(source, f"{remote}/ref.bin")),
            "sftp upload": lambda: run(["sftp", "-q", *ssh_opts, "-b", batch_put, target],
                                       same(source, f"{remote}/ref.bin")),
            "program download": program_download,
            "scp download": lambda: run(["scp", "-q", *ssh_opts, f"{target}:{remote}/ref.bin", f"{local_dir}/ref.bin"],
                                        same(source, f"{local_dir}/ref.bin")),
            "sftp download": lambda: run(["sftp", "-q", *ssh_opts, "-b", batch_get, target],
                                         same(source, f"{local_dir}/ref.bin")),
        }
        only = os.environ.get("BRINVEL_BENCH_ONLY", "")
        ways = [w for w in ("upload", "download") if only in ("", w)]
        cases = {name: fn for name, fn in cases.items() if name.split()[1] in ways}
        if "upload" not in ways:  # the files the downloads copy
            shutil.copy(source, os.path.join(remote, "payload.bin"))
            shutil.copy(source, os.path.join(remote, "ref.bin"))
        busy = start_busy_cores()
        cores = len(os.sched_getaffinity(0))
        print(f"{cores} cores, {len(busy)} spinning children; load average before: {load_average()}", flush=True)
        times = {name: [] for name in cases}
        try:
            for r in range(RUNS):
                # Every other round the other way round: the program runs first
                # in one round and last in the next, so that neither side always
                # meets the caches (and the load) the other left.
                order = list(cases.items())
                for name, fn in (order if r % 2 == 0 else reversed(order)):
                    times[name].append(fn())
        finally:
            stop_busy_cores(busy)
        print(f"load average after: {load_average()}")
        print(f"{MIB} MiB over loopback, best of {RUNS}")
        for name, ts in times.items():
            print(f"  {name:17s} {min(ts):7.2f} s  {MIB / min(ts):8.1f} MiB/s")
        for way in ways:
            for ref in ("scp", "sftp"):
                mine, theirs = times["program " + way], times[ref + " " + way]
                rounds = sorted(r / m for r, m in zip(theirs, mine))
                print(f"  {way} program / {ref}: {min(theirs) / min(mine):.2f}x the throughput (best times), "
                      f"median of rounds {rounds[len(rounds) // 2]:.2f}x")
        s.call("disconnect_remote_host", {"hostId": host})
        s.close()
    finally:
        sshd.kill()
        sshd.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
