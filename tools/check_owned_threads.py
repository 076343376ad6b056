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
  - `.detach()` or `->detach()`, and `pthread_detach`.

  tools/check_owned_threads.py [SRC_DIR]

Comments and string literals are not read. Exits 1 listing each place.
"""
import os
import re
import sys

OWNER = {os.path.join("base", "task_owner.cpp"), os.path.join("base", "task_owner.h")}

CHECKS = [
    (re.compile(r"\bstd\s*::\s*j?thread\b(?!\s*::\s*(?:id\b|hardware_concurrency\b))"),
     "a thread started outside the owner; start it with tasks::spawn, or hold a tasks::Thread"),
    (re.compile(r"\bpthread_create\s*\("), "a thread started outside the owner; start it with tasks::spawn"),
    (re.compile(r"\bstd\s*::\s*async\s*\("), "a thread started outside the owner; start it with tasks::spawn"),
    # An async launch named without its namespace (`using std::async`).
    (re.compile(r"\blaunch\s*::\s*async\b"), "a thread started outside the owner; start it with tasks::spawn"),
    # A thread a library starts for the program and never joins at its exit:
    # GLib's threads, pools and tasks run in a thread, C11's and Boost's.
    (re.compile(r"\b(?:g_thread_new|g_thread_try_new|g_thread_pool_new|g_task_run_in_thread(?:_sync)?|thrd_create)\s*\("),
     "a thread a library starts outside the owner; start it with tasks::spawn"),
    (re.compile(r"\bboost\s*::\s*thread\b"), "a thread started outside the owner; start it with tasks::spawn"),
    (re.compile(r"(\.|->)\s*detach\s*\(\s*\)"), "a thread let go with detach(); start it with tasks::spawn"),
    (re.compile(r"\bpthread_detach\s*\("), "a thread let go with pthread_detach; start it with tasks::spawn"),
]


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


def findings(root):
    found = []
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".cc", ".hpp")):
                continue
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            if rel in OWNER:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = without_comments_and_strings(f.read())
            for pattern, why in CHECKS:
                for m in pattern.finditer(text):
                    line = text.count("\n", 0, m.end()) + 1
                    found.append((rel, line, why))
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
