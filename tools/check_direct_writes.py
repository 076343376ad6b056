#!/usr/bin/env python3
"""Fails on a file of the program written anywhere but the file layer.

A file the program writes is written through its owner: whole-file
replacement with a backup by `fs::write_file_atomic`, a read-modify-write of
a file another program writes too by `fs::update_file`, a copy by
`fs::copy_file_atomic`, an agent's files by the agents' owners built on them
(base/fs.h). A write made any other way can leave a person's or an agent's
file half written, truncated before its new bytes are whole, or readable by
others. What this finds outside base/fs.cpp:

  - a writing file stream: `std::ofstream`, `std::fstream` and their
    `basic_` templates (an input stream, `std::ifstream`, is left alone);
  - `fopen`, `fopen64` or `freopen` with a mode that writes (`w`, `a` or
    `+`), or with a mode that is not written out as a literal;
  - an open flag that writes (`O_WRONLY`, `O_RDWR`, `O_CREAT`, `O_APPEND`,
    `O_TRUNC`) wherever it is written: in an `open`/`openat` call or kept in
    a variable for one; and `creat`;
  - GLib's file writers: `g_file_set_contents`, `g_file_replace*`,
    `g_file_create*`, `g_file_append_to*`, `g_file_copy*`, `g_file_move*`,
    `g_rename`;
  - a file moved into place: `rename`, `renameat`, `renameat2`, however
    qualified (`::`, `std::`, `std::filesystem::` or an alias of it);
  - a copy: `copy_file`, `copy_symlink` and the filesystem library's `copy`
    (through `std::filesystem::`, an alias of it, `using namespace`);
  - a link: `link`, `linkat`, `symlink`, `symlinkat`, `create_symlink`,
    `create_directory_symlink`, `create_hard_link`.

The names are found as the compiler sees them: reached without `std::`
(`using namespace std`, `using std::ofstream`, a namespace alias of `std` or
`std::filesystem`), split by a line continuation, in every C and C++ file
whatever its suffix (an included `.inc` too). A member call of the same name
(`x.rename(...)`) and the words in comments and texts are not read.

Some writes are not a person's or an agent's file kept whole: the program's
own log appended to, a private file made exclusively once, an agent's own
append-only index, the lock file, a download written in parts before it
takes its name. Each is listed in ALLOWED below by file, function and form,
with the reason; an entry that no longer matches a write fails too, so the
list says what the code does.

  tools/check_direct_writes.py [SRC_DIR]

Exits 1 listing each place.
"""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_owned_threads import source_files, without_comments_and_strings  # noqa: E402

OWNER = {os.path.join("base", "fs.cpp")}

