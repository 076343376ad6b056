#!/usr/bin/env python3
"""The failure texts the back end raises, and their words in the interface.

Reads every C++ source under src/ for the literal texts of failures: the
message of AppError::<kind>(...), AppError(...), AppError::coded(...),
err(...), CommandError{...}, Reply::error(...), and a row's
`.on_failure("prefix")`, and the lead a helper puts before a cause
(expect_ok(run, "git push 失败: ")); an installer's progress line (say(...)),
which the interface words the same way; and a sentence made in a variable
named for it (reason, msg, message, why, advice, error, failure) or a list of
failures (failures.push_back(...)) before it is raised. A message made of literals and values
("源文件不存在: " + path) becomes a template whose values are "{}"
("源文件不存在: {}"); fmt::format / std::format strings give their own
template. A message with no literal text (err(r.error())) raises nothing of
its own and is left out, and so is a template whose fixed text has no
letters ("{}: {}"): there is nothing to word.

A failure's value may be words the program makes itself: a helper's return
("安装失败: " + npm_cause_of(...)), a constant, a parameter's default or what
a caller passes, a variable or field assigned in the function or file. Each
value is followed there (a few calls deep), and the text the program puts in
it becomes a template of its own when it holds Han characters: the
interface words a failure's value that is itself a sentence of the catalogue
(failureMatch.ts), so such a text needs words as the failure does. Values
side by side meet the interface as one; a made text beside a value from
outside (a path, a program's output) is part of the failure's own template.
A failure type's text() and an installer's result line are read as failures.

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
  failure_texts.py stale CATALOGUE [SRC]      the catalogue's templates neither raised nor made
                                              into a failure's value: no longer said
  failure_texts.py made [SRC] [--write FILE]  each failure as the program makes it with its own
                                              Chinese in its values, as JSON (the fixture of
                                              ui/test/failureMadeValues.test.ts)
"""
import bisect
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
    # A checked argument's refusal (base/value_refused.h).
    (re.compile(r"\bvalue_refused\s*\("), 0),
    (re.compile(r"\.on_failure\s*\("), "prefix"),
    # Helpers that put a failure's lead before its cause.
    (re.compile(r"\b(?:expect_ok|run_paths|remote_change|read_sync_text|parse_settings_text|parse_settings_document"
                r"|read_json_object_file|parse_settings)\s*\("), "lead"),
    # A list of failures, joined into one later (failures.push_back(url + "：…")).
    (re.compile(r"\b[a-z_]*(?:failures|errors|problems)\s*\.\s*(?:push_back|emplace_back)\s*\("), "last"),
]

# An installer's progress line, which the interface words as it words failures.
SAY = re.compile(r"\bsay\s*\(")
# A failure's sentence made in a variable first (a reason, a message) and
# raised or reported later.
SENTENCE_VARIABLE = re.compile(r"\b[a-z_]*(?:reason|msg|message|why|advice|error|failed|failure)[a-z_]*\s*=\s*(?==?\s*(?:\"|std::string\())")
# An installer's result: a returned text made of a literal and values.
INSTALL_RESULT = re.compile(r"\breturn\b(?=\s*(?:\"|\w+(?:\.\w+)?\s*\+\s*\"))")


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


