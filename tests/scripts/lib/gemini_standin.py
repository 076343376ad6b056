#!/usr/bin/env python3
"""A loopback stand-in of the Gemini generateContent API.

Prints its port on the first line of standard output, then serves until
killed. Every POST is appended to the log file named by the first argument
as one JSON line (path and the x-goog-api-key header), and answered with one
candidate whose text is "pong from stand-in" (a server-sent event when the
path asks for alt=sse).
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = open(sys.argv[1], "a", encoding="utf-8")
ANSWER = {
    "candidates": [
        {"content": {"role": "model", "parts": [{"text": "pong from stand-in"}]}, "finishReason": "STOP", "index": 0}
    ],
    "usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 3, "totalTokenCount": 4},
}


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        LOG.write(json.dumps({"path": self.path, "key": self.headers.get("x-goog-api-key", "")}) + "\n")
        LOG.flush()
        if "alt=sse" in self.path:
            data, kind = ("data: " + json.dumps(ANSWER) + "\r\n\r\n").encode(), "text/event-stream"
        else:
            data, kind = json.dumps(ANSWER).encode(), "application/json"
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
