#!/usr/bin/env python3
"""A loopback stand-in of the Gemini generateContent API.

Prints its port on the first line of standard output, then serves until
killed. Every POST is appended to the log file named by the first argument
as one JSON line (path and the x-goog-api-key header), and answered with one
candidate whose text is "pong from stand-in" (a server-sent event when the
path asks for alt=sse), its prompt counted as a token per four bytes of the
request (an agent compares the counts before and after compressing).

With STANDIN_TOOL_WORD set, a request whose newest user text holds that word
(and has no tool result after it) is answered as a model that thinks, says a
line and then calls the offered list_directory tool: a stream of three
events, so the agent sees its reply grow. Usage counts name cached and
thought tokens too, as the real API reports them.
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = open(sys.argv[1], "a", encoding="utf-8")
TOOL_WORD = os.environ.get("STANDIN_TOOL_WORD", "")


def answer(prompt_tokens):
    return {
        "candidates": [
            {"content": {"role": "model", "parts": [{"text": "pong from stand-in"}]}, "finishReason": "STOP", "index": 0}
        ],
        "usageMetadata": {"promptTokenCount": prompt_tokens, "candidatesTokenCount": 3,
                          "totalTokenCount": prompt_tokens + 3},
    }


def tool_call(request):
    """The list_directory call for a request that asks for one, or None."""
    if not TOOL_WORD:
        return None
    contents = request.get("contents", [])
    for content in reversed(contents):
        parts = content.get("parts", [])
        if any("functionResponse" in p for p in parts):
            return None
        if content.get("role") == "user" and any(TOOL_WORD in p.get("text", "") for p in parts):
            break
    else:
        return None
    for group in request.get("tools", []):
        for decl in group.get("functionDeclarations", []):
            if decl.get("name") == "list_directory":
                schema = decl.get("parameters") or decl.get("parametersJsonSchema") or {}
                required = schema.get("required") or list(schema.get("properties", {}))[:1]
                return {"name": "list_directory", "args": {k: "." for k in required}}
    return None


def tool_stream(call, prompt_tokens):
    usage = {"promptTokenCount": prompt_tokens, "candidatesTokenCount": 7, "cachedContentTokenCount": 5,
             "thoughtsTokenCount": 2, "totalTokenCount": prompt_tokens + 9}
    events = [
        {"parts": [{"text": "**Looking around** I should list the folder.", "thought": True}]},
        {"parts": [{"text": "Listing the folder."}]},
        {"parts": [{"functionCall": call}]},
    ]
    out = []
    for i, e in enumerate(events):
        chunk = {"candidates": [{"content": {"role": "model", "parts": e["parts"]}, "index": 0}]}
        if i == len(events) - 1:
            chunk["candidates"][0]["finishReason"] = "STOP"
            chunk["usageMetadata"] = usage
        out.append("data: " + json.dumps(chunk) + "\r\n\r\n")
    return "".join(out)


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        LOG.write(json.dumps({"path": self.path, "key": self.headers.get("x-goog-api-key", "")}) + "\n")
        LOG.flush()
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        prompt_tokens = max(1, len(body) // 4)
        call = tool_call(request) if "alt=sse" in self.path else None
        if call:
            data, kind = tool_stream(call, prompt_tokens).encode(), "text/event-stream"
        elif "alt=sse" in self.path:
            data, kind = ("data: " + json.dumps(answer(prompt_tokens)) + "\r\n\r\n").encode(), "text/event-stream"
        else:
            data, kind = json.dumps(answer(prompt_tokens)).encode(), "application/json"
        self.send_response(200)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
