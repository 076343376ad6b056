#!/usr/bin/env python3
# A small model API of the tests on loopback: answers every POST to
# /v1/responses with one streamed assistant message (server-sent events) and
# prints its port on the first line of standard output. Standard library only.
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPLY = sys.argv[1] if len(sys.argv) > 1 else "Hello from the stand-in."


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b'{"object":"list","data":[]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        if not self.path.rstrip("/").endswith("/responses"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        rid, mid = "resp_standin", "msg_standin"

        def event(kind, data):
            data["type"] = kind
            self.wfile.write(("event: %s\ndata: %s\n\n" % (kind, json.dumps(data))).encode())
            self.wfile.flush()

        response = {"id": rid, "object": "response", "status": "in_progress", "output": []}
        event("response.created", {"response": response})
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