def outside_literals(src, start=0):
    """(position, character, bracket depth) of each character of src from
    start that is outside string, character and raw literals; the depth counts
    the brackets opened since start, a bracket itself included."""
    depth, i = 0, start
    while i < len(src):
        c = src[i]
        # A quote after a letter or digit is a digit separator (1'000), no literal.
        if c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):
            i = skip_literal(src, i)
            continue
        if c == "R" and src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            i = skip_raw(src, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        yield i, c, depth
        i += 1


def split_top(expr, seps):
    """Splits an expression at separators outside brackets and literals."""
    parts, start, skip_to = [], 0, 0
    for i, c, depth in outside_literals(expr):
        if depth != 0 or i < skip_to:
            continue
        for sep in seps:
            if expr.startswith(sep, i):
                # "++", "+=" and "->" are not the concatenation.
                if sep == "+" and (expr.startswith("++", i) or expr.startswith("+=", i) or (i > 0 and expr[i - 1] == "+")):
                    break
                # "::" is a scope, not a ternary's colon.
                if sep == ":" and (expr.startswith("::", i) or (i > 0 and expr[i - 1] == ":")):
                    break
                parts.append(expr[start:i])
                start = skip_to = i + len(sep)
                break
    parts.append(expr[start:])
    return parts


def arguments(src, open_at):
    """The arguments of the call whose bracket opens at open_at, and its end."""
    for i, c, depth in outside_literals(src, open_at):
        if depth == 0:
            return [a.strip() for a in split_top(src[open_at + 1:i], [","])], i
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


WRAPPERS = re.compile(r"^(?:std::move|std::string(?:_view)?|std::string\s*\{|std::string\s*\(|AppError|http::redact_credentials)\s*[({](.*)[)}]$", re.S)
FORMAT = re.compile(r"^(?:std::|fmt::)format\s*\((.*)\)$", re.S)
PARENS = re.compile(r"^\((.*)\)$", re.S)


def templates_of(expr, depth=0, value=None):
    """The templates an expression can give (a choice gives one per branch).
    A term that is no literal is a value, "{}"; given `value`, a function of
    the term, the term gives what `value` answers instead (the texts the
    program itself makes there), or "{}" when it answers nothing."""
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
                out.extend(templates_of(b, depth + 1, value))
            return out
    terms = split_top(expr, ["+"])
    if len(terms) > 1:
        result = [""]
        for t in terms:
            options = templates_of(t, depth + 1, value)
            result = [r + o for r in result for o in options][:48]
        return result
    text = literals_only(expr)
    if text is not None:
        return [text.replace("{", "{{").replace("}", "}}")]
    m = FORMAT.match(expr)
    if m:
        args, _ = arguments("(" + m.group(1) + ")", 0)
        fmt = literals_only(args[0]) if args else None
        if fmt is not None:
            fmt = fmt.replace("{{", "\0").replace("}}", "\1")
            pieces = re.split(r"\{[^{}]*\}", fmt)
            result = [pieces[0]]
            for i, piece in enumerate(pieces[1:]):
                arg = args[1 + i] if value is not None and 1 + i < len(args) else ""
                options = templates_of(arg, depth + 1, value) if arg else ["{}"]
                result = [r + o + piece for r in result for o in options][:48]
            return [r.replace("\0", "{{").replace("\1", "}}") for r in result]
        return ["{}"]
    m = WRAPPERS.match(expr) or PARENS.match(expr)
    if m:
        inner = m.group(1)
        if not inner.strip():
            return [""]  # std::string(): no text
        args = split_top(inner, [","])
        if len(args) == 1:
            return templates_of(inner, depth + 1, value)
    if value is not None:
        made = value(expr)
        if made:
            return made
    return ["{}"]


def statement_end(src, start):
    """Where the statement starting at start ends (its ";" outside brackets and literals)."""
    for i, c, depth in outside_literals(src, start):
        if depth < 0 or (c == ";" and depth == 0):
            return i
    return len(src)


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


# What a value in a failure can be that the program itself words: a call of
# a helper of src/ (its returns, its parameters bound to the call's
# arguments), a variable or field assigned in the same function or file, a
# constant, a parameter (what its callers pass). A value from outside (a
# path, a library's or a peer's text, a nested failure's text, which is a
# failure of its own) is left a value.
IDENT = re.compile(r"[A-Za-z_]\w*")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "static_assert",
                 "defined", "noexcept", "requires", "co_return", "co_await", "throw", "new", "delete", "operator"}
# Calls whose answer is never the program's own words: another's text (a
# failure's, a library's, the system's), or a conversion of a value.
OUTSIDE_CALLS = {"text", "message", "what", "error", "string", "c_str", "data", "str", "value", "value_or", "to_string",
                 "strerror", "dump", "substr", "size", "length", "get", "front", "back", "generic_string", "filename",
                 "native", "trim", "excerpt", "move", "io_message", "render", "display", "u8string", "stem", "extension"}
# Calls that hand their text on, shortened or trimmed.
PASS_THROUGH = {"excerpt", "trim"}
CALL_TERM = re.compile(r"^((?:[A-Za-z_]\w*\s*(?:::|\.|->)\s*)*)([A-Za-z_]\w*)\s*(?:<[^()]*>)?\s*\((.*)\)$", re.S)
NAME_TERM = re.compile(r"^\*?\s*((?:[A-Za-z_]\w*\s*(?:\.|->)\s*)*)([A-Za-z_]\w*)$")
TOKENS = re.compile(r'"(?:[^"\\\n]|\\.)*"|R"([^(\s]*)\(.*?\)\1"|[{}]', re.S)
HEAD_TAIL = re.compile(r"\s*(?:(?:const|noexcept|override|final|mutable)\b\s*|&&?\s*|->\s*[\w:<>,*& ]+?\s*)*$")


