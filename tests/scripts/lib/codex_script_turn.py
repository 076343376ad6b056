#!/usr/bin/env python3
# Drives one `brinvel-invoke --script` process the way the window does with
# the Codex chat: a thread started in a project, a turn started, the streamed
# text awaited, the approval request the turn raises answered once through its
# row, and the turn seen to finish; then the thread list the chat view asks
# for (every provider, every kind of start) holds the answered thread and the
# conversations already on disk whose ids follow. Usage: codex_script_turn.py
# INVOKE PROJECT EXPECTED_TEXT [ON_DISK_THREAD_ID...]. Exits 0 when all of it
# happened; prints what went wrong else.
import json, queue, subprocess, sys, threading, time

invoke, project, expected = sys.argv[1], sys.argv[2], sys.argv[3]
on_disk = sys.argv[4:]
# The parameters of the chat view's thread list (ui/src/codex/CodexChatView.tsx).
THREAD_LIST = {"modelProviders": [], "sourceKinds": ["cli", "vscode", "exec", "appServer"]}
proc = subprocess.Popen([invoke, "--script"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout] and None, daemon=True).start()
transcript = []


def fail(why):
    print("FAIL: " + why)
    for line in transcript[-30:]:
        print("  " + line[:400])
    proc.kill()
    sys.exit(1)


def send(obj):
    proc.stdin.write(json.dumps(obj) + "\n")
    proc.stdin.flush()


def next_message(deadline):
    left = deadline - time.time()
    if left <= 0:
        return None
    try:
        line = lines.get(timeout=left)
    except queue.Empty:
        return None
    transcript.append(line.rstrip())
    try:
        return json.loads(line)
    except ValueError:
        fail("a line that is not JSON: " + line)


def reply(msg_id, seconds, on_event=None):
    deadline = time.time() + seconds
    while True:
        m = next_message(deadline)
        if m is None:
            fail("no reply to call %s within %ss" % (msg_id, seconds))
        if m.get("id") == msg_id and ("ok" in m or "error" in m):
            if "error" in m:
                fail("call %s failed: %s" % (msg_id, m["error"]))
            return m["ok"]
        if on_event and "event" in m:
            on_event(m)


def batch_items(m):
    if m.get("event") != "codex-appserver:batch":
        return []
    return m["payload"]["items"]


send({"id": 1, "cmd": "codex_thread_start",
      "args": {"params": {"cwd": project, "approvalPolicy": "untrusted", "sandbox": "danger-full-access"}}})
thread = reply(1, 120)["thread"]["id"]
send({"id": 2, "cmd": "codex_thread_send",
      "args": {"threadId": thread, "params": {"input": [{"type": "text", "text": "touch a file"}]}}})

text, requests, completed, answered, command_done = "", [], False, None, False


def watch(m):
    global text, completed, command_done
    for it in batch_items(m):
        if it["type"] == "delta" and it["chunk"]["kind"] == "agentMessage" and it["chunk"]["threadId"] == thread:
            text += it["chunk"]["text"]
        elif it["type"] == "request":
            requests.append(it)
        elif it["type"] == "notification" and it["method"] == "turn/completed" and it["params"].get("threadId") == thread:
            completed = True
        elif (it["type"] == "notification" and it["method"] == "item/completed"
              and it["params"].get("item", {}).get("type") == "commandExecution"):
            command_done = True


turn = reply(2, 60, watch)["turn"]["id"]
deadline = time.time() + 120
while not completed:
    if requests and answered is None:
        req = requests[0]
        if req["approvalKind"] != "commandExecutionDecision":
            fail("the request is not a command approval: " + json.dumps(req))
        send({"id": 3, "cmd": "codex_approval_decide", "args": {"id": req["id"], "decision": "allow"}})
        answered = reply(3, 30, watch)
        if answered != {"status": "sent", "method": "item/commandExecution/requestApproval"}:
            fail("the approval was answered with " + json.dumps(answered))
        # The same request again is gone: an answer is given once.
        send({"id": 4, "cmd": "codex_approval_decide", "args": {"id": req["id"], "decision": "deny"}})
        again = reply(4, 30, watch)
        if again.get("status") != "gone":
            fail("a second answer to the same request was " + json.dumps(again))
        continue
    m = next_message(deadline)
    if m is None:
        fail("the turn did not complete (requests %d, answered %s)" % (len(requests), answered))
    watch(m)

if answered is None:
    fail("the turn completed without asking for approval")
if len(requests) != 1:
    fail("%d approval requests for one command" % len(requests))
if not command_done:
    fail("the approved command never completed")
if text != expected:
    fail("streamed text %r, expected %r" % (text, expected))
send({"id": 5, "cmd": "codex_appserver_status"})
status = reply(5, 30)
if status["pendingReverse"]:
    fail("requests still pending after the turn: " + json.dumps(status["pendingReverse"]))
if status["stats"]["deltasIn"] < 2:
    fail("the pump merged fewer deltas than the stand-in sent: " + json.dumps(status["stats"]))
send({"id": 6, "cmd": "codex_thread_list", "args": {"params": THREAD_LIST}})
listed = [t.get("id") for t in (reply(6, 60).get("data") or [])]
for wanted in [thread] + on_disk:
    if wanted not in listed:
        fail("thread %s is not in the chat view's thread list %s" % (wanted, json.dumps(listed)))
proc.stdin.close()
if proc.wait(timeout=60) != 0:
    fail("brinvel-invoke --script ended with %s" % proc.returncode)
print("turn %s streamed %r with one approval answered; the thread list holds %d threads" % (turn, text, len(listed)))
