#!/usr/bin/env bash
# brinvel-invoke --script: one workbench process driven through JSON lines.
# A driver written here in Python talks to the process over its pipes the way
# a test harness would: it sends a line, reads the lines that come back and
# decides the next line from them. Terminals live in a real pty host.
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/procs.bash" || exit 1

export HOME="$work/home"
export BRINVEL_LOG_DIR="$work/logs"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# An agent on PATH whose version the tool detection can find and store.
mkdir -p "$work/agents"
printf '#!/bin/sh\necho "2.0.1 (Claude Code)"\n' >"$work/agents/claude"
chmod +x "$work/agents/claude"
export PATH="$work/agents:$PATH"

id="script-$$"
sock="$XDG_RUNTIME_DIR/brinvel/brinvel-pty-host-$id.sock"
"$BIN/brinvel-pty-host" --id "$id" 2>"$work/host.log" &
host_pid=$!
wait_started "$host_pid" "the pty host's socket" test -S "$sock"
[ -S "$sock" ] || fail "the host did not create $sock"
export BRINVEL_PTY_HOST_AUTO=
export BRINVEL_PTY_HOST_ENDPOINT_ID="$id"

python3 - "$BIN/brinvel-invoke" "$work" <<'EOF'
import base64, json, queue, subprocess, sys, threading, time

INVOKE, WORK = sys.argv[1], sys.argv[2]

def fail(msg):
    raise SystemExit("FAIL: " + msg)