class Tree:
    """The sources of src/, with what the value flow asks of them: a file's
    blocks, the function a position is in, the definitions of a name."""

    def __init__(self, src_dir, sources):
        self.src_dir = src_dir
        self.sources = sources
        self._blocks = {}
        self._braces = {}
        self._defs = {}
        self._raw = {}
        self._literals = {}

    def declared(self, path, start):
        """The parameters of the function whose body opens at start, as written."""
        self.blocks(path)
        return self._raw.get((path, start), [])

    def in_literal(self, path, pos):
        """Whether a position is inside a string or character literal."""
        if path not in self._literals:
            src, spans, i = self.sources[path], [], 0
            outside = {k for k, _, _ in outside_literals(src)}
            start = None
            for i in range(len(src)):
                if i in outside:
                    if start is not None:
                        spans.append((start, i))
                        start = None
                elif start is None:
                    start = i
            if start is not None:
                spans.append((start, len(src)))
            self._literals[path] = spans
        spans = self._literals[path]
        k = bisect.bisect_right(spans, (pos, float("inf"))) - 1
        return k >= 0 and spans[k][0] <= pos < spans[k][1]

    def lambda_at(self, path, start, name):
        """Where a named lambda whose body opens at start can be called: (its
        file, the body around it), or None for a function of another kind."""
        head = self.sources[path][max(0, start - 400):start]
        if not re.search(r"\bauto\s+" + re.escape(name) + r"\s*=\s*\[[^\[\]]*\]\s*\([^{]*$", head):
            return None
        around = self.enclosing(path, start)
        return (path, around[0][0], around[0][1]) if around else (path, 0, len(self.sources[path]))

    def where(self, path, pos):
        line = self.sources[path].count("\n", 0, pos) + 1
        return f"{os.path.relpath(path, os.path.dirname(self.src_dir))}:{line}"

    def closed_before(self, path, at, pos):
        """Whether the block around `at` closes before `pos` (a name declared
        there is not the one seen at pos)."""
        self.blocks(path)
        inner = [b for b in self._braces[path] if b[0] < at < b[1]]
        return bool(inner) and max(inner)[1] < pos

    def blocks(self, path):
        """The file's named functions: [(start of body, end of body, name, parameters, defaults)]."""
        if path in self._blocks:
            return self._blocks[path]
        src, stack, out, braces = self.sources[path], [], [], []
        self._braces[path] = braces
        for m in TOKENS.finditer(src):
            if m.group(0) == "{":
                stack.append(m.start())
            elif m.group(0) == "}" and stack:
                open_at = stack.pop()
                braces.append((open_at, m.end()))
                head = self.head(src, open_at)
                if head:
                    out.append((open_at, m.end(), head[0], head[1], head[2]))
                    self._raw[(path, open_at)] = head[3]
        self._blocks[path] = out
        return out

    @staticmethod
    def head(src, open_at):
        """The name and parameters of the function whose body opens at open_at, or None."""
        before = src[max(0, open_at - 400):open_at]
        close = len(before)
        while True:
            while close > 0 and before[close - 1].isspace():
                close -= 1
            if close == 0:
                return None
            if before[close - 1] == ")":
                break
            arrow = re.search(r"->\s*[\w:<>,*& ]+$", before[max(0, close - 80):close])
            if arrow:  # a trailing return type
                close -= len(arrow.group(0))
                continue
            for q in ("const", "noexcept", "override", "final", "mutable", "&&", "&"):
                if before.endswith(q, 0, close) and (not q[0].isalpha() or not before[close - len(q) - 1:close - len(q)].isalnum()):
                    close -= len(q)
                    break
            else:
                return None
        depth, i = 0, close - 1
        while i >= 0:
            if before[i] == ")":
                depth += 1
            elif before[i] == "(":
                depth -= 1
                if depth == 0:
                    break
            i -= 1
        if i <= 0:
            return None
        name = re.search(r"([A-Za-z_]\w*)\s*$", before[:i])
        # A lambda given a name ("auto drop = [&](std::string why) {") is a
        # function of that name, called from its own file.
        lambda_name = re.search(r"\bauto\s+([A-Za-z_]\w*)\s*=\s*\[[^\[\]]*\]\s*$", before[:i])
        if lambda_name:
            name = lambda_name
        if not name or name.group(1) in NOT_FUNCTIONS:
            return None
        params, defaults, raw = [], {}, []
        for k, p in enumerate(split_top(before[i + 1:close - 1], [","])):
            raw.append(p.strip())
            p, _, default = p.partition("=")
            p = p.strip()
            n = re.search(r"([A-Za-z_]\w*)\s*(?:\[\s*\])?$", p)
            params.append(n.group(1) if n and p != n.group(1) else "")
            if default.strip():
                defaults[k] = default.strip()
        return name.group(1), params, defaults, raw

    def enclosing(self, path, pos):
        """The named functions around a position, innermost first."""
        return sorted((b for b in self.blocks(path) if b[0] < pos < b[1]), key=lambda b: b[0], reverse=True)

    def definitions(self, name):
        """[(path, body start, body end, parameters)] of the functions of a name."""
        if not self._defs:
            for path in self.sources:
                for b in self.blocks(path):
                    self._defs.setdefault(b[2], []).append((path, b[0], b[1], b[3], b[4]))
            self._defs[""] = []
        return self._defs.get(name, [])


# A value the program made, marked in a template while the flow is followed:
# the renderer meets it as a value of its own (a "{}" of the template around
# it), and adjacent values as one.
OPEN, CLOSE_MARK = "\x02", "\x03"


