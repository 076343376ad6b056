#!/usr/bin/env python3
"""Start-up time and idle memory of the desktop program under Xvfb.

Runs the program several times, each in a fresh temporary HOME on a private
Xvfb display, with BRINVEL_BENCH=1 so that the shell logs the moments of its
main window's page load and first paint (milliseconds since the process
started, from /proc). After the page is up it waits for the program to settle
and reads the resident memory of the main process and of WebKit's helper
processes from /proc. Everything it starts it stops by process id.

With --login-shell it also measures what the user's login shell costs: each
run starts the program twice with SHELL=/bin/bash, once in a HOME whose
.bash_profile sleeps --shell-sleep seconds (a heavy shell start-up file) and
once in a HOME without it, and reports the ratio of their times to first paint
(to the page's load when the interface does not show the window). A start that
does not wait on the login shell has a ratio near 1.

Each round also starts the bare WebKitGTK window built in bench/
(bench_bare_webkit_window: one view loading a small page) the same way,
and with --earlier a second build of the program (say main's), turning the
order by one each round; the summary gives the median of each stage for
every program and the medians of the per-round ratios to the bare window:
time to first paint, and idle memory (PSS of the main process and WebKit's
helpers together). --no-reference leaves the bare window out.

usage: bench/startup_window.py [--runs N] [--settle SECONDS] [--display N]
                               [--reference BARE | --no-reference] [--earlier BINARY]
                               [--login-shell [--shell-sleep S]] [BINARY]
       (BINARY defaults to build/src/brinvel, BARE to
       build/bench/bench_bare_webkit_window beside it)
"""
import argparse
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_LINE = re.compile(r"\[bench\] (?:stage=|window=main )(\S+) ms_since_process_start=([\d.]+)")
STAGES = ("shell-start", "gtk-ready", "web-context-ready", "main-window-created", "network-process-spawned",
          "web-process-spawned", "loop-start", "load-started", "core-ready",
          "load-committed", "load-finished", "first-message", "show-requested",
          "first-paint")


def start_xvfb(work, number=None):
    if number is not None:
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return xvfb, f":{number}"
            if xvfb.poll() is not None:
                break
            time.sleep(0.1)
        xvfb.kill()
        raise RuntimeError(f"Xvfb did not start on :{number}")
    display_file = os.path.join(work, "display")
    fd = os.open(display_file, os.O_WRONLY | os.O_CREAT, 0o600)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(fd)
    for _ in range(100):
        with open(display_file) as f:
            text = f.read().strip()
        if text:
            return xvfb, ":" + text
        time.sleep(0.1)
    xvfb.kill()
    raise RuntimeError("Xvfb did not start")


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        if ppid == pid:
            out.append(int(entry))
    return out


def descendants(pid):
    out = []
    for c in children(pid):
        out.append(c)
        out.extend(descendants(c))
    return out


def start_ticks(pid):
    """The process's start, in clock ticks since boot (/proc's field 22)."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rfind(")") + 2:].split()[19])


def memory_kib(pid):
    """(name, RSS KiB, PSS KiB, USS KiB) of one process. PSS divides each
    shared page among the processes mapping it, so it moves with whatever
    else runs the same libraries (other WebKit programs on the machine); USS,
    the pages the process alone holds, does not."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    rss = pss = uss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
    except OSError:
        pass
    return name, rss, pss, uss


