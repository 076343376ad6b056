#!/bin/bash
# A commit message drafted by the real Claude Code, installed from the npm
# registry into a temporary prefix and pointed at a stand-in Messages API on
# loopback: the staged diff goes to git_generate_commit_message, the agent
# asks to Read the patch file (read access is all it is given), the stand-in
# answers with suggestions naming the files it read in the patch, the draft
# streams to the caller as "ai-commit-chunk" events, the message is
# committed and pushed to a bare remote, and no patch file stays behind. The
# real Codex drafts from the same diff against the stand-in's Responses API,
# in its read-only sandbox, reading the patch with the shell. A second draft
# is dropped while the agent works: its agent and what the agent started are
# gone, and so is its patch.
set -u
BIN=${BRINVEL_BIN_DIR:?}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/npm_agents.bash" || exit 1

source "$HERE/lib/claude_standin.bash" || exit 1
start_claude_against_standin git_commit_standin.py
install_agents "$WORK/agents" @openai/codex
[ -x "$AGENTS/codex" ] || fail "no codex after the install"
mkdir -p "$WORK/codex"
cat >"$WORK/codex/config.toml" <<TOML
model = "standin-model"
model_provider = "standin"
[model_providers.standin]
name = "Stand-in"
base_url = "http://127.0.0.1:$(cat "$WORK/port")/v1"
env_key = "STANDIN_API_KEY"
wire_api = "responses"
TOML
export CODEX_HOME="$WORK/codex" STANDIN_API_KEY=sk-standin
export GIT_CONFIG_NOSYSTEM=1

PROJECT="$WORK/project"
git init -q --bare -b main "$WORK/bare.git" || fail "bare"
(cd "$PROJECT" && git init -q -b main && git config user.name 'Test User' && git config user.email t@example.invalid &&
  printf 'one\n' > a.txt && git add a.txt && git commit -qm first && git remote add origin "$WORK/bare.git" &&
  git push -q -u origin main && printf 'two\n' >> a.txt && mkdir -p src && printf 'int x;\n' > src/b.cpp) ||
  fail "fixture"

python3 - "$BIN/brinvel-invoke" "$WORK" "$PROJECT" <<'PY' || exit 1
import json, os, queue, subprocess, sys, threading, time
INVOKE, WORK, PROJECT = sys.argv[1:4]

def fail(msg):
    raise SystemExit("FAIL: " + msg)

