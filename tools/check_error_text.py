#!/usr/bin/env python3
"""Finds decisions taken on an error's text in C++ sources.

A failure a caller acts on is a kind of AppError (or a typed refusal); its
text is for a person. This check fails on a comparison or a search made on an
error's text: `==`/`!=`, find, rfind, starts_with, ends_with, contains or
compare applied to `.error()`, to an error's text()/message()/what(), or to a
variable that was set from one (directly or through a function of it, as a
lower-cased copy), within the block that declares the variable.

A search may hide behind a helper: a function of this tree that searches or
compares one of its text parameters is a text search, and a call of it with
an error's text is a decision. A cut of an error's text (`substr`) compared
or searched is one too, and so is a copy or a view of an error's text
(`std::string{…}`, `std::string_view(…)`, calls inside) searched or compared
on the line that makes it, or a variable made from one on that line.

A JSON value made of a failure's words (or given them as a member or an
item) and a command failure made of one hold the words as text: their
string (a copy, a reference or a view), dump, member, item, a member's value
with a fallback, or wire form searched or compared is a decision as well. A sink of failure words (FailureSink<Tag>)
that hands them back as a text, or a conversion of them to JSON defined
outside base/json.h, is a way back to a plain string and fails the check.

It also fails on code that names the key the tests read a failure's words
with (words_for_test), and on a result whose error is a plain text (`Result<T, std::string>`,
`Status<std::string>`): a failure is an AppError, whose kind a caller can test.

And it fails on a failure's own type that keeps words as a plain text: a
struct or class whose name ends in Error, Failure or Refusal (or is Err) with
a `std::string` or `std::optional<std::string>` data member. The program's
own words in a failure are a FailureText, which nothing can search; a member
that holds another's text says so on its line or the line above it, with
whose words they are (`// peer's words: ...`, `// user's text: ...`), and one
that holds no words at all says that (`// not words: ...`, a code, a name, a
media type). base/error.h, the home of the words' type, is not read for it.

A function whose name says it gives a refusal's or a failure's reason
(refuse_*, why_*, reason_for*, refusal_*, failure_text*, *_error, *_failure,
*_reason, *_refusal, *_failure_text) and whose result is a plain text (a
`std::string`, a `std::string_view`, a C string, a reference to one or one of
them that may be missing, before the name or after the parameters) fails the
same way, and so does a lambda under such a name that gives one, unless the
declaration says whose words it gives with the same markers.

Usage: check_error_text.py DIR...   (prints FILE:LINE: code for each hit)
"""
import os
import re
import sys

# The doors by which a JSON value gives its text back: a member or an item,
# its string as a copy, a reference or a view (spelt `.template get<…>()` in
# a template too), a member's value with a fallback, its dump.
JSON_READ = (r"(?:\[[^\]]*\]|\.(?:template\s+)?get(?:_ref)?<[^;]*?>\(\)|\.(?:value|at)\([^;]*?\)"
             r"|\.dump\([^()]*\))")
# An error's text: what a failed Result, an AppError or an exception says.
ERR_OBJ = r"(?:\.error\(\)|\b(?:e|ex|err|error|exc)\b)"
# A failure's text is a display type (base/error.h FailureText) whose doors
# to a plain string are shown(key) (a sink's), a command failure's plain body
# and a JSON value made of the words: whatever comes out of them, of any
# object, is an error's text, and so is a command failure's message.
ERR_TEXT = (r"(?:\.error\(\)(?:\.text\(\)|\.message\(\)|\.message\b)?(?:\.shown\([^()]*\))?"
            r"|\b(?:e|ex|err|error|exc)(?:\.text\(\)|\.message\(\)|\.message\b)(?:\.shown\([^()]*\))?"
            r"|(?:\.text\(\)|\.message\(\))?\.shown\([^()]*\)"
            r"|\.to_command_error\(\)\.(?:message\b|plain_body\(\)|to_wire\(\))"
            r"|\bJson\s*[({][^;]*?\.(?:text|message)\(\)\s*[)}]+\s*(?:" + JSON_READ + r"\s*)*"
            # A command failure's wire form read back as JSON holds the words again.
            r"|\b(?:Json::parse|parse_json)\s*\([^;]*?\.to_command_error\(\)\.(?:to_wire|plain_body)\(\)\s*\)+\s*(?:"
            + JSON_READ + r"\s*)*"
            r"|\.what\(\))")
