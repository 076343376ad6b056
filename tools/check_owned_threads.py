#!/usr/bin/env python3
"""Fails on a thread of the program started anywhere but the task owner.

Every thread starts through the task owner (base/task_owner.h): long work
with `tasks::spawn`, which joins it when it ends and at the program's exit
waits for it no longer than its own limit; a thread a holder keeps and joins
(a pool's worker, a server's loop) as a `tasks::Thread`, which the exit
names while it runs. What this finds outside the owner's own files:

  - `std::thread` and `std::jthread` (but `std::thread::id` and
    `std::thread::hardware_concurrency`, which start nothing);
  - `pthread_create`, `std::async(std::launch::async, ...)` (an async
    launch without the namespace too), `boost::thread`;
  - a thread a library starts: GLib's `g_thread_new`, `g_thread_try_new`,
    `g_thread_pool_new`, `g_task_run_in_thread`, C11's `thrd_create`;
  - `.detach()` or `->detach()`, and `pthread_detach`;
  - the same names reached without `std::` (`using namespace std`, `using
    std::thread`, a namespace alias of `std`), an async call with template
    arguments, GLib's older thread calls (`g_thread_create`, the I/O
    scheduler, a simple async result run in a thread) and a `clone` that
    makes a thread.

Every C and C++ file is read, whatever its suffix (an included `.inc` or
`.inl` too), and a name split by a line continuation is still its name.

  tools/check_owned_threads.py [SRC_DIR]

Comments and string literals are not read. Exits 1 listing each place.
"""
import os
import re
import sys

OWNER = {os.path.join("base", "task_owner.cpp"), os.path.join("base", "task_owner.h")}

SOURCES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp", ".tcc")

CHECKS = [
    (re.compile(r"\bstd\s*::\s*j?thread\b(?!\s*::\s*(?:id\b|hardware_concurrency\b))"),
     "a thread started outside the owner; start it with tasks::spawn, or hold a tasks::Thread"),
    (re.compile(r"\bpthread_create\s*\("), "a thread started outside the owner; start it with tasks::spawn"),
    # `std::async<F>(f)` launches as `std::async(f)` may.
    (re.compile(r"\bstd\s*::\s*async\s*[(<]"), "a thread started outside the owner; start it with tasks::spawn"),
    # An async launch named without its namespace (`using std::async`).
    (re.compile(r"\blaunch\s*::\s*async\b"), "a thread started outside the owner; start it with tasks::spawn"),
    # A thread a library starts for the program and never joins at its exit:
    # GLib's threads, pools and tasks run in a thread, C11's and Boost's.
    (re.compile(r"\b(?:g_thread_new|g_thread_try_new|g_thread_create(?:_full)?|g_thread_pool_new|g_task_run_in_thread(?:_sync)?"
                r"|g_io_scheduler_push_job|g_simple_async_result_run_in_thread|thrd_create)\s*\("),
     "a thread a library starts outside the owner; start it with tasks::spawn"),
    (re.compile(r"\bboost\s*::\s*thread\b"), "a thread started outside the owner; start it with tasks::spawn"),
    (re.compile(r"(\.|->)\s*detach\s*\(\s*\)"), "a thread let go with detach(); start it with tasks::spawn"),
    (re.compile(r"\bpthread_detach\s*\("), "a thread let go with pthread_detach; start it with tasks::spawn"),
    # A process sharing the program's memory and signal handlers is a thread.
    (re.compile(r"\bCLONE_THREAD\b"), "a thread started with clone outside the owner; start it with tasks::spawn"),
]

# What makes `thread`, `jthread` and `async` name the standard's without
# `std::` in a file: the whole namespace brought in, the one name, or an
# alias of the namespace (whose name then stands for `std`).
USING_STD = re.compile(r"\busing\s+namespace\s+(?:::\s*)?std\s*;")
USING_NAME = re.compile(r"\busing\s+(?:::\s*)?std\s*::\s*(j?thread|async)\s*;")
STD_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?std\s*;")
# The bare name used as a type or called: `thread t(...)`, `thread{...}`,
# `jthread(...)`, `async(f)`, `async<F>(f)`; never a member (`.thread`,
# `->thread`, `x::thread`) or a word of another name.
BARE = {
    "thread": re.compile(r"(?<![\w.:>])thread\s*(?:[({]|[A-Za-z_]\w*\s*[({;=])"),
    "jthread": re.compile(r"(?<![\w.:>])jthread\s*(?:[({]|[A-Za-z_]\w*\s*[({;=])"),
    "async": re.compile(r"(?<![\w.:>])async\s*[(<]"),
}
BARE_WHY = "a thread started outside the owner through a name of std; start it with tasks::spawn"


def bare_findings(text):
    """Where the file starts a thread by a name of `std` written without `std::`."""
    names = set()
    if USING_STD.search(text):
        names.update(BARE)
    names.update(m.group(1) for m in USING_NAME.finditer(text))
    out = []
    for name in sorted(names):
        for m in BARE[name].finditer(text):
            out.append(m.start())
    for alias in {m.group(1) for m in STD_ALIAS.finditer(text)}:
        pattern = re.compile(r"\b" + re.escape(alias) + r"\s*::\s*(?:j?thread\b(?!\s*::\s*(?:id\b|hardware_concurrency\b))|async\s*[(<])")
        out += [m.start() for m in pattern.finditer(text)]
    return out


def without_comments_and_strings(text):
    """The text with comments and literals blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "'" and re.search(r"(?<![\w.])\.?\d[\w.']*$", text[max(0, i - 64):i]):
            # A digit separator (1'000'000) opens no character literal.
            out.append(c)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def source_files(root, owner):
    """(path under root, its text) of every C and C++ file but the owner's, in order."""
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            if rel in owner:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                yield rel, f.read()


def findings(root):
    found = []
    for rel, original in source_files(root, OWNER):
        text = without_comments_and_strings(original)
        # A line continuation joins two lines into one for the compiler:
        # blanked to two spaces (the same length, so a place is still
        # counted in the file's own lines), the names it splits are found.
        joined = text.replace("\\\n", "  ")

        def line_of(pos):
            return text.count("\n", 0, pos) + 1

        for pattern, why in CHECKS:
            for m in pattern.finditer(joined):
                found.append((rel, line_of(m.end()), why))
        for pos in bare_findings(joined):
            found.append((rel, line_of(pos), BARE_WHY))
    return sorted(set(found))


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = findings(root)
    for rel, line, why in found:
        print(f"{rel}:{line}: {why}")
    if found:
        print(f"{len(found)} thread(s) started outside the task owner (base/task_owner.h)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