class Script:
    def __init__(self):
        self.err = open(os.path.join(WORK, "invoke.err"), "w")
        self.p = subprocess.Popen([INVOKE, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, text=True)
        self.lines = queue.Queue()
        self.events, self.replies, self.n = [], {}, 0
        threading.Thread(target=self._read, daemon=True).start()
    def _read(self):
        for raw in self.p.stdout:
            self.lines.put(json.loads(raw))
        self.lines.put(None)
    def send(self, cmd, args):
        self.n += 1
        self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        return self.n
    def reply(self, i, what, timeout=180):
        deadline = time.monotonic() + timeout
        while i not in self.replies:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                fail(f"no reply to {what}")
            if line is None:
                fail(f"the script process ended before {what}")
            if "event" in line:
                self.events.append(line)
            elif "id" in line:
                self.replies[line["id"]] = line
        return self.replies.pop(i)
    def ok(self, cmd, args, timeout=180):
        r = self.reply(self.send(cmd, args), cmd, timeout)
        if "error" in r:
            fail(f"{cmd}: {r['error']}")
        return r["ok"]

s = Script()
P = {"projectPath": PROJECT}
s.ok("git_stage_files", {**P, "paths": ["a.txt", "src/b.cpp"]})
diffs = s.ok("get_git_diff", {**P, "staged": True})
diff_text = "".join(d["diff"] for d in diffs)
e = s.reply(s.send("git_generate_commit_message", {**P, "diffText": "  \n"}), "an empty diff")
if e.get("error") != "diff 为空，无可生成的提交内容":
    fail(f"empty diff: {e}")

draft = s.ok("git_generate_commit_message", {**P, "diffText": diff_text, "requestId": "draft-1"})
if not draft["parsed"] or draft["commits"][0]["files"] != ["a.txt", "src/b.cpp"]:
    fail(f"draft: {draft}")
message = draft["commits"][0]["message"]
if message != "feat(git): 新增 a.txt src/b.cpp":
    fail(f"message: {message!r}")
chunks = [e["payload"] for e in s.events if e["event"] == "ai-commit-chunk"]
if not chunks or chunks[-1].strip() != draft["raw"]:
    fail(f"chunks: {chunks[-3:]} raw: {draft['raw']!r}")
patches = os.path.join(WORK, "tmp", f"brinvel-commit-{os.geteuid()}")
if os.listdir(patches):
    fail(f"patch files left: {os.listdir(patches)}")
if oct(os.stat(patches).st_mode & 0o777) != "0o700":
    fail("the patch folder is not private")

# The same diff drafted by Codex: its shell reads the patch in the read-only sandbox.
cx = s.ok("git_generate_commit_message", {**P, "providerId": "codex", "diffText": diff_text,
                                          "requestId": "draft-codex"})
if not cx["parsed"] or [(c["files"], c["message"]) for c in cx["commits"]] != [(["a.txt", "src/b.cpp"], message)]:
    fail(f"codex draft: {cx}")
cx_chunks = [e["payload"] for e in s.events if e["event"] == "ai-commit-chunk"][len(chunks):]
if not cx_chunks or cx_chunks[-1].strip() != cx["raw"]:
    fail(f"codex chunks: {cx_chunks[-3:]} raw: {cx['raw']!r}")
if os.listdir(patches):
    fail(f"patch files left by the codex draft: {os.listdir(patches)}")

h = s.ok("git_commit", {**P, "message": message})
pv = s.ok("git_push_preview", {**P, "remote": "origin"})
if [c["message"] for c in pv["commits"]] != [message] or pv["commits"][0]["hash"] != h:
    fail(f"preview: {pv}")
s.ok("git_push", {**P, "remote": "origin"})
head = subprocess.run(["git", "-C", os.path.join(WORK, "bare.git"), "log", "-1", "--format=%s"],
                      capture_output=True, text=True).stdout.strip()
if head != message:
    fail(f"the remote's head: {head!r}")

# A draft dropped while its agent works: the agent, what it started and the
# patch go. The stand-in answers this draft with a note beside its Read call
# and then streams the answer slowly; Claude Code prints a model's message
# only once the message is whole, so the note's chunk is the first sign the
# program gives of the draft while the agent still has its slow turn ahead.
# (A chunk of the slow answer itself would come as the agent ends.)
def stat_fields(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return None

def descendants(root):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit() and (fields := stat_fields(p)):
            kids.setdefault(int(fields[1]), []).append(int(p))
    out, todo = [], [root]
    while todo:
        for c in kids.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out

def running(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] != "Z"

def cmdline(pid):
    try:
        return open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""

i = s.send("git_generate_commit_message", {**P, "diffText": diff_text, "userPrefix": "slow-draft",
                                           "requestId": "draft-2"})
deadline = time.monotonic() + 120
while not any(e["event"] == "ai-commit-chunk" and "slow draft" in e["payload"] for e in s.events):
    try:
        line = s.lines.get(timeout=max(0.01, deadline - time.monotonic()))
    except queue.Empty:
        fail("the slow draft never streamed")
    if line is None:
        fail("the script process ended")
    if "event" in line:
        s.events.append(line)
    elif "id" in line:
        s.replies[line["id"]] = line
if i in s.replies:
    fail(f"the slow draft ended before it was dropped: {s.replies[i]}")
held = os.listdir(patches)
if len(held) != 1:
    fail(f"the working draft's patch: {held}")
# The draft's agent is the program's own child that was given the patch.
under = descendants(s.p.pid)
agent = [p for p in under if held[0] in cmdline(p)]
if len(agent) != 1 or int(stat_fields(agent[0])[1]) != s.p.pid:
    others = [f"{p} ({cmdline(p)[:120]})" for p in os.listdir("/proc") if p.isdigit() and "claude" in cmdline(p)]
    fail(f"the draft's agent is not a child of brinvel-invoke (pid {s.p.pid}): under it {under}; "
         f"agents running: {others}")
agent = agent[0]
group = [p for p in under if (f := stat_fields(p)) and int(f[2]) == agent]
if s.ok("git_cancel_commit_message", {"requestId": "draft-2"}) is not True:
    fail("the running draft was not found")
r = s.reply(i, "the dropped draft", 60)
if r.get("error") != "已取消生成提交消息":
    fail(f"dropped draft: {r}")
# The program waits for its agent and removes the patch before it answers.
if running(agent):
    fail(f"the dropped draft's agent {agent} still runs")
if os.listdir(patches):
    fail(f"patch files left after the drop: {os.listdir(patches)}")
# What the agent started was killed with it; the program does not wait for
# those, so they may take a moment to end.
deadline = time.monotonic() + 10
alive = [p for p in group if running(p)]
while alive and time.monotonic() < deadline:
    time.sleep(0.05)
    alive = [p for p in alive if running(p)]
if alive:
    fail(f"processes of the agent's group left: {alive}")
s.p.stdin.close()
s.p.wait(60)
print("commit message drafted by Claude Code and Codex, committed and pushed; a dropped draft killed its agent")
PY
