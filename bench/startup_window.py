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
(bench_bare_webkit_window: one view, nothing else) the same way, painting
the way the program paints: WebKit's compositor off where the program turns
it off (no GPU render node this user may open), the main window's size and
background, and a page of the start view's weight (as many bytes of script
and style as the program's page reads before its first picture, the script
building a view of rails, rows and cards); --small-page keeps the old small
page. The screen is watched through Xvfb's frame buffer (-fbdir), the same
way for every window: "first change" is the first moment the screen differs
from the empty one (what a person sees first, whatever the window's own log
says), "settled" the last moment the screen changed before it held still for
--still seconds, the start view drawn with its content;
and with --earlier a second build of the program (say main's), turning the
order by one each round; the summary gives the median of each stage for
every program and the medians of the per-round ratios to the bare window:
time to the first change on screen, to first paint, to settle, and idle memory (PSS of the main
process and WebKit's helpers together). --no-reference leaves the bare
window out. --frames DIR writes every distinct frame of each run's screen
into DIR as PNG, named after the program, the run and the moment it came,
to see what each change showed (a frame can differ from the one before only
in the pad byte of its pixels, a change no one sees).

usage: bench/startup_window.py [--runs N] [--settle SECONDS] [--still SECONDS] [--display N]
                               [--reference BARE | --no-reference] [--small-page] [--earlier BINARY]
                               [--login-shell [--shell-sleep S]] [--frames DIR] [BINARY]
       (BINARY defaults to build/src/brinvel, BARE to
       build/bench/bench_bare_webkit_window beside it)
"""
import argparse
import os
import re
import select
import struct
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

BENCH_LINE = re.compile(r"\[bench\] (?:stage=|window=main )(\S+) ms_since_process_start=([\d.]+)")
# The page's calls to the program: when each came and was answered.
CALL_LINE = re.compile(r"\[bench\] call=main (\S+) received=([\d.]+) answered=([\d.]+)")
STAGES = ("shell-start", "gtk-ready", "web-context-ready", "main-window-created", "network-process-spawned",
          "web-process-spawned", "loop-start", "load-started", "core-ready",
          "load-committed", "load-finished", "first-message", "show-requested",
          "first-paint", "first-change", "settled", "start-memory-released")
# The program's main window (its size and colour before the page draws).
MAIN_WINDOW_SIZE = "1540x880"
MAIN_WINDOW_BACKGROUND = "1a1a1c"


def start_xvfb(work, number=None):
    """Xvfb keeps its screen in work/Xvfb_screen0 (-fbdir), read to see when it changes."""
    screen = ["-screen", "0", "1920x1080x24", "-fbdir", work, "-nolisten", "tcp"]
    if number is not None:
        xvfb = subprocess.Popen(["Xvfb", f":{number}", *screen],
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
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(fd), *screen],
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
    """(name, RSS KiB, PSS KiB, USS KiB, dirty KiB) of one process. PSS
    divides each shared page among the processes mapping it, so it moves with
    whatever else runs the same libraries (other WebKit programs on the
    machine); USS, the pages the process alone holds, moves too (a library's
    page is private until another process maps it). Dirty, the pages the
    process wrote and alone holds (its heaps, stacks, relocated data) plus
    what of them is swapped out, does not depend on the other processes."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    rss = pss = uss = dirty = 0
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
                if line.startswith(("Private_Dirty:", "Swap:")):
                    dirty += int(line.split()[1])
    except OSError:
        pass
    return name, rss, pss, uss, dirty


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


class ScreenWatch:
    """Samples Xvfb's frame buffer file and keeps the moments it changed
    (milliseconds since the watched process started), and for each the rows
    of the screen it changed and where in the first of them: what a person
    saw change, so that the last change before the screen held still can be
    told from the others (the rail, a list's rows, a status line...)."""

    def __init__(self, work, keep=False):
        self.path = os.path.join(work, "Xvfb_screen0")
        self.last = None
        self.frame = None
        self.changes = []
        self.regions = []
        # With keep, every distinct frame and when it came (for --frames).
        self.kept = [] if keep else None

    def sample(self, now_ms):
        try:
            with open(self.path, "rb") as f:
                frame = f.read()
        except OSError:
            return
        digest = zlib.crc32(frame)
        if digest != self.last:
            if self.last is not None:
                self.changes.append(now_ms)
                self.regions.append((now_ms, changed_rows(self.frame, frame)))
            self.last = digest
            self.frame = frame
            # (a screen that never holds still would fill the memory: the first 200)
            if self.kept is not None and len(self.kept) < 200:
                self.kept.append((now_ms, frame))

    def last_change(self):
        return self.changes[-1] if self.changes else None


def changed_rows(before, after):
    """(first row, last row, column in the first row) where two XWD frames
    differ, or None when their sizes differ. Bisection on slice comparisons:
    a few dozen memcmp of the frame, no per-pixel loop."""
    if before is None or len(before) != len(after) or len(after) < 100:
        return None
    header, = struct.unpack(">I", after[0:4])
    bytes_per_line, = struct.unpack(">I", after[48:52])
    bits_per_pixel, = struct.unpack(">I", after[44:48])
    ncolors, = struct.unpack(">I", after[76:80])
    start = header + ncolors * 12
    a, b = memoryview(before)[start:], memoryview(after)[start:]
    n = len(a)
    lo, hi = 0, n  # first difference: the longest equal prefix
    while lo < hi:
        mid = (lo + hi) // 2
        if a[:mid + 1] == b[:mid + 1]:
            lo = mid + 1
        else:
            hi = mid
    first = lo
    lo, hi = 0, n - first  # last difference: the longest equal suffix
    while lo < hi:
        mid = (lo + hi) // 2
        if a[n - mid - 1:] == b[n - mid - 1:]:
            lo = mid + 1
        else:
            hi = mid
    last = n - lo - 1
    pixel = max(bits_per_pixel // 8, 1)
    width = bytes_per_line // pixel
    # Which 64-pixel blocks of each 40-row band changed: a corner pixel and a
    # bottom row would otherwise make any change look like the whole window.
    blocks = set()
    for row in range(first // bytes_per_line, last // bytes_per_line + 1):
        line = row * bytes_per_line
        for x in range(0, width, 64):
            lo_byte, hi_byte = line + x * pixel, line + min(x + 64, width) * pixel
            if a[lo_byte:hi_byte] != b[lo_byte:hi_byte]:
                blocks.add((row // 40 * 40, x))
    return (first // bytes_per_line, last // bytes_per_line,
            (first % bytes_per_line) * 8 // max(bits_per_pixel, 1), blocks)


def xwd_to_png(frame, path):
    """Writes an XWD frame of Xvfb's (24-bit colour in 32-bit pixels) as an
    RGB PNG: zlib alone, so that the frames can be looked at on a machine
    without an imaging library."""
    fields = struct.unpack(">25I", frame[:100])
    header, width, height, byte_order, bits_per_pixel, bytes_per_line = (
        fields[0], fields[4], fields[5], fields[7], fields[11], fields[12])
    ncolors = fields[19]
    if bits_per_pixel != 32:
        raise ValueError(f"{bits_per_pixel} bits a pixel: only 32 are written")
    pixels = memoryview(frame)[header + ncolors * 12:]
    # Least significant byte first: blue, green, red, pad.
    r, g, b = (2, 1, 0) if byte_order == 0 else (1, 2, 3)
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[r::4], line[g::4], line[b::4]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def blocks_text(blocks):
    """Changed 64x40 blocks as row bands: "y 100-139: x 190-253, ..." (pixels)."""
    bands = {}
    for y, x in sorted(blocks):
        bands.setdefault(y, []).append(x)
    out = []
    for y, xs in bands.items():
        runs, start, prev = [], xs[0], xs[0]
        for x in xs[1:] + [None]:
            if x is not None and x == prev + 64:
                prev = x
                continue
            runs.append(f"{start}-{prev + 63}")
            if x is not None:
                start = prev = x
        out.append(f"y {y}-{y + 39}: x {' '.join(runs)}")
    return "; ".join(out)


def ms_since_start(pid):
    tick = os.sysconf("SC_CLK_TCK")
    return time.clock_gettime(time.CLOCK_BOOTTIME) * 1000.0 - start_ticks(pid) * 1000.0 / tick


def one_run(command, settle, still=2.0, timeout=30.0, display_number=None, shell_sleep=None, frames=None):
    """command: the program and its arguments. shell_sleep: None keeps the
    caller's SHELL; else SHELL=/bin/bash and a .bash_profile that sleeps that
    long (0: an empty one). frames: a path prefix under which every distinct
    frame of the screen is written as PNG ("PREFIX-NN-MSms.png"), after the
    run (so writing them takes nothing from its sampling)."""
    if isinstance(command, str):
        command = [command]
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
        screen = ScreenWatch(work, keep=frames is not None)
        screen.sample(0)
        app = subprocess.Popen(command, env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        marks = {}
        calls = []
        deadline = time.monotonic() + timeout
        buf = b""
        # The screen is sampled between reads of standard error. The run ends
        # once the page has loaded and painted and the screen has then held
        # still for `still` seconds (or at the time limit: "settled" then is
        # the last change seen, marked as not still).
        still_ms = still * 1000.0
        settled = False
        while time.monotonic() < deadline:
            ready, _, _ = select.select([app.stderr], [], [], 0.02)
            now = ms_since_start(app.pid)
            screen.sample(now)
            if ready:
                chunk = os.read(app.stderr.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    c = CALL_LINE.search(line.decode("utf-8", "replace"))
                    if c:
                        calls.append((c.group(1), float(c.group(2)), float(c.group(3))))
                    m = BENCH_LINE.search(line.decode("utf-8", "replace"))
                    if m and m.group(1) not in marks:
                        marks[m.group(1)] = float(m.group(2))
            elif app.poll() is not None:
                raise RuntimeError(f"the program ended with {app.returncode}")
            if "load-finished" in marks and "first-paint" not in marks and now > marks["load-finished"] + 6000:
                break  # the interface never showed the window: only the load is seen
            if "load-finished" in marks and "first-paint" in marks:
                last = screen.last_change() or marks["first-paint"]
                if now - max(last, marks["first-paint"], marks["load-finished"]) >= still_ms:
                    settled = True
                    break
        if "load-finished" not in marks:
            raise RuntimeError("the main window's page did not finish loading")
        if screen.last_change() is not None:
            marks["settled"] = screen.last_change()
        # What a person sees first: the frame buffer's first change from the
        # empty screen (the window's frame or background, before any page).
        if screen.changes:
            marks["first-change"] = screen.changes[0]
        marks["_still"] = settled
        marks["_changes"] = len(screen.changes)
        marks["_calls"] = [c for c in calls if c[2] <= marks.get("settled", 0)]
        marks["_all_calls"] = calls
        marks["_regions"] = screen.regions
        if frames is not None:
            for k, (at, frame) in enumerate(screen.kept):
                xwd_to_png(frame, f"{frames}-{k:02d}-{at:.0f}ms.png")
            screen.kept = None
        # Keep draining standard error while the program idles.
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
                name, rss, pss, uss, dirty = memory_kib(pid)
                spawned = (start_ticks(pid) - app_start) * tick_ms
            except OSError:
                continue
            key = {"WebKitWebProces": "web", "WebKitNetworkPr": "network", "WebKitGPUProces": "gpu"}.get(name, name)
            # When WebKit's helpers were started (to the clock's tick, 10 ms).
            if key in ("web", "network"):
                marks.setdefault(f"{key}-process-spawned", spawned)
            prev = mem.get(key, (0, 0, 0, 0))
            mem[key] = (prev[0] + rss, prev[1] + pss, prev[2] + uss, prev[3] + dirty)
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


def write_back(path):
    """A program just linked sits in the page cache as dirty pages until the
    kernel writes it back (some 30 s later): mapped, its code would count as
    written memory of the process ("dirty"), a build's artefact rather than
    the program's. Writing the file out first makes its pages clean."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def program_paints_plain():
    """Whether the program turns WebKit's compositor off here: it does when no
    DRM render node can be opened (the same test as the program's shell)."""
    try:
        names = os.listdir("/dev/dri")
    except OSError:
        return True
    return not any(n.startswith("renderD") and os.access(os.path.join("/dev/dri", n), os.R_OK | os.W_OK)
                   for n in names)


def interface_weight(ui_dist):
    """Bytes of script and of style the program's page reads before its first
    picture: the entry script and style sheet named by index.html, and the
    larger language table (the page waits for its texts before drawing)."""
    try:
        with open(os.path.join(ui_dist, "index.html")) as f:
            index = f.read()
    except OSError:
        return None
    assets = os.path.join(ui_dist, "assets")

    def size(name):
        return os.path.getsize(os.path.join(ui_dist, name.lstrip("/")))
    script = sum(size(n) for n in re.findall(r'<script[^>]*src="([^"]+)"', index))
    style = sum(size(n) for n in re.findall(r'<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"', index))
    tables = [os.path.getsize(os.path.join(assets, n)) for n in os.listdir(assets) if re.match(r"(en|zh)-.*\.js$", n)]
    return script + max(tables, default=0), style


def program_language():
    """The language the program's interface starts in from a fresh home: the
    locale's (LC_ALL, LC_MESSAGES, LANG), Chinese for a Chinese one, English
    for another, and its default, Chinese, without one (unset, C, POSIX)."""
    for key in ("LC_ALL", "LC_MESSAGES", "LANG"):
        value = os.environ.get(key, "")
        if value:
            break
    tag = value.split(".")[0].split("@")[0].replace("_", "-").lower()
    if tag in ("", "c", "posix"):
        return "zh"
    return "zh" if tag == "zh" or tag.startswith("zh-") else "en"


def reference_page(path, script_bytes, style_bytes, language="en"):
    """A page of the given weight: a style sheet of that many bytes, and a
    script that long which defines functions and a table of texts (as a
    bundle does) and builds a start view: a rail, a title bar, a list of rows
    and a grid of cards. Its texts are in the program's language: Chinese
    texts draw with the CJK fonts, whose pages the web process then holds."""
    label = ("会话 {n}：一段界面文字，和标签一样长" if language == "zh"
             else "Session {n}: a text of the interface, long as a label is")
    css = [":root{--bg:#1a1a1c;--fg:#e8e8ea;--muted:#9a9aa2;--line:#2c2c31}",
           "body{margin:0;background:var(--bg);color:var(--fg);font:13px sans-serif;display:flex;height:100vh}",
           ".rail{width:56px;border-right:1px solid var(--line);display:flex;flex-direction:column;gap:6px;padding:8px}",
           ".rail b{width:40px;height:40px;border-radius:8px;background:#26262b}",
           ".main{flex:1;display:flex;flex-direction:column}.bar{height:36px;border-bottom:1px solid var(--line)}",
           ".body{flex:1;display:flex}.list{width:380px;overflow:auto;border-right:1px solid var(--line)}",
           ".row{padding:8px 12px;border-bottom:1px solid var(--line)}.row i{color:var(--muted);font-size:11px}",
           ".cards{flex:1;display:grid;grid-template-columns:repeat(3,1fr);gap:12px;padding:16px;align-content:start}",
           ".card{border:1px solid var(--line);border-radius:10px;padding:12px;min-height:80px}",
           # Styled scroll bars, as the program's: WebKit's own overlay bars
           # fade out over seconds after the first paint, which would count as
           # the screen still changing.
           "::-webkit-scrollbar{width:10px;height:10px}::-webkit-scrollbar-thumb{border-radius:6px;background:#44444a}"]
    i = 0
    while sum(len(c) for c in css) < style_bytes:
        css.append(f".u{i}{{margin:{i % 7}px;padding:{i % 5}px {i % 3}px;color:#{i * 2654435761 % 0xFFFFFF:06x}}}")
        i += 1
    build = ("function el(t,c,x){var e=document.createElement(t);if(c)e.className=c;if(x)e.textContent=x;return e}"
             "var r=el('div','rail');for(var i=0;i<10;i++)r.appendChild(el('b'));"
             "var m=el('div','main');m.appendChild(el('div','bar'));var b=el('div','body');"
             "var l=el('div','list');for(var i=0;i<40;i++){var w=el('div','row',T['t'+i]);w.appendChild(el('br'));"
             "w.appendChild(el('i',null,f(i)));l.appendChild(w)}"
             "var c=el('div','cards');for(var i=0;i<12;i++)c.appendChild(el('div','card',T['t'+(i+40)]));"
             "b.appendChild(l);b.appendChild(c);m.appendChild(b);document.body.appendChild(r);document.body.appendChild(m);")
    js = ["var T={};", "function f(i){return 'item '+i+' · '+(i*37%100)+' tokens'}"]
    total = len(build.encode()) + sum(len(x.encode()) for x in js)
    i = 0
    while total < script_bytes:
        if i % 2:
            part = f"T['t{i // 2}']='{label.format(n=i // 2)}';"
        else:
            part = f"function g{i}(a,b){{var s=a+b*{i};for(var k=0;k<3;k++)s+=k;return s>{i}?'g{i}':String(s)}}"
        js.append(part)
        total += len(part.encode())
        i += 1
    js.append(build)
    page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Reference</title><style>" + "".join(css) +
            "</style></head><body><script>" + "".join(js) + "</script></body></html>")
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return len(page.encode("utf-8"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default="build/src/brinvel")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds of idle, once settled, before memory is read")
    parser.add_argument("--still", type=float, default=2.0,
                        help="seconds the screen must hold still for the start to count as settled")
    parser.add_argument("--display", type=int, help="Xvfb display number to use (default: a free one)")
    parser.add_argument("--login-shell", action="store_true",
                        help="compare a slow login shell with a plain one instead of the stages and memory")
    parser.add_argument("--shell-sleep", type=float, default=0.6, help="seconds the slow .bash_profile sleeps")
    parser.add_argument("--reference", help="the bare WebKitGTK window to compare with")
    parser.add_argument("--no-reference", action="store_true", help="measure the program alone")
    parser.add_argument("--small-page", action="store_true",
                        help="the reference shows its small built-in page, not one of the start view's weight")
    parser.add_argument("--ui-dist", help="the built interface whose weight the reference page takes "
                        "(default: ui/dist beside the build directory)")
    parser.add_argument("--earlier", action="append", default=[],
                        help="another build of the program (say main's) run in the same rounds; may be given again "
                        "(say main's and this branch's before a change)")
    parser.add_argument("--frames", help="a folder to write every distinct frame of the screen into, as PNG "
                        "(NAME-runN-NN-MSms.png): what each change of the screen showed")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"{args.binary} is not an executable (build with BRINVEL_BUILD_GTK=ON)")
    args.earlier = [os.path.abspath(b) for b in args.earlier]
    for earlier in args.earlier:
        if not os.access(earlier, os.X_OK):
            sys.exit(f"{earlier} is not an executable")
    reference = None
    if not args.no_reference:
        reference = os.path.abspath(args.reference or os.path.join(
            os.path.dirname(os.path.dirname(args.binary)), "bench", "bench_bare_webkit_window"))
        if not os.access(reference, os.X_OK):
            sys.exit(f"{reference} is not an executable: build bench_bare_webkit_window, or pass --no-reference")
        plain = program_paints_plain()
        reference = [reference, "--size", MAIN_WINDOW_SIZE, "--background", MAIN_WINDOW_BACKGROUND]
        if plain:
            reference.append("--plain")
        print(f"the reference paints {'without' if plain else 'with'} WebKit's compositor, as the program does here, "
              f"at {MAIN_WINDOW_SIZE}", flush=True)
        if not args.small_page:
            ui_dist = args.ui_dist or os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(args.binary))),
                                                   "ui", "dist")
            weight = interface_weight(ui_dist)
            if weight is None:
                sys.exit(f"no built interface in {ui_dist}: pass --ui-dist DIR or --small-page")
            page = os.path.join(tempfile.mkdtemp(prefix="brinvel-bench-page-"), "page.html")
            language = program_language()
            size = reference_page(page, *weight, language=language)
            reference += ["--page", page]
            print(f"its page: {size / 1024:.0f} KiB ({weight[0] / 1024:.0f} KiB of script, {weight[1] / 1024:.0f} KiB "
                  f"of style, as the program's page reads from {ui_dist} before its first picture), its texts in "
                  f"{'Chinese' if language == 'zh' else 'English'} as the program's here", flush=True)

    if args.login_shell:
        login_shell_runs(args)
        return

    for binary in (args.binary, *args.earlier, reference[0] if reference else None):
        if binary:
            write_back(binary)
    # The programs measured in every round, the reference first; the order
    # turns by one each round so none always starts on a cold or warm machine.
    programs = [("program", args.binary)]
    for k, earlier in enumerate(args.earlier):
        programs.append(("earlier" if k == 0 else f"earlier{k + 1}", earlier))
    if reference:
        programs.insert(0, ("bare", reference))
    results = {name: [] for name, _ in programs}
    ratios = {name: {"change": [], "paint": [], "settled": [], "pss": [], "uss": [], "dirty": []} for name, _ in programs
              if name != "bare"}
    # The program's first paint over the earlier build's, in rounds where both painted.
    over_earlier = []

    def total_pss(mem):
        return sum(v[1] for v in mem.values())

    def total_uss(mem):
        return sum(v[2] for v in mem.values())

    def total_dirty(mem):
        return sum(v[3] for v in mem.values())

    def per_process(mem):
        return ", ".join(f"{k} {v[0] / 1024:.1f}/{v[1] / 1024:.1f}/{v[2] / 1024:.1f}/{v[3] / 1024:.1f}"
                         for k, v in sorted(mem.items()))

    with open("/proc/loadavg") as f:
        print("load average at the start " + " ".join(f.read().split()[:3]), flush=True)
    for i in range(args.runs):
        turn = i % len(programs)
        round_ = {}
        for name, binary in programs[turn:] + programs[:turn]:
            frames = None
            if args.frames:
                os.makedirs(args.frames, exist_ok=True)
                frames = os.path.join(os.path.abspath(args.frames), f"{name}-run{i + 1}")
            round_[name] = one_run(binary, args.settle, still=args.still, display_number=args.display, frames=frames)
            results[name].append(round_[name])
        for name, (marks, mem) in round_.items():
            paint = f"{marks['first-paint']:.0f}" if "first-paint" in marks else "-"
            change = f"{marks['first-change']:.0f}" if "first-change" in marks else "-"
            settled = f"{marks['settled']:.0f}" if "settled" in marks else "-"
            if not marks["_still"]:
                settled += " (never still)"
            print(f"run {i + 1} {name:7}: load-committed {marks.get('load-committed', 0):.0f} ms, load-finished "
                  f"{marks['load-finished']:.0f} ms, first change on screen {change} ms, first paint {paint} ms, settled {settled} ms "
                  f"({marks['_changes']} changes); PSS {total_pss(mem) / 1024:.1f} MiB; "
                  f"RSS/PSS/USS/dirty MiB {per_process(mem)}", flush=True)
            if marks["_calls"]:
                slowest = max(marks["_calls"], key=lambda c: c[2] - c[1])
                print(f"    {len(marks['_calls'])} calls of the page answered before it settled, the first at "
                      f"{marks['_calls'][0][1]:.0f} ms, the last answered at {max(c[2] for c in marks['_calls']):.0f} "
                      f"ms; slowest {slowest[0]} {slowest[2] - slowest[1]:.0f} ms", flush=True)
            if marks.get("_regions"):
                shown = ", ".join(f"{t:.0f} ms rows {r[0]}-{r[1]} from x {r[2]}" if r else f"{t:.0f} ms (frame resized)"
                                  for t, r in marks["_regions"][-4:])
                print(f"    last changes on screen: {shown}", flush=True)
                t, r = marks["_regions"][-1]
                if r and os.environ.get("BRINVEL_BENCH_BLOCKS"):
                    print(f"    the last change, by blocks: {blocks_text(r[3])}", flush=True)
                late = [c for c in marks["_calls"] if c[2] >= t - 150]
                if late:
                    print("    calls answered within 150 ms of the last change: " +
                          ", ".join(f"{c[0]} {c[1]:.0f}-{c[2]:.0f}" for c in late), flush=True)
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
            if "first-change" in marks and "first-change" in bmarks:
                ratios[name]["change"].append(marks["first-change"] / bmarks["first-change"])
            if "first-paint" in marks and "first-paint" in bmarks:
                ratios[name]["paint"].append(marks["first-paint"] / bmarks["first-paint"])
            if "settled" in marks and "settled" in bmarks:
                ratios[name]["settled"].append(marks["settled"] / bmarks["settled"])
            ratios[name]["pss"].append(total_pss(mem) / max(total_pss(bmem), 1))
            ratios[name]["uss"].append(total_uss(mem) / max(total_uss(bmem), 1))
            ratios[name]["dirty"].append(total_dirty(mem) / max(total_dirty(bmem), 1))

    def median(name, key):
        values = [m[key] for m, _ in results[name] if key in m]
        if values:
            return f"{statistics.median(values):.0f} ms"
        return "-"

    names = [name for name, _ in programs]
    print(f"\nmedian over {args.runs} rounds (ms from process start; - not seen):")
    print("  " + " " * 22 + "".join(f"{n:>12}" for n in names))
    for key in STAGES:
        print(f"  {key:22}" + "".join(f"{median(n, key):>12}" for n in names))
    print("median idle memory after settling (RSS / PSS / USS / dirty):")
    for name in names:
        kinds = sorted({k for _, mem in results[name] for k in mem})
        for k in kinds:
            rss, pss, uss, dirty = (statistics.median(mem[k][i] for _, mem in results[name] if k in mem) / 1024
                                    for i in range(4))
            print(f"  {name:7} {k:8} {rss:7.1f} MiB / {pss:7.1f} MiB / {uss:7.1f} MiB / {dirty:7.1f} MiB")
    if reference:
        print(f"against the bare WebKitGTK window ({' '.join(reference)}), medians of per-round ratios:")
        for name, r in ratios.items():
            label = f"{name} ({dict(programs)[name]})"
            print(f"  {label}")
            for key, title in (("change", "first change"), ("paint", "first paint"), ("settled", "settled"), ("pss", "idle PSS"),
                               ("uss", "idle USS"), ("dirty", "idle dirty")):
                print(f"    {title:12} {statistics.median(r[key]):.2f}x (min {min(r[key]):.2f}, max {max(r[key]):.2f})"
                      if r[key] else f"    {title:12} not seen")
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
            marks, _ = one_run(args.binary, 0.0, still=0.0, display_number=args.display,
                               shell_sleep=sleep)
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
