#!/usr/bin/env python3
"""Checks the includes of src/ against its layer table (src/LAYERS).

    check_layers.py [--src DIR] [--table FILE]

Prints one line per broken rule, "path:line: what and which rule", and exits
1 when there is any; 0 and a one-line summary when the tree keeps the table.
The table's own format is described in its header. Plain Python 3 with no
packages, so it runs wherever the tests run.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp", ".tpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


class Table:
    def __init__(self):
        self.layers = []  # [(name, [folder...])]
        self.layer_of = {}  # folder -> layer index
        self.wildcard_layer = None
        self.uses = {}  # (from, to) -> table line
        self.confine = []  # (folder, [prefix...], line)
        self.allow = {}  # (file, include) -> table line
        self.errors = []


def parse_table(path):
    t = Table()
    listed = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    where = os.path.basename(path)
    for n, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        kind, rest = words[0], words[1:]
        if kind == "layer" and len(rest) >= 2:
            idx = len(t.layers)
            t.layers.append((rest[0], rest[1:]))
            for folder in rest[1:]:
                if folder == "*":
                    if t.wildcard_layer is not None:
                        t.errors.append(f"{where}:{n}: \"*\" is given to more than one layer")
                    t.wildcard_layer = idx
                    continue
                if "/" in folder:
                    t.errors.append(f"{where}:{n}: folder {folder} is not a top-level folder of src/; "
                                    "the table places whole top-level folders")
                    continue
                if folder in listed:
                    t.errors.append(f"{where}:{n}: folder {folder} is already listed on line {listed[folder]}")
                    continue
                listed[folder] = n
                t.layer_of[folder] = idx
        elif kind == "uses" and len(rest) >= 2:
            for to in rest[1:]:
                t.uses[(rest[0], to)] = n
        elif kind == "confine" and len(rest) >= 2:
            t.confine.append((rest[0], rest[1:], n))
        elif kind == "allow" and len(rest) >= 3:
            t.allow[(rest[0], rest[1])] = n
        elif kind == "allow":
            t.errors.append(f"{where}:{n}: an allow line needs a file, an include and its reason")
        else:
            t.errors.append(f"{where}:{n}: cannot read \"{line}\"")
    return t, where


def expand_wildcard(t, src):
    if t.wildcard_layer is None:
        return
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in t.layer_of:
            t.layer_of[entry] = t.wildcard_layer


def check_table(t, where):
    """The uses lines: known folders, one layer, no cycle."""
    graph = {}
    for (a, b), n in sorted(t.uses.items(), key=lambda kv: kv[1]):
        unknown = [f for f in (a, b) if f not in t.layer_of]
        if unknown:
            t.errors.append(f"{where}:{n}: uses {a} {b}: {', '.join(unknown)} is in no layer")
            continue
        if t.layer_of[a] != t.layer_of[b]:
            t.errors.append(
                f"{where}:{n}: uses {a} {b}: the folders are in different layers "
                f"({t.layers[t.layer_of[a]][0]}, {t.layers[t.layer_of[b]][0]}); uses lines are for folders of one layer")
            continue
        graph.setdefault(a, []).append(b)
    # Depth-first search; a grey node met again closes a cycle.
    state, stack = {}, []

    def visit(node):
        state[node] = "grey"
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "grey":
                cycle = stack[stack.index(nxt):] + [nxt]
                t.errors.append(f"{where}: the uses lines form a cycle: {' -> '.join(cycle)}")
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "black"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    for folder, _, n in t.confine:
        if folder not in t.layer_of:
            t.errors.append(f"{where}:{n}: confine {folder}: the folder is in no layer")


def unit_of(t, rel):
    """The top-level folder holding the file (rel is relative to src/), when the table places it."""
    parts = rel.split("/")
    if len(parts) < 2 or parts[0] not in t.layer_of:
        return None
    return parts[0]


def includes(path):
    """(line number, bracket, name) of each include outside block comments."""
    out = []
    in_comment = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            if in_comment:
                end = line.find("*/")
                if end < 0:
                    continue
                line = line[end + 2:]
                in_comment = False
            m = INCLUDE.match(line)
            if m:
                out.append((n, m.group(1), m.group(2)))
                continue
            # Track a block comment opened (and not closed) on this line.
            code = line.split("//", 1)[0]
            start = code.rfind("/*")
            if start >= 0 and code.find("*/", start) < 0:
                in_comment = True
    return out


def resolve(src, file_dir, bracket, name):
    """The included file relative to src/, or None when it is not a project file."""
    candidates = [os.path.join(file_dir, name)] if bracket == '"' else []
    candidates.append(os.path.join(src, name))
    for c in candidates:
        c = os.path.normpath(c)
        rel = os.path.relpath(c, src)
        if not rel.startswith("..") and os.path.isfile(c):
            return rel.replace(os.sep, "/")
    return None


def check_tree(t, src, shown_root):
    problems = []
    used_uses, used_allow = set(), set()
    files = checked = 0
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            shown = f"{shown_root}/{rel}"
            files += 1
            unit = unit_of(t, rel)
            if unit is None:
                problems.append(f"{shown}: the file is in no folder of the layer table")
                continue
            layer = t.layer_of[unit]
            for n, bracket, inc in includes(path):
                spelled = f"{bracket}{inc}{'>' if bracket == '<' else bracket}"
                allowed_here = (rel, inc) in t.allow
                for folder, prefixes, _ in t.confine:
                    if any(inc.startswith(p) for p in prefixes) and unit != folder:
                        if allowed_here:
                            used_allow.add((rel, inc))
                        else:
                            problems.append(
                                f"{shown}:{n}: includes {spelled}: this header may be included only in {folder} "
                                f"(confine line), not in {unit}")
                target = resolve(src, root, bracket, inc)
                if target is None:
                    continue
                checked += 1
                to = unit_of(t, target)
                if to is None:
                    problems.append(f"{shown}:{n}: includes {spelled}, a file in no folder of the layer table")
                    continue
                to_layer = t.layer_of[to]
                if to == unit or to_layer < layer:
                    continue
                if to_layer == layer and (unit, to) in t.uses:
                    used_uses.add((unit, to))
                    continue
                if allowed_here:
                    used_allow.add((rel, inc))
                    continue
                if to_layer > layer:
                    problems.append(
                        f"{shown}:{n}: includes {spelled}: {unit} (layer {t.layers[layer][0]}) may not include "
                        f"{to} (layer {t.layers[to_layer][0]}, above it)")
                else:
                    problems.append(
                        f"{shown}:{n}: includes {spelled}: {unit} and {to} are both in layer {t.layers[layer][0]} "
                        f"and no \"uses {unit} {to}\" line lets {unit} include {to}")
    return problems, used_uses, used_allow, files, checked


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description="Checks the includes of src/ against its layer table.")
    ap.add_argument("--src", default=os.path.join(here, "..", "src"))
    ap.add_argument("--table", default=None, help="default: LAYERS in the source folder")
    a = ap.parse_args(argv)
    src = os.path.normpath(a.src)
    table_path = a.table or os.path.join(src, "LAYERS")
    if not os.path.isfile(table_path):
        print(f"check_layers: no layer table at {table_path}")
        return 1
    t, where = parse_table(table_path)
    expand_wildcard(t, src)
    check_table(t, where)
    problems, used_uses, used_allow, files, checked = check_tree(t, src, os.path.basename(src))
    for key, n in sorted(t.uses.items(), key=lambda kv: kv[1]):
        if key not in used_uses and key[0] in t.layer_of and key[1] in t.layer_of \
                and t.layer_of[key[0]] == t.layer_of[key[1]]:
            problems.append(f"{where}:{n}: uses {key[0]} {key[1]}: no file of {key[0]} includes {key[1]}; "
                            "remove the edge")
    for key, n in sorted(t.allow.items(), key=lambda kv: kv[1]):
        if key not in used_allow:
            problems.append(f"{where}:{n}: allow {key[0]} {key[1]}: no include needs this exception any more")
    for line in t.errors + problems:
        print(line)
    if t.errors or problems:
        print(f"check_layers: {len(t.errors) + len(problems)} problem(s)")
        return 1
    print(f"check_layers: {files} files, {checked} project includes keep the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