# (file under src/, function, form, why). The function is named as its
# definition names it (a class's member with the class before it); "" is a
# write at file scope.
ALLOWED = [
    # Logs the program appends to: its own files, a line at a time, created private.
    ("platform/logs.cpp", "append_line", "open", "the program's own log, appended to line by line, created 0600"),
    ("platform/logs.cpp", "append_safe", "open",
     "the crash log, appended from a signal handler where nothing but open and write may run"),
    ("platform/logs.cpp", "write_forensics_log", "rename", "the program's own log turned over to its .old name when full"),
    ("platform/logs.cpp", "renew_startup_log", "rename", "the last run's start-up log kept under its .prev name"),
    ("platform/logs.cpp", "renew_startup_log", "open", "the program's own start-up log started empty for this run"),
    ("app/watchdog.cpp", "wlog", "open", "the watchdog's own log, appended to, created 0600"),
    ("sessions/claude_sessions.cpp", "record_claude_chat_session_binding", "open",
     "the program's own append-only log of chat sessions bound to transcripts, 0600"),
    # Lock files and markers: opened to hold a lock or to say one word, never a person's file.
    ("app/instance.cpp", "InstanceLock::try_take", "open", "the instance's lock file, held with flock while the program runs"),
    ("database/vault.cpp", "try_lock_once", "open", "the credential vault's lock file, held with flock, 0600, no link followed"),
    ("sessions/host_transcripts.cpp", "HostTranscripts::open_mirror", "open",
     "the host mirror's lock file, held with flock, made private"),
    ("app/close_handler.cpp", "write_shutdown_flag", "open",
     "the watchdog's marker of a graceful exit, in the folder the watchdog owns, 0600"),
    # Private files made exclusively once under a new name: nothing is replaced or truncated.
    ("codex_config/files.cpp", "write_stamped_copy", "open",
     "a stamped backup made exclusively under a name no file has, never through a link"),
    ("database/secrets.cpp", "load_or_create_master_key", "open",
     "the master key, written whole and private under the file layer's temporary name, then linked into place"),
    ("database/database.cpp", "create_whole", "open",
     "a database built private under the file layer's temporary name before SQLite opens it"),
    ("database/database.cpp", "make_if_missing", "open",
     "the database file made 0600 before SQLite, which would make it readable by others"),
    ("git/commit_message.cpp", "PatchFile::create", "open", "a private patch file made exclusively in a private folder, removed after"),
    ("providers/utils.cpp", "write_new_private_file", "open",
     "a private file written whole under a unique name, then linked into place only where no file is"),
    ("providers/utils.cpp", "write_new_private_file", "link", "the whole temporary linked to a name no file has (never replacing one)"),
    ("workspace/clipboard.cpp", "encode_png_file", "open", "a pasted image encoded into a new private file made exclusively"),
    ("workspace/clipboard.cpp", "read_clipboard_image", "rename", "the whole encoded image given its own new name in the paste folder"),
    ("updates/updater.cpp", "write_private", "open", "a new private copy of the update made exclusively, never through a link"),
    ("updates/updater.cpp", "SystemInstaller::install", "rename",
     "the whole verified application image moved over the running one, on its own file system"),
    ("claude_chat/danger_guard.cpp", "respond_danger_command", "open",
     "the answer to a hook's question, made exclusively private in the program's private exchange folder"),
    ("claude_chat/danger_guard.cpp", "respond_danger_command", "rename", "that whole answer given the name the hook waits for"),
    ("memories/context.cpp", "write_memory_prompt_file", "rename",
     "a private prompt file written whole by fs::create_private_file, then given its name"),
    ("sessions/host_transcripts.cpp", "put_copy", "rename",
     "a host transcript's private copy, written whole by fs::create_private_file, given its name in the program's mirror"),
    ("sessions/host_transcripts.cpp", "CopyView::place", "link", "a read-only view of the mirror: a second name of a whole copy"),
    ("sessions/host_transcripts.cpp", "CopyView::place", "copy", "the same view where a second name cannot be made: a throwaway copy"),
    # Downloads written in parts, given their name only when whole.
    ("browser/downloads.cpp", "browser_download_body", "fopen", "a page's download written to its .part file as it arrives"),
    ("browser/downloads.cpp", "browser_download_body", "rename", "the whole download given its name"),
    ("ssh/sftp.cpp", "download_body", "open", "a host's file written to its .part file as it arrives"),
    ("ssh/sftp.cpp", "download_body", "rename", "the whole host file given its name"),
    ("updates/download.cpp", "UpdaterDownloadState::run_task", "fopen",
     "the update package written to the program's cache as it arrives, resumed by appending"),
    # An agent's own files an agent appends to: a whole rewrite would lose the lines it adds meanwhile.
    ("providers/kimi_code/provider.cpp", "append_index_line", "open", "the agent's own append-only session index, one line added"),
    ("sessions/claude_sessions.cpp", "realign_claude_session_leaf", "open",
     "one record appended to the agent's append-only transcript, as the agent itself appends"),
    # An agent's whole login moved aside and back for a new login: a rename never leaves part of a file.
    ("agent_config/grok_accounts.cpp", "prepare_grok_new_login", "rename", "the agent's whole login moved aside for a new login"),
    ("agent_config/grok_accounts.cpp", "abort_grok_new_login", "rename", "the login moved aside given back"),
    ("agent_config/kimi_accounts.cpp", "prepare_kimi_new_login", "rename", "the agent's whole login folder moved aside for a new login"),
    ("agent_config/kimi_accounts.cpp", "abort_kimi_new_login", "rename", "the login folder moved aside given back"),
    ("api_profiles/claude_accounts.cpp", "archive_login_sidecar", "rename", "a stale login file archived under a new name"),
    ("api_profiles/claude_accounts.cpp", "abort_new_account_login", "rename", "the login moved aside given back"),
    ("api_profiles/claude_files.cpp", "move", "rename", "the agent's whole login file moved aside or back, then made 0600"),
    ("app/agent_repair.cpp", "rollback_unfinished_account_additions", "rename",
     "a login moved aside by an unfinished new login given back at start-up"),
    ("codex_config/accounts.cpp", "prepare_new_codex_login", "rename", "the agent's whole login moved aside for a new login"),
    ("codex_config/accounts.cpp", "finalize_new_codex_login", "rename", "the login moved aside kept under an archive name"),
    ("codex_config/accounts.cpp", "abort_new_codex_login", "rename", "the login moved aside given back"),
    ("codex_config/config.cpp", "restore_interrupted_login", "rename", "the login moved aside by an interrupted login given back"),
    ("database/vault.cpp", "set_aside", "rename", "an unreadable vault kept whole under a new name, never overwritten"),
    # Whole folders the program stages and publishes.
    ("providers/store_common.cpp", "copy_dir_recursive", "copy", "a session folder copied into a staging folder no one reads yet"),
    ("providers/store_common.cpp", "copy_dir_recursive", "link", "a link of that folder copied as a link, its target never read"),
    ("providers/store_common.cpp", "publish_dir", "rename", "the whole staged folder given its name only where none is"),
    # The person's own file operations: the move or the new empty file is the request.
    ("workspace/files.cpp", "create_local_file", "open", "a new empty file the person asked for, made exclusively"),
    ("workspace/files.cpp", "rename_path", "rename", "a rename the person asked for in the file browser"),
    # Not a file: a terminal and the standard streams of a child.
    ("pty_backend/pty_process.cpp", "open_pty", "open", "the pseudo-terminal's two ends, opened read-write"),
    ("base/process.cpp", "run", "open", "a child's output sent to /dev/null"),
    ("base/process.cpp", "start_detached", "open", "a detached child's output sent to /dev/null"),
]