class Flow:
    """The program's own texts that can stand in a failure's values."""

    def __init__(self, tree):
        self.tree = tree
        self._busy = set()
        self._memo = {}
        self._callers = {}

    def value(self, path, pos, bound=None, depth=0):
        """The resolver templates_of takes for a term at (path, pos)."""
        return lambda term: self.resolve(term, path, pos, bound or {}, depth)

    def made(self, expr, path, pos, bound, depth):
        """The templates of a producing expression, each marked as one value."""
        return [OPEN + t + CLOSE_MARK for t in templates_of(expr, value=self.value(path, pos, bound, depth + 1))]

    def resolve(self, term, path, pos, bound, depth):
        if depth > 4:
            return None
        term = term.strip()
        key = (term, path, pos, id(bound))
        if key in self._busy:
            return None
        memo = None if bound else (term, path, self.scope_of(path, pos))
        if memo is not None and memo in self._memo:
            return self._memo[memo]
        self._busy.add(key)
        try:
            m = CALL_TERM.match(term)
            if m:
                out = self.call(m.group(2), m.group(3), path, pos, bound, depth)
            else:
                m = NAME_TERM.match(term)
                out = self.name(m.group(2), bool(m.group(1)), path, pos, bound, depth) if m else None
        finally:
            self._busy.discard(key)
        if memo is not None:
            self._memo[memo] = out
        return out

    def scope_of(self, path, pos):
        around = self.tree.enclosing(path, pos)
        return (around[0][0], around[-1][0]) if around else (0, 0)

    def call(self, name, args_text, path, pos, bound, depth):
        args = split_top(args_text, [","]) if args_text.strip() else []
        if name in PASS_THROUGH and args:
            return self.made_only(templates_of(args[0], value=self.value(path, pos, bound, depth + 1)))
        if name in OUTSIDE_CALLS or name in NOT_FUNCTIONS:
            return None
        out = []
        defs = self.tree.definitions(name)
        # A name this file defines is this file's function (a helper of the
        # same name elsewhere is another one).
        defs = [d for d in defs if d[0] == path] or defs
        for def_path, start, end, params, defaults in defs:
            if len(params) < len(args):
                continue
            binding = {p: (a, path, pos, bound) for p, a in zip(params, args) if p}
            # A parameter left out takes its default, a text of the definition's file.
            binding.update({params[k]: (d, def_path, start, {}) for k, d in defaults.items()
                            if k >= len(args) and params[k]})
            src = self.tree.sources[def_path]
            for r in re.finditer(r"\breturn\b", src[start:end]):
                at = start + r.end()
                expr = src[at:statement_end(src, at)]
                if expr.strip():
                    out.extend(self.made(expr, def_path, at, binding, depth))
        return self.made_only(out)

    def name(self, name, field, path, pos, bound, depth):
        if name in bound:
            arg, arg_path, arg_pos, arg_bound = bound[name]
            return self.made_only(self.made(arg, arg_path, arg_pos, arg_bound, depth))
        src = self.tree.sources[path]
        around = self.tree.enclosing(path, pos)
        if field:
            scope = (0, len(src))
            assign = re.compile(r"(?:\.|->)\s*" + re.escape(name) + r"\s*(\+?=)(?!=)")
        else:
            for start, _, function, params, defaults in around:
                if name in params:
                    if start != around[0][0]:
                        return None
                    k = params.index(name)
                    return self.callers(function, k, depth, defaults.get(k), path, start)
            scope = (around[-1][0], around[-1][1]) if around else (0, len(src))
            assign = re.compile(r"(?<![\w.>])" + re.escape(name) + r"\s*(\+?=)(?!=)")
        bases, appends = [], []
        if not field:
            # A declaration with its value in brackets, or none (an empty text).
            declare = re.compile(r"(?<=[\w>&*]\s)" + re.escape(name) + r"\s*([({;])")
            for m in declare.finditer(src, scope[0], min(scope[1], pos)):
                if self.tree.closed_before(path, m.start(), pos):
                    continue
                if m.group(1) == ";":
                    bases.append([""])
                else:
                    args, _ = arguments(src, m.end() - 1)
                    if args and len(args) == 1 and args[0]:
                        bases.append(self.made(args[0], path, m.end(), bound, depth))
        for m in assign.finditer(src, scope[0], scope[1]):
            if self.tree.in_literal(path, m.start()):
                continue  # words of a text ("open_session(id=…)"), no assignment
            declared = re.search(r"[\w>&*]\s+$", src[max(0, m.start() - 40):m.start()])
            if not field and declared and (m.start() > pos or self.tree.closed_before(path, m.start(), pos)):
                continue  # a variable of the same name declared later, or in another block
            expr = src[m.end():statement_end(src, m.end())]
            if m.group(1) == "+=":
                # Each text appended before the use may be there or not.
                if field or m.start() < pos:
                    appends.append(templates_of(expr, value=self.value(path, m.end(), bound, depth + 1)))
            else:
                bases.append(self.made(expr, path, m.end(), bound, depth))
        out = []
        for base in bases or ([["{}"]] if appends else []):
            texts = list(base)
            for added in appends:
                texts = [t + a for t in texts for a in added + [""]][:48]
            out.extend(texts)
        if not out and not field:
            out = self.table_entry(name, src, scope, path, depth)
        if not out and not field and re.fullmatch(r"k[A-Z]\w*", name):
            out = self.constant(name, path, depth)
        return self.made_only(out)

    def table_entry(self, name, src, scope, path, depth):
        """A name bound by a loop over a table of pairs ("for (auto& [words, ours]
        : kReasons)"): the table's entries at the name's place."""
        loop = re.compile(r"for\s*\(\s*(?:const\s+)?auto\s*&{0,2}\s*\[([^\]]*)\]\s*:\s*([A-Za-z_]\w*)\s*\)")
        for m in loop.finditer(src, scope[0], scope[1]):
            names = [n.strip() for n in m.group(1).split(",")]
            if name not in names:
                continue
            k, table = names.index(name), m.group(2)
            define = re.compile(r"\b" + re.escape(table) + r"\s*(?:\[\s*\w*\s*\])?\s*=?\s*\{")
            for p in [path] + [q for q in self.tree.sources if q != path]:
                tsrc = self.tree.sources[p]
                if table not in tsrc:
                    continue
                for d in define.finditer(tsrc):
                    rows, _ = arguments(tsrc, d.end() - 1)
                    out = []
                    for row in rows or []:
                        row = row.strip()
                        if row.startswith("{") and row.endswith("}"):
                            cells = split_top(row[1:-1], [","])
                            if k < len(cells):
                                out.extend(self.made(cells[k], p, d.end(), {}, depth))
                    if out:
                        return out
        return []

    def constant(self, name, path, depth):
        """A constant's text: in the file, else wherever src/ defines it."""
        define = re.compile(r"\b" + re.escape(name) + r"\s*(=|\{)(?!=)")
        for paths in ([path], [p for p in self.tree.sources if p != path]):
            out = []
            for p in paths:
                src = self.tree.sources[p]
                if name not in src:
                    continue
                for m in define.finditer(src):
                    expr = src[m.end():statement_end(src, m.end())]
                    if m.group(1) == "{":
                        expr = expr.rstrip().rstrip("}")
                    out.extend(self.made(expr, p, m.end(), {}, depth))
            if out:
                return out
        return []

    def callers(self, function, index, depth, default=None, def_path=None, def_at=0):
        """What the callers of a function pass as its parameter at index (or
        its default, where a caller leaves it out)."""
        if depth > 2:
            return None
        call = re.compile(r"(?<![\w.>:])" + re.escape(function) + r"\s*\(")
        # A member function (Class::run) or a named lambda is called by its
        # bare name only from its own file; elsewhere such a call is another
        # function's.
        head = self.tree.sources[def_path][max(0, def_at - 400):def_at] if def_path else ""
        member = re.search(r"::\s*" + re.escape(function) + r"\s*\([^{]*$", head) or re.search(
            r"\bauto\s+" + re.escape(function) + r"\s*=\s*\[[^\[\]]*\]\s*\([^{]*$", head)
        files = [def_path] if def_path and member else list(self.tree.sources)
        key = (function, index, def_path if member else None)
        if key in self._callers:
            return self._callers[key]
        self._callers[key] = None
        out = []
        for p in files:
            src = self.tree.sources[p]
            if function not in src:
                continue
            for m in call.finditer(src):
                args, close = arguments(src, m.end() - 1)
                if re.match(r"\s*(?:const\s*)?\{", src[close + 1:close + 40]):
                    continue  # the definition itself
                if args and index < len(args) and args[index]:
                    out.extend(self.made(args[index], p, m.end(), {}, depth))
                elif default is not None:
                    out.extend(self.made(default, def_path, def_at, {}, depth))
        self._callers[key] = self.made_only(out)
        return self._callers[key]

    @staticmethod
    def made_only(templates):
        """The templates when the program words some of them, else None (a plain value)."""
        if any(LETTER.search(re.sub(r"\{\}|[\x02\x03]", "", t)) for t in templates):
            return sorted(set(templates))[:48]
        return None


