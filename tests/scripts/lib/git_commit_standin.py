#!/usr/bin/env python3
"""A stand-in model API for commit-message drafts, on loopback: the Messages
API (Claude Code) and, on paths ending in /responses, the Responses API
(Codex).

A prompt that asks to Read a patch file gets a tool call reading that file
(Read for Claude Code, the offered shell tool running `cat` for Codex); the
tool's result is answered with suggestions naming the files of its
"diff --git" lines, in the language the prompt asked in (as a model does:
"feat(git): add x" for the English prompt, "feat(git): 新增 x" for the
Chinese one); a prompt holding "slow-draft" gets a short note beside its
tool call (the agent prints the note as a message of its own before it reads
the file, so a caller sees the draft begin while the agent still works), and
the tool's result is answered one word every half second; anything else
with "ok".
Usage: git_commit_standin.py PORT_FILE
"""
import json, re, sys, time, uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

def text_of(content):
    if isinstance(content, str):
        return content
    parts = []
    for b in content or []:
        if b.get("type") == "text":
            parts.append(b.get("text", ""))
        elif b.get("type") == "tool_result":
            parts.append("TOOL_RESULT:" + text_of(b.get("content")))
    return "\n".join(parts)

def plan(body):
    users = [m for m in body.get("messages") or [] if m.get("role") == "user"]
    everything = "\n".join(text_of(m.get("content")) for m in users)
    last = text_of(users[-1].get("content")) if users else ""
    english = "Use the Read tool to read the patch file" in everything
    slow = "slow-draft" in everything
    if "TOOL_RESULT:" in last and slow:
        return ("text", ["slow "] * 200, 0.5)
    if "TOOL_RESULT:" in last:
        files = sorted(set(re.findall(r"diff --git a/(\S+) b/", last)))
        verb = "add " if english else "新增 "
        answer = json.dumps({"commits": [{"files": files, "message": "feat(git): " + verb + " ".join(files)}]},
                            ensure_ascii=False)
        return ("text", [answer[i:i + 12] for i in range(0, len(answer), 12)], 0.0)
    m = re.search(r"请用 Read 工具读取 (\S+) 这个 patch", everything) or \
        re.search(r"Use the Read tool to read the patch file (\S+?),", everything)
    if m and slow:
        return ("tool", {"file_path": m.group(1)}, "slow draft: reading the patch")
    if m:
        return ("tool", {"file_path": m.group(1)})
    return ("text", ["ok"], 0.0)

def responses_plan(body):
    """The same plan for a Responses request: its input items' texts and tool outputs."""
    texts, outputs = [], []
    for item in body.get("input") or []:
        if not isinstance(item, dict):
            continue
        if item.get("type", "").endswith("_call_output"):
            out = item.get("output")
            outputs.append(out if isinstance(out, str) else json.dumps(out))
        elif item.get("role") == "user":
            c = item.get("content")
            texts.append(c if isinstance(c, str) else "\n".join(
                b.get("text", "") for b in c or [] if isinstance(b, dict)))
    if outputs:
        return plan({"messages": [{"role": "user", "content": "\n".join(texts)}, {"role": "user", "content": [
            {"type": "tool_result", "content": outputs[-1].replace("\\n", "\n")}]}]})
    what = plan({"messages": [{"role": "user", "content": "\n".join(texts)}]})
    if what[0] != "tool":
        return what
    names = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)}
    command = "cat " + what[1]["file_path"]
    if "exec_command" in names:
        return ("call", "exec_command", {"cmd": command})
    if "shell_command" in names:
        return ("call", "shell_command", {"command": command})
    return ("call", "shell", {"command": ["bash", "-lc", command]})

def event_stream(handler):
    """Starts a server-sent events answer; gives the function that sends one event."""
    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("connection", "close")
    handler.end_headers()
    handler.close_connection = True
    def ev(name, data):
        handler.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        handler.wfile.flush()
    return ev

