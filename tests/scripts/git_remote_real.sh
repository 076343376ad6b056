#!/bin/bash
# Git on a project of an SSH host against Debian's sshd on loopback (a free
# port): the read commands answer exactly what the local commands answer
# for the same repository (status with renames, a conflict-free mix of
# staged, unstaged, untracked, quoted and non-ASCII paths; log; diffs; a
# commit's files and a renamed file's diff;
# branches; file contents; remotes; the push preview against a bare
# repository), then staging, a commit whose message holds quotes, a dollar
# sign, backslashes, newlines and Chinese text, hunk patches, branches, the
# push to the bare remote, the refusal of hostile refs, names git quotes (and
# one that is not UTF-8, which is refused by the name listed), a discard,
# a branch beyond ASCII, and a host that is not connected. The host's ~/.bashrc
# prints a line on each stream, as many servers' do. Every step goes through
# brinvel-invoke --script.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/sshd.bash" || exit 1
sshd_test_begin
command -v git >/dev/null || fail "git is not installed"

sshd_prepare host_a
sshd_write_config "$S/sshd.conf" "$S/host_a"
sshd_client_env
export GIT_CONFIG_NOSYSTEM=1

# Fixed dates keep the relative dates ("N years ago") equal between two reads.
export GIT_AUTHOR_DATE=2020-01-01T12:00:00 GIT_COMMITTER_DATE=2020-01-01T12:00:00
REPO="$WORK/repo"
BARE="$WORK/bare.git"
git init -q --bare -b main "$BARE" || fail "bare repository"
mkdir -p "$REPO" && cd "$REPO" || fail "repo dir"
{
  git init -q -b main . && git config user.name 'Test User' && git config user.email t@example.invalid &&
  seq 1 30 > old.txt && printf 'x\n' > both.txt && printf 'd\n' > del.txt && printf 'hello\n' > README.md &&
  git add . && git commit -qm first && git remote add origin "$BARE" && git push -q origin main &&
  git branch -u origin/main && git checkout -qb topic && printf 't\n' > t.txt && git add t.txt &&
  git commit -qm 'topic work' && git checkout -q main && git mv old.txt new.txt && seq 1 31 > new.txt &&
  printf 'y\n' >> both.txt && git add both.txt && printf 'z\n' >> both.txt && rm del.txt &&
  printf 'w\n' >> README.md && printf c > 中文.txt && printf t > "$(printf 'tab\there')" && git commit -qm second -- new.txt old.txt
} >/dev/null || fail "fixture"
cd "$WORK" || exit 1
unset GIT_AUTHOR_DATE GIT_COMMITTER_DATE

sshd_start "$S/sshd.conf"
sshd_chatty_shell
# The host and the program both run under a locale that asks git for
# Chinese: git's words must still be the same bytes on both sides, in the
# interface's language.
echo 'export LANG=zh_CN.UTF-8 LC_ALL=C.UTF-8 LANGUAGE=zh_CN:zh' >>"$REMOTE_HOME/.bashrc"
export LANG=zh_CN.UTF-8 LC_ALL=C.UTF-8 LANGUAGE=zh_CN:zh

# A repository whose remote moved on (a push is refused, a pull conflicts),
# one whose index another git left locked, a remote that is no repository, one on a loopback port nobody listens on
# (bound by the system, then let go) and one whose host name does not
# resolve, for git's own failures and the words it passes on from curl.
FAILS="$WORK/fails"
CLOSED_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  git init -q --bare -b main "$WORK/fails.git" && mkdir -p "$WORK/nowhere" "$FAILS" && cd "$FAILS" &&
  git init -q -b main . && git config user.name 'Test User' && git config user.email t@example.invalid &&
  git config pull.rebase false && printf '1\n' > f && git add f && git commit -qm one &&
  git remote add origin "$WORK/fails.git" && git remote add nowhere "$WORK/nowhere" && git push -q origin main &&
  git remote add closed "http://127.0.0.1:$CLOSED_PORT/r.git" && git remote add unresolvable https://git.nowhere.invalid/r.git &&
  git clone -q "$WORK/fails.git" "$WORK/fails-other" && cd "$WORK/fails-other" && git config user.name O &&
  git config user.email o@example.invalid && printf '2\n' > f && git commit -qam two && git push -q &&
  cd "$FAILS" && printf '3\n' > f && git commit -qam three &&
  git init -q -b main "$WORK/locked" && touch "$WORK/locked/f" "$WORK/locked/.git/index.lock"
} >/dev/null 2>&1 || fail "the fixture of failures"
cd "$WORK" || exit 1

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REPO" "$BARE" "$LIB" <<'PY' || fail "the conversation"
import json, os, re, subprocess, sys