WHY = {
    "stream": "a file stream that writes; write through fs::write_file_atomic or fs::update_file",
    "fopen": "fopen for writing; write through fs::write_file_atomic or fs::update_file",
    "open": "a file opened for writing; write through fs::write_file_atomic or fs::update_file",
    "glib": "a GLib file write; write through fs::write_file_atomic",
    "rename": "a file moved into place outside the file layer; write through fs::write_file_atomic",
    "copy": "a file copied outside the file layer; copy with fs::copy_file_atomic",
    "link": "a link made outside the file layer",
}

NOT_MEMBER = r"(?<![\w.>$])"
QUAL = r"(?:(?:::\s*)?\w+\s*::\s*)*(?:::\s*)?"
STREAM_NAMES = r"(?:basic_)?o?fstream\b"
CHECKS = [
    ("stream", re.compile(r"\bstd\s*::\s*" + STREAM_NAMES)),
    ("open", re.compile(r"\bO_(?:WRONLY|RDWR|CREAT|APPEND|TRUNC)\b")),
    ("open", re.compile(NOT_MEMBER + r"(?:::\s*)?creat(?:64)?\s*\(")),
    ("glib", re.compile(r"\bg_(?:file_(?:set_contents|replace|create|append_to|copy|move)\w*|rename)\s*\(")),
    ("rename", re.compile(NOT_MEMBER + QUAL + r"\brename(?:at2?)?\s*\(")),
    ("copy", re.compile(NOT_MEMBER + QUAL + r"\bcopy_(?:file|symlink)\s*\(")),
    ("copy", re.compile(r"\bfilesystem\s*::\s*copy\s*\(")),
    ("link", re.compile(NOT_MEMBER + QUAL + r"\b(?:linkat|link|symlinkat|symlink|create_symlink|create_directory_symlink"
                        r"|create_hard_link)\s*\(")),
]
FOPEN = re.compile(NOT_MEMBER + QUAL + r"\b(?:fopen|fopen64|freopen)\s*\(")