# A failure's display text of any object, as the other doors take it: added to
# a string, streamed, appended.
ANY_TEXT = r"\.(?:text|message)\(\)"
# The words themselves, as a pattern, a hash or a switch would take them.
WORDS = (r"(?:\.shown\([^()]*\)|\.what\(\)|\.to_command_error\(\)\.(?:message\b|plain_body\(\)|to_wire\(\))|"
         + ANY_TEXT + r")")
SEARCH = (r"\.(?:find|rfind|starts_with|ends_with|contains|compare|find_first_of|find_last_of|find_first_not_of"
          r"|find_last_not_of)\(")
# A search or a comparison by a free function: the standard algorithms, the
# ranges' own, C's string functions and a pattern.
FREE_SEARCH = (r"(?<![\w.>])(?:std::(?:ranges::)?)?(?:search|contains_subrange|equal|find|mismatch|starts_with|ends_with"
               r"|regex_search|regex_match|strstr|strcasestr|strcmp|strncmp|strcasecmp|strncasecmp|memcmp|memmem)\s*\(")
EQ = r"(?:==|!=)"
# A cut of a text: `.substr(…)` with no parenthesis inside its arguments.
CUT = r"\.substr\([^()]*\)"
DIRECT = [
    re.compile(ERR_TEXT + r"\s*" + SEARCH),
    re.compile(ERR_TEXT + r"\s*" + EQ + r"\s*(?:\"|std::string|[A-Za-z_:]*k[A-Z])"),
    re.compile(r"(?:\"|\bk[A-Z]\w*)\s*" + EQ + r"\s*[\w:.>-]*" + ERR_TEXT + r"(?!\w)"),
    re.compile(r"std::string(?:_view)?\(" + r"[^()]*" + ERR_TEXT + r"\)\s*" + SEARCH),
    re.compile(r"\b(?:starts_with|ends_with|contains)\(\s*[\w:.>-]*" + ERR_TEXT),
    re.compile(ERR_TEXT + r"\)?\s*" + CUT + r"\s*(?:" + SEARCH + r"|" + EQ + r")"),
    # A pattern, a hash or a switch is a search by other means.
    re.compile(r"\bregex_(?:search|match)\s*\([^;]*" + WORDS),
    re.compile(FREE_SEARCH + r"[^;]*(?:" + WORDS + "|" + ERR_TEXT + ")"),
    re.compile(r"\bhash<[^;]*>\s*(?:\{\s*\}|\(\s*\))\s*\([^;]*" + WORDS),
    re.compile(r"\bswitch\s*\([^;]*" + WORDS),
    # A formatted line holding a failure's words, searched where it is made.
    re.compile(r"\bformat\s*\([^;]*" + WORDS + r"[^;]*\)\s*" + SEARCH),
    # A sum with a failure's text, searched where it is made.
    re.compile(ANY_TEXT + r"\s*\+[^;]*\)\s*" + SEARCH),
    re.compile(r"\+\s*[\w:.>-]*" + ANY_TEXT + r"\s*\)\s*" + SEARCH),
]
# A copy or a view made of a failure's words, in parentheses or braces and
# with calls inside (`std::string{std::move(f).text().shown()}`), searched or
# compared where it is made, on either side of the comparison.
CONVERT = re.compile(r"\bstd::(?:string|string_view|u8string|wstring)\s*([({])")


def converted_hit(line):
    for m in CONVERT.finditer(line):
        open_c = m.group(1)
        close_c = ")" if open_c == "(" else "}"
        end = balanced_end(line, m.end(), open_c, close_c)
        if not re.search(WORDS + "|" + ERR_TEXT, line[m.end():end]):
            continue
        after = line[end + 1:]
        before = line[:m.start()]
        if (re.match(r"\s*(?:" + SEARCH + "|" + EQ + "|<=>|" + CUT + ")", after)
                or re.search(r"(?:" + EQ + r"|<=>)\s*$", before)
                or re.search(r"\b(?:starts_with|ends_with|contains|regex_search|regex_match)\(\s*$", before)):
            return True
    return False


# Where a failure's text goes into a string or a stream by the display type's
# own doors: `line += f.text()`, `out << f.text()`; the name is then a text.
INTO = re.compile(r"\b(\w+)\s*(?:\+=|<<)\s*[^;]*?" + ANY_TEXT)
# A JSON value given a failure's words as a member or an item
# (`out["error"] = f.text()`, `list.push_back(f.text())`) holds them as text.
JSON_INTO = re.compile(r"\b(\w+)\s*(?:(?:\[[^\]]*\])+\s*=(?!=)|\.(?:push_back|emplace_back|emplace)\s*\()[^;]*?"
                       + ANY_TEXT)
