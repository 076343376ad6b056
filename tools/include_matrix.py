#!/usr/bin/env python3
"""Prints which top-level folder of src/ includes which, and the `uses` edges
of src/LAYERS, so a change's include matrix can be read before and after.

    include_matrix.py [--src DIR] [--uses-only]

One line per edge: "FROM -> TO  N" (N: the include lines making it); edges
between a folder and the layers below it (base, shell, database, platform,
agents, remote) are left out unless --all is given. With --uses-only, the
`uses` lines of the table. Not part of the build; plain Python 3.
"""
import argparse
import collections
import os
import re

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SHARED = {"base", "shell", "database", "platform", "agents", "remote"}


def top(rel):
    return rel.split("/", 1)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", default=os.path.join(os.path.dirname(__file__), "..", "src"))
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--uses-only", action="store_true")
    a = ap.parse_args()
    src = os.path.normpath(a.src)
    if a.uses_only:
        with open(os.path.join(src, "LAYERS"), encoding="utf-8") as f:
            for raw in f:
                words = raw.split("#", 1)[0].split()
                if words[:1] == ["uses"]:
                    for to in sorted(words[2:]):
                        print(f"{words[1]} -> {to}")
        return
    edges = collections.Counter()
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            if "/" not in rel:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    beside = os.path.normpath(os.path.join(os.path.dirname(rel), target))
                    if os.path.exists(os.path.join(src, beside)):
                        target = beside
                    elif not os.path.exists(os.path.join(src, target)):
                        continue
                    a_from, a_to = top(rel), top(target)
                    if a_from != a_to and (a.all or a_to not in SHARED):
                        edges[(a_from, a_to)] += 1
    for (f, t), n in sorted(edges.items()):
        print(f"{f} -> {t}  {n}")


if __name__ == "__main__":
    main()