INVOKE, WORK, USER, PORT, REPO, BARE, LIB = sys.argv[1:8]
sys.path.insert(0, LIB)
from invoke_script import Script

def fail(msg):
    raise SystemExit("FAIL: " + msg)

s = Script(INVOKE)
# The interface's language as the window stores it; git's words follow it.
s.call("set_setting", {"key": "app.language", "value": "en"})
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                             "username": USER, "authMethod": "key",
                                             "privateKeyPath": f"{WORK}/client_key"}})

# Not connected yet: git could not run there, which is no answer about the
# repository (never "no repository", an empty status or no history).
for cmd, extra in (("remote_is_git_repo", {}), ("remote_git_status", {}), ("remote_git_log", {}),
                   ("remote_git_file_at_head", {"pathRel": "README.md"})):
    e = s.refused(cmd, {"hostId": host, "projectPath": REPO, **extra})
    assert e == f"Remote host {host} 未连接", (cmd, e)

s.call("connect_remote_host", {"input": {"hostId": host}}, seconds=150)
assert s.call("remote_is_git_repo", {"hostId": host, "projectPath": REPO}) is True
assert s.call("remote_is_git_repo", {"hostId": host, "projectPath": WORK + "/sshd"}) is False

L = {"projectPath": REPO}
R = {"hostId": host, "projectPath": REPO}
def same(local_cmd, remote_cmd, extra=None):
    extra = extra or {}
    a = s.call(local_cmd, {**L, **extra})
    b = s.call(remote_cmd, {**R, **extra})
    if a != b:
        fail(f"{local_cmd} and {remote_cmd} {extra} differ:\n local  {a}\n remote {b}")
    return a

st = same("get_git_status", "remote_git_status")
paths = {f["path"]: (f["status"], f["staged"]) for f in st["files"]}
for path, want in {"both.txt": ("modified", True), "del.txt": ("deleted", False), "README.md": ("modified", False),
                   "中文.txt": ("untracked", False), "tab\there": ("untracked", False)}.items():
    if paths.get(path) != want:
        fail(f"status of {path!r}: {paths.get(path)} (all: {paths})")
assert st["branch"] == "main" and st["ahead"] == 1, st
log = same("get_git_log", "remote_git_log")
assert [c["message"] for c in log] == ["second", "first"], log
same("get_git_log", "remote_git_log", {"limit": 1, "gitRef": " topic "})
# A ref that could be read as an option is an error on both sides, never HEAD's history.
for cmd, where in (("get_git_log", L), ("remote_git_log", R)):
    e = s.refused(cmd, {**where, "gitRef": "--output=/tmp/x"})
    assert e == "非法的 git 引用: --output=/tmp/x", (cmd, e)
d = same("get_git_diff", "remote_git_diff")
assert sorted(x["path"] for x in d) == ["README.md", "both.txt", "del.txt"], d
same("get_git_diff", "remote_git_diff", {"staged": True})
same("get_git_diff", "remote_git_diff", {"filePath": "README.md"})
br = same("list_git_branches", "remote_git_branches", {"includeRemote": True})
assert [b["name"] for b in br] == ["main", "topic", "remotes/origin/main"], br
assert br[0]["upstream"] == "origin/main" and br[0]["ahead"] == 1, br[0]
assert same("git_current_branch", "remote_git_current_branch") == "main"
# A file the commit moved and edited opens as git shows it: from its old name.
moved = same("git_commit_files", "remote_git_commit_files", {"hash": "HEAD"})
assert {"path": "new.txt", "status": "renamed", "staged": False} in moved, moved
md = same("git_commit_file_diff", "remote_git_commit_file_diff", {"hash": "HEAD", "filePath": "new.txt"})
assert [(x["path"], x["additions"], x["deletions"]) for x in md] == [("new.txt", 1, 0)], md
assert "rename from old.txt\nrename to new.txt\n" in md[0]["diff"], md[0]["diff"]
ident = same("git_identity", "remote_git_identity")
assert ident["name"] == "Test User", ident
assert same("git_file_at_head", "remote_git_file_at_head", {"pathRel": "new.txt"}).startswith("1\n2\n")
assert same("git_file_at_rev", "remote_git_file_at_rev", {"rev": "HEAD~1", "pathRel": "new.txt"}) == ""
assert same("git_list_remotes", "remote_git_remotes") == [{"name": "origin", "url": BARE}]
pv = same("git_push_preview", "remote_git_push_preview", {"remote": "origin"})
assert pv["remote_ref_exists"] and [c["message"] for c in pv["commits"]] == ["second"], pv
assert pv["files"] == [{"path": "new.txt", "status": "renamed", "staged": False}], pv
pv = same("git_push_preview", "remote_git_push_preview", {"remote": "origin", "localBranch": "topic"})
assert not pv["remote_ref_exists"] and len(pv["commits"]) == 2, pv