def tokens_of(marked, keep_latin=False):
    """A marked template as tokens: a character of text, "{}" (a value from
    outside) or a list (a value the program made)."""
    stack = [[]]
    i = 0
    while i < len(marked):
        c = marked[i]
        if c == OPEN:
            stack.append([])
        elif c == CLOSE_MARK:
            inner = stack.pop()
            stack[-1].append(inner)
        elif marked.startswith("{{", i) or marked.startswith("}}", i):
            stack[-1].append(c)
            i += 1
        elif marked.startswith("{}", i):
            stack[-1].append("{}")
            i += 1
        else:
            stack[-1].append(c)
        i += 1
    while len(stack) > 1:
        inner = stack.pop()
        stack[-1].append(inner)
    return stack[0] if keep_latin else without_latin_values(stack[0])


def without_latin_values(tokens):
    """A made value with no Han characters is a value like any other ("{}"):
    it reads the same in both languages (a name, an escape, a code)."""
    def han(t):
        return any(han(x) for x in t) if isinstance(t, list) else bool(HAN.search(t))
    return [(without_latin_values(t) if han(t) else "{}") if isinstance(t, list) else t for t in tokens]


def inline_mixed(tokens):
    """The tokens with each made value that stands beside a value from
    outside spliced into its level: the two meet the renderer as one value,
    which it cannot part, so the made text belongs to the template around it."""
    while True:
        out, run, changed = [], [], False
        for t in tokens + [None]:
            if isinstance(t, list) or t == "{}":
                run.append(t)
                continue
            if "{}" in run and any(isinstance(r, list) for r in run):
                changed = True
                for r in run:
                    out.extend(r if isinstance(r, list) else [r])
            else:
                out.extend(run)
            run = []
            if t is not None:
                out.append(t)
        tokens = out
        if not changed:
            return tokens


