#!/bin/bash
# The chat with the real Claude Code, installed from the npm registry into a
# temporary prefix and pointed at the stand-in Messages API on loopback. One
# brinvel-invoke --script process carries the whole conversation: a streamed
# answer with its result, a model change that the next request carries, a
# permission-mode change the tool confirms, an interrupted slow answer, two
# guarded shell commands (one allowed, one refused through the row) and the
# close; then the tool's own transcript is read back.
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
start_claude_against_standin anthropic_standin.py
# As root the tool refuses to skip its permission prompts unless it is told
# that it runs in a sandbox; everything it touches here is a throwaway directory.
if [ "$(id -u)" = 0 ]; then export IS_SANDBOX=1; fi

python3 - "$BIN/brinvel-invoke" "$WORK" <<'EOF' || exit 1
import json, os, queue, re, subprocess, sys, threading, time

INVOKE, WORK = sys.argv[1], sys.argv[2]
PROJECT = os.path.join(WORK, "project")
KEY = "chat-real"

def fail(msg):
    raise SystemExit("FAIL: " + msg)

class Chat:
    """One brinvel-invoke --script process; replies by id, events in order."""
    def __init__(self):
        self.err = open(os.path.join(WORK, "invoke.err"), "w")
        self.p = subprocess.Popen([INVOKE, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, text=True)
        self.lines = queue.Queue()
        self.replies = {}
        self.events = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            try:
                self.lines.put(json.loads(raw))
            except ValueError:
                self.lines.put({"unparsable": raw})
        self.lines.put(None)

    def _pump(self, deadline, what):
        try:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            fail(f"nothing for {what} in time; last events: {self.events[-5:]}")
        if line is None:
            fail(f"the script process ended before {what}; see {self.err.name}")
        if "unparsable" in line:
            fail(f"a line that is not JSON: {line['unparsable']!r}")
        if "event" in line:
            self.events.append(line)
        elif "id" in line:
            self.replies[line["id"]] = line
        else:
            fail(f"an unexpected line: {line}")

    def send(self, cmd, args):
        self.next_id += 1
        self.p.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        return self.next_id

    def reply(self, call_id, what, timeout=60):
        deadline = time.monotonic() + timeout
        while call_id not in self.replies:
            self._pump(deadline, what)
        return self.replies.pop(call_id)

    def call(self, cmd, args, timeout=60):
        r = self.reply(self.send(cmd, args), cmd, timeout)
        if "error" in r:
            fail(f"{cmd} {args}: {r['error']}")
        return r["ok"]

    def event(self, pred, what, start, timeout=90):
        """The index of the first event at or after `start` that pred accepts."""
        deadline = time.monotonic() + timeout
        i = start
        while True:
            while i < len(self.events):
                if pred(self.events[i]):
                    return i
                i += 1
            self._pump(deadline, what)

    def items(self, start, end):
        """The stream items of this chat's batches between two event indexes, in order."""
        out, seqs = [], []
        for e in self.events[start:end + 1]:
            if e["event"] == "claude-stream:batch" and e["payload"]["sessionKey"] == KEY:
                seqs.append(e["payload"]["seq"])
                out.extend(e["payload"]["items"])
        if seqs != sorted(seqs):
            fail(f"batches out of order: {seqs}")
        return out

def is_batch_with(pred):
    return lambda e: (e["event"] == "claude-stream:batch" and e["payload"]["sessionKey"] == KEY and
                      any(it.get("kind") == "event" and pred(it["event"]) for it in e["payload"]["items"]))

def is_status(pred):
    return lambda e: e["event"] == "claude-stream:status" and e["payload"]["sessionKey"] == KEY and pred(e["payload"])

def of_type(t):
    return lambda ev: ev.get("type") == t

def streamed_text(items):
    return "".join(it["event"]["event"]["delta"]["text"] for it in items
                   if it.get("kind") == "event" and it["event"].get("type") == "stream_event"
                   and it["event"]["event"].get("type") == "content_block_delta"
                   and it["event"]["event"]["delta"].get("type") == "text_delta")

def events_of(items, t):
    return [it["event"] for it in items if it.get("kind") == "event" and it["event"].get("type") == t]

chat = Chat()

def turn(text, what):
    """Sends a message and returns the items up to its result."""
    start = len(chat.events)
    chat.call("claude_chat_send", {"sessionKey": KEY, "text": text})
    end = chat.event(is_batch_with(of_type("result")), f"the result of {what}", start)
    return chat.items(start, end)

# Bad input is refused with a clear text, and nothing starts.
for args, text in [({"sessionKey": " ", "cwd": PROJECT}, "参数 sessionKey 不能为空"),
                   ({"sessionKey": KEY, "cwd": os.path.join(WORK, "missing")}, "工作目录不存在或不是目录")]:
    r = chat.reply(chat.send("claude_chat_start", {"req": args}), "a refused start")
    if text not in r.get("error", ""):
        fail(f"start {args}: expected [{text}], got {r}")

# The guard is installed before the chat starts, so its hook is in the settings the tool reads.
chat.call("install_danger_guard", {})
if chat.call("is_danger_guard_installed", {}) is not True:
    fail("the guard is not reported installed")

started = chat.call("claude_chat_start", {"req": {"sessionKey": KEY, "cwd": PROJECT, "skipPermissions": True,
                                                  "permissionMode": "default", "model": "standin-model-a"}})
if started["phase"] != "ready" or not started.get("pid"):
    fail(f"start: {started}")

# 1. A streamed answer: the deltas as written, the whole message, then the result.
items = turn("hello there", "the first message")
if streamed_text(items) != "standin reply: hello there":
    fail(f"streamed text: {streamed_text(items)!r}")
init = events_of(items, "system")
if not any(e.get("subtype") == "init" and e.get("cwd") == PROJECT for e in init):
    fail(f"no init line for the project: {init}")
assistant = events_of(items, "assistant")
if not assistant or assistant[-1]["message"]["model"] != "standin-model-a":
    fail(f"assistant message: {assistant}")
result = events_of(items, "result")[-1]
if result.get("subtype") != "success" or result.get("result") != "standin reply: hello there":
    fail(f"result: {result}")
session_id = result["session_id"]
status = chat.call("claude_chat_status", {"sessionKey": " " + KEY + " "})
if len(status) != 1 or status[0]["phase"] != "ready" or status[0]["claudeSessionId"] != session_id:
    fail(f"status after the answer (key given with spaces): {status}")

# 2. A model change reaches the next request the tool makes.
start = len(chat.events)
chat.call("claude_chat_set_model", {"sessionKey": KEY, "model": "standin-model-b"})
chat.event(is_status(lambda p: p["model"] == "standin-model-b"), "the status with the new model", start)
items = turn("second question", "the message after the model change")
models = [e["message"]["model"] for e in events_of(items, "assistant")]
if models != ["standin-model-b"] or streamed_text(items) != "standin reply: second question":
    fail(f"after the model change: models {models}, text {streamed_text(items)!r}")

# 3. The permission mode: the tool answers the control request, the status follows.
start = len(chat.events)
chat.call("claude_chat_set_permission_mode", {"sessionKey": KEY, "mode": "bypassPermissions"})
chat.event(is_status(lambda p: p["permissionMode"] == "bypassPermissions"), "the status with the new mode", start)
r = chat.reply(chat.send("claude_chat_set_permission_mode", {"sessionKey": KEY, "mode": "plan"}), "a refused mode")
if "不支持的权限档位 plan" not in r.get("error", ""):
    fail(f"an unknown mode: {r}")

# 4. A slow answer interrupted after its first word: it ends with a result, short of its last word.
start = len(chat.events)
# Two minutes of words, so the answer still streams whenever a busy machine gets to the interrupt.
chat.call("claude_chat_send", {"sessionKey": KEY, "text": "slow-words: 240"})
chat.event(lambda e: e["event"] == "claude-stream:batch" and "w1" in streamed_text(e["payload"]["items"]),
           "the first word of the slow answer", start)
chat.call("claude_chat_interrupt", {"sessionKey": KEY})
end = chat.event(is_batch_with(of_type("result")), "the result of the interrupted answer", start)
text = streamed_text(chat.items(start, end))
if not text.startswith("w1") or re.search(r"\bw240\b", text):
    fail(f"the interrupted answer went on: {text!r}")
items = turn("after the interrupt", "the message after the interrupt")
if streamed_text(items) != "standin reply: after the interrupt":
    fail(f"the chat after the interrupt: {streamed_text(items)!r}")

# 5. Guarded commands: the request is an event, the answer goes through the row.
for name, approved in [("victim-allowed", True), ("victim-refused", False)]:
    victim = os.path.join(PROJECT, name)
    os.makedirs(os.path.join(victim, "inner"))
    start = len(chat.events)
    chat.call("claude_chat_send", {"sessionKey": KEY, "text": f"run-bash: rm -rf {name}"})
    i = chat.event(lambda e: e["event"] == "danger-command-request" and name in e["payload"]["command"],
                   f"the guard's request for {name}", start)
    request = chat.events[i]["payload"]
    if "rm -rf" not in request["command"] or not request["label"] or not request["id"]:
        fail(f"guard request: {request}")
    chat.call("respond_danger_command", {"id": request["id"], "approved": approved})
    end = chat.event(is_batch_with(of_type("result")), f"the result after the guard's answer for {name}", i)
    gone = not os.path.exists(victim)
    if gone != approved:
        fail(f"{name}: approved={approved} but the directory {'is gone' if gone else 'is still there'}")
    tool_results = [b for e in events_of(chat.items(start, end), "user")
                    for b in (e.get("message", {}).get("content") or []) if isinstance(b, dict)
                    and b.get("type") == "tool_result"]
    if len(tool_results) != 1 or bool(tool_results[0].get("is_error")) == approved:
        fail(f"{name}: tool result {tool_results}")
r = chat.reply(chat.send("respond_danger_command", {"id": "../escape", "approved": True}), "a bad guard id")
if r.get("error") != "非法的确认 id":
    fail(f"a bad guard id: {r}")

# 6. Close: the process ends as expected and the chat says so.
start = len(chat.events)
chat.call("claude_chat_close", {"sessionKey": KEY})
chat.event(is_status(lambda p: p["phase"] == "exited" and p["lastExit"] and p["lastExit"]["expected"]),
           "the status of the closed chat", start, timeout=30)
r = chat.reply(chat.send("claude_chat_interrupt", {"sessionKey": KEY}), "an interrupt after the close")
if "error" not in r:
    fail(f"an interrupt after the close was accepted: {r}")
chat.p.stdin.close()
if chat.p.wait(timeout=60) != 0:
    fail(f"the script process ended with {chat.p.returncode}; see {chat.err.name}")

# The tool's own transcript of the conversation, where its session readers look.
mangled = PROJECT.replace("/", "-").replace(".", "-").replace("_", "-")
path = os.path.join(os.environ["CLAUDE_CONFIG_DIR"], "projects", mangled, session_id + ".jsonl")
if not os.path.isfile(path):
    fail(f"no transcript at {path}")
user_texts = []
for line in open(path):
    rec = json.loads(line)
    content = rec.get("message", {}).get("content") if rec.get("type") == "user" else None
    if isinstance(content, str):
        user_texts.append(content)
    elif isinstance(content, list):
        user_texts.extend(b.get("text", "") for b in content if isinstance(b, dict) and b.get("type") == "text")
for expected in ["hello there", "second question", "after the interrupt"]:
    if not any(expected in t for t in user_texts):
        fail(f"the transcript lacks [{expected}]: {user_texts}")
print("PASS")
EOF
