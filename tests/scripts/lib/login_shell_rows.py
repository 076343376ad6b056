# The table of tests/scripts/ssh_login_shells_real.sh: every row that takes a
# host, for each account (login shell) and each kind of start-up file. Each
# answer under a start-up file equals the answer with no start-up file, which
# equals what plain ssh with git, ls and cat says; or the row answers a
# sentence that says what happened (the shell never ran the command, the
# start-up file printed on an SFTP session), and then nothing changed.
import base64, json, os, pwd, subprocess, sys, time

INVOKE, WORK, PORT, LIB = sys.argv[1:5]
ACCOUNTS = dict(a.split("=", 1) for a in sys.argv[5:])
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402

KEY = f"{WORK}/client_key"

# The rows that take a host and are held elsewhere, with the test that holds
# them, or that run nothing on the host.
ELSEWHERE = {
    "install_remote_nodejs": "ssh_remote_install_real.sh", "install_remote_tool": "ssh_remote_install_real.sh",
    "sftp_download": "ssh_transfers_real.sh", "sftp_upload": "ssh_transfers_real.sh",
    "remote_pty_spawn": "ssh_terminals_real.sh", "kill_remote_tmux_session": "ssh_terminals_real.sh",
    "ensure_remote_socks_proxy": "ssh_socks_real.sh", "get_remote_socks_proxy_port": "ssh_socks_real.sh",
    "remote_git_push": "git_remote_real.sh", "remote_git_pull": "git_remote_real.sh",
    "remote_git_fetch": "git_remote_real.sh", "remote_git_push_preview": "git_remote_real.sh",
    "remote_git_commit": "git_remote_real.sh", "remote_git_apply_patch": "git_remote_real.sh",
    "remote_git_checkout": "git_remote_real.sh", "set_remote_host_tool_path": "ssh_real.sh",
}
NO_COMMAND = {"cancel_remote_connect", "disconnect_remote_host", "is_remote_host_connected", "get_remote_proxy_env"}

# Start-up files of each kind per login shell (dash reads none for a command).
CHATTER_SH = ("echo BANNER; echo PATH=/nonexistent; echo BANNER-ERR >&2; "
              "trap 'echo BYE-FROM-TRAP; echo BYE-ERR >&2' EXIT\n")
STARTUPS = {
    "silent": {},
    "chatter": {"bash": {".bashrc": CHATTER_SH},
                "zsh": {".zshenv": "echo BANNER; echo PATH=/nonexistent; echo BANNER-ERR >&2; "
                                   "zshexit() { echo BYE-FROM-TRAP; echo BYE-ERR >&2 }\n"},
                "fish": {".config/fish/config.fish": "echo BANNER; echo PATH=/nonexistent; echo BANNER-ERR >&2\n"
                                                     "function bye --on-event fish_exit; echo BYE-FROM-TRAP; end\n"},
                "tcsh": {".tcshrc": "echo BANNER; echo PATH=/nonexistent; sh -c 'echo BANNER-ERR >&2'\n"}},
    "strict": {"bash": {".bashrc": "set -euo pipefail; set -o noclobber\n"},
               "zsh": {".zshenv": "setopt errexit nounset noclobber\n"},
               "fish": {".config/fish/config.fish": "set -g fish_features all\n"},
               "tcsh": {".tcshrc": "set noclobber\n"}},
    "reads-stdin": {"bash": {".bashrc": "read -r FIRST\n"}, "zsh": {".zshenv": "read -r FIRST\n"},
                    "fish": {".config/fish/config.fish": "read -l FIRST\n"},
                    "tcsh": {".tcshrc": "set FIRST = $<\n"}},
    "exec-shell": {"bash": {".bashrc": "exec zsh\n"}, "zsh": {".zshenv": "exec bash\n"},
                   "fish": {".config/fish/config.fish": "exec zsh\n"}, "tcsh": {".tcshrc": "exec zsh\n"}},
    # Standard output sent away, or the errors put onto it (fish and tcsh
    # cannot redirect their own streams).
    "moves-output": {"bash": {".bashrc": "exec >/dev/null\n"}, "zsh": {".zshenv": "exec 2>&1\n"}},
    # No HOME, a PATH without the system's folders, and another working folder.
    "bare-env": {"bash": {".bashrc": "unset HOME; export PATH=/nonexistent; cd /\n"},
                 "zsh": {".zshenv": "unset HOME; path=(/nonexistent); cd /\n"},
                 "fish": {".config/fish/config.fish": "set -e HOME; set -gx PATH /nonexistent; cd /\n"},
                 "tcsh": {".tcshrc": "unsetenv HOME; setenv PATH /nonexistent; cd /\n"}},
}
# Where the shell never runs the command, and where SFTP meets the start-up's words.
NEVER_RUNS = "远程登录 shell "
SFTP_PRINTED = "主机的启动文件在非交互会话中输出了文字"
# Where a start-up file moved the shell's standard output.
OUTPUT_MOVED = "主机的启动文件把标准输出重定向到了别处"
# Where a start-up file read the SFTP server's greeting from standard input
# or sent its answers away.
SFTP_UNGREETED = "秒内没有回应问候：启动文件可能在非交互会话中读取了标准输入"
SFTP_ENDED = "主机的 SFTP 服务器没有回应问候就结束了"


