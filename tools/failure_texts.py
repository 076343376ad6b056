#!/usr/bin/env python3
"""The failure texts the back end raises, and their words in the interface.

Reads every C++ source under src/ for the literal texts of failures: the
message of AppError::<kind>(...), AppError(...), AppError::coded(...),
err(...), CommandError{...}, Reply::error(...), and a row's
`.on_failure("prefix")`, and the lead a helper puts before a cause
(expect_ok(run, "git push 失败: ")); an installer's progress line (say(...)),
which the interface words the same way; and a sentence made in a variable
named for it (reason, msg, message, why, advice) before it is raised. A message made of literals and values
("源文件不存在: " + path) becomes a template whose values are "{}"
("源文件不存在: {}"); fmt::format / std::format strings give their own
template. A message with no literal text (err(r.error())) raises nothing of
its own and is left out, and so is a template whose fixed text has no
letters ("{}: {}"): there is nothing to word.

The interface's one catalogue (ui/src/errors/failureTexts.ts) words each
template in English and Chinese, one entry a line:
    ["源文件不存在: {}", "The source file does not exist: {}"],
    ["Unavailable pid", "The terminal is no longer there", "终端已不在"],
A template in Chinese is its own Chinese words (two cells); any other needs
its Chinese (three cells).

Usage:
  failure_texts.py list [SRC]                 every template, with where it is raised
  failure_texts.py check CATALOGUE [SRC]      fails on a template without words in both
                                              languages, or an entry whose words
                                              lose a value
  failure_texts.py missing CATALOGUE [SRC]    the templates without words, as JSON lines
  failure_texts.py stale CATALOGUE [SRC]      the catalogue's templates the extraction does not
                                              find: a sentence raised through a constant or a
                                              helper's return (kept), or one no longer raised
"""
import json
import os
import re
import sys

HAN = re.compile(r"[\u3400-\u9fff\uf900-\ufaff]")
LETTER = re.compile(r"[A-Za-z\u3400-\u9fff]")

# A call whose argument (or one of them) is a failure's message, and which
# argument that is: "last" for the last, or an index.
CALLS = [
    (re.compile(r"\bAppError::coded\s*\("), "last"),
    (re.compile(r"\bAppError::(?!coded\b)(?!io_message\b)[a-z_]+\s*\("), 0),
    (re.compile(r"\bAppError\s*\("), "last"),
    (re.compile(r"\bAppError\s*\{"), "last"),
    (re.compile(r"(?<![\w.>:])(?:::brinvel::)?err\s*\("), 0),
    (re.compile(r"\bCommandError\s*\{"), 1),
    (re.compile(r"\bCommandError\s*\("), 1),
    (re.compile(r"\bReply::error\s*\("), 0),
    (re.compile(r"\.on_failure\s*\("), "prefix"),
    # Helpers that put a failure's lead before its cause.
    (re.compile(r"\b(?:expect_ok|run_paths|remote_change|read_sync_text|parse_settings_text|parse_settings_document"
                r"|read_json_object_file|parse_settings)\s*\("), "lead"),
]

# An installer's progress line, which the interface words as it words failures.
SAY = re.compile(r"\bsay\s*\(")
# A failure's sentence made in a variable first (a reason, a message) and
# raised or reported later.
SENTENCE_VARIABLE = re.compile(r"\b[a-z_]*(?:reason|msg|message|why|advice)[a-z_]*\s*=\s*(?==?\s*(?:\"|std::string\())")

CLOSE = {"(": ")", "{": "}", "[": "]"}