# What makes the names reach the standard's without their namespace.
USING_STD = re.compile(r"\busing\s+namespace\s+(?:::\s*)?std\s*;")
USING_STREAM = re.compile(r"\busing\s+(?:::\s*)?std\s*::\s*" + STREAM_NAMES + r"\s*;")
USING_FS = re.compile(r"\busing\s+namespace\s+(?:::\s*)?std\s*::\s*filesystem\s*;")
USING_FS_COPY = re.compile(r"\busing\s+(?:::\s*)?std\s*::\s*filesystem\s*::\s*copy\s*;")
STD_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?std\s*;")
FS_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?std\s*::\s*filesystem\s*;")
BARE_STREAM = re.compile(r"(?<![\w.:>])" + STREAM_NAMES + r"(?:\s*<[^;{}()]*>)?\s*(?:[({]|[A-Za-z_]\w*\s*[({;=])")
BARE_COPY = re.compile(NOT_MEMBER + r"(?<!::)(?<!::\s)copy\s*\(")


def bare_findings(text):
    """(form, position) of the names written without their namespace."""
    out = []
    if USING_STD.search(text) or USING_STREAM.search(text):
        out += [("stream", m.start()) for m in BARE_STREAM.finditer(text)]
    if USING_FS.search(text) or USING_FS_COPY.search(text):
        out += [("copy", m.start()) for m in BARE_COPY.finditer(text)]
    for alias in {m.group(1) for m in STD_ALIAS.finditer(text)}:
        a = re.escape(alias)
        out += [("stream", m.start()) for m in re.finditer(r"\b" + a + r"\s*::\s*" + STREAM_NAMES, text)]
        out += [("copy", m.start()) for m in re.finditer(r"\b" + a + r"\s*::\s*filesystem\s*::\s*copy\s*\(", text)]
    for alias in {m.group(1) for m in FS_ALIAS.finditer(text)}:
        out += [("copy", m.start()) for m in re.finditer(r"\b" + re.escape(alias) + r"\s*::\s*copy\s*\(", text)]
    return out


