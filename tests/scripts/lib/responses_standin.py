#!/usr/bin/env python3
# A small model API of the tests on loopback: answers every POST to
# /v1/responses with one streamed assistant message (server-sent events) and
# prints its port on the first line of standard output. Standard library only.
# With a second argument, a request whose input has no tool output yet is
# answered instead with a call of the offered shell tool running that command,
# so the agent has something to ask approval for. STANDIN_LOG, when set, names
# a file that gets every request body as one line. The account's usage
# (windows, credits, reset credits) is answered on the ChatGPT backend paths
# an agent reads when its chatgpt_base_url points here. A request whose bearer
# key is the one named by STANDIN_EXHAUSTED_KEY is refused with 429 and a
# "usage_limit_reached" error, the way the provider refuses a used-up
# allowance; STANDIN_KEY_LOG, when set, gets one JSON line per request: its
# key, the last user text and every user text of the input. STANDIN_CALL, when
# set, is a JSON object {"word", "name", "namespace"?, "arguments"}: a request
# whose newest user text holds the word, with no tool output after it, is
# answered with that call (a namespaced tool, such as spawning a sub-agent,
# names its namespace).
import itertools, json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPLY = sys.argv[1] if len(sys.argv) > 1 else "Hello from the stand-in."
COMMAND = sys.argv[2] if len(sys.argv) > 2 else None


def shell_call(request, command):
    """The arguments for whichever shell tool the request offers, or None."""
    names = {t.get("name") for t in request.get("tools", []) if isinstance(t, dict)}
    if "exec_command" in names:
        return "exec_command", {"cmd": command}
    if "shell_command" in names:
        return "shell_command", {"command": command}
    if "shell" in names:
        return "shell", {"command": ["bash", "-lc", command]}
    return None


def has_tool_output(request):
    items = request.get("input", [])
    return any(isinstance(i, dict) and i.get("type", "").endswith("_call_output") for i in items)
LOG = os.environ.get("STANDIN_LOG")
CALL = json.loads(os.environ["STANDIN_CALL"]) if os.environ.get("STANDIN_CALL") else None


def asked_call(request):
    """STANDIN_CALL's tool call when the newest user text asks for it, or None."""
    if not CALL:
        return None
    for item in reversed(request.get("input", [])):
        if not isinstance(item, dict):
            continue
        if item.get("type", "").endswith("_call_output"):
            return None
        if item.get("role") == "user":
            content = item.get("content")
            texts = [content] if isinstance(content, str) else [
                c.get("text", "") for c in content or [] if isinstance(c, dict)]
            if any(CALL["word"] in t for t in texts):
                return CALL
            return None
    return None
USAGE = {
    "plan_type": "plus",
    "rate_limit": {
        "allowed": True, "limit_reached": False,
        "primary_window": {"used_percent": 42, "limit_window_seconds": 18000, "reset_after_seconds": 600,
                           "reset_at": 2000000000},
        "secondary_window": {"used_percent": 7, "limit_window_seconds": 604800, "reset_after_seconds": 6000,
                             "reset_at": 2000500000},
    },
    "credits": {"has_credits": True, "unlimited": False, "balance": "12.5"},
}
RESET_CREDITS = {"available_count": 1, "credits": [
    {"id": "rc-standin", "reset_type": "five_hour", "status": "available", "granted_at": 1900000000,
     "expires_at": 2100000000, "title": "Reset", "description": "One reset of the short window"}]}
KEY_LOG = os.environ.get("STANDIN_KEY_LOG")
EXHAUSTED_KEY = os.environ.get("STANDIN_EXHAUSTED_KEY")


def user_texts(request):
    """The user's texts of the request's input, oldest first."""
    texts = []
    for item in request.get("input", []):
        if isinstance(item, dict) and item.get("role") == "user":
            content = item.get("content")
            if isinstance(content, str):
                texts.append(content)
            elif isinstance(content, list):
                texts.extend(c.get("text", "") for c in content if isinstance(c, dict) and c.get("text"))
    return texts


# Each answer has ids of its own, as the provider's do: a client that keys
# its items by id would otherwise take a later answer for more of the first.
ANSWERS = itertools.count(1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b'{"object":"list","data":[]}'
        path = self.path.split("?")[0].rstrip("/")
        if path.endswith("/wham/usage") or path.endswith("/api/codex/usage"):
            body = json.dumps(USAGE).encode()
        elif path.endswith("/rate-limit-reset-credits"):
            body = json.dumps(RESET_CREDITS).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if LOG:
            with open(LOG, "ab") as f:
                f.write(body + b"\n")
        if not self.path.rstrip("/").endswith("/responses"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        key = (self.headers.get("authorization") or "").replace("Bearer ", "", 1)
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        if KEY_LOG:
            with open(KEY_LOG, "a") as f:
                texts = user_texts(request)
                f.write(json.dumps({"key": key, "last": texts[-1] if texts else "", "users": texts}) + "\n")
        if EXHAUSTED_KEY and key == EXHAUSTED_KEY:
            refusal = json.dumps({"error": {"type": "usage_limit_reached",
                                            "message": "The usage limit has been reached"}}).encode()
            self.send_response(429)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(refusal)))
            self.end_headers()
            self.wfile.write(refusal)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        n = next(ANSWERS)
        rid, mid = "resp_standin_%d" % n, "msg_standin_%d" % n

        def event(kind, data):
            data["type"] = kind
            self.wfile.write(("event: %s\ndata: %s\n\n" % (kind, json.dumps(data))).encode())
            self.wfile.flush()

        response = {"id": rid, "object": "response", "status": "in_progress", "output": []}
        event("response.created", {"response": response})
        call = shell_call(request, COMMAND) if COMMAND and not has_tool_output(request) else None
        asked = asked_call(request)
        if call or asked:
            name, args = call or (asked["name"], asked["arguments"])
            fc = {"id": "fc_standin_%d" % n, "type": "function_call", "status": "completed",
                  "call_id": "call_standin_%d" % n, "name": name, "arguments": json.dumps(args)}
            if asked and asked.get("namespace"):
                fc["namespace"] = asked["namespace"]
            event("response.output_item.added", {"output_index": 0, "item": dict(fc, status="in_progress", arguments="")})
            event("response.output_item.done", {"output_index": 0, "item": fc})
            usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
                     "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}
            event("response.completed", {"response": dict(response, status="completed", output=[fc], usage=usage)})
            self.close_connection = True
            return
        item = {"id": mid, "type": "message", "role": "assistant", "status": "in_progress", "content": []}
        event("response.output_item.added", {"output_index": 0, "item": item})
        words = REPLY.split(" ")
        for i, w in enumerate(words):
            delta = w if i == 0 else " " + w
            event("response.output_text.delta", {"item_id": mid, "output_index": 0, "content_index": 0, "delta": delta})
        done = dict(item, status="completed", content=[{"type": "output_text", "text": REPLY, "annotations": []}])
        event("response.output_item.done", {"output_index": 0, "item": done})
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": len(words),
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 10 + len(words)}
        event("response.completed", {"response": dict(response, status="completed", output=[done], usage=usage)})
        self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
