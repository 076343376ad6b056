"""A stand-in update server on loopback for the updater tests.

Serves files from a folder with Range support (206, 416), and a few paths
that misbehave on purpose:
  /cut/NAME    the first CUTS answers announce the full length but stop after
               CUT_AT bytes of the body; later answers are whole;
  /slow/NAME   sends the body in small pieces with a pause between them;
  /deny/NAME   answers 403 with a one-line text body;
  /gone/NAME   answers 404 with an HTML page;
  /shift/NAME  answers a ranged request with 206 and the whole file, its
               Content-Range starting at byte 0 whatever was asked;
  /norange/NAME  answers a ranged request with 206 and the rest of the file
               but no Content-Range;
  /bigtotal/NAME  answers a ranged request with 206 and the rest of the file,
               its Content-Range giving a total 1000 bytes over the file's.
Usage: update_server.py FOLDER PORTFILE [CUTS] [CUT_AT]
The chosen port is written to PORTFILE once the server listens.
"""
import http.server
import os
import re
import sys
import threading
import time

FOLDER, PORTFILE = sys.argv[1], sys.argv[2]
CUTS = int(sys.argv[3]) if len(sys.argv) > 3 else 1
CUT_AT = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
lock = threading.Lock()
cuts_left = {"n": CUTS}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        sys.stderr.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Range")))

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        mode, name = (parts[0], parts[1]) if len(parts) == 2 else ("plain", parts[0])
        if mode == "deny":
            return self.simple(403, b"token required for downloads\n", "text/plain")
        if mode == "gone":
            return self.simple(404, b"<html><body>not here</body></html>", "text/html")
        path = os.path.join(FOLDER, os.path.basename(name))
        if not os.path.isfile(path):
            return self.simple(404, b"no such file\n", "text/plain")
        data = open(path, "rb").read()
        start = 0
        rng = self.headers.get("Range")
        status = 200
        if rng:
            m = re.match(r"bytes=(\d+)-(\d*)$", rng)
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else len(data) - 1
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
            body = data[start:end + 1]
            if mode == "shift":
                start, body = 0, data
        else:
            body = data
        self.send_response(status)
        if status == 206 and mode != "norange":
            total = len(data) + (1000 if mode == "bigtotal" else 0)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, start + len(body) - 1, total))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if mode == "cut":
            with lock:
                cut = cuts_left["n"] > 0 and len(body) > CUT_AT
                if cut:
                    cuts_left["n"] -= 1
            if cut:
                self.wfile.write(body[:CUT_AT])
                self.wfile.flush()
                self.close_connection = True
                return
        if mode == "slow":
            for i in range(0, len(body), 16384):
                self.wfile.write(body[i:i + 16384])
                self.wfile.flush()
                time.sleep(0.05)
            return
        self.wfile.write(body)

    def simple(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORTFILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORTFILE + ".tmp", PORTFILE)
server.serve_forever()
