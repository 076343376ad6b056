#!/usr/bin/env python3
"""A loopback stand-in of the providers' quota services.

Prints its port on the first line, then serves until killed. It answers the
routes the quota probes ask: Claude's usage endpoint, the Kimi coding API's
/usages, MiniMax's token plan, OpenCode Go's usage and Grok's billing. A
request without a bearer token is answered 401. Every request is appended to
--log as one JSON line (method, path).
"""
import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--log", default="")
opts = parser.parse_args()

ROUTES = {
    "/api/oauth/usage": {
        "five_hour": {"utilization": 37.0, "resets_at": "2030-01-01T05:00:00Z"},
        "seven_day": {"utilization": 12.0, "resets_at": "2030-01-07T00:00:00Z"},
        "seven_day_opus": None,
    },
    "/coding/v1/usages": {
        "usage": {"limit": 100, "used": 25, "resetTime": "2030-01-02T00:00:00Z"},
        "limits": [{"window": {"duration": 300, "timeUnit": "TIME_UNIT_MINUTE"}, "detail": {"limit": 50, "remaining": 40}}],
    },
    "/v1/token_plan/remains": {
        "base_resp": {"status_code": 0},
        "model_remains": [{"model_name": "MiniMax-M2", "current_interval_total_count": 1500,
                           "current_interval_remaining_percent": 80, "start_time": 1893438000000,
                           "end_time": 1893456000000, "current_weekly_total_count": 15000,
                           "current_weekly_remaining_percent": 90, "weekly_end_time": 1894060800}],
    },
    "/zen/go/v1/usage": {"plan": "go", "usage": {"rolling": {"percent": 15}, "weekly": {"percent": "30.5"}}},
    "/v1/billing?format=credits": {"config": {"creditUsagePercent": 42.5, "currentPeriod": {"end": "2030-01-07"}}},
    "/v1/billing": {"config": {"monthlyLimit": 15000, "used": 250}},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if opts.log:
            with open(opts.log, "a") as f:
                f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
        auth = self.headers.get("Authorization", "")
        body = ROUTES.get(self.path)
        if body is None:
            status, data = 404, {"error": "not found"}
        elif not auth.startswith("Bearer ") or len(auth) <= len("Bearer "):
            status, data = 401, {"error": "no token"}
        else:
            status, data = 200, body
        raw = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
