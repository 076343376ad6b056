#!/bin/bash
# Project memories with the real Claude Code from npm, pointed at a stand-in
# Messages API on loopback: a finished session's transcript is found, the
# agent summarises it headless (the text streams as "ai-memory-chunk"
# events), the summary is saved and listed with the project's memories and
# handed over in the prompt block; the automatic summary of the same session
# is written once however often it runs; no transcript copy is left behind
# and the memory folder is private. Every row runs through brinvel-invoke.
# Last, in the real window, the Memories view adds a memory, has the agent
# summarise the session, saves and lists it (tests/e2e/memories_driver.mjs).
set -u
BIN=${BRINVEL_BIN_DIR:?}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d)
standin_pid=""
pids=()
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; fi
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/procs.bash" || exit 1
source "$HERE/lib/window_session.bash" || exit 1
source "$HERE/lib/npm_agents.bash" || exit 1
source "$HERE/lib/claude_standin.bash" || exit 1
start_claude_against_standin anthropic_standin.py
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

PROJECT="$WORK/project"
SESSION=c-mem-0001
mkdir -p "$CLAUDE_CONFIG_DIR/projects/-work-project"
{
  echo '{"type":"user","uuid":"u1","timestamp":"2025-03-01T10:20:30Z","message":{"role":"user","content":"make the build reproducible"}}'
  echo '{"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2025-03-01T10:20:31Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ninja -C build"}},{"type":"text","text":"Done."}]}}'
} >"$CLAUDE_CONFIG_DIR/projects/-work-project/$SESSION.jsonl"

HERE_LIB="$HERE/lib" python3 - "$BIN/brinvel-invoke" "$PROJECT" "$SESSION" "$CLAUDE_CONFIG_DIR" "$XDG_RUNTIME_DIR" <<'PY' || exit 1
import os, stat, sys
sys.path.insert(0, os.environ["HERE_LIB"])
from invoke_script import Script
invoke, project, session, claude_dir, runtime = sys.argv[1:6]
s = Script(invoke)
transcript = os.path.join(claude_dir, "projects", "-work-project", session + ".jsonl")
if s.call("get_session_jsonl_path", {"claudeSessionId": session}) != transcript:
    s.fail("the transcript was not found")
if s.call("get_session_jsonl_path", {"claudeSessionId": session, "providerId": "codex"}) is not None:
    s.fail("a Claude session was found in the Codex store")
err = s.refused("generate_ai_memory", {"claudeSessionId": "c-none", "projectPath": project, "providerId": "codex"})
if err != "未找到会话记录文件: provider=codex, session_id=c-none":
    s.fail("missing transcript: " + err)

summary = s.call("generate_ai_memory", {"claudeSessionId": session, "projectPath": project}, seconds=180)
folder = os.path.join(runtime, "brinvel-memory-%d" % os.geteuid())
# The stand-in answers with the last line of the prompt it got.
if summary != "standin reply: 只输出摘要内容，不要解释过程，不要客套话。控制在 500 字以内。":
    s.fail("summary: " + summary)
chunks = [e["payload"] for e in s.events if e["event"] == "ai-memory-chunk"]
if not chunks or chunks[-1].strip() != summary:
    s.fail("chunks: %r" % chunks[-3:])
if os.listdir(folder):
    s.fail("copies left in the memory folder: %r" % os.listdir(folder))
if stat.S_IMODE(os.stat(folder).st_mode) != 0o700:
    s.fail("the memory folder is not private")

saved = s.call("save_memory", {"input": {"project_path": project, "title": "Reproducible build", "content": summary,
                                         "source_session_id": "s-1", "jsonl_path": transcript}})
for _ in range(2):
    auto = s.call("auto_summarize_session", {"projectPath": project, "sessionId": "s-1", "sessionTitle": "Build",
                                             "claudeSessionId": session})
if auto["title"] != "make the build reproducible" or not auto["is_auto"] or "$ ninja -C build" not in auto["content"]:
    s.fail("auto summary: %r" % auto)
listed = s.call("list_memories", {"projectPath": project})
if sorted(m["id"] for m in listed) != sorted([saved["id"], auto["id"]]):
    s.fail("listed: %r" % listed)
block = s.call("build_memory_prompt", {"projectPath": project})
if not block.startswith("## 项目记忆") or "Reproducible build: standin reply:" not in block or "→ 详情: " + transcript not in block:
    s.fail("prompt block: " + block)
path = s.call("write_memory_prompt_file", {"content": block, "sessionId": "s-1"})
if open(path).read() != block or stat.S_IMODE(os.stat(path).st_mode) != 0o600:
    s.fail("prompt file " + path)
s.call("delete_memory", {"id": saved["id"]})
err = s.refused("delete_memory", {"id": saved["id"]})
if '"NOT_FOUND"' not in err and "NOT_FOUND" not in str(err):
    s.fail("second delete: %r" % err)
print("rows: ok")
PY

# ---- the Memories view of the real window ---------------------------------------
run_window_driver memories_driver.mjs "$PROJECT" "$SESSION"
echo "PASS"