def strip_comments(src):
    """The source with comments blanked (strings and line numbers kept)."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif c == '"' or c == "'":
            j = skip_literal(src, i)
            out.append(src[i:j])
            i = j
        elif c == "R" and src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            j = skip_raw(src, i)
            out.append(src[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def skip_literal(src, i):
    q = src[i]
    j = i + 1
    while j < len(src) and src[j] != q:
        if src[j] == "\\":
            j += 1
        elif src[j] == "\n":
            break
        j += 1
    return j + 1


def skip_raw(src, i):
    m = re.match(r'R"([^(\s]*)\(', src[i:])
    if not m:
        return i + 2
    end = ")" + m.group(1) + '"'
    j = src.find(end, i + m.end())
    return len(src) if j < 0 else j + len(end)


def split_top(expr, seps):
    """Splits an expression at separators outside brackets and literals."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(expr):
        c = expr[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == '"' or (c == "'" and not (i > 0 and expr[i - 1].isalnum())):
            i = skip_literal(expr, i)
            continue
        elif c == "R" and expr.startswith('R"', i) and (i == 0 or not (expr[i - 1].isalnum() or expr[i - 1] == "_")):
            i = skip_raw(expr, i)
            continue
        elif depth == 0:
            for sep in seps:
                if expr.startswith(sep, i):
                    # "++", "+=" and "->" are not the concatenation.
                    if sep == "+" and (expr.startswith("++", i) or expr.startswith("+=", i) or (i > 0 and expr[i - 1] == "+")):
                        break
                    # "::" is a scope, not a ternary's colon.
                    if sep == ":" and (expr.startswith("::", i) or (i > 0 and expr[i - 1] == ":")):
                        break
                    parts.append(expr[start:i])
                    start = i + len(sep)
                    i = start - 1
                    break
        i += 1
    parts.append(expr[start:])
    return parts


def arguments(src, open_at):
    """The arguments of the call whose bracket opens at open_at, and its end."""
    close = CLOSE[src[open_at]]
    depth, i = 0, open_at
    while i < len(src):
        c = src[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                inner = src[open_at + 1:i]
                return [a.strip() for a in split_top(inner, [","])], i
        elif c == '"' or c == "'":
            i = skip_literal(src, i)
            continue
        elif c == "R" and src.startswith('R"', i) and not (src[i - 1].isalnum() or src[i - 1] == "_"):
            i = skip_raw(src, i)
            continue
        i += 1
    return None, len(src)


ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\", "r": "\r", "0": "\0", "?": "?"}


def decode(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            e = body[i + 1]
            if e in ESCAPES:
                out.append(ESCAPES[e])
                i += 2
                continue
            if e == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                if m:
                    out.append(chr(int(m.group(0), 16)))
                    i += 2 + m.end()
                    continue
            if e == "u":
                out.append(chr(int(body[i + 2:i + 6], 16)))
                i += 6
                continue
        out.append(c)
        i += 1
    return "".join(out)


LITERAL = re.compile(r'\s*(?:u8|L|u|U)?(?:"((?:[^"\\\n]|\\.)*)"|R"([^(\s]*)\((.*?)\)\2")\s*', re.S)


def literals_only(term):
    """The text of a term made only of adjacent string literals, or None."""
    pos, text = 0, []
    term = term.strip()
    if term.endswith('"s') or term.endswith('"sv'):
        term = term[: term.rfind('"') + 1]
    while pos < len(term):
        m = LITERAL.match(term, pos)
        if not m or m.end() == pos:
            return None
        text.append(decode(m.group(1)) if m.group(1) is not None else m.group(3))
        pos = m.end()
    return "".join(text) if text else None


WRAPPERS = re.compile(r"^(?:std::string(?:_view)?|std::string\s*\{|std::string\s*\(|AppError)\s*[({](.*)[)}]$", re.S)
FORMAT = re.compile(r"^(?:std::|fmt::)format\s*\((.*)\)$", re.S)
PARENS = re.compile(r"^\((.*)\)$", re.S)


def templates_of(expr, depth=0):
    """The templates an expression can give (a choice gives one per branch)."""
    expr = expr.strip()
    if depth > 6 or not expr:
        return ["{}"]
    # "a ? b : c" at the top: either branch.
    choice = split_top(expr, ["?"])
    if len(choice) >= 2:
        rest = "?".join(choice[1:])
        branches = split_top(rest, [":"])
        if len(branches) >= 2:
            out = []
            for b in (branches[0], ":".join(branches[1:])):
                out.extend(templates_of(b, depth + 1))
            return out
    terms = split_top(expr, ["+"])
    if len(terms) > 1:
        result = [""]
        for t in terms:
            options = templates_of(t, depth + 1)
            result = [r + o for r in result for o in options][:16]
        return result
    text = literals_only(expr)
    if text is not None:
        return [text.replace("{", "{{").replace("}", "}}")]
    m = FORMAT.match(expr)
    if m:
        args, _ = arguments("(" + m.group(1) + ")", 0)
        fmt = literals_only(args[0]) if args else None
        if fmt is not None:
            return [re.sub(r"\{[^{}]*\}", "{}", fmt.replace("{{", "\0").replace("}}", "\1"))
                    .replace("\0", "{{").replace("\1", "}}")]
        return ["{}"]
    m = WRAPPERS.match(expr) or PARENS.match(expr)
    if m:
        inner = m.group(1)
        args = split_top(inner, [","])
        if len(args) == 1:
            return templates_of(inner, depth + 1)
    return ["{}"]


def statement_end(src, start):
    """Where the statement starting at start ends (its ";" outside brackets and literals)."""
    depth, i = 0, start
    while i < len(src):
        c = src[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return i
        elif c == '"' or c == "'":
            i = skip_literal(src, i)
            continue
        elif c == ";" and depth == 0:
            return i
        i += 1
    return i


def normalise(template):
    """One "{}" for values side by side; escaped braces back to themselves."""
    t = re.sub(r"(?:\{\})+", "{}", template.replace("{{", "\0").replace("}}", "\1"))
    return t.replace("\0", "{").replace("\1", "}")


def worth_words(template):
    """Whether a template has words to say: letters beyond values, and more
    than one word of a code ("connection_closed", "ok")."""
    fixed = template.replace("{}", "")
    if re.fullmatch(r"[a-z_]+", fixed.strip()):
        return False
    return bool(LETTER.search(fixed))


def extract(src_dir):
    """{template: [file:line, ...]} for every failure literal under src_dir."""
    found = {}
    for root, _, files in os.walk(src_dir):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                src = strip_comments(f.read())
            for pattern, which in CALLS:
                for m in pattern.finditer(src):
                    args, _ = arguments(src, m.end() - 1)
                    if not args or args == [""]:
                        continue
                    if which == "last":
                        arg = args[-1]
                    elif which == "prefix":
                        arg = args[0] + ' + "{}"'
                    elif which == "lead":
                        arg = args[-1]
                        lead = templates_of(arg)
                        if not any(t.rstrip().endswith((":", "：")) for t in lead):
                            continue
                        arg = arg + ' + "{}"'
                    else:
                        if which >= len(args):
                            continue
                        arg = args[which]
                    if which == 0 and len(args) > 1 and pattern.pattern.startswith(r"\bAppError::"):
                        continue  # a kind's function of several arguments is not a message
                    line = src.count("\n", 0, m.start()) + 1
                    where = f"{os.path.relpath(path, os.path.dirname(src_dir))}:{line}"
                    for t in templates_of(arg):
                        t = normalise(t)
                        if which in ("prefix", "lead"):
                            t = t.replace("{{}}", "{}")
                        if worth_words(t):
                            found.setdefault(t, []).append(where)
            said = []
            if "install" in path:
                for m in SAY.finditer(src):
                    args, _ = arguments(src, m.end() - 1)
                    if args and args != [""]:
                        said.append((m, args[-1]))
            for m in SENTENCE_VARIABLE.finditer(src):
                said.append((m, src[m.end():statement_end(src, m.end())]))
            for m, expr in said:
                line = src.count("\n", 0, m.start()) + 1
                where = f"{os.path.relpath(path, os.path.dirname(src_dir))}:{line}"
                for t in templates_of(expr):
                    t = normalise(t)
                    if worth_words(t):
                        found.setdefault(t, []).append(where)
    # The leads AppError::text() puts before the message of a kind.
    with open(os.path.join(src_dir, "base", "error.cpp"), encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            m = re.search(r'case Kind::\w+: return "([^"]+)" \+ message_;', line)
            if m:
                found.setdefault(m.group(1) + "{}", []).append(f"src/base/error.cpp:{line_no}")
    return found


ENTRY = re.compile(r"^\s*(\[.*\]),?\s*$")


def read_catalogue(path):
    """{template: (english, chinese)} and the problems of its lines."""
    entries, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            m = ENTRY.match(line)
            if not m or not line.lstrip().startswith('["'):
                continue
            try:
                cells = json.loads(m.group(1))
            except json.JSONDecodeError as e:
                problems.append(f"{path}:{n}: not a JSON entry ({e})")
                continue
            if not (isinstance(cells, list) and len(cells) in (2, 3) and all(isinstance(c, str) for c in cells)):
                problems.append(f"{path}:{n}: an entry is [template, english] or [template, english, chinese]")
                continue
            template, english = cells[0], cells[1]
            chinese = cells[2] if len(cells) == 3 else (template if HAN.search(template) else "")
            if template in entries:
                problems.append(f"{path}:{n}: {template!r} is worded twice")
            entries[template] = (english, chinese)
    return entries, problems


def values(text):
    """The placeholders of a text, by position ("{}", "{0}", "{1}")."""
    return re.findall(r"\{(\d*)\}", text)


def same_values(template, words):
    count = template.count("{}")
    got = values(words)
    numbered = [int(v) for v in got if v]
    plain = [v for v in got if not v]
    if numbered and plain:
        return False
    if numbered:
        return sorted(set(numbered)) == list(range(count))
    return len(plain) == count


def check(catalogue, src_dir):
    entries, problems = read_catalogue(catalogue)
    found = extract(src_dir)
    missing = []
    for template, where in sorted(found.items()):
        english, chinese = entries.get(template, ("", ""))
        if not english or not chinese:
            missing.append((template, where))
    for template, (english, chinese) in sorted(entries.items()):
        if HAN.search(english):
            problems.append(f"{catalogue}: the English of {template!r} holds Chinese: {english!r}")
        for words in (english, chinese):
            if words and not same_values(template, words):
                problems.append(f"{catalogue}: {words!r} does not keep the {template.count('{}')} value(s) of {template!r}")
    for template, where in missing:
        problems.append(f"{where[0]}: no words in both languages for {template!r} (add it to {catalogue})")
    return problems, missing


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default_src = os.path.join(os.path.dirname(here), "src")
    if len(argv) < 2 or argv[1] not in ("list", "check", "missing", "stale"):
        print(__doc__, file=sys.stderr)
        return 2
    if argv[1] == "list":
        src = argv[2] if len(argv) > 2 else default_src
        for template, where in sorted(extract(src).items()):
            print(json.dumps({"template": template, "at": where}, ensure_ascii=False))
        return 0
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    src = argv[3] if len(argv) > 3 else default_src
    if argv[1] == "stale":
        entries, _ = read_catalogue(argv[2])
        found = extract(src)
        for template in sorted(set(entries) - set(found)):
            print(json.dumps(template, ensure_ascii=False))
        return 0
    problems, missing = check(argv[2], src)
    if argv[1] == "missing":
        for template, where in missing:
            print(json.dumps([template, where[0]], ensure_ascii=False))
        return 0
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s); {len(missing)} failure text(s) without words", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