# Changes on the host.
s.call("remote_git_stage", {**R, "paths": []})
s.call("remote_git_stage", {**R, "paths": ["中文.txt", "tab\there", "both.txt", "del.txt"]})
s.call("remote_git_unstage", {**R, "paths": ["tab\there"]})
hunk = [x for x in d if x["path"] == "README.md"][0]["diff"]
s.call("remote_git_apply_patch", {**R, "patch": hunk})
staged = s.call("remote_git_diff", {**R, "staged": True})
assert sorted(x["path"] for x in staged) == ["README.md", "both.txt", "del.txt", "中文.txt"], staged
assert s.refused("remote_git_commit", {**R, "message": " \n "}) == "提交消息不能为空"
assert s.refused("remote_git_apply_patch", {**R, "patch": "\n"}) == "patch 为空，无可应用的内容"
bad = s.refused("remote_git_apply_patch", {**R, "patch": "garbage\n", "toWorktree": True})
assert bad.startswith("git apply 失败: "), bad
message = "feat: 远程 'single' \"double\" $HOME `tick` \\back\n\nbody line"
h = s.call("remote_git_commit", {**R, "message": message})
got = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h%n%B"], capture_output=True, text=True).stdout
assert got == f"{h}\n{message}\n\n", (h, got)
nothing = s.refused("remote_git_commit", {**R, "message": "again"})
assert nothing.startswith("git commit 失败:  On branch main"), nothing

s.call("remote_git_create_branch", {**R, "name": "feature/x", "startPoint": "topic", "checkout": True})
assert s.call("remote_git_current_branch", R) == "feature/x"
s.call("remote_git_rename_branch", {**R, "newName": "feature/y"})
s.call("remote_git_checkout", {**R, "name": "main"})
e = s.refused("remote_git_delete_branch", {**R, "name": "feature/y"})
assert e.startswith("删除分支 feature/y 失败: "), e
s.call("remote_git_delete_branch", {**R, "name": "feature/y", "force": True})
s.call("remote_git_fetch", {**R, "remote": "--all"})
s.call("remote_git_push", {**R, "remote": "origin", "refspec": "main:main", "tags": True})
remote_head = subprocess.run(["git", "-C", BARE, "log", "-1", "--format=%s", "main"], capture_output=True, text=True).stdout
assert remote_head == "feat: 远程 'single' \"double\" $HOME `tick` \\back\n", remote_head
s.call("remote_git_fetch", {**R, "remote": "origin"})
pv = s.call("remote_git_push_preview", {**R, "remote": "origin"})
assert pv["commits"] == [] and pv["files"] == [], pv
s.call("remote_git_pull", {**R, "remote": "origin", "branch": "main", "rebase": True})

# Hostile refs are refused before anything runs on the host.
pwned = f"{WORK}/pwned"
for cmd, args, want in [
    ("remote_git_checkout", {"name": "--orphan"}, "非法的分支名: --orphan"),
    ("remote_git_create_branch", {"name": "ok", "startPoint": f"--output={pwned}"}, f"非法的起点: --output={pwned}"),
    ("remote_git_fetch", {"remote": f"--upload-pack=touch {pwned}"}, f"非法的远程名称: --upload-pack=touch {pwned}"),
    ("remote_git_pull", {"remote": f"--upload-pack=touch {pwned}"}, f"非法的远程名称: --upload-pack=touch {pwned}"),
    ("remote_git_push", {"remote": "origin", "refspec": ":main"}, "非法的 refspec: :main"),
    ("remote_git_push", {"remote": f"--receive-pack=touch {pwned}"}, f"非法的远程名称: --receive-pack=touch {pwned}"),
    ("remote_git_push_preview", {"remote": "origin", "localBranch": "-x"}, "非法的本地分支名: -x"),
    ("remote_git_file_at_rev", {"rev": f"--output={pwned}", "pathRel": "x"}, "非法的 commit 引用"),
]:
    got = s.refused(cmd, {**R, **args})
    if got != want:
        fail(f"{cmd} {args}: {got!r}, expected {want!r}")