# A function whose parameters include texts: its name and its parameters.
FUNC_DEF = re.compile(r"\b(\w+)\s*\(([^()]*std::string[^()]*)\)\s*(?:const\s*)?(?:->\s*[\w:<>]+\s*)?\{")
# A lambda kept under a name is a function by that name, within its file.
LAMBDA_DEF = re.compile(r"\b(\w+)\s*=\s*\[[^\]]*\]\s*\(([^()]*std::string[^()]*)\)\s*(?:mutable\s*)?"
                        r"(?:->\s*[\w:<>]+\s*)?\{")
# A JSON value or a command failure made of a failure's words holds them as
# text (its string, its dump, its wire form), so its name is a text as well.
DECL = re.compile(r"(?:std::string(?:_view)?|auto|Json|CommandError)\s*(?:const\s*)?&?\s*(\w+)\s*(?:=|\{|\()\s*(.*)")
# What makes a command failure of a failure: its words travel in it.
TO_COMMAND = r"\.to_command_error\(\)"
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


def searches(name, line):
    """Whether the line searches or compares the text variable `name`."""
    n = re.escape(name)
    # A stream is searched through its string, a JSON value through its
    # string, its dump or a member, a command failure through its wire forms.
    n = (r"%s(?:\s*(?:\.str\(\)|" % n + JSON_READ + r"|\.plain_body\(\)"
         r"|\.to_wire\(\)|\.message\b))*")
    return bool(re.search(r"\b%s\s*%s" % (n, SEARCH), line) or re.search(r"\b%s\s*%s\s*[\"A-Za-z_]" % (n, EQ), line)
                or re.search(r"\b(?:regex_search|regex_match)\s*\(\s*%s\b" % n, line)
                or re.search(FREE_SEARCH + r"[^;]*\b%s\b" % n, line)
                or re.search(r"\bhash<[^;]*>\s*(?:\{\s*\}|\(\s*\))\s*\(\s*%s\b" % n, line)
                or re.search(r"\bswitch\s*\([^;]*\b%s\b(?!\s*(?:\.|->))" % n, line)
                or re.search(r"%s\s*\b%s\b(?!\s*[.(\[])" % (EQ, n), line)
                or re.search(r"\b(?:starts_with|ends_with|contains)\(\s*%s\b" % n, line)
                or re.search(r"\b%s\s*%s\s*(?:%s|%s)" % (n, CUT, SEARCH, EQ), line))


def text_search_helpers(text, form=FUNC_DEF):
    """Functions that search or compare one of their text parameters."""
    found = set()
    src = strip_all(text)
    for m in form.finditer(src):
        name = m.group(1)
        params = [p.group(1) for p in re.finditer(r"std::string(?:_view)?\s*&?\s*(\w+)\s*(?:,|$)", m.group(2))]
        if not params or name in ("if", "for", "while", "switch", "catch"):
            continue
        end = balanced_end(src, m.end(), "{", "}")
        body = src[m.end():end]
        if any(searches(p, line) for p in params for line in body.splitlines()):
            found.add(name)
    return found


def balanced_end(src, i, open_c, close_c):
    """The index of the character that closes a bracket opened just before `i`."""
    depth = 1
    while i < len(src):
        c = src[i]
        if c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return i


def strip_all(text):
    return "\n".join(strip(line) for line in text.splitlines())


def helper_hit(line, helpers, tainted):
    # A free call of a helper (not a member of some object), its own arguments.
    for m in re.finditer(r"(?<![\w.>:])(\w+)\s*\(", line):
        if m.group(1) not in helpers:
            continue
        args = line[m.end():balanced_end(line, m.end(), "(", ")")]
        if "std::string" in args:  # the helper's own definition
            continue
        if re.search(ERR_TEXT, args) or any(re.search(r"\b%s\b" % re.escape(t), args) for t in tainted):
            return True
    return False


def tainted_hit(line, tainted, declared):
    for name in tainted:
        if name == declared:
            # Made and searched on one line: the search follows its statement.
            if ";" in line and searches(name, line.split(";", 1)[1]):
                return True
            continue
        if searches(name, line):
            return True
    return False