def call_arguments(text, open_paren):
    """The text between a call's parentheses (to the end when unbalanced)."""
    depth = 0
    for i in range(open_paren, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return open_paren + 1, i
    return open_paren + 1, len(text)


def fopen_writes(code, original, m):
    """Whether the fopen at `m` opens for writing: its mode literal says so, or is not a literal."""
    start, end = call_arguments(code, m.end() - 1)
    args, depth, parts, begin = code[start:end], 0, [], 0
    for i, c in enumerate(args):
        depth += c in "([{"
        depth -= c in ")]}"
        if c == "," and depth == 0:
            parts.append((begin, i))
            begin = i + 1
    parts.append((begin, len(args)))
    if len(parts) < 2:
        return True
    b, e = parts[1]
    mode = original[start + b:start + e].strip()
    literal = re.fullmatch(r'"([^"\\]*)"', mode)
    return literal is None or re.search(r"[wa+]", literal.group(1)) is not None


HEADER_NAME = re.compile(r"((?:~?[A-Za-z_]\w*\s*::\s*)*(?:operator\s*\S+|~?[A-Za-z_]\w*))\s*(?:<[^(){};]*>\s*)?$")


def function_spans(code):
    """(start, end, name) of each function body at namespace or class level.

    A brace's header is the code since the last `;`, `{` or `}`: one with a
    parameter list opens a function (a lambda kept in a variable is named by
    the variable); a brace inside a function belongs to it. A constructor's
    member initialised with braces hands its name on to the body after it.
    """
    spans = []
    stack = []  # (kind, name, start)
    boundary = 0
    pending = None
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == "#" and (i == 0 or code[code.rfind("\n", 0, i) + 1:i].strip() == ""):
            j = code.find("\n", i)
            while j > 0 and code[j - 1] == "\\":
                j = code.find("\n", j + 1)
            i = n if j < 0 else j
            boundary = i
            continue
        if c == "{":
            header = code[boundary:i]
            kind, name = "data", None
            if any(k == "function" for k, _, _ in stack):
                kind = "block"
            elif pending and header.strip() in ("", ",") or pending and re.match(r"^\s*,", header):
                kind, name = "function", pending
            elif re.search(r"\bnamespace\b|\bextern\s*\"", header):
                kind = "namespace"
            elif "(" in header:
                first = header.index("(")
                before = header[:first]
                if "=" in before:
                    if "[" in before:
                        m = re.search(r"([A-Za-z_]\w*)\s*=\s*\[", before)
                        kind, name = "function", m.group(1) if m else ""
                else:
                    m = HEADER_NAME.search(before)
                    if m:
                        kind, name = "function", re.sub(r"\s+", "", m.group(1))
            elif re.search(r"\b(?:class|struct|union)\s+(\w+)[^=]*$", header):
                kind, name = "type", re.search(r"\b(?:class|struct|union)\s+(\w+)", header).group(1)
            if kind == "function" and name is not None:
                owners = [nm for k, nm, _ in stack if k == "type"]
                if owners and "::" not in name:
                    name = "::".join(owners + [name])
            pending = None
            stack.append((kind, name, i))
            boundary = i + 1
        elif c == "}":
            if stack:
                kind, name, start = stack.pop()
                if kind == "function":
                    spans.append((start, i, name))
                    rest = code[i + 1:i + 40].lstrip()
                    if rest.startswith(",") or rest.startswith("{"):
                        pending = name
                        j = i + 1
                        # The member initialisers that follow belong to the header.
                        boundary = j
                        i += 1
                        continue
            boundary = i + 1
        elif c == ";":
            if not (stack and stack[-1][0] in ("function", "block")):
                pending = None
            boundary = i + 1
        i += 1
    return spans


def function_at(spans, pos):
    best = None
    for start, end, name in spans:
        if start <= pos <= end and (best is None or start < best[0]):
            best = (start, name)
    return best[1] if best else ""


def findings(root):
    """(file, line, function, form) of every write outside the owner, sorted."""
    found = []
    for rel, original in source_files(root, OWNER):
        text = without_comments_and_strings(original)
        # A line continuation joins two lines: blanked to two spaces (the
        # same length, so places keep their lines), the names it splits are found.
        code = text.replace("\\\n", "  ")
        spans = function_spans(code)
        places = []
        for form, pattern in CHECKS:
            places += [(form, m.start()) for m in pattern.finditer(code)]
        places += [("fopen", m.start()) for m in FOPEN.finditer(code) if fopen_writes(code, original, m)]
        places += bare_findings(code)
        for form, pos in places:
            found.append((rel, text.count("\n", 0, pos) + 1, function_at(spans, pos), form))
    return sorted(set(found))


def check(root):
    """The lines to print and whether the source passes."""
    allowed = {(f, fn, form): why for f, fn, form, why in ALLOWED}
    used = set()
    lines = []
    for rel, line, function, form in findings(root):
        key = (rel.replace(os.sep, "/"), function, form)
        if key in allowed:
            used.add(key)
            continue
        where = f" in {function}" if function else ""
        lines.append(f"{rel}:{line}:{where}: {WHY[form]}")
    # The list is the program's: a folder without the file layer's header
    # (a few planted files) is not held to every entry of it.
    if os.path.isfile(os.path.join(root, "base", "fs.h")):
        for key in sorted(set(allowed) - used):
            lines.append(f"{key[0]}: {key[2]} in {key[1] or 'file scope'} is allowed but no longer found; remove the entry")
    return lines


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    lines = check(root)
    for line in lines:
        print(line)
    if lines:
        print(f"{len(lines)} write(s) outside the file layer (base/fs.h) not in the allow-list of {os.path.basename(__file__)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