if os.path.exists(pwned):
    fail("a hostile ref reached git")

# Names git quotes or that hold " b/", and a branch beyond ASCII, read and
# change the same on the host as on the disk.
names = WORK + "/names"
os.makedirs(names + "/x b")
hostile = ['x b/q"t\there.txt', " lead.txt", "-rf"]
def git(*args):
    subprocess.run(["git", "-C", names, *args], check=True, capture_output=True)
git("init", "-q", "-b", "main")
git("config", "user.name", "T")
git("config", "user.email", "t@example.invalid")
for n in hostile:
    with open(os.path.join(names, n), "w") as f:
        f.write("1\n--script\n")
git("add", "-A")
git("commit", "-qm", "names")
for n in hostile:
    with open(os.path.join(names, n), "w") as f:
        f.write("1\n++new\n")
LN, RN = {"projectPath": names}, {"hostId": host, "projectPath": names}
for local_cmd, remote_cmd in (("get_git_status", "remote_git_status"), ("get_git_diff", "remote_git_diff")):
    a, b = s.call(local_cmd, LN), s.call(remote_cmd, RN)
    assert a == b, (local_cmd, a, b)
d = s.call("remote_git_diff", RN)
assert sorted((x["path"], x["additions"], x["deletions"]) for x in d) == sorted((n, 1, 1) for n in hostile), d
branch = "féature/ünïcode-分支"
s.call("remote_git_create_branch", {**RN, "name": branch, "checkout": True})
assert s.call("remote_git_current_branch", RN) == branch
s.call("remote_git_checkout", {**RN, "name": "main"})
s.call("remote_git_delete_branch", {**RN, "name": branch, "force": True})

# Discarding on the host puts the committed text back, names git would read
# as options included; the others keep their changes.
s.call("remote_git_discard_files", {**RN, "paths": ["-rf", " lead.txt"]})
for n in hostile:
    with open(os.path.join(names, n)) as f:
        assert f.read() == ("1\n--script\n" if n in ("-rf", " lead.txt") else "1\n++new\n"), n
# A name that is not UTF-8 is listed with U+FFFD, which names nothing on the
# host: discarding or staging it is refused in words saying so, and it keeps
# its change.
bad = os.fsencode(names) + b"/bad\xffname"
with open(bad, "w") as f:
    f.write("committed\n")
git("add", "-A")
git("commit", "-qm", "bad name")
with open(bad, "w") as f:
    f.write("changed\n")
listed = [x["path"] for x in s.call("remote_git_status", RN)["files"] if "\ufffd" in x["path"]]
assert listed == ["bad\ufffdname"], listed
for cmd in ("remote_git_discard_files", "remote_git_stage"):
    e = s.refused(cmd, {**RN, "paths": listed})
    assert e.startswith("路径包含非 UTF-8 字符，无法按列出的名称操作: "), (cmd, e)
with open(bad) as f:
    assert f.read() == "changed\n"

# git's own failures: the same bytes from the host as from the disk, in each
# interface language (no Han character in English; git's own Chinese in
# Chinese), though both sides' locales ask git for Chinese.
FAILS = WORK + "/fails"
def abort_merge():
    subprocess.run(["git", "-C", FAILS, "merge", "--abort"], capture_output=True)
# The remote's branch already fetched: a pull's output is then the same each time.
subprocess.run(["git", "-C", FAILS, "fetch", "-q", "origin"], check=True, capture_output=True)
HAN = re.compile("[\u3400-\u9fff\uff00-\uffef]")
CLOSED_PORT = subprocess.run(["git", "-C", FAILS, "remote", "get-url", "closed"], check=True, capture_output=True,
                             text=True).stdout.strip().split(":")[-1].split("/")[0]