def values_made(tokens, out):
    """The template of a level ("{}" for each run of values) and, into out,
    the templates of the values the program made in it, at every depth."""
    tokens = inline_mixed(tokens)
    text, run = [], []

    def close_run():
        if not run:
            return
        text.append("{}")
        if any(isinstance(t, list) for t in run):
            flat = []
            for t in run:
                flat.extend(t if isinstance(t, list) else [t])
            out.append(values_made(flat, out))
        run.clear()

    for t in tokens:
        if isinstance(t, list) or t == "{}":
            run.append(t)
        else:
            close_run()
            text.append(t.replace("{", "{{").replace("}", "}}"))
    close_run()
    return normalise("".join(text))


def made_text(marked):
    """The characters of a marked template inside its made values."""
    depth, out = 0, []
    for c in marked:
        if c == OPEN:
            depth += 1
        elif c == CLOSE_MARK:
            depth -= 1
        elif depth > 0:
            out.append(c)
    return "".join(out)


def plain(marked):
    """The text of a marked template without its marks."""
    return marked.replace(OPEN, "").replace(CLOSE_MARK, "")


# A record (struct or class) written with its members in order, whose
# members of failure words (FailureText, or a record that holds them) make
# a construction of it by position (Failure{kind, "…", {}}) a failure.
FAILURE_NAME = re.compile(r"(?:Failure|Refusal|Error)$")
# A function whose name says it answers a failure (fail, failed, refuse_body,
# error_body): a parameter of failure words is the failure's text.
FAILING_FUNCTION = re.compile(r"^(?:fail|failed|fail_\w+|failed_\w+|refuse\w*|reject\w*|\w*error\w*)$")
RECORD_HEAD = re.compile(r"\b(?:struct|class)\s+([A-Za-z_]\w*)\s*(?:final\s*)?(?::\s*[^;{]*)?\{")
NOT_MEMBERS = re.compile(r"^(?:using|typedef|static|friend|enum|struct|class|template|virtual|explicit|operator|~)\b")


def record_members(src, open_at):
    """[(name, type)] of the data members of the record whose body opens at open_at."""
    _, close = arguments(src, open_at)
    body, depth, flat = src[open_at + 1:close], 0, []
    for i, c, d in outside_literals(body):
        if d == 0 and c not in "([{)]}":
            flat.append(c)
        elif d == 1 and c in "({[":
            flat.append(c)
        elif d == 0 and c in ")]}":
            flat.append(c)
    # Literals are left out above; a member's default is no concern here.
    flat = "".join(flat)
    flat = re.sub(r"\b(?:public|private|protected)\s*:", ";", flat)
    # A function defined in the body ends without a semicolon.
    flat = re.sub(r"\)\s*(?:const|noexcept|override|final|&|\s)*\{\}", ");", flat)
    members = []
    for statement in flat.split(";"):
        statement = statement.strip()
        if not statement or NOT_MEMBERS.match(statement):
            continue
        head = re.split(r"[={]", statement, 1)[0]
        if "(" in head:
            continue  # a function, or a constructor
        for k, part in enumerate(split_top(statement, [","])):
            part = re.split(r"[={]", part, 1)[0].strip()
            m = re.search(r"([A-Za-z_]\w*)\s*(?:\[\w*\])?$", part)
            if not m:
                continue
            kind = part[:m.start()].strip() if k == 0 else members[-1][1] if members else ""
            members.append((m.group(1), kind))
    return members


def failure_records(tree):
    """{name: {member index: None for failure words, or the record it is}} of
    every record of src/ that holds failure words, by name."""
    # Records of one name in several places (http::Failure, a file's own
    # Failure) are taken together: a member of failure words in any of them
    # is one at its place in a construction of that name.
    shapes = {}
    for path, src in tree.sources.items():
        for m in RECORD_HEAD.finditer(src):
            shapes.setdefault(m.group(1), []).append(record_members(src, m.end() - 1))
    records, grown = {}, True
    while grown:
        grown = False
        for name, forms in shapes.items():
            held = {}
            for members in forms:
                for k, (_, kind) in enumerate(members):
                    base = re.sub(r"\bconst\b|[&*]|std::optional<|>", " ", kind).split()
                    base = base[-1].split("::")[-1] if base else ""
                    if base == "FailureText":
                        held[k] = None
                    elif base in records and base != name:
                        held.setdefault(k, base)
            # A record whose name says it is a failure (Failure, BodyRefusal,
            # ToolError); others hold words that are no failure's (a check's
            # detail, a log line).
            if not FAILURE_NAME.search(name):
                held = {k: v for k, v in held.items() if v is not None and v in records}
            if held and records.get(name) != held:
                records[name] = held
                grown = True
    return records, shapes


