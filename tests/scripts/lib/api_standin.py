#!/usr/bin/env python3
"""A loopback stand-in of a model provider's API, and of an outbound proxy.

Prints its port on the first line of standard output, then serves until
killed. Every request is appended as one JSON line to --log (method, path,
headers), so a test can see which key arrived.

API: POST /v1/messages answers a short message (a server-sent event stream
when the body asks for "stream"), GET .../models a list of two models, as long
as the key (x-api-key or a bearer token) is --key; otherwise 401. Paths under
/slow/ wait --delay seconds first; /status/NNN answers that status; under
/openai-only/ a path naming "anthropic" is not found (a provider whose
Anthropic endpoint lists no models); under /page/ every request is answered
200 with an HTML page (a web server at the address, no model API).

Proxy (--proxy-user/--proxy-pass): requests with an absolute URL need the
matching Proxy-Authorization (else 407) and are answered by the stand-in
itself: /generate_204 with 204, any other path with the address 203.0.113.7.
"""
import argparse
import base64
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--key", default="")
parser.add_argument("--log", default="")
parser.add_argument("--delay", type=float, default=5.0)
parser.add_argument("--proxy-user", default="")
parser.add_argument("--proxy-pass", default="")
opts = parser.parse_args()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        if not opts.log:
            return
        with open(opts.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body}) + "\n")

    def send(self, status, body=b"", ctype="application/json", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def key_ok(self):
        given = self.headers.get("x-api-key") or self.headers.get("x-goog-api-key") or ""
        if "key=" in self.path:
            given = self.path.split("key=", 1)[1].split("&", 1)[0]
        auth = self.headers.get("Authorization") or ""
        if auth.startswith("Bearer "):
            given = auth[len("Bearer "):]
        return given == opts.key

    def handle_proxy(self):
        expected = "Basic " + base64.b64encode(f"{opts.proxy_user}:{opts.proxy_pass}".encode()).decode()
        if self.headers.get("Proxy-Authorization") != expected:
            return self.send(407, b"proxy authentication required", "text/plain",
                             {"Proxy-Authenticate": 'Basic realm="standin"'})
        if self.path.endswith("/generate_204"):
            return self.send(204)
        return self.send(200, b"203.0.113.7\n", "text/plain")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = raw.decode("utf-8", "replace")
        self.record(body)
        if self.path.startswith("http://"):
            return self.handle_proxy()
        path = self.path.split("?", 1)[0]
        if path.startswith("/slow/"):
            time.sleep(opts.delay)
            path = path[len("/slow"):]
        if path.startswith("/status/"):
            return self.send(int(path.split("/")[2]), b'{"error":"as asked"}')
        if path.startswith("/page/"):
            return self.send(200, b"<!doctype html><title>Welcome</title><p>It works.</p>")
        if path.startswith("/openai-only/") and "anthropic" in path:
            return self.send(404, b'{"error":"no anthropic models here"}')
        if not self.key_ok():
            return self.send(401, b'{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}')
        if "v1beta" in path and path.endswith("/models") and self.command == "GET":
            return self.send(200, json.dumps({"models": [{"name": "models/gem-pro"}, {"name": "gem-flash"}]}).encode())
        if path.endswith("/models") and self.command == "GET":
            return self.send(200, json.dumps({"data": [{"id": "standin-large"}, {"id": "standin-small"}]}).encode())
        if path.endswith("/v1/messages") and self.command == "POST":
            try:
                request = json.loads(body or "{}")
            except ValueError:
                return self.send(400, b'{"error":"bad json"}')
            model = request.get("model", "standin")
            if request.get("stream"):
                return self.stream(model)
            return self.send(200, json.dumps({
                "id": "msg_standin", "type": "message", "role": "assistant", "model": model,
                "content": [{"type": "text", "text": "hello from the stand-in"}],
                "stop_reason": "end_turn", "stop_sequence": None,
                "usage": {"input_tokens": 1, "output_tokens": 5}}).encode())
        return self.send(404, b'{"error":"not here"}')

    def stream(self, model):
        events = [
            ("message_start", {"type": "message_start", "message": {
                "id": "msg_standin", "type": "message", "role": "assistant", "model": model, "content": [],
                "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}}),
            ("content_block_start", {"type": "content_block_start", "index": 0,
                                     "content_block": {"type": "text", "text": ""}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                     "delta": {"type": "text_delta", "text": "hello from the stand-in"}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                               "usage": {"output_tokens": 5}}),
            ("message_stop", {"type": "message_stop"}),
        ]
        payload = "".join(f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in events).encode()
        self.send(200, payload, "text/event-stream")

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