def timeless(answer):
    """An answer without the relative times ("16 seconds ago") that move between two calls."""
    if isinstance(answer, dict):
        return {k: timeless(v) for k, v in answer.items() if k != "date"}
    if isinstance(answer, list):
        return [timeless(v) for v in answer]
    return answer


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def remote_rows():
    out = subprocess.run([INVOKE, "--list-command-types"], capture_output=True, text=True, check=True,
                         env={**os.environ, "HOME": f"{WORK}/home"}).stdout
    return {r["name"] for r in json.loads(out) if "hostId" in r["args"]}


def ssh(user, command):
    """Plain ssh with no start-up file: the truth the rows are held to."""
    r = subprocess.run(["ssh", "-i", KEY, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                        "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-n", "-p", PORT,
                        f"{user}@127.0.0.1", command], capture_output=True)
    return r.stdout


def as_user(user, *argv, **kw):
    pw = pwd.getpwnam(user)
    return subprocess.run(list(argv), user=pw.pw_uid, group=pw.pw_gid, check=True, capture_output=True, **kw)


def prepare_home(user, home):
    """A repository with a history, changes of every kind, a remote and two
    branches; a text file, an image and a folder of awkward names."""
    g = lambda *a: as_user(user, "git", "-C", f"{home}/proj", *a, env={"HOME": home, "PATH": os.environ["PATH"]})
    as_user(user, "mkdir", "-p", f"{home}/proj", f"{home}/dir/sub dir")
    g("init", "-q", "-b", "main")
    g("config", "user.name", "Host Owner")
    g("config", "user.email", "owner@example.invalid")
    for name, text in (("README.md", "one\n"), ("old.txt", "1\n2\n"), ("del.txt", "x\n")):
        with open(f"{home}/proj/{name}", "w") as f:
            f.write(text)
    g("add", "-A")
    g("commit", "-q", "-m", "first")
    g("mv", "old.txt", "new.txt")
    with open(f"{home}/proj/new.txt", "a") as f:
        f.write("3\n")
    g("commit", "-q", "-am", "second")
    g("branch", "topic")
    g("remote", "add", "origin", f"{home}/bare.git")
    with open(f"{home}/proj/README.md", "a") as f:
        f.write("two\n")
    os.remove(f"{home}/proj/del.txt")
    with open(f"{home}/proj/中文.txt", "w") as f:
        f.write("u\n")
    for name, text in (("note.txt", "8 bytes\n"), ("dir/a'quote.txt", "q"), ("dir/-rf", "r"), ("dir/new\nline", "n")):
        with open(f"{home}/{name}", "w") as f:
            f.write(text)
    with open(f"{home}/pic.png", "wb") as f:
        f.write(base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="))
    subprocess.run(["chown", "-R", user, home], check=True)


def home_files(home):
    """Every path under the home but the fixtures' own folders, as plain ssh finds them."""
    out = set()
    for root, dirs, files in os.walk(home):
        rel = os.path.relpath(root, home)
        # npm makes its (empty) cache folder whenever the probe asks it for its prefix.
        if rel.split(os.sep)[0] in ("proj", "dir", "scratch"):
            continue
        for n in files + dirs:
            out.add(os.path.normpath(os.path.join(rel, n)))
    return {p for p in out if p.split(os.sep)[0] != ".npm"}


def write_startup(user, home, files):
    for rc in (".bashrc", ".zshenv", ".config/fish/config.fish", ".tcshrc"):
        p = f"{home}/{rc}"
        if os.path.exists(p):
            os.remove(p)
    for rc, text in files.items():
        os.makedirs(os.path.dirname(f"{home}/{rc}"), exist_ok=True)
        with open(f"{home}/{rc}", "w") as f:
            f.write(text)
    subprocess.run(["chown", "-R", user, home], check=True)


def rows_for(host, home):
    """Each row: (name, arguments, how an answer is checked against plain ssh
    with no start-up file, or None where the answer itself is the fact)."""
    P = f"{home}/proj"
    R = {"hostId": host, "projectPath": P}
    return [
        ("read_remote_text_file", {"hostId": host, "path": "~/note.txt"}),
        ("list_remote_directory", {"hostId": host, "path": f"{home}/dir"}),
        ("sftp_list_dir", {"hostId": host, "path": f"{home}/dir"}),
        ("check_remote_directory_exists", {"hostId": host, "path": f"{home}/dir"}),
        ("read_remote_file_as_data_url", {"hostId": host, "path": f"{home}/pic.png"}),
        ("detect_remote_env", {"hostId": host}),
        ("detect_remote_tools", {"hostId": host}),
        ("list_remote_tmux_sessions", {"hostId": host, "legacy": False}),
        ("check_remote_tmux_session_exists", {"hostId": host, "sessionName": "orvane-none"}),
        ("kill_remote_tmux_server", {"hostId": host}),
        ("sync_remote_sessions", {"hostId": host}),
        ("remote_is_git_repo", R),
        ("remote_git_status", R),
        ("remote_git_log", R),
        ("remote_git_diff", R),
        ("remote_git_branches", {**R, "includeRemote": True}),
        ("remote_git_current_branch", R),
        ("remote_git_identity", R),
        ("remote_git_commit_files", {**R, "hash": "HEAD"}),
        ("remote_git_commit_file_diff", {**R, "hash": "HEAD", "filePath": "new.txt"}),
        ("remote_git_file_at_head", {**R, "pathRel": "new.txt"}),
        ("remote_git_file_at_rev", {**R, "rev": "HEAD~1", "pathRel": "old.txt"}),
        ("remote_git_remotes", R),
    ]


def truth_checks(user, home, answers):
    """The answers with no start-up file against plain ssh with git, ls and cat."""
    P = f"{home}/proj"
    git = lambda args: ssh(user, f"git -c core.quotepath=false -C '{P}' {args}").decode()
    a = answers
    assert a["read_remote_text_file"] == ssh(user, "cat note.txt").decode(), a["read_remote_text_file"]
    ls = sorted(ssh(user, f"cd '{home}/dir' && find . -mindepth 1 -maxdepth 1 -printf '%f\\0'").decode().split("\0")[:-1])
    assert sorted(e["name"] for e in a["list_remote_directory"]["entries"]) == ls, (a["list_remote_directory"], ls)
    assert sorted(e["name"] for e in a["sftp_list_dir"]["entries"]) == ls, (a["sftp_list_dir"], ls)
    assert a["check_remote_directory_exists"] is True
    png = base64.b64encode(ssh(user, "cat pic.png")).decode()
    assert a["read_remote_file_as_data_url"].endswith(png), a["read_remote_file_as_data_url"]
    assert a["list_remote_tmux_sessions"] == [] and a["check_remote_tmux_session_exists"] is False
    assert a["remote_is_git_repo"] is True
    porcelain = git("status --porcelain=v1 -uall")
    assert sorted(f["path"] for f in a["remote_git_status"]["files"]) == sorted(
        l[3:].strip('"') for l in porcelain.splitlines() if l), (a["remote_git_status"], porcelain)
    assert a["remote_git_status"]["branch"] == git("symbolic-ref --short HEAD").strip()
    assert [c["hash"] for c in a["remote_git_log"]] == git("log --format=%h -10 --no-merges").split(), a["remote_git_log"]
    assert sorted(d["path"] for d in a["remote_git_diff"]) == sorted(git("diff --name-only").split()), a["remote_git_diff"]
    assert [b["name"] for b in a["remote_git_branches"]] == ["main", "topic"], a["remote_git_branches"]
    assert a["remote_git_current_branch"] == git("symbolic-ref --short HEAD").strip()
    assert a["remote_git_identity"]["name"] == git("config user.name").strip(), a["remote_git_identity"]
    assert {"path": "new.txt", "status": "renamed", "staged": False} in a["remote_git_commit_files"]
    assert a["remote_git_file_at_head"] == git("show HEAD:new.txt"), a["remote_git_file_at_head"]
    assert a["remote_git_file_at_rev"] == git("show HEAD~1:old.txt"), a["remote_git_file_at_rev"]
    assert a["remote_git_remotes"] == [{"name": "origin", "url": f"{home}/bare.git"}], a["remote_git_remotes"]
    path = a["detect_remote_env"]
    assert "/nonexistent" not in json.dumps(path), path


def writes(s, host, user, home, kind, refused_ok):
    """The rows that change the host, each checked on the host with plain ssh.
    A row that answers success changed the host; one that answers a sentence
    changed nothing."""
    sc = f"{home}/scratch"
    subprocess.run(["rm", "-rf", sc], check=True)
    as_user(user, "mkdir", "-p", sc)
    # The host is this machine: what a row changed is looked at directly (plain
    # ssh would meet the start-up file's chatter too).
    exists = lambda p: os.path.lexists(p)
    git = lambda args: as_user(user, "git", "-C", f"{home}/proj", *args, env={"HOME": home}).stdout.decode()

    def read(p):
        try:
            with open(p) as f:
                return f.read()
        except OSError:
            return None
    def row(name, args, changed):
        m = s.answer(name, args, 120)
        if "error" in m:
            if not refused_ok(name, m["error"]):
                fail(f"{name} under {kind}: {m['error']}")
            if changed():
                fail(f"{name} under {kind} answered '{m['error']}' yet changed the host")
            return False
        if not changed():
            fail(f"{name} under {kind} answered success but the host is unchanged")
        return True
    content = f"written under {kind}\nline two\n" * 50
    row("write_remote_text_file", {"hostId": host, "path": f"{sc}/w.txt", "content": content},
        lambda: read(f"{sc}/w.txt") == content)
    row("ensure_remote_directory", {"hostId": host, "path": f"{sc}/e1"}, lambda: exists(f"{sc}/e1"))
    row("create_remote_directory", {"hostId": host, "parentPath": sc, "name": "d1"}, lambda: exists(f"{sc}/d1"))
    if row("create_remote_file", {"hostId": host, "parentPath": sc, "name": "f1"}, lambda: exists(f"{sc}/f1")):
        if row("rename_remote_path", {"hostId": host, "path": f"{sc}/f1", "newName": "f2"}, lambda: exists(f"{sc}/f2")):
            row("delete_remote_path", {"hostId": host, "path": f"{sc}/f2"}, lambda: not exists(f"{sc}/f2"))
    if row("sftp_make_dir", {"hostId": host, "parentPath": sc, "name": "s1"}, lambda: exists(f"{sc}/s1")):
        if row("sftp_rename", {"hostId": host, "path": f"{sc}/s1", "newName": "s2"}, lambda: exists(f"{sc}/s2")):
            row("sftp_chmod", {"hostId": host, "path": f"{sc}/s2", "mode": "700"},
                lambda: oct(os.stat(f"{sc}/s2").st_mode & 0o777) == "0o700")
    as_user(user, "touch", f"{sc}/gone")
    row("sftp_remove_file", {"hostId": host, "path": f"{sc}/gone"}, lambda: not exists(f"{sc}/gone"))
    R = {"hostId": host, "projectPath": f"{home}/proj"}
    cached = lambda: git(["diff", "--cached", "--name-only"]).split()
    if row("remote_git_stage", {**R, "paths": ["README.md"]}, lambda: cached() == ["README.md"]):
        row("remote_git_unstage", {**R, "paths": ["README.md"]}, lambda: cached() == [])
    # A discard puts the committed text back; a refused one leaves the change,
    # which is taken back so that the reads stay those of the silent start-up.
    committed = read(f"{home}/proj/new.txt")
    with open(f"{home}/proj/new.txt", "a") as f:
        f.write("4\n")
    if not row("remote_git_discard_files", {**R, "paths": ["new.txt"]},
               lambda: read(f"{home}/proj/new.txt") == committed):
        with open(f"{home}/proj/new.txt", "w") as f:
            f.write(committed)
    branches = lambda: git(["branch", "--format=%(refname:short)"]).split()
    if row("remote_git_create_branch", {**R, "name": "b1", "checkout": False}, lambda: "b1" in branches()):
        if row("remote_git_rename_branch", {**R, "old": "b1", "newName": "b2"}, lambda: "b2" in branches()):
            row("remote_git_delete_branch", {**R, "name": "b2", "force": True}, lambda: "b2" not in branches())
    name = lambda: git(["config", "user.name"]).strip()
    if row("remote_git_set_identity", {**R, "name": "Other Name", "email": "o@example.invalid", "global": False},
           lambda: name() == "Other Name"):
        as_user(user, "git", "-C", f"{home}/proj", "config", "user.name", "Host Owner")
        as_user(user, "git", "-C", f"{home}/proj", "config", "user.email", "owner@example.invalid")
    subprocess.run(["rm", "-rf", sc], check=True)


def run_shell(shell, user, rows, began):
    """Every kind of start-up file for one account, in its own brinvel-invoke --script process."""
    home = pwd.getpwnam(user).pw_dir
    prepare_home(user, home)
    s = Script(INVOKE)
    host = s.call("create_remote_host", {"input": {"alias": shell, "hostname": "127.0.0.1", "port": int(PORT),
                                                 "username": user, "authMethod": "key", "privateKeyPath": KEY}})
    s.call("connect_remote_host", {"input": {"hostId": host}}, 150)
    table = rows_for(host, home)
    covered = {n for n, _ in table} | set(ELSEWHERE) | NO_COMMAND | {
        "write_remote_text_file", "ensure_remote_directory", "create_remote_directory", "create_remote_file",
        "rename_remote_path", "delete_remote_path", "sftp_make_dir", "sftp_rename", "sftp_chmod",
        "sftp_remove_file", "remote_git_stage", "remote_git_unstage", "remote_git_discard_files",
        "remote_git_create_branch",
        "remote_git_rename_branch", "remote_git_delete_branch", "remote_git_set_identity"}
    if rows - covered:
        fail(f"rows that take a host with no case here: {sorted(rows - covered)}")
    silent = None
    for kind, per_shell in STARTUPS.items():
        print(f"{shell} / {kind} ({time.monotonic() - began:.0f} s)", flush=True)
        write_startup(user, home, per_shell.get(shell, {}))
        before = home_files(home)
        answers, refusals = {}, {}
        for name, args in table:
            m = s.answer(name, args, 150)
            (refusals if "error" in m else answers)[name] = m.get("error", m.get("ok"))
        never_runs = kind == "exec-shell" and shell != "dash"
        moved = kind == "moves-output" and shell in STARTUPS[kind]
        sftp_printed = kind == "chatter" and shell != "dash"
        for name, said in refusals.items():
            ok = (never_runs and (NEVER_RUNS in said or "SFTP" in said)) or (
                sftp_printed and name == "sftp_list_dir" and SFTP_PRINTED in said) or (
                kind in ("reads-stdin", "moves-output") and name == "sftp_list_dir" and (
                    SFTP_UNGREETED in said or SFTP_ENDED in said)) or (
                moved and OUTPUT_MOVED in said)
            if not ok:
                fail(f"{shell} / {kind}: {name} refused: {said}")
        # Where errors went onto the output, SFTP (which writes no errors) still works.
        if moved and answers.keys() - {"kill_remote_tmux_server", "sync_remote_sessions", "sftp_list_dir"}:
            fail(f"{shell} / {kind}: rows answered though their output was moved: {sorted(answers)}")
        if never_runs:
            if answers.keys() - {"kill_remote_tmux_server", "list_remote_tmux_sessions",
                                 "check_remote_tmux_session_exists", "sync_remote_sessions"}:
                fail(f"{shell} / {kind}: rows answered though the shell never ran them: {sorted(answers)}")
        elif silent is None:
            try:
                truth_checks(user, home, answers)
            except AssertionError as e:
                fail(f"{shell} / {kind}: an answer differs from plain ssh: {e}")
            silent = answers
        else:
            for name, want in silent.items():
                if name in refusals:
                    continue
                got = answers.get(name)
                if name in ("detect_remote_env", "detect_remote_tools") and kind == "bare-env":
                    # The login shell's own PATH is the one the start-up file left.
                    found = lambda v: {t["tool"]: t["installed"] for t in (v["tools"] if isinstance(v, dict) else v)}
                    got, want = found(got), found(want)
                if name in ("detect_remote_env", "detect_remote_tools", "sync_remote_sessions"):
                    got, want = json.dumps(got, sort_keys=True), json.dumps(want, sort_keys=True)
                if timeless(got) != timeless(want):
                    fail(f"{shell} / {kind}: {name} differs from the silent start-up:\n got  {got}\n want {want}")
        writes(s, host, user, home, f"{shell}/{kind}",
               lambda n, e: (never_runs and (NEVER_RUNS in e or "SFTP" in e)) or (
                   sftp_printed and n.startswith("sftp_") and SFTP_PRINTED in e) or (
                   kind in ("reads-stdin", "moves-output") and n.startswith("sftp_") and (
                       SFTP_UNGREETED in e or SFTP_ENDED in e)) or (
                   moved and OUTPUT_MOVED in e))
        appeared = home_files(home) - before
        if appeared:
            fail(f"{shell} / {kind}: files appeared in the account's home: {sorted(appeared)}")
    s.close()
    print(f"{shell}: every row under {len(STARTUPS)} kinds of start-up file: ok", flush=True)


def main():
    # The accounts are independent: their tables run side by side, each in a
    # process of its own, and any failure fails the test.
    import threading
    began = time.monotonic()
    rows = remote_rows()
    failed = []

    def one(shell, user):
        try:
            run_shell(shell, user, rows, began)
        except BaseException as e:  # fail() and Script.fail end with SystemExit
            failed.append(f"{shell}: {e!r}")
    threads = [threading.Thread(target=one, args=item) for item in ACCOUNTS.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        fail("; ".join(failed))


main()