class Script:
    """One brinvel-invoke --script process: lines in, lines out."""
    def __init__(self, *options):
        self.err = open(f"{WORK}/invoke-{time.monotonic_ns()}.err", "w")
        self.p = subprocess.Popen([INVOKE, *options, "--script"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            try:
                self.lines.put(json.loads(raw))
            except ValueError:
                self.lines.put({"unparsable": raw})
        self.lines.put(None)

    def send(self, line):
        self.p.stdin.write((line if isinstance(line, str) else json.dumps(line)) + "\n")
        self.p.stdin.flush()

    def expect(self, pred, what, timeout=60):
        """The first line (not seen before) that pred accepts."""
        for i, line in enumerate(self.seen):
            if pred(line):
                return self.seen.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                fail(f"no line for {what} within {timeout} s; lines: {self.seen}")
            if line is None:
                fail(f"output ended before {what}; lines: {self.seen}")
            if "unparsable" in line:
                fail(f"a line that is not JSON: {line['unparsable']!r}")
            if pred(line):
                return line
            self.seen.append(line)

    def reply(self, call_id, timeout=60):
        return self.expect(lambda l: "id" in l and l["id"] == call_id and ("ok" in l or "error" in l),
                           f"the reply to {call_id!r}", timeout)

    def ok(self, call_id, timeout=60):
        r = self.reply(call_id, timeout)
        if "ok" not in r:
            fail(f"{call_id!r} failed: {r}")
        return r["ok"]

    def finish(self, timeout=60):
        """Ends the input; the exit code and the lines still to come."""
        self.p.stdin.close()
        try:
            code = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            fail(f"the process did not end within {timeout} s of the end of input")
        rest = []
        while (line := self.lines.get(timeout=10)) is not None:
            rest.append(line)
        return code, self.seen + rest

def output_bytes(reply):
    if set(reply) != {"$bytes"}:
        fail(f"a raw-byte result without its marker: {reply}")
    return base64.b64decode(reply["$bytes"])

def read_until(s, pid, needle, name):
    """Reads the terminal until `needle` has come out."""
    got = b""
    for n in range(20):
        got += output_bytes(s.ok(s.send_call(f"{name}-{n}", "pty_read", {"pid": pid})))
        if needle in got:
            return got
    fail(f"{needle!r} never came out of the terminal: {got!r}")

def send_call(self, call_id, cmd, args=None):
    line = {"id": call_id, "cmd": cmd}
    if args is not None:
        line["args"] = args
    self.send(line)
    return call_id
Script.send_call = send_call

# --- A terminal through one process: spawn, overlapping calls, write, read, kill.
s = Script()
pid = s.ok(s.send_call("spawn", "pty_spawn", {
    "file": "sh", "args": ["-c", "read go; printf 'ready:%s\\n' \"$go\"; exec cat"],
    "cols": 80, "rows": 24, "env": {}, "sessionId": "script-term"}))
if not isinstance(pid, int):
    fail(f"spawn gave {pid!r}")
# The read waits for output the terminal gives only once it is written to; the
# call sent after it is answered first, each reply with its own id.
s.send_call("slow-read", "pty_read", {"pid": pid})
s.send_call("fast", "get_default_shell")
s.ok("fast")
if any(l.get("id") == "slow-read" for l in s.seen):
    fail("the read was answered before the terminal had any output")
s.ok(s.send_call("write-go", "pty_write", {"pid": pid, "data": "go\n"}))
got = output_bytes(s.ok("slow-read"))
if b"ready:go" not in got:
    got = read_until(s, pid, b"ready:go", "read-ready")
s.ok(s.send_call("write-hello", "pty_write", {"pid": pid, "data": "hello there\n"}))
read_until(s, pid, b"hello there", "read-hello")
screen = s.ok(s.send_call("screen", "pty_screen_text", {"pid": pid}))
if "ready:go" not in screen or "hello there" not in screen:
    fail(f"the screen lacks what the terminal printed: {screen!r}")
s.ok(s.send_call("kill", "pty_kill", {"pid": pid}))
if s.ok(s.send_call("listed", "pty_list_active")) != []:
    fail("the killed terminal is still listed")
code, rest = s.finish()
if code != 0:
    fail(f"exit code {code} after every call was answered; lines: {rest}")

# --- A stateful service: the detection runs in the background, its event is
# waited for, and a later call reads what it stored.
s = Script()
first = s.ok(s.send_call("detect-1", "detect_all_tools_cached"))
claude = next(t for t in first if t["id"] == "claude-code")
if claude["version"] is not None:
    fail(f"a version before any detection ran: {claude}")
s.send({"wait": "tool-versions-updated", "timeout_ms": 60000, "match": {"claude-code": "2.0.1"}})
versions = s.expect(lambda l: l.get("wait") == "tool-versions-updated", "the wait")
if "ok" not in versions:
    fail(f"the wait failed: {versions}")
announced = s.expect(lambda l: l.get("event") == "tool-detection-started", "the first announcement")
if "claude-code" not in announced["payload"]:
    fail(f"the first detection did not announce claude-code: {announced}")
second = s.ok(s.send_call("detect-2", "detect_all_tools_cached"))
claude = next(t for t in second if t["id"] == "claude-code")
if claude["version"] != versions["ok"]["claude-code"] or not claude["is_installed"]:
    fail(f"the later call does not see what the detection stored: {claude} vs {versions}")
# What was stored fresh is not detected again.
again = s.expect(lambda l: l.get("event") == "tool-detection-started", "the second announcement")
if "claude-code" in again["payload"]:
    fail(f"a fresh version was detected again: {again}")

# An event that came before its wait line still counts; match is containment,
# nested objects key by key; a wait that times out leaves the event for the next.
s.ok(s.send_call("emit", "plugin:event|emit",
                 {"event": "marker", "payload": {"n": 1, "deep": {"k": "v", "x": [1, 2]}}}))
s.expect(lambda l: l.get("event") == "marker", "the emitted event")
s.ok(s.send_call("between", "get_default_shell"))
for match, found in [({"n": 2}, False), ({"deep": {"k": "w"}}, False), ({"deep": "v"}, False),
                     ({"deep": {"x": [1]}}, False), ({"gone": None}, False),
                     ({"deep": {"k": "v", "x": [1, 2]}}, True)]:
    s.send({"wait": "marker", "timeout_ms": 300, "match": match})
    w = s.expect(lambda l: l.get("wait") == "marker", f"the wait with {match}")
    if found and w.get("ok") != {"n": 1, "deep": {"k": "v", "x": [1, 2]}}:
        fail(f"match {match} did not find the event: {w}")
    if not found and w != {"wait": "marker", "error": "timed out after 300 ms"}:
        fail(f"match {match} gave {w}")
# One event answers one wait.
s.send({"wait": "marker", "timeout_ms": 200})
w = s.expect(lambda l: l.get("wait") == "marker", "the wait for a used event")
if w != {"wait": "marker", "error": "timed out after 200 ms"}:
    fail(f"an event answered two waits: {w}")
code, rest = s.finish()
if code != 0:
    fail(f"exit code {code}; lines: {rest}")

# --- Lines that cannot be used: each gets its error line, the rest go on.
bad = [
    ("not json", None, "not valid JSON"),
    ('[1, 2]', None, "expected a JSON object"),
    ('{"cmd": "get_default_shell"}', None, 'a call needs an "id"'),
    ('{"id": 7, "args": {}}', 7, 'a call needs "cmd"'),
    ('{"id": "a", "cmd": "get_default_shell", "args": [1]}', "a", '"args" must be an object'),
    ('{"id": {"k": 1}, "cmd": "get_default_shell", "arg": {}}', {"k": 1}, 'unknown key "arg"'),
    ('{"wait": "x", "timeout_ms": -1}', None, '"timeout_ms" must be a whole number'),
    ('{"wait": "x", "timeout_ms": 1.5}', None, '"timeout_ms" must be a whole number'),
    ('{"wait": "x", "match": [1]}', None, '"match" must be an object'),
    ('{"wait": 3}', None, '"wait" must be an event name'),
]
s = Script()
s.send("")  # a blank line is no line to answer, but it is counted
for text, _, _ in bad:
    s.send(text)
s.send_call("after", "get_default_shell")
s.send_call("unknown", "no_such_command", {})
s.send_call("coded", "delete_session", {"id": "no-such-session"})
s.ok("after")
for n, (text, call_id, want) in enumerate(bad, start=2):
    prefix = f"line {n}: "
    line = s.expect(lambda l: str(l.get("error", "")).startswith(prefix), f"the error for {text!r}")
    if want not in line["error"]:
        fail(f"{text!r} gave {line}, expected {want!r}")
    if (call_id is None) != ("id" not in line) or (call_id is not None and line["id"] != call_id):
        fail(f"{text!r} gave {line}: the id is not the one the line had")
if s.reply("unknown") != {"id": "unknown", "error": "Command no_such_command not found",
                          "failure": {"code": "OTHER", "message": "Command no_such_command not found"}}:
    fail("an unknown command is not answered with the router's error")
coded = s.reply("coded")
if not isinstance(coded.get("error"), dict) or coded["error"].get("code") != "NOT_FOUND":
    fail(f"a coded failure does not travel as its record: {coded}")
# Beside it, the window's form: the kind as a word and the sentence without the kind's lead.
if coded.get("failure", {}).get("code") != "NOT_FOUND" or coded["failure"]["message"].startswith("未找到"):
    fail(f"a failure's window form is not its kind and bare sentence: {coded}")
code, rest = s.finish()
if code != 0 or rest:
    fail(f"exit code {code}, lines left: {rest}")

# --- The end of input with a call outstanding: its answer is awaited...
s = Script()
pid = s.ok(s.send_call("spawn", "pty_spawn", {
    "file": "sh", "args": ["-c", "sleep 1; echo late-output; exec cat"], "cols": 80, "rows": 24, "env": {}}))
s.send_call("late", "pty_read", {"pid": pid})
code, rest = s.finish()
late = [l for l in rest if l.get("id") == "late"]
if code != 0 or len(late) != 1 or "ok" not in late[0] or b"late-output" not in output_bytes(late[0]["ok"]):
    fail(f"the outstanding read was not awaited: exit {code}, lines {rest}")

# ...but only so long: one left unanswered gets an error line and the exit code says so.
s = Script("--drain-ms=500")
pid = s.ok(s.send_call("spawn", "pty_spawn", {"file": "cat", "args": [], "cols": 80, "rows": 24, "env": {}}))
s.send_call("never", "pty_read", {"pid": pid})
code, rest = s.finish(timeout=20)
if code == 0:
    fail("exit code 0 with a call unanswered")
if [l for l in rest if l.get("id") == "never"] != [
        {"id": "never", "error": "no reply within 500 ms after the end of input"}]:
    fail(f"the unanswered call has no error line of its own: {rest}")
print("ok")
EOF
