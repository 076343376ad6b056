# One `brinvel-invoke --script` process driven by request/answer lines: each
# call waits for the answer carrying its id, and any error or silence ends the
# run with "FAIL: ..." and exit status 1.
import json, queue, subprocess, sys, threading, time


class Script:
    def __init__(self, invoke, args=(), prefix=(), stderr=None):
        # prefix: a command the process runs under (e.g. prlimit ... --), args:
        # further arguments of brinvel-invoke; stderr: where its log goes (a
        # file a test reads), else the test's own standard error.
        self.proc = subprocess.Popen([*prefix, invoke, "--script", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout], daemon=True).start()
        self.next_id = 0
        # Event lines ({"target", "event", "payload"}) seen while waiting for answers.
        self.events = []

    def fail(self, why):
        print("FAIL: " + why)
        self.proc.kill()
        sys.exit(1)

    def answer(self, cmd, args=None, seconds=60):
        """The whole answer line of one call: {"id", "ok"} or {"id", "error"}."""
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                m = json.loads(self.lines.get(timeout=max(0.1, deadline - time.time())))
            except queue.Empty:
                break
            if m.get("id") == self.next_id and ("ok" in m or "error" in m):
                return m
            if "event" in m:
                self.events.append(m)
        self.fail("no answer to " + cmd)

    def call(self, cmd, args=None, seconds=60):
        m = self.answer(cmd, args, seconds)
        if "error" in m:
            self.fail("%s failed: %s" % (cmd, m["error"]))
        return m["ok"]

    def refused(self, cmd, args=None, seconds=60):
        """Calls a command that must fail; returns its error."""
        m = self.answer(cmd, args, seconds)
        if "ok" in m:
            self.fail("%s should have failed: %s" % (cmd, m["ok"]))
        return m["error"]

    def wait_event(self, name, match, seconds=60):
        """The first event `name` whose payload satisfies `match`, seen or still to come."""
        deadline = time.time() + seconds
        while True:
            for e in self.events:
                if e["event"] == name and match(e["payload"]):
                    return e["payload"]
            if time.time() >= deadline:
                self.fail("no %s event within %d s" % (name, seconds))
            try:
                m = json.loads(self.lines.get(timeout=max(0.1, deadline - time.time())))
            except queue.Empty:
                continue
            if "event" in m:
                self.events.append(m)

    def close(self):
        # Closing stdin ends the script process once it has answered all.
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