def stop(proc):
    for pid in reversed(descendants(proc.pid)):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.terminate()
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_run(binary, settle, timeout=30.0, display_number=None, shell_sleep=None):
    """shell_sleep: None keeps the caller's SHELL; else SHELL=/bin/bash and a
    .bash_profile that sleeps that long (0: an empty one)."""
    work = tempfile.mkdtemp(prefix="brinvel-bench-")
    xvfb = None
    app = None
    try:
        xvfb, display = start_xvfb(work, display_number)
        home = os.path.join(work, "home")
        os.makedirs(home)
        if shell_sleep is not None:
            with open(os.path.join(home, ".bash_profile"), "w") as f:
                f.write(f"sleep {shell_sleep}\n" if shell_sleep > 0 else "")
        env = dict(os.environ)
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "BRINVEL_LOG_DIR", "BRINVEL_SUPERVISED",
                    "BRINVEL_TEST_AUTOMATION", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        env.update(HOME=home, DISPLAY=display, BRINVEL_NO_WATCHDOG="1", BRINVEL_BENCH="1", NO_AT_BRIDGE="1")
        if shell_sleep is not None:
            env["SHELL"] = "/bin/bash"
        app = subprocess.Popen([binary], env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        marks = {}
        deadline = time.monotonic() + timeout
        buf = b""
        # The interface shows the window itself; without it only the load is seen.
        # A small page may paint between the load's commit and its end: wait for both.
        while time.monotonic() < deadline and not ("first-paint" in marks and "load-finished" in marks):
            if "load-finished" in marks and time.monotonic() > marks["_finished_at"] + 6:
                break
            ready, _, _ = select.select([app.stderr], [], [], 0.2)
            if not ready:
                if app.poll() is not None:
                    raise RuntimeError(f"the program ended with {app.returncode}")
                continue
            chunk = os.read(app.stderr.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                m = BENCH_LINE.search(line.decode("utf-8", "replace"))
                if m and m.group(1) not in marks:
                    marks[m.group(1)] = float(m.group(2))
                    if m.group(1) == "load-finished":
                        marks["_finished_at"] = time.monotonic()
        if "load-finished" not in marks:
            raise RuntimeError("the main window's page did not finish loading")
        # Keep draining standard error while the program settles.
        end = time.monotonic() + settle
        while time.monotonic() < end:
            ready, _, _ = select.select([app.stderr], [], [], 0.2)
            if ready and not os.read(app.stderr.fileno(), 65536):
                break
        mem = {"main": memory_kib(app.pid)[1:]}
        app_start = start_ticks(app.pid)
        tick_ms = 1000.0 / os.sysconf("SC_CLK_TCK")
        for pid in descendants(app.pid):
            try:
                name, rss, pss, uss = memory_kib(pid)
                spawned = (start_ticks(pid) - app_start) * tick_ms
            except OSError:
                continue
            key = {"WebKitWebProces": "web", "WebKitNetworkPr": "network", "WebKitGPUProces": "gpu"}.get(name, name)
            # When WebKit's helpers were started (to the clock's tick, 10 ms).
            if key in ("web", "network"):
                marks.setdefault(f"{key}-process-spawned", spawned)
            prev = mem.get(key, (0, 0, 0))
            mem[key] = (prev[0] + rss, prev[1] + pss, prev[2] + uss)
        return marks, mem
    finally:
        if app:
            stop(app)
        if xvfb:
            xvfb.terminate()
            try:
                xvfb.wait(timeout=5)
            except subprocess.TimeoutExpired:
                xvfb.kill()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default="build/src/brinvel")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds of idle before memory is read")
    parser.add_argument("--display", type=int, help="Xvfb display number to use (default: a free one)")
    parser.add_argument("--login-shell", action="store_true",
                        help="compare a slow login shell with a plain one instead of the stages and memory")
    parser.add_argument("--shell-sleep", type=float, default=0.6, help="seconds the slow .bash_profile sleeps")
    parser.add_argument("--reference", help="the bare WebKitGTK window to compare with")
    parser.add_argument("--no-reference", action="store_true", help="measure the program alone")
    parser.add_argument("--earlier", help="another build of the program (say main's) run in the same rounds")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"{args.binary} is not an executable (build with BRINVEL_BUILD_GTK=ON)")
    if args.earlier:
        args.earlier = os.path.abspath(args.earlier)
        if not os.access(args.earlier, os.X_OK):
            sys.exit(f"{args.earlier} is not an executable")
    reference = None
    if not args.no_reference:
        reference = os.path.abspath(args.reference or os.path.join(
            os.path.dirname(os.path.dirname(args.binary)), "bench", "bench_bare_webkit_window"))
        if not os.access(reference, os.X_OK):
            sys.exit(f"{reference} is not an executable: build bench_bare_webkit_window, or pass --no-reference")

    if args.login_shell:
        login_shell_runs(args)
        return

    # The programs measured in every round, the reference first; the order
    # turns by one each round so none always starts on a cold or warm machine.
    programs = [("program", args.binary)]
    if args.earlier:
        programs.append(("earlier", args.earlier))
    if reference:
        programs.insert(0, ("bare", reference))
    results = {name: [] for name, _ in programs}
    ratios = {name: {"paint": [], "pss": [], "uss": []} for name, _ in programs if name != "bare"}
    # The program's first paint over the earlier build's, in rounds where both painted.
    over_earlier = []

    def total_pss(mem):
        return sum(v[1] for v in mem.values())

    def total_uss(mem):
        return sum(v[2] for v in mem.values())

    def per_process(mem):
        return ", ".join(f"{k} {v[0] / 1024:.1f}/{v[1] / 1024:.1f}/{v[2] / 1024:.1f}" for k, v in sorted(mem.items()))

    with open("/proc/loadavg") as f:
        print("load average at the start " + " ".join(f.read().split()[:3]), flush=True)
    for i in range(args.runs):
        turn = i % len(programs)
        round_ = {}
        for name, binary in programs[turn:] + programs[:turn]:
            round_[name] = one_run(binary, args.settle, display_number=args.display)
            results[name].append(round_[name])
        for name, (marks, mem) in round_.items():
            paint = f"{marks['first-paint']:.0f}" if "first-paint" in marks else "-"
            print(f"run {i + 1} {name:7}: load-committed {marks.get('load-committed', 0):.0f} ms, load-finished "
                  f"{marks['load-finished']:.0f} ms, first paint {paint} ms; PSS {total_pss(mem) / 1024:.1f} MiB; "
                  f"RSS/PSS/USS MiB {per_process(mem)}", flush=True)
        if "earlier" in round_:
            new, old = round_["program"][0], round_["earlier"][0]
            if "first-paint" in new and "first-paint" in old:
                over_earlier.append(new["first-paint"] / old["first-paint"])
        if "bare" not in round_:
            continue
        bmarks, bmem = round_["bare"]
        for name, (marks, mem) in round_.items():
            if name == "bare":
                continue
            if "first-paint" in marks and "first-paint" in bmarks:
                ratios[name]["paint"].append(marks["first-paint"] / bmarks["first-paint"])
            ratios[name]["pss"].append(total_pss(mem) / max(total_pss(bmem), 1))
            ratios[name]["uss"].append(total_uss(mem) / max(total_uss(bmem), 1))

    def median(name, key):
        values = [m[key] for m, _ in results[name] if key in m]
        if values:
            return f"{statistics.median(values):.0f} ms"
        return "-"

    names = [name for name, _ in programs]
    print(f"\nmedian over {args.runs} rounds (ms from process start; - not seen):")
    print("  " + " " * 19 + "".join(f"{n:>12}" for n in names))
    for key in STAGES:
        print(f"  {key:19}" + "".join(f"{median(n, key):>12}" for n in names))
    print("median idle memory after settling (RSS / PSS / USS):")
    for name in names:
        kinds = sorted({k for _, mem in results[name] for k in mem})
        for k in kinds:
            rss, pss, uss = (statistics.median(mem[k][i] for _, mem in results[name] if k in mem) / 1024
                             for i in range(3))
            print(f"  {name:7} {k:8} {rss:7.1f} MiB / {pss:7.1f} MiB / {uss:7.1f} MiB")
    if reference:
        print(f"against the bare WebKitGTK window ({reference}), medians of per-round ratios:")
        for name, r in ratios.items():
            label = f"{name} ({args.binary if name == 'program' else args.earlier})"
            print(f"  {label}")
            for key, title in (("paint", "first paint"), ("pss", "idle PSS"), ("uss", "idle USS")):
                print(f"    {title:12} {statistics.median(r[key]):.2f}x" if r[key] else f"    {title:12} not seen")
    if over_earlier:
        print(f"  first paint, program / earlier (median of per-round ratios): {statistics.median(over_earlier):.2f}x")
    with open("/proc/loadavg") as f:
        print("load average at the end " + " ".join(f.read().split()[:3]))


def login_shell_runs(args):
    """Plain and slow login shell, alternated in the same run."""
    cases = (("plain", 0.0), ("slow", args.shell_sleep))
    times = {name: [] for name, _ in cases}
    key = None
    for i in range(args.runs):
        for name, sleep in cases:
            marks, _ = one_run(args.binary, 0.0, display_number=args.display, shell_sleep=sleep)
            # The same moment in every run: first paint when the interface shows it.
            if key is None:
                key = "first-paint" if "first-paint" in marks else "load-finished"
            if key not in marks:
                raise RuntimeError(f"run {i + 1} ({name}) did not reach {key}")
            times[name].append(marks[key])
            print(f"run {i + 1} {name:5}: {key} {marks[key]:.0f} ms", flush=True)
    plain = statistics.median(times["plain"])
    slow = statistics.median(times["slow"])
    print(f"\nmedian {key} over {args.runs} runs (from process start):")
    print(f"  plain login shell                 {plain:.0f} ms")
    print(f"  login shell sleeping {args.shell_sleep:.1f} s       {slow:.0f} ms")
    print(f"  ratio slow / plain                {slow / plain:.2f}")


if __name__ == "__main__":
    main()
