#!/usr/bin/env python3
# A Chat Completions model API of the tests on loopback, the upstream of the
# local translation proxies. Prints its port on the first line of standard
# output, then serves POST .../chat/completions until killed (standard library
# only). A request that offers tools and has no tool result yet is answered
# with a call of one of them (a shell tool of an agent when offered, else the
# first tool) with TOOL_ARGS; any other request with the text REPLY. Streams
# (server-sent events, pieces cut small, the call's id only in its first
# piece, a usage-only chunk last) when the body asks for "stream". Every
# request (path, headers, body) is appended to STANDIN_LOG as one JSON line.
import json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPLY = sys.argv[1] if len(sys.argv) > 1 else "Hello from the chat stand-in."
COMMAND = sys.argv[2] if len(sys.argv) > 2 else "echo proxied > proxied.txt"
LOG = os.environ.get("STANDIN_LOG")


def pick_tool(request):
    tools = [t.get("function", {}) for t in request.get("tools", []) if isinstance(t, dict)]
    names = [t.get("name") for t in tools]
    for name, args in (("exec_command", {"cmd": COMMAND}), ("shell_command", {"command": COMMAND}),
                       ("shell", {"command": ["bash", "-lc", COMMAND]}), ("Bash", {"command": COMMAND})):
        if name in names:
            return name, args
    if names:
        return names[0], {"city": "Paris"}
    return None


def has_tool_result(request):
    return any(m.get("role") == "tool" for m in request.get("messages", []) if isinstance(m, dict))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0)).decode()
        if LOG:
            with open(LOG, "a") as f:
                f.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": body}) + "\n")
        if not self.path.endswith("/chat/completions"):
            return self.answer(404, {"error": {"message": "not found"}})
        req = json.loads(body)
        call = None if has_tool_result(req) else pick_tool(req)
        usage = {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}
        if not req.get("stream"):
            msg = {"role": "assistant", "content": None if call else REPLY}
            if call:
                msg["tool_calls"] = [{"id": "call_standin_1", "type": "function",
                                      "function": {"name": call[0], "arguments": json.dumps(call[1])}}]
            return self.answer(200, {"id": "chatcmpl-1", "object": "chat.completion", "model": req.get("model", ""),
                                     "choices": [{"index": 0, "message": msg,
                                                  "finish_reason": "tool_calls" if call else "stop"}],
                                     "usage": usage})
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]}]
        if call:
            args = json.dumps(call[1])
            chunks.append({"choices": [{"index": 0, "delta": {"tool_calls": [
                {"index": 0, "id": "call_standin_1", "type": "function",
                 "function": {"name": call[0], "arguments": ""}}]}}]})
            for i in range(0, len(args), 5):
                chunks.append({"choices": [{"index": 0, "delta": {"tool_calls": [
                    {"index": 0, "function": {"arguments": args[i:i + 5]}}]}}]})
        else:
            for i in range(0, len(REPLY), 4):
                chunks.append({"choices": [{"index": 0, "delta": {"content": REPLY[i:i + 4]}}]})
        chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls" if call else "stop"}]})
        chunks.append({"choices": [], "usage": usage})
        for c in chunks:
            self.chunk("data: " + json.dumps(c) + "\n\n")
        self.chunk("data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")

    def chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
