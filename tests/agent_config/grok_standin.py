#!/usr/bin/env python3
"""A loopback stand-in of the agents' account and billing services.

Prints its port on the first line, then serves until killed. --routes names a
JSON file {"GET /path?query": {"status": N, "body": <json or text>}}; the file
is read on every request so a test can change the answers. Every request is
appended to --log as one JSON line (method, path, headers).
"""
import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--routes", required=True)
parser.add_argument("--log", default="")
opts = parser.parse_args()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if opts.log:
            with open(opts.log, "a") as f:
                f.write(json.dumps({"method": "GET", "path": self.path,
                                    "headers": dict(self.headers)}) + "\n")
        with open(opts.routes) as f:
            routes = json.load(f)
        route = routes.get("GET " + self.path)
        if route is None:
            status, body = 404, b'{"error":"not found"}'
        else:
            status = route.get("status", 200)
            b = route.get("body", "")
            body = (b if isinstance(b, str) else json.dumps(b)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