def check_text(text, helpers=frozenset()):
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
            # A marked line reads foreign words on purpose: what it keeps is its own.
            if not allowed and (re.search(ERR_TEXT, rhs) or (re.search(ANY_TEXT, rhs) and "+" in rhs)
                    or re.search(TO_COMMAND, rhs) or (re.match(r"\s*(?:const\s+)?Json\b", line) and re.search(ANY_TEXT, rhs))
                    or any(re.search(r"\b%s\b" % re.escape(t), rhs) for t in tainted)):
                tainted[declared] = depth
            else:
                tainted.pop(declared, None)
        for into in JSON_INTO.finditer(line):
            if not allowed:
                tainted.setdefault(into.group(1), depth)
        for into in INTO.finditer(line):
            if into.group(1) not in ("cerr", "cout", "clog"):
                tainted.setdefault(into.group(1), depth)
        if not allowed and (NAMED.search(line) or any(p.search(line) for p in DIRECT) or converted_hit(line)
                            or tainted_hit(line, tainted, declared)
                            or helper_hit(line, helpers, {t for t in tainted if t != declared})):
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


def sources(dirs):
    for top in dirs:
        for root, _, files in os.walk(top):
            for f in sorted(files):
                if f.endswith((".cpp", ".h")):
                    path = os.path.join(root, f)
                    with open(path, encoding="utf-8", errors="replace") as fh:
                        yield path, fh.read()


# The key the tests read a failure's words with (base/error.h): the program
# has no definition of it, and code of the program that names it is read
# here before the linker refuses it.
TEST_KEY = re.compile(r"\bwords_for_test\b")


def test_key_uses(path, text):
    """Lines naming the tests' key to a failure's words, but for its declaration."""
    if path.replace(os.sep, "/").endswith("base/error.h"):
        return []
    return [no for no, line in enumerate(text.splitlines(), 1) if TEST_KEY.search(strip(line))]


# A sink of failure words (base/error.h FailureSink<Tag>) holds the key to
# them: it may write them where it stands, but a function of it that hands them
# back as a text, a string, a view or a JSON value, is a way back to a string
# anyone could search. So is a conversion to JSON of the words defined anywhere
# but base/json.h, which the type's friendship would let read them.
TEXT_TYPE = r"(?:std::string(?:_view)?|std::optional<std::string(?:_view)?>|Json|const\s+char\s*\*|std::u8string)"
SINK_DEF = re.compile(r"\bstruct\s+FailureSink\s*<[^;{>]*>\s*\{")
SINK_TEXT_FN = re.compile(r"(?:^|[\s;{}])(?:static\s+|inline\s+)*(?:const\s+)?" + TEXT_TYPE + r"(?:\s*&\s*|\s+)\w+\s*\(")
SINK_TEXT_OUT = re.compile(r"(?:const\s+)?" + TEXT_TYPE + r"(?:\s*&\s*|\s+)FailureSink\s*<[^;{>]*>\s*::\s*\w+\s*\(")
WORDS_TO_JSON = re.compile(r"\bto_json\s*(?:<[^>]*>)?\s*\([^)]*\bFailureText\b")


def sink_doors(path, text):
    """Lines where a sink hands a failure's words back as a text, or words become JSON outside json.h."""
    src = strip_all(text)
    hits = set()
    for m in SINK_DEF.finditer(src):
        end = balanced_end(src, m.end(), "{", "}")
        body = src[m.end():end]
        public = re.split(r"\b(?:private|protected)\s*:", body)[0]
        for f in SINK_TEXT_FN.finditer(public):
            hits.add(src.count("\n", 0, m.end() + f.end()) + 1)
    for m in SINK_TEXT_OUT.finditer(src):
        hits.add(src.count("\n", 0, m.start()) + 1)
    if not path.replace(os.sep, "/").endswith(("base/json.h", "base/error.h")):
        for m in WORDS_TO_JSON.finditer(src):
            hits.add(src.count("\n", 0, m.start()) + 1)
    return sorted(hits)


# A failure's own type, by its name: the table is the tree's, not a list kept here.
FAILURE_TYPE = re.compile(r"\b(?:struct|class)\s+(?:\[\[[^\]]*\]\]\s*)?(\w*(?:Error|Failure|Refusal)|Err)\b"
                          r"\s*(?:final\s*)?(?::[^{;]*)?\{")
