#!/usr/bin/env python3
"""Finds decisions taken on an error's text in C++ sources.

A failure a caller acts on is a kind of AppError (or a typed refusal); its
text is for a person. This check fails on a comparison or a search made on an
error's text: `==`/`!=`, find, rfind, starts_with, ends_with, contains or
compare applied to `.error()`, to an error's text()/message()/what(), or to a
variable that was set from one (directly or through a function of it, as a
lower-cased copy), within the block that declares the variable.

It also fails on a result whose error is a plain text (`Result<T, std::string>`,
`Status<std::string>`): a failure is an AppError, whose kind a caller can test.

Usage: check_error_text.py DIR...   (prints FILE:LINE: code for each hit)
"""
import os
import re
import sys

# An error's text: what a failed Result, an AppError or an exception says.
ERR_OBJ = r"(?:\.error\(\)|\b(?:e|ex|err|error|exc)\b)"
ERR_TEXT = (r"(?:\.error\(\)(?:\.text\(\)|\.message\(\)|\.message\b)?"
            r"|\b(?:e|ex|err|error|exc)(?:\.text\(\)|\.message\(\)|\.message\b)"
            r"|\.what\(\))")
SEARCH = r"\.(?:find|rfind|starts_with|ends_with|contains|compare|find_first_of)\("
EQ = r"(?:==|!=)"
DIRECT = [
    re.compile(ERR_TEXT + r"\s*" + SEARCH),
    re.compile(ERR_TEXT + r"\s*" + EQ + r"\s*(?:\"|std::string|[A-Za-z_:]*k[A-Z])"),
    re.compile(r"(?:\"|\bk[A-Z]\w*)\s*" + EQ + r"\s*[\w:.>-]*" + ERR_TEXT + r"(?!\w)"),
    re.compile(r"std::string(?:_view)?\(" + r"[^()]*" + ERR_TEXT + r"\)\s*" + SEARCH),
    re.compile(r"\b(?:starts_with|ends_with|contains)\(\s*[\w:.>-]*" + ERR_TEXT),
]
DECL = re.compile(r"(?:std::string(?:_view)?|auto)\s*(?:const\s*)?&?\s*(\w+)\s*(?:=|\{)\s*(.*)")
# A text parameter named as a failure, or the text a function about errors
# takes, is an error's text within that function.
PARAM = re.compile(r"std::string(?:_view)?\s*&?\s*(error|err|failure)\s*[,)]"
                   r"|\w*(?:error|failure)\w*\s*\((?:[^()]*,)?\s*(?:const\s+)?std::string(?:_view)?\s*&?\s*"
                   r"(text|message|msg|what|\w*_text)\s*[,)]")
# A text variable named as a failure (attempt_error, last_failure).
NAMED = re.compile(r"\b\w*(?:_error|_failure|_err)\b\s*(?:" + SEARCH + r"|" + EQ + r"\s*\")")
# A line that says why its decision on a text is not one on our own error
# (a peer's wording of an earlier build, say) carries this marker.
ALLOW = "error-text-decision:"


def strip(line):
    """The line without its comment and with string contents emptied."""
    line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(?:\\.|[^'\\])*'", "''", line)
    return line.split("//", 1)[0]


def tainted_hit(line, tainted, declared):
    for name in tainted:
        if name == declared:
            continue
        n = re.escape(name)
        if re.search(r"\b%s\s*%s" % (n, SEARCH), line) or re.search(r"\b%s\s*%s\s*[\"A-Za-z_]" % (n, EQ), line) \
                or re.search(r"%s\s*\b%s\b(?!\s*[.(\[])" % (EQ, n), line) \
                or re.search(r"\b(?:starts_with|ends_with|contains)\(\s*%s\b" % n, line):
            return True
    return False


def check_text(text):
    hits = []
    depth = 0
    tainted = {}  # name -> depth of the block that declared it
    lines = text.splitlines()
    for no, raw in enumerate(lines, 1):
        line = strip(raw)
        allowed = ALLOW in raw or (no > 1 and ALLOW in lines[no - 2])
        for p in PARAM.finditer(line):
            tainted[p.group(1) or p.group(2)] = depth + 1
        declared = None
        m = DECL.search(line)
        if m:
            declared, rhs = m.group(1), m.group(2)
            if re.search(ERR_TEXT, rhs) or any(re.search(r"\b%s\b" % re.escape(t), rhs) for t in tainted):
                tainted[declared] = depth
            else:
                tainted.pop(declared, None)
        if not allowed and (NAMED.search(line) or any(p.search(line) for p in DIRECT)
                            or tainted_hit(line, tainted, declared)):
            hits.append(no)
        before = depth
        depth += line.count("{") - line.count("}")
        if depth < before:
            tainted = {k: d for k, d in tainted.items() if d <= depth}
    return hits


def string_results(text):
    """Lines spelling a Result or Status whose error type is std::string."""
    hits = []
    for m in re.finditer(r"\b(Result|Status)<", text):
        i, depth, args, cur = m.end(), 1, [], ""
        while i < len(text) and depth > 0:
            c = text[i]
            if c == "<":
                depth += 1
            elif c == ">":
                depth -= 1
                if depth == 0:
                    break
            if c == "," and depth == 1:
                args.append(cur)
                cur = ""
            else:
                cur += c
            i += 1
        args.append(cur)
        err = args[1] if m.group(1) == "Result" and len(args) == 2 else \
            args[0] if m.group(1) == "Status" and len(args) == 1 else ""
        if re.fullmatch(r"\s*(?:std::)?string\s*", err):
            hits.append(text.count("\n", 0, m.start()) + 1)
    return hits


def main(dirs):
    found = 0
    for top in dirs:
        for root, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(root, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                lines = text.splitlines()
                for no in check_text(text):
                    print(f"{path}:{no}: {lines[no - 1].strip()}")
                    found += 1
                for no in string_results(text):
                    print(f"{path}:{no}: a plain text as the error type: {lines[no - 1].strip()}")
                    found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
