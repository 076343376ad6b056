#!/usr/bin/env python3
"""Writes src/bin/brinvel.order: the functions the desktop program runs from
its start until its window is at rest, which the link places together at the
head of its code (src/CMakeLists.txt). The kernel maps a program's code in
blocks around each page it runs (fault-around), so start code scattered among
the rest kept most of the program's code resident for the whole session.

It runs the program under valgrind's callgrind (every function run is listed,
however briefly) in a fresh HOME on a private Xvfb, waits until the window
has loaded its page and released its start memory, then for --idle seconds
more, dumps the counts, stops everything it started by process id, and lists
the program's own functions by their symbol names. Run it again after large
changes to the start: a function missing from the list still works, it is only
placed among the rest.

With --check it runs nothing: it counts the names of the list that name no
symbol of the built program (renamed or removed since the list was written)
and exits 1 when more than --allowed do, saying to write the list again.

usage: tools/text_order.py [--binary build/src/brinvel] [--idle 10] [--out src/bin/brinvel.order]
       tools/text_order.py --check [--binary build/src/brinvel] [--allowed 20] [--out src/bin/brinvel.order]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The private Xvfb and the process tree are started and stopped the way the
# start-up benchmark does it; that script owns them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from startup_window import descendants, start_xvfb  # noqa: E402

READY = "start-memory-released"


def executed_functions(paths, binary_name):
    """Names of the functions of the object named binary_name that callgrind
    saw run (its ids: "fn=(12) name" defines id 12, "fn=(12)" reuses it)."""
    objects, functions, found = {}, {}, set()

    def name(table, value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1))

    for path in paths:
        current = called = None
        with open(path, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("ob="):
                    current = name(objects, line[3:])
                elif line.startswith("cob="):
                    called = name(objects, line[4:])
                elif line.startswith("fn="):
                    fn = name(functions, line[3:])
                    called = None
                    if current and os.path.basename(current) == binary_name:
                        found.add(fn)
                elif line.startswith("cfn="):
                    fn = name(functions, line[4:])
                    owner = called or current
                    if owner and os.path.basename(owner) == binary_name:
                        found.add(fn)
                    called = None
    return found


def symbol_names(binary, demangled_run):
    """The link's symbol names (mangled) of the code symbols whose names,
    as callgrind prints them (demangled), ran; in address order."""
    raw = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    dem = subprocess.run(["nm", "-C", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    out, seen = [], set()
    for r, d in zip(raw.splitlines(), dem.splitlines()):
        pr, pd = r.split(" ", 2), d.split(" ", 2)
        if len(pr) < 3 or pr[1] not in "tTwW":
            continue
        if (pd[2] in demangled_run or pr[2] in demangled_run) and pr[2] not in seen:
            seen.add(pr[2])
            out.append(pr[2])
    return out


def stale_names(binary, listed):
    """The names of the list that name no symbol of the binary, in the list's order."""
    raw = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    defined = {parts[2] for parts in (line.split(" ", 2) for line in raw.splitlines()) if len(parts) == 3}
    return [n for n in listed if n not in defined]


def check(binary, order, allowed):
    if not os.path.isfile(binary):
        print(f"{binary} is not built: the list is checked against the built program")
        return 1
    with open(order) as f:
        listed = [line.strip() for line in f if line.strip()]
    if not listed:
        print(f"{order} lists no function")
        return 1
    gone = stale_names(binary, listed)
    print(f"{len(gone)} of the {len(listed)} names of {os.path.normpath(order)} name no symbol of {binary}")
    if len(gone) > allowed:
        for n in gone[:20]:
            print("  " + n)
        print(f"more than {allowed} are gone: write the list again with tools/text_order.py --binary {binary}")
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/src/brinvel")
    parser.add_argument("--idle", type=float, default=10.0, help="seconds at rest recorded after the start")
    parser.add_argument("--timeout", type=float, default=600.0, help="limit for the start under valgrind")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "src", "bin", "brinvel.order"))
    parser.add_argument("--check", action="store_true", help="count the listed names the built program lacks")
    parser.add_argument("--allowed", type=int, default=20, help="names that may be gone before --check fails")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.check:
        if not shutil.which("nm"):
            sys.exit("nm is needed")
        sys.exit(check(binary, args.out, args.allowed))
    for tool in ("valgrind", "callgrind_control", "Xvfb", "nm"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    work = tempfile.mkdtemp(prefix="brinvel-text-order-")
    xvfb = app = None
    try:
        xvfb, display = start_xvfb(work)
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "BRINVEL_LOG_DIR",
                            "DBUS_SESSION_BUS_ADDRESS", "BRINVEL_TEST_AUTOMATION")}
        env.update(HOME=home, DISPLAY=display, BRINVEL_NO_WATCHDOG="1", BRINVEL_BENCH="1", NO_AT_BRIDGE="1")
        out_base = os.path.join(work, "callgrind.out")
        app = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_base}", binary],
                               env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + args.timeout
        for line in app.stderr:
            if READY in line:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"the window did not reach {READY} within {args.timeout:.0f} s")
        else:
            raise RuntimeError(f"the program ended before {READY}")
        # Its later lines are read and dropped, so that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in app.stderr], daemon=True).start()
        time.sleep(args.idle)  # the window at rest is what is recorded here, not a wait for something
        subprocess.run(["callgrind_control", "-d", str(app.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
        dumps = [os.path.join(work, n) for n in os.listdir(work) if n.startswith("callgrind.out.")]
        if not dumps:
            raise RuntimeError("callgrind wrote no dump")
        run = executed_functions(dumps, os.path.basename(binary))
        names = symbol_names(binary, run)
        with open(args.out, "w") as f:
            f.write("\n".join(names) + "\n")
        print(f"{len(names)} functions written to {os.path.normpath(args.out)}")
    finally:
        if app and app.poll() is None:
            for pid in reversed(descendants(app.pid)):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(timeout=30)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