# A data member that keeps a plain text (a function returning one has parentheses).
TEXT_MEMBER = re.compile(r"^\s*(?:mutable\s+)?(?:const\s+)?(?:std::string|std::optional<std::string>)\s+"
                         r"\w+(?:\s*,\s*\w+)*\s*(?:=[^;()]*|\{[^;()]*\})?;")
# Whose text a plain member keeps, said where it is declared.
WHOSE = re.compile(r"//\s*(?:peer's words|user's text|not words):")
# Any type's member named for a failure keeps a failure's words whatever its
# type is called (a connection's `error`, a bridge outcome's `why`). The names
# are the ones the tree gives such members: error, err, failure, why, reason,
# and the same with a qualifier (`last_error`, `error_body`, `parse_failure`,
# `finish_reason`); a private member's trailing underscore does not hide one.
WORDS_NAME = re.compile(r"^(?:\w+_)?(?:error|err|failure|why|reason)(?:_\w+)?_?$")
ANY_TYPE = re.compile(r"\b(?:struct|class)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b"
                      r"\s*(?:final\s*)?(?::[^{;]*)?\{")
MEMBER_NAMES = re.compile(r"(?:std::string|std::optional<std::string>)\s+(\w+(?:\s*,\s*\w+)*)")
def plain_words_members(path, text):
    """Lines of plain-text members that keep a failure's words (a failure's own type's, or any type's
    member named for a failure) and do not say whose words they keep."""
    if path.replace(os.sep, "/").endswith("base/error.h"):
        return []
    src = strip_all(text)
    lines = text.splitlines()
    hits = set()
    for m in ANY_TYPE.finditer(src):
        failure_type = FAILURE_TYPE.match(src, m.start()) is not None
        end = balanced_end(src, m.end(), "{", "}")
        first = src.count("\n", 0, m.end())  # index of the line the body opens on
        depth = 0
        for i, line in enumerate(src[m.end():end].split("\n")):
            no = first + i + 1
            if depth == 0 and TEXT_MEMBER.match(line):
                names = re.split(r"\s*,\s*", MEMBER_NAMES.search(line).group(1))
                if failure_type or any(WORDS_NAME.match(n) for n in names):
                    said = lines[no - 1] + ("\n" + lines[no - 2] if no > 1 else "")
                    if not WHOSE.search(said):
                        hits.add(no)
            depth += line.count("{") - line.count("}")
    return sorted(hits)


# A function whose name says it gives a refusal's or a failure's reason hands
# back failure words: a plain text result is a way round FailureText, unless
# its declaration says whose words they are, as a member does.
REASON_FN = re.compile(r"^(?:refuse_\w+|why_\w+|reason_for\w*|refusal_\w+|failure_text\w*"
                       r"|\w+_error|\w+_failure|\w+_reason|\w+_refusal|\w+_failure_text)$")
# A text a caller can read as it is: a string, a view of one, a C string, or
# one of them that may be missing.
REASON_TEXT = r"(?:std::string(?:_view)?|std::optional<std::string(?:_view)?>|char\s*\*)"
TEXT_RESULT_FN = re.compile(r"(?:^|[\s;{}])(?:(?:static|inline|constexpr|virtual|friend|extern)\s+|\[\[\w+\]\]\s*)*"
                            r"(?:const\s+)?" + REASON_TEXT + r"(?:\s*&\s*|\s+)"
                            r"(?:[\w:]+::)?(\w+)\s*\(")
# The same result after the parameters (`auto why() -> std::string`).
TRAILING_TEXT_FN = re.compile(r"(?:^|[\s;{}])(?:(?:static|inline|constexpr|virtual|friend)\s+|\[\[\w+\]\]\s*)*"
                              r"auto\s+(?:[\w:]+::)?(\w+)\s*\(")