def record_texts(args, name, records, shapes):
    """The expressions of failure words in a construction's arguments."""
    held, out = records.get(name, {}), []
    names = [n for n, _ in (shapes.get(name) or [[]])[0]]
    for k, arg in enumerate(args):
        designated = re.match(r"\.\s*([A-Za-z_]\w*)\s*=\s*", arg)
        if designated:
            k = names.index(designated.group(1)) if designated.group(1) in names else -1
            arg = arg[designated.end():]
        if k not in held:
            continue
        if held[k] is None:
            out.append(arg)
        elif arg.startswith("{"):
            inner, _ = arguments(arg, 0)
            out.extend(record_texts(inner or [], held[k], records, shapes))
    return out


class At:
    """A place in a source, as a match gives it."""

    def __init__(self, pos):
        self.pos = pos

    def start(self):
        return self.pos

    def end(self):
        return self.pos


UNWRAP = re.compile(r"^(?:std::move|FailureText|std::string)\s*\(\s*([A-Za-z_]\w*)\s*\)$")


def failure_sites(tree, records, shapes):
    """[(path, position, expression, lead)] of every failure's words given
    to a failure record (Failure{kind, "…"}) or to a function that makes a
    failure of them: one whose name says so and that takes failure words
    (fail(w, 502, "…") with a const FailureText&), or one that hands a
    parameter on to a failure or to another such function (a named lambda
    fail(kind, "…")), followed until no more are found. `lead`: the words
    lead a cause the failure puts after them (a helper's lead)."""
    record_call = re.compile(r"(?<![\w])(?:\w+::)*(" + "|".join(map(re.escape, records)) + r")\s*\{") if records else None
    sites = []
    for path, src in tree.sources.items():
        if not record_call:
            break
        for m in record_call.finditer(src):
            if re.search(r"\b(?:struct|class)\s*$", src[max(0, m.start() - 10):m.start()]):
                continue
            args, _ = arguments(src, m.end() - 1)
            for expr in record_texts(args or [], m.group(1), records, shapes):
                sites.append((path, m.start(), expr, False))
    # The functions of failure words: name -> {(where a lambda is called or None, index, lead)}.
    wrappers = {}
    for path in tree.sources:
        for start, _, name, params, _ in tree.blocks(path):
            for k, raw in enumerate(tree.declared(path, start)):
                if FAILING_FUNCTION.match(name) and re.search(r"\bFailureText\b", raw.split("=")[0]) and params[k:k + 1] and params[k]:
                    wrappers.setdefault(name, set()).add((tree.lambda_at(path, start, name), k, False))
    # Every argument of the calls that raise a failure, and whether it leads a cause.
    raising = []
    for path, src in tree.sources.items():
        for pattern, which in CALLS:
            for m in pattern.finditer(src):
                args, _ = arguments(src, m.end() - 1)
                for k, a in enumerate(args or []):
                    raising.append((path, m.end(), a, which in ("lead", "prefix") and k == len(args) - 1))

    def hands_on(path, pos, expr):
        """(where a lambda is called or None, function, parameter index) whose parameter expr is, at pos."""
        expr = expr.strip()
        m = UNWRAP.match(expr)
        name = m.group(1) if m else expr
        if not re.fullmatch(r"[A-Za-z_]\w*", name):
            return None
        around = tree.enclosing(path, pos)
        if not around:
            return None
        start, _, function, params, _ = around[0]
        if name not in params:
            return None
        return (tree.lambda_at(path, start, function), function, params.index(name))

    seen_calls = set()
    # The places where a function hands its parameter on: each call of it is
    # a place of its own, with the caller's words.
    forwarding = set()
    grown = True
    while grown:
        grown = False
        for path, pos, expr, lead in raising + sites:
            h = hands_on(path, pos, expr)
            if not h:
                continue
            forwarding.add((path, pos, expr, lead))
            entry = (h[0], h[2], lead)
            if entry not in wrappers.get(h[1], set()):
                wrappers.setdefault(h[1], set()).add(entry)
                grown = True
        for name, where in list(wrappers.items()):
            call = re.compile(r"(?<![\w.>:~])" + re.escape(name) + r"\s*\(")
            for path, src in tree.sources.items():
                if name not in src:
                    continue
                for m in call.finditer(src):
                    # A lambda is called within the body it is made in;
                    # elsewhere the name is another function's.
                    own = {(k, lead) for scope, k, lead in where
                           if scope and scope[0] == path and scope[1] < m.start() < scope[2]}
                    taken = own or {(k, lead) for scope, k, lead in where if scope is None}
                    args, close = arguments(src, m.end() - 1)
                    after = re.match(r"\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?([{;])", src[close + 1:close + 40])
                    typed = re.search(r"(?<![\w])(?!return\b|else\b|co_return\b|throw\b)[A-Za-z_][\w:<>]*\s*[&*]?\s+$",
                                      src[max(0, m.start() - 60):m.start()])
                    if after and (after.group(1) == "{" or typed):
                        continue  # a definition or a declaration
                    for k, lead in taken:
                        if args and k < len(args) and (path, m.start(), k, lead) not in seen_calls:
                            seen_calls.add((path, m.start(), k, lead))
                            sites.append((path, m.start(), args[k], lead))
                            grown = True
    return [site for site in sites if site not in forwarding]


