"""The phone's side of the gateway for the script tests: curl for the routes
and node's `ws` (gateway_phone.mjs, NODE_PATH_WS in the environment) for a
terminal stream."""
import json
import os
import queue
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def routes(base, work, source=None):
    """curl(method, path, token=None, body=None) -> (status, JSON or text),
    sent from the loopback address `source` when given (another machine)."""
    def curl(method, path, token=None, body=None):
        cmd = ["curl", "-sS", "-o", work + "/body", "-w", "%{http_code}", "-X", method, base + path]
        if source:
            cmd += ["--interface", source]
        if token:
            cmd += ["-H", "Authorization: Bearer " + token]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        code = int(subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout)
        text = open(work + "/body").read()
        return code, (json.loads(text) if text.startswith(("{", "[")) else text)
    return curl


class Stream:
    """A phone watching one terminal: every line gateway_phone.mjs prints."""

    def __init__(self, url, token):
        self.proc = subprocess.Popen(["node", HERE + "/gateway_phone.mjs", "stream", url, token],
                                     stdout=subprocess.PIPE, text=True, env=os.environ)
        self.seen = queue.Queue()
        threading.Thread(target=lambda: [self.seen.put(json.loads(l)) for l in self.proc.stdout],
                         daemon=True).start()

    def wait_for(self, pred, what, seconds=30):
        deadline = time.time() + seconds
        got = []
        while time.time() < deadline:
            try:
                m = self.seen.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                break
            got.append(m)
            if pred(m):
                return m
        raise SystemExit("FAIL: the phone never saw %s; it saw %r" % (what, got[-10:]))

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)
