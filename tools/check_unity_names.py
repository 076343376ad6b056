#!/usr/bin/env python3
"""Finds file-local names that would clash when two files of one target share a
unity batch (BRINVEL_UNITY_BUILD): a name declared in an anonymous namespace
(or `static` at namespace scope) by two files under the same enclosing
namespace, and namespace aliases that hide a namespace of the project.

Any two files of a target may end up in one batch once files are added, so
the check looks at every pair, not at today's batches. It reads the code
roughly (comments and strings removed, braces counted), which is enough for
the declarations this code base writes at namespace scope.

Usage: check_unity_names.py [--exclude DIR]... DIR [DIR...]
Each DIR is one target's sources; files under an excluded DIR are skipped.
Exit 1 and one line per clash when there is any.
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

COMMENT_OR_STRING = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)
NAMESPACE_OPEN = re.compile(r'\bnamespace\s*([\w:]*)\s*\{')
# A declaration at namespace scope, up to its name: a function (name and "("),
# a variable (name and "=", "{", ";" or "["), a type, an alias.
DECL_PATTERNS = [
    re.compile(r'^(?:template\s*<[^;{]*?>\s*)?(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)\s*[:{;]'),
    re.compile(r'^using\s+(\w+)\s*='),
    re.compile(r'^namespace\s+(\w+)\s*='),
    re.compile(r'^(?:template\s*<[^;{]*?>\s*)?[\w:<>,\s*&\[\]]*?[\s*&>](~?\w+)\s*\('),
    re.compile(r'^[\w:<>,\s*&]*?[\s*&>](\w+)\s*(?:\[[^\]]*\]\s*)?(?:=|\{|;)'),
]
KEYWORDS = {'if', 'for', 'while', 'switch', 'return', 'operator', 'sizeof', 'decltype', 'static_assert'}


def strip(text):
    def blank(m):
        return re.sub(r'[^\n]', ' ', m.group(0))
    text = COMMENT_OR_STRING.sub(blank, text)
    return re.sub(r'^\s*#[^\n]*(?:\\\n[^\n]*)*', lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text, flags=re.M)


def local_names(path, public=False):
    """(enclosing namespace, name, kind) of every file-local declaration, or
    with public=True of every declaration at namespace scope (a header's)."""
    text = strip(path.read_text(encoding='utf-8', errors='replace'))
    found = []
    stack = []          # one entry per open brace: namespace name, "<anon>", or None (other block)
    i = 0
    stmt_start = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '{':
            head = text[stmt_start:i + 1]
            m = re.match(r'^\s*(?:inline\s+)?namespace\s*([\w:]*)\s*\{$', head)
            at_ns_scope = all(s is not None for s in stack)
            if m and at_ns_scope:
                stack.append(m.group(1) or '<anon>')
            else:
                if at_ns_scope:
                    record(found, stack, head, public)
                stack.append(None)
            i += 1
            stmt_start = i
            continue
        if c == '}':
            if stack:
                stack.pop()
            i += 1
            stmt_start = i
            continue
        if c == ';':
            if all(s is not None for s in stack):
                record(found, stack, text[stmt_start:i + 1], public)
            i += 1
            stmt_start = i
            continue
        i += 1
    return found


def record(found, stack, head, public=False):
    decl = ' '.join(head.split())
    named = '::'.join(s for s in stack if s != '<anon>')
    anonymous = '<anon>' in stack
    is_static = re.match(r'^(?:inline\s+)?static\b', decl) is not None
    alias = re.match(r'^namespace\s+(\w+)\s*=\s*(?:::)?([\w:]+)', decl)
    if alias:
        found.append((named, alias.group(1), 'alias:' + alias.group(2)))
        return
    # The same type alias declared twice in one scope is allowed; only two
    # different meanings of one alias name clash.
    same = re.match(r'^(?:template\s*<[^;{]*?>\s*)?using\s+(\w+)\s*=\s*(.*?);?$', decl)
    if same:
        found.append((named, same.group(1), 'using:' + same.group(2).replace(' ', '')))
        return
    if decl.startswith('using namespace') or re.match(r'^(?:extern|friend|template\s*<>)', decl):
        return
    # A class a source file defines outside any anonymous namespace is still
    # its own (a test's fixture): two of one name collide in a batch.
    defines_class = decl.endswith('{') and DECL_PATTERNS[0].match(decl) is not None
    if public:
        anonymous = True  # recorded like a file-local name, checked against them below
    elif not (anonymous or is_static or defines_class):
        return
    decl = re.sub(r'^(?:(?:static|inline|constexpr|constinit|const|extern|thread_local|\[\[[^\]]*\]\])\s+)*', '', decl)
    for pat in DECL_PATTERNS:
        m = pat.match(decl)
        if m and m.group(1) not in KEYWORDS:
            found.append((named, m.group(1), 'name'))
            return


def main(args):
    dirs, excluded = [], []
    while args:
        a = args.pop(0)
        if a == '--exclude' and args:
            excluded.append(Path(args.pop(0)))
        else:
            dirs.append(a)

    def kept(path):
        return not any(path.is_relative_to(e) for e in excluded)
    owners = defaultdict(set)          # (target, namespace, name) -> files
    meanings = defaultdict(set)        # (target, namespace, name) -> what each file's alias names
    aliases = defaultdict(set)         # namespace alias name -> (file, target namespace)
    project_namespaces = set()
    shared = defaultdict(set)          # (target, namespace, name) -> headers declaring it
    for d in dirs:
        for path in filter(kept, sorted(Path(d).rglob('*.cpp'))):
            for named, name, kind in local_names(path):
                if kind.startswith('alias:'):
                    aliases[name].add((path, kind[len('alias:'):]))
                else:
                    owners[(d, named, name)].add(path)
                    meanings[(d, named, name)].add(kind)
        for path in filter(kept, sorted(Path(d).rglob('*.h'))):
            for named, name, kind in local_names(path, public=True):
                if not kind.startswith('alias:') and not kind.startswith('using:'):
                    shared[(d, named, name)].add(path)
        for path in filter(kept, sorted(Path(d).rglob('*'))):
            if path.suffix in ('.h', '.cpp'):
                for m in NAMESPACE_OPEN.finditer(strip(path.read_text(encoding='utf-8', errors='replace'))):
                    parts = m.group(1).split('::')
                    if len(parts) > 1 and parts[0] == 'brinvel':
                        project_namespaces.add(parts[1])
    clashes = []
    for (d, named, name), files in sorted(owners.items()):
        kinds = meanings[(d, named, name)]
        if len(files) > 1 and not (len(kinds) == 1 and next(iter(kinds)).startswith('using:')):
            where = ', '.join(str(f) for f in sorted(files))
            clashes.append(f'{named or "(global)"}::{name} is file-local in {len(files)} files: {where}')
    # A file-local type or alias named like a type or function a header of the
    # same namespace declares hides it from the files batched after it.
    for (d, named, name), files in sorted(owners.items()):
        kinds = meanings[(d, named, name)]
        if (d, named, name) in shared and any(k.startswith('using:') for k in kinds):
            where = ', '.join(str(f) for f in sorted(files))
            header = ', '.join(str(h) for h in sorted(shared[(d, named, name)]))
            clashes.append(f'{named or "(global)"}::{name} is file-local in {where} and declared in {header}')
    for name, uses in sorted(aliases.items()):
        files = [f for f, target in uses if target not in (name, 'brinvel::' + name)]
        if name in project_namespaces and files:
            where = ', '.join(str(f) for f in sorted(files))
            clashes.append(f'namespace alias {name} hides the project namespace {name}: {where}')
    for line in clashes:
        print(line)
    if clashes:
        print(f'{len(clashes)} clash(es): give each file-local name a name of its own file, or move the '
              'shared helper to one owner (docs/architecture.md, "Unity builds")', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