def extract(src_dir, flow_out=None):
    """{template: [file:line, ...]} for every failure literal under src_dir,
    and for every text with Han characters the program makes into a
    failure's value. Given flow_out (a dict), leaves there every worded text
    made into a value ("values") and each failure as the program can make it
    with such a value ("samples")."""
    found = {}
    sources = {}
    for root, _, files in os.walk(src_dir):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    sources[path] = strip_comments(f.read())
    tree = Tree(src_dir, sources)
    flow = Flow(tree)
    made_values, samples, latin = {}, set(), []
    records, shapes = failure_records(tree)
    sites = failure_sites(tree, records, shapes)
    for path in sorted(sources):
        src = sources[path]
        raised = []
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
                raised.append((m, arg, which in ("prefix", "lead")))
        if "install" in path:
            for m in SAY.finditer(src):
                args, _ = arguments(src, m.end() - 1)
                if args and args != [""]:
                    raised.append((m, args[-1], False))
            # An install's result line, which the interface words as its progress lines.
            for m in INSTALL_RESULT.finditer(src):
                expr = src[m.end():statement_end(src, m.end())]
                if any(HAN.search(t) for t in templates_of(expr)):  # a script it runs is no result
                    raised.append((m, expr, False))
        for site_path, at, expr, lead in sites:
            if site_path != path:
                continue
            if lead:
                # As a helper's lead: words that end before the cause.
                if not any(t.rstrip().endswith((":", "：")) for t in templates_of(expr)):
                    continue
                expr = expr + ' + "{}"'
            raised.append((At(at), expr, lead))
        for m in SENTENCE_VARIABLE.finditer(src):
            raised.append((m, src[m.end():statement_end(src, m.end())], False))
        # A failure type's own text (PeerError::text()): what its returns say
        # reaches a person as a failure's text.
        for start, end, name, *_ in tree.blocks(path):
            if name == "text" and re.search(r"\b\w*Error::text\s*\(\s*\)\s*const\s*$", src[max(0, start - 200):start]):
                for r in re.finditer(r"\breturn\b", src[start:end]):
                    at = start + r.end()
                    raised.append((r, src[at:statement_end(src, at)], False, at))
        for m, expr, lead, *at in raised:
            where = tree.where(path, at[0] if at else m.start())
            for t in templates_of(expr):
                t = normalise(t)
                if lead:
                    t = t.replace("{{}}", "{}")
                if worth_words(t):
                    found.setdefault(t, []).append(where)
            for t in templates_of(expr, value=flow.value(path, at[0] if at else m.end())):
                if lead:
                    t = t.replace("{{}}", "{}")
                inner = []
                whole = values_made(tokens_of(t), inner)
                if OPEN in t:
                    inner.append(whole)
                    # A made value in Latin letters only is worded too, when
                    # the catalogue words it ("Unavailable pid").
                    values_made(tokens_of(t, keep_latin=True), latin)
                for v in inner:
                    if worth_words(v):
                        made_values.setdefault(v, []).append(where)
                if HAN.search(made_text(t)):
                    samples.add((normalise(plain(t)), where))
    for t, where in made_values.items():
        if HAN.search(t):
            found.setdefault(t, []).extend(w for w in where if w not in found.get(t, []))
    # The leads AppError::text() puts before the message of a kind.
    with open(os.path.join(src_dir, "base", "error.cpp"), encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            m = re.search(r'case Kind::\w+: return "([^"]+)" \+ message_;', line)
            if m:
                found.setdefault(m.group(1) + "{}", []).append(f"src/base/error.cpp:{line_no}")
    if flow_out is not None:
        flow_out["values"] = set(made_values) | set(latin)
        flow_out["samples"] = sorted(samples)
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


def made_fixture(src):
    """The failures as the program makes them with its own Chinese words in
    their values (a helper's word, a constant, a nested sentence), one a
    line, for the interface's test that no Chinese reaches an English view."""
    flow = {}
    extract(src, flow)
    seen, rows = set(), []
    for text, where in flow["samples"]:
        if text in seen:
            continue
        seen.add(text)
        rows.append(json.dumps({"text": text, "from": where.rsplit(":", 1)[0]}, ensure_ascii=False))
    return "[\n" + ",\n".join(rows) + "\n]\n"


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default_src = os.path.join(os.path.dirname(here), "src")
    if len(argv) < 2 or argv[1] not in ("list", "check", "missing", "stale", "made"):
        print(__doc__, file=sys.stderr)
        return 2
    if argv[1] == "made":
        args = argv[2:]
        target = None
        if "--write" in args:
            at = args.index("--write")
            target = args[at + 1] if at + 1 < len(args) else None
            args = args[:at] + args[at + 2:]
            if target is None:
                print(__doc__, file=sys.stderr)
                return 2
        text = made_fixture(args[0] if args else default_src)
        if target is None:
            sys.stdout.write(text)
        else:
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
        return 0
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
        flow = {}
        found = extract(src, flow)
        for template in sorted(set(entries) - set(found) - set(flow["values"])):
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
