#!/usr/bin/env python3
"""Stand-in speech and chat services on loopback for the voice tests.

POST /compatible-mode/v1/chat/completions answers a recognition: the audio
must arrive as a data URL holding the fixture clip, else a 400 error record.
POST /v1/chat/completions answers a polish or assistant request with a
reasoning block in front of the answer. Every request is appended to the log
as one JSON line. Usage: voice_standin.py PORT_FILE LOG_FILE FIXTURE_WAV
"""
import base64
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_file, fixture = sys.argv[1:4]
expected = "data:audio/wav;base64," + base64.b64encode(open(fixture, "rb").read()).decode()
RECOGNISED = "hello from the fixture"
POLISHED = "Hello from the fixture."


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        with open(log_file, "a") as log:
            log.write(json.dumps({"path": self.path, "auth": self.headers.get("Authorization"), "body": body}) + "\n")
        if self.path == "/compatible-mode/v1/chat/completions":
            try:
                data = body["messages"][0]["content"][0]["input_audio"]["data"]
            except (KeyError, IndexError, TypeError):
                data = None
            if data != expected:
                return self.reply(400, {"error": {"message": "audio is not the fixture"}})
            return self.reply(200, {"choices": [{"message": {"content": RECOGNISED}}]})
        if self.path == "/v1/chat/completions":
            user = body["messages"][-1]["content"]
            answer = POLISHED if user == RECOGNISED else "assistant: " + user
            return self.reply(200, {"choices": [{"message": {"content": "<think>plan</think>\n\n" + answer}}]})
        self.reply(404, {"error": {"message": "no such route"}})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
