#!/usr/bin/env python3
"""A small stand-in for the Anthropic Messages API on loopback, for tests.

It answers POST /v1/messages (streaming as server-sent events when the request
asks for it) and /v1/messages/count_tokens. The answer depends on the last
user message:
  - "run-bash: CMD" asks for the Bash tool with CMD (once; after the tool's
    result the answer is "tool said: RESULT");
  - "call-tool: NAME JSON" asks for the tool NAME (an MCP tool such as
    mcp__brinvel__list_sessions) with the JSON object as its input, answered
    the same way;
  - "slow: TEXT" streams TEXT one word every half second (for interrupts);
  - "slow-words: N" streams the N words w1 ... wN the same way (an answer
    long enough to outlast any delay of a busy machine, quick to type);
  - "think: TEXT" answers with a thinking block, then TEXT in a text block (a
    reply of several content blocks);
  - anything else is answered with "standin reply: TEXT".
A request whose key (x-api-key, or the bearer token) is the one named by the
environment variable STANDIN_EXHAUSTED_KEY is refused with 400 and a
"usage limit reached" error, the way a provider refuses a used-up allowance.
Usage: anthropic_standin.py PORT_FILE [REQUEST_LOG]
  (writes the chosen port to PORT_FILE; with REQUEST_LOG, appends one JSON line
  per Messages request: its model and the user's last text, so that a test
  driving the tool through another program can see what the tool asked for)
"""
import json
import os
import re
import sys
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


# Claude Code adds context of its own (the date, reminders) to the user's
# turn; the answer must depend on what the user typed only.
REMINDER = re.compile(r"<system-reminder>.*?</system-reminder>", re.S)


def text_of(content):
    if isinstance(content, str):
        return REMINDER.sub("", content).strip()
    parts = []
    for block in content or []:
        if block.get("type") == "text":
            text = REMINDER.sub("", block.get("text", "")).strip()
            if text:
                parts.append(text)
        elif block.get("type") == "tool_result":
            inner = block.get("content")
            parts.append("TOOL_RESULT:" + (text_of(inner) if inner is not None else ""))
    return "\n".join(parts)


def plan(body):
    """What to answer: ("text", words, delay) or ("tool", name, input)."""
    # Context messages of other roles may follow the user's turn.
    users = [m for m in body.get("messages") or [] if m.get("role") == "user"]
    last = text_of(users[-1].get("content")) if users else ""
    if last.startswith("TOOL_RESULT:") or "\nTOOL_RESULT:" in last:
        result = last.split("TOOL_RESULT:", 1)[1].strip()
        return ("text", ("tool said: " + result).split(" "), 0.0)
    marker = "run-bash: "
    if marker in last:
        command = last.split(marker, 1)[1].strip().splitlines()[0]
        return ("tool", "Bash", {"command": command, "description": "run the requested command"})
    marker = "call-tool: "
    if marker in last:
        name, _, args = last.split(marker, 1)[1].strip().splitlines()[0].partition(" ")
        return ("tool", name, json.loads(args or "{}"))
    m = re.search(r"slow-words: (\d+)", last)
    if m:
        return ("text", ["w%d" % (i + 1) for i in range(int(m.group(1)))], 0.5)
    if "slow: " in last:
        return ("text", last.split("slow: ", 1)[1].split(" "), 0.5)
    if "think: " in last:
        return ("think", last.split("think: ", 1)[1].strip().splitlines()[0].split(" "), 0.0)
    return ("text", ("standin reply: " + last.strip().splitlines()[-1] if last.strip() else "standin reply").split(" "), 0.0)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("standin: " + (fmt % args) + "\n")

    def send_json(self, code, value):
        data = json.dumps(value).encode()
        self.send_response(code)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": self.path}})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.send_json(400, {"type": "error", "error": {"type": "invalid_request_error", "message": "bad json"}})
            return
        path = self.path.split("?", 1)[0]
        if path.endswith("/v1/messages/count_tokens"):
            self.send_json(200, {"input_tokens": 12})
            return
        if not path.endswith("/v1/messages"):
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": path}})
            return
        model = body.get("model", "standin-model")
        what = plan(body)
        key = self.headers.get("x-api-key") or (self.headers.get("authorization") or "").replace("Bearer ", "", 1)
        if REQUEST_LOG:
            users = [m for m in body.get("messages") or [] if m.get("role") == "user"]
            record = {"model": model, "last": text_of(users[-1].get("content")) if users else "", "key": key}
            with open(REQUEST_LOG, "a") as f:
                f.write(json.dumps(record) + "\n")
        exhausted = os.environ.get("STANDIN_EXHAUSTED_KEY")
        if exhausted and key == exhausted:
            self.send_json(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                            "message": "usage limit reached for this key"}})
            return
        msg_id = "msg_" + uuid.uuid4().hex[:24]
        usage = {"input_tokens": 12, "output_tokens": 5}
        if what[0] == "tool":
            content = [{"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:20], "name": what[1],
                        "input": what[2]}]
            stop = "tool_use"
        elif what[0] == "think":
            content = [{"type": "thinking", "thinking": "Thinking it over.", "signature": "standin-signature"},
                       {"type": "text", "text": " ".join(what[1])}]
            stop = "end_turn"
        else:
            content = [{"type": "text", "text": " ".join(what[1])}]
            stop = "end_turn"
        if not body.get("stream"):
            self.send_json(200, {"id": msg_id, "type": "message", "role": "assistant", "model": model,
                                 "content": content, "stop_reason": stop, "stop_sequence": None, "usage": usage})
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True

        def event(name, data):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
            self.wfile.flush()

        try:
            event("message_start", {"type": "message_start", "message": {
                "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
                "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 12, "output_tokens": 1}}})
            index = 0
            if what[0] == "tool":
                block = content[0]
                event("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
                    "type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}})
                event("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                    "type": "input_json_delta", "partial_json": json.dumps(block["input"])}})
            else:
                if what[0] == "think":
                    event("content_block_start", {"type": "content_block_start", "index": 0,
                                                  "content_block": {"type": "thinking", "thinking": "",
                                                                    "signature": ""}})
                    event("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                        "type": "thinking_delta", "thinking": "Thinking it over."}})
                    event("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                        "type": "signature_delta", "signature": "standin-signature"}})
                    event("content_block_stop", {"type": "content_block_stop", "index": 0})
                    index = 1
                event("content_block_start", {"type": "content_block_start", "index": index,
                                              "content_block": {"type": "text", "text": ""}})
                words, delay = what[1], what[2]
                for i, word in enumerate(words):
                    event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
                        "type": "text_delta", "text": (" " if i else "") + word}})
                    if delay:
                        time.sleep(delay)
            event("content_block_stop", {"type": "content_block_stop", "index": index})
            event("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                    "usage": {"output_tokens": 5}})
            event("message_stop", {"type": "message_stop"})
        except (BrokenPipeError, ConnectionResetError):
            pass


REQUEST_LOG = None


def main():
    global REQUEST_LOG
    REQUEST_LOG = sys.argv[2] if len(sys.argv) > 2 else None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