def serve_responses(handler, body):
    what = responses_plan(body)
    send = event_stream(handler)
    def ev(kind, data):
        data["type"] = kind
        send(kind, data)
    rid = "resp_" + uuid.uuid4().hex[:20]
    response = {"id": rid, "object": "response", "status": "in_progress", "output": []}
    usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
    try:
        ev("response.created", {"response": response})
        if what[0] == "call":
            fc = {"id": "fc_" + uuid.uuid4().hex[:20], "type": "function_call", "status": "completed",
                  "call_id": "call_" + uuid.uuid4().hex[:20], "name": what[1], "arguments": json.dumps(what[2])}
            ev("response.output_item.added", {"output_index": 0, "item": dict(fc, status="in_progress", arguments="")})
            ev("response.output_item.done", {"output_index": 0, "item": fc})
            ev("response.completed", {"response": dict(response, status="completed", output=[fc], usage=usage)})
            return
        mid = "msg_" + uuid.uuid4().hex[:20]
        item = {"id": mid, "type": "message", "role": "assistant", "status": "in_progress", "content": []}
        ev("response.output_item.added", {"output_index": 0, "item": item})
        for piece in what[1]:
            ev("response.output_text.delta", {"item_id": mid, "output_index": 0, "content_index": 0, "delta": piece})
            if what[2]:
                time.sleep(what[2])
        text = "".join(what[1])
        done = dict(item, status="completed", content=[{"type": "output_text", "text": text, "annotations": []}])
        ev("response.output_item.done", {"output_index": 0, "item": done})
        ev("response.completed", {"response": dict(response, status="completed", output=[done], usage=usage)})
    except (BrokenPipeError, ConnectionResetError):
        pass

class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_HEAD(self):
        self.send_response(200); self.end_headers()
    def do_GET(self):
        self.send_response(200); self.send_header("content-type", "application/json"); self.end_headers()
        self.wfile.write(b"{}")
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length") or 0)) or b"{}")
        if self.path.split("?")[0].endswith("/count_tokens"):
            data = b'{"input_tokens": 12}'
            self.send_response(200); self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data))); self.end_headers(); self.wfile.write(data)
            return
        if self.path.split("?")[0].rstrip("/").endswith("/responses"):
            serve_responses(self, body)
            return
        what = plan(body)
        model = body.get("model", "standin")
        ev = event_stream(self)
        try:
            ev("message_start", {"type": "message_start", "message": {"id": "msg_" + uuid.uuid4().hex[:20],
               "type": "message", "role": "assistant", "model": model, "content": [], "stop_reason": None,
               "stop_sequence": None, "usage": {"input_tokens": 12, "output_tokens": 1}}})
            index = 0
            if what[0] == "tool":
                if len(what) > 2:
                    ev("content_block_start", {"type": "content_block_start", "index": 0,
                       "content_block": {"type": "text", "text": ""}})
                    ev("content_block_delta", {"type": "content_block_delta", "index": 0,
                       "delta": {"type": "text_delta", "text": what[2]}})
                    ev("content_block_stop", {"type": "content_block_stop", "index": 0})
                    index = 1
                ev("content_block_start", {"type": "content_block_start", "index": index, "content_block": {
                   "type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:20], "name": "Read", "input": {}}})
                ev("content_block_delta", {"type": "content_block_delta", "index": index,
                   "delta": {"type": "input_json_delta", "partial_json": json.dumps(what[1])}})
                stop = "tool_use"
            else:
                ev("content_block_start", {"type": "content_block_start", "index": 0,
                   "content_block": {"type": "text", "text": ""}})
                for piece in what[1]:
                    ev("content_block_delta", {"type": "content_block_delta", "index": 0,
                       "delta": {"type": "text_delta", "text": piece}})
                    if what[2]:
                        time.sleep(what[2])
                stop = "end_turn"
            ev("content_block_stop", {"type": "content_block_stop", "index": index})
            ev("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
               "usage": {"output_tokens": 5}})
            ev("message_stop", {"type": "message_stop"})
        except (BrokenPipeError, ConnectionResetError):
            pass

server = ThreadingHTTPServer(("127.0.0.1", 0), H)
server.daemon_threads = True
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
