#!/usr/bin/env python3
"""The layer checker (tools/check_layers.py) against small made-up trees.

Each case starts from one clean tree and table, changes a file or a table
line, runs the checker as a program and compares its exit code and the
problem lines it prints (each expected text must appear on a line of its own
output; a clean case must print no problem at all).
"""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_layers.py")

TABLE = """\
layer base  base
layer shell shell headless
layer subs  alpha beta *
layer top   commands
layer win   window
uses headless shell
uses alpha beta
confine window gtk/ webkit2/
"""

TREE = {
    "base/util.h": "#pragma once\n#include <string>\n",
    "shell/app.h": '#pragma once\n#include "base/util.h"\n',
    "headless/app.h": '#pragma once\n#include "shell/app.h"\n',
    "alpha/a.cpp": '#include "alpha/a.h"\n#include "beta/b.h"\n#include "shell/app.h"\n',
    "alpha/a.h": "#pragma once\n",
    "beta/b.h": '#pragma once\n#include "base/util.h"\n',
    # A folder the table does not name is a subsystem through "*".
    "gamma/g.cpp": '#include "base/util.h"\n#include "local.inc"\n',
    "gamma/local.inc": "// included beside its user\n",
    "commands/c.cpp": '#include "alpha/a.h"\n#include "gamma/local.inc"\n',
    "window/win.cpp": '#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n#include "commands/c.cpp"\n',
}


def run(table, tree):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        for rel, text in tree.items():
            p = os.path.join(src, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
        with open(os.path.join(src, "LAYERS"), "w") as f:
            f.write(table)
        r = subprocess.run([sys.executable, CHECKER, "--src", src], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def with_file(rel, text):
    tree = dict(TREE)
    tree[rel] = text
    return TABLE, tree


def with_table(old, new):
    assert old in TABLE, old
    return TABLE.replace(old, new), dict(TREE)


CASES = [
    ("a clean tree", (TABLE, dict(TREE)), 0, ["check_layers: 10 files, 11 project includes keep the layer table"]),
    ("an include of a higher layer", with_file("base/util.h", '#pragma once\n\n#include "alpha/a.h"\n'), 1,
     ['src/base/util.h:3: includes "alpha/a.h": base (layer base) may not include alpha (layer subs, above it)']),
    ("the interface including its headless shell",
     with_file("shell/app.h", '#pragma once\n#include "headless/app.h"\n'), 1,
     ['src/shell/app.h:2: includes "headless/app.h": shell and headless are both in layer shell '
      'and no "uses shell headless" line lets shell include headless']),
    ("a subsystem including a peer without a uses line", with_file("beta/b.h", '#include "gamma/local.inc"\n'), 1,
     ['src/beta/b.h:1: includes "gamma/local.inc": beta and gamma are both in layer subs and no "uses beta gamma" '
      'line lets beta include gamma']),
    ("a GTK header outside the window shell", with_file("alpha/a.h", "#pragma once\n#include <gtk/gtk.h>\n"), 1,
     ["src/alpha/a.h:2: includes <gtk/gtk.h>: this header may be included only in window (confine line), "
      "not in alpha"]),
    # Every edge of the cycle is used, so the cycle is the one fault.
    ("a cycle in the table",
     (TABLE.replace("uses alpha beta\n", "uses alpha beta\nuses beta gamma\nuses gamma alpha\n"),
      dict(TREE, **{"beta/b.h": '#include "gamma/local.inc"\n', "gamma/g.cpp": '#include "alpha/a.h"\n'})),
     1, ["LAYERS: the uses lines form a cycle: alpha -> beta -> gamma -> alpha"]),
    ("an edge nothing needs", with_table("uses alpha beta\n", "uses alpha beta gamma\n"), 1,
     ["LAYERS:7: uses alpha gamma: no file of alpha includes gamma; remove the edge"]),
    ("an exception with its reason",
     (TABLE + "allow base/util.h alpha/a.h the made-up reason\n",
      with_file("base/util.h", '#include "alpha/a.h"\n')[1]), 0, []),
    ("an exception no include needs", (TABLE + "allow base/util.h alpha/a.h the made-up reason\n", dict(TREE)), 1,
     ["LAYERS:9: allow base/util.h alpha/a.h: no include needs this exception any more"]),
    # The table places top-level folders only: a file's folder is the first
    # part of its path, with no nested folder taking precedence.
    ("a nested folder in the table", with_table("layer win   window\n", "layer win   window shell/gtk\n"), 1,
     ["LAYERS:5: folder shell/gtk is not a top-level folder of src/; the table places whole top-level folders"]),
    ("an include in a comment block is no include",
     with_file("base/util.h", '/* for example\n#include "alpha/a.h"\n*/\n#include <string>\n'), 0, []),
]


def main():
    failures = 0
    for name, (table, tree), code, expected in CASES:
        got_code, out = run(table, tree)
        lines = out.splitlines()
        problems = [l for l in lines if not l.startswith("check_layers:")]
        ok = got_code == code and all(e in lines for e in expected)
        if code == 0:
            ok = ok and not problems
        else:
            # Only the expected problems: one fault is reported once, nothing else is blamed.
            ok = ok and len(problems) == len(expected)
        print(("ok    " if ok else "FAIL  ") + name)
        if not ok:
            failures += 1
            print(f"  exit {got_code} (expected {code}); expected lines: {expected}")
            print("  output:\n    " + "\n    ".join(lines))
    print(f"{len(CASES) - failures}/{len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