failures = [
    ("a remote that is no repository", "git_fetch", "remote_git_fetch", {"remote": "nowhere"},
     "git fetch nowhere 失败: ", "Could not read from remote repository.", "无法读取远程仓库。"),
    ("an unknown revision", "get_git_log", "remote_git_log", {"gitRef": "nope"},
     "git log nope 失败: ", "fatal: bad revision 'nope'", "致命错误：坏的版本 'nope'"),
    ("a pathspec that matches nothing", "git_stage_files", "remote_git_stage", {"paths": ["no such file.txt"]},
     "git add 失败: ", "did not match any files", "致命错误：路径规格 'no such file.txt' 未匹配任何文件"),
    ("a commit with nothing to commit", "git_commit", "remote_git_commit", {"message": "again"},
     "git commit 失败: ", "nothing to commit, working tree clean", "无文件要提交，干净的工作区"),
    ("a push refused", "git_push", "remote_git_push", {"remote": "origin", "refspec": "main:main"},
     "git push origin main:main 失败: ", "hint: Updates were rejected because the tip of your current branch is behind",
     "错误：无法推送一些引用到"),
    ("a merge conflict", "git_pull", "remote_git_pull", {"remote": "origin", "branch": "main"},
     "git pull 失败: ", "CONFLICT (content): Merge conflict in f", "自动合并失败，修正冲突然后提交修正的结果。"),
    ("a push without an upstream", "git_push", "remote_git_push", {},
     "git push 失败: ", "To have this happen automatically", "为了让没有追踪上游的分支自动配置"),
    ("a branch that does not exist", "git_checkout_branch", "remote_git_checkout", {"name": "nope"},
     "git checkout nope 失败: ", "fatal: invalid reference: nope", "致命错误：无效引用：nope"),
    ("a branch that exists already", "git_create_branch", "remote_git_create_branch", {"name": "main"},
     "创建分支 main 失败: ", "fatal: a branch named 'main' already exists", "致命错误：一个名为 'main' 的分支已经存在"),
    # curl's sentence becomes the program's own in both languages (the
    # interface words it as it words a failed request of the program's).
    ("an http port nobody listens on", "git_fetch", "remote_git_fetch", {"remote": "closed"},
     "git fetch closed 失败: ", "fatal: unable to access", "致命错误：无法访问",
     f"无法连接到 127.0.0.1 的端口 {CLOSED_PORT}（连接被拒绝或不可达）"),
    ("a host name that does not resolve", "git_fetch", "remote_git_fetch", {"remote": "unresolvable"},
     "git fetch unresolvable 失败: ", "fatal: unable to access", "致命错误：无法访问", "无法解析主机名: git.nowhere.invalid"),
    # The system's words git ends a line with carry their number (the interface words it).
    ("a lock file another git left", "git_stage_files", "remote_git_stage", {"projectPath": WORK + "/locked", "paths": ["f"]},
     "git add 失败: ", "/locked/.git/index.lock': File exists (os error 17).", "/locked/.git/index.lock'：File exists (os error 17)。"),
    # push's line about the refused ref, which git's own Chinese leaves in English.
    ("a push refused, its ref", "git_push", "remote_git_push", {"remote": "origin", "refspec": "main:main"},
     "git push origin main:main 失败: ", " ! [rejected]        main -> main (non-fast-forward)",
     " ! [已拒绝]        main -> main（非快进）"),
]
for language in ("en", "zh-CN"):
    s.call("set_setting", {"key": "app.language", "value": language})
    for name, local_cmd, remote_cmd, extra, lead, english, chinese, *own in failures:
        here = s.refused(local_cmd, {"projectPath": FAILS, **extra}, seconds=150)
        abort_merge()
        there = s.refused(remote_cmd, {"hostId": host, "projectPath": FAILS, **extra}, seconds=150)
        abort_merge()
        if here != there:
            fail(f"{name} ({language}) differs on the host:\n local  {here!r}\n remote {there!r}")
        if not here.startswith(lead):
            fail(f"{name} ({language}): {here!r}")
        words = here[len(lead):]
        if own:
            if own[0] not in words:
                fail(f"{name} ({language}): the program's own words for curl's failure are missing: {here!r}")
            words = words.replace(own[0], "")
        if language == "en" and (HAN.search(words) or english not in words):
            fail(f"{name}: git's words are not its English in the English interface: {here!r}")
        if language == "zh-CN" and chinese not in words:
            fail(f"{name}: git's own Chinese is missing in the Chinese interface: {here!r}")
    # A one-off call of a read, answered without the program's start-up,
    # speaks as the same row does inside the program.
    inside = s.refused("get_git_log", {"projectPath": FAILS, "gitRef": "nope"})
    one_off = subprocess.run([INVOKE, "get_git_log", json.dumps({"projectPath": FAILS, "gitRef": "nope"})],
                             capture_output=True, text=True)
    if one_off.returncode == 0 or one_off.stderr.strip() != inside:
        fail(f"a one-off read's failure ({language}): {one_off.stderr!r}, inside the program {inside!r}")
s.call("set_setting", {"key": "app.language", "value": "en"})

s.call("disconnect_remote_host", {"hostId": host})
assert s.refused("remote_git_log", R) == f"Remote host {host} 未连接"
s.close()
print("git over ssh: the same answers as local, changes, push and refusals")
PY