TRAILING_TEXT = re.compile(r"\s*(?:const\b\s*)?(?:noexcept\b\s*)?->\s*(?:const\s+)?" + REASON_TEXT + r"\s*&?\s*(?:\{|;)")
# A lambda under such a name, giving a text by its declared result or by
# what it returns (a literal or a string made on the spot).
LAMBDA_NAMED = re.compile(r"\b(\w+)\s*=\s*\[[^\]]*\]\s*\(")
LAMBDA_AFTER = re.compile(r"\s*(?:mutable\b\s*)?(?:noexcept\b\s*)?(?:->\s*((?:const\s+)?[\w:<>]+(?:\s*[&*])?)\s*)?\{")
RETURNS_TEXT = re.compile(r"\breturn\s+(?:\"|std::string\b|std::string_view\b|std::optional<std::string)")
# What may follow a declarator's parameters: qualifiers, then a body, an end
# or a pure or defaulted specifier. A variable made by a constructor call
# (`std::string last_error(text);`) has arguments, not parameters.
AFTER_PARAMS = re.compile(r"\s*(?:const\b\s*)?(?:noexcept\b\s*)?(?:override\b\s*)?(?:final\b\s*)?(?:\{|;|=\s*0|->)")
PARAM_LIKE = re.compile(r"^\s*(?:const\s+)?(?:unsigned\s+|signed\s+|long\s+|short\s+)*[\w:]+(?:<.*>)?(?:\s*[&*]+\s*|\s+)"
                        r"(?:const\s+)?[&*]*\s*\w*\s*(?:=.*)?$")


def plain_reason_results(path, text):
    """Lines declaring a function named for a refusal's or failure's reason whose result is a plain text
    and that do not say whose words it gives."""
    if path.replace(os.sep, "/").endswith("base/error.h"):
        return []
    src = strip_all(text)
    lines = text.splitlines()
    hits = set()
    def unsaid(at):
        no = src.count("\n", 0, at) + 1
        said = lines[no - 1] + ("\n" + lines[no - 2] if no > 1 else "")
        if not WHOSE.search(said):
            hits.add(no)

    def parameters_at(m):
        """The end of a declarator's parameter list, or None when it holds arguments."""
        end = balanced_end(src, m.end(), "(", ")")
        params = src[m.end():end]
        if params.strip() and params.strip() != "void" and not all(
                PARAM_LIKE.match(p) for p in split_top(params)):
            return None
        return end

    for m in TEXT_RESULT_FN.finditer(src):
        if not REASON_FN.match(m.group(1)):
            continue
        end = parameters_at(m)
        if end is None or not AFTER_PARAMS.match(src, end + 1):
            continue
        unsaid(m.start(1))
    for m in TRAILING_TEXT_FN.finditer(src):
        if not REASON_FN.match(m.group(1)):
            continue
        end = parameters_at(m)
        if end is not None and TRAILING_TEXT.match(src, end + 1):
            unsaid(m.start(1))
    for m in LAMBDA_NAMED.finditer(src):
        if not REASON_FN.match(m.group(1)):
            continue
        end = balanced_end(src, m.end(), "(", ")")
        after = LAMBDA_AFTER.match(src, end + 1)
        if not after:
            continue
        if after.group(1) is not None:
            gives_text = re.fullmatch(r"(?:const\s+)?" + REASON_TEXT + r"\s*&?", after.group(1).strip()) is not None
        else:
            body_end = balanced_end(src, after.end(), "{", "}")
            gives_text = RETURNS_TEXT.search(src, after.end(), body_end) is not None
        if gives_text:
            unsaid(m.start(1))
    return sorted(hits)


def split_top(params):
    """The parameters of a list, split at the commas outside brackets."""
    parts, depth, cur = [], 0, ""
    for c in params:
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += c
    parts.append(cur)
    return parts


def main(dirs):
    found = 0
    # The helpers of every file first: one file may call another's.
    helpers = set()
    for _, text in sources(dirs):
        helpers |= text_search_helpers(text)
    for path, text in sources(dirs):
        lines = text.splitlines()
        for no in check_text(text, helpers | text_search_helpers(text, LAMBDA_DEF)):
            print(f"{path}:{no}: {lines[no - 1].strip()}")
            found += 1
        for no in string_results(text):
            print(f"{path}:{no}: a plain text as the error type: {lines[no - 1].strip()}")
            found += 1
        for no in sink_doors(path, text):
            print(f"{path}:{no}: a failure's words handed back as a text by a sink: {lines[no - 1].strip()}")
            found += 1
        for no in plain_words_members(path, text):
            print(f"{path}:{no}: a failure's words kept as a plain text (make them a FailureText, or say whose "
                  f"words they are): {lines[no - 1].strip()}")
            found += 1
        for no in plain_reason_results(path, text):
            print(f"{path}:{no}: a refusal's or failure's reason given as a plain text (give a FailureText, or say "
                  f"whose words they are): {lines[no - 1].strip()}")
            found += 1
        for no in test_key_uses(path, text):
            print(f"{path}:{no}: the tests' key to a failure's words, outside the tests: {lines[no - 1].strip()}")
            found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
