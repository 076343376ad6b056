#!/usr/bin/env python3
"""Stand-in speech and chat services on loopback for the voice tests.

POST /compatible-mode/v1/chat/completions answers a recognition: the audio
must arrive as a data URL holding the fixture clip, else a 400 error record.
With "recorded" after the fixture, the clip is one a microphone took while
the fixture played: a WAV of mono 16-bit samples where the fixture's tone
fills at least a third of a second and carries most of the clip's energy.
POST /v1/chat/completions answers a polish or assistant request with a
reasoning block in front of the answer. Every request is appended to the log
as one JSON line (a recorded clip's rate, length and tone share with it).
Usage: voice_standin.py PORT_FILE LOG_FILE FIXTURE_WAV [recorded]
"""
import array
import base64
import io
import json
import math
import sys
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_file, fixture = sys.argv[1:4]
recorded = sys.argv[4:5] == ["recorded"]
expected = "data:audio/wav;base64," + base64.b64encode(open(fixture, "rb").read()).decode()


def samples_of(data):
    """(rate, samples) of a mono 16-bit WAV."""
    with wave.open(io.BytesIO(data)) as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError("not mono 16-bit")
        return w.getframerate(), array.array("h", w.readframes(w.getnframes()))


def tone_of(rate, samples):
    """The frequency of a pure tone, from the spacing of its rising zero crossings."""
    rises = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    return rate * (len(rises) - 1) / (rises[-1] - rises[0])


def tone_share(rate, samples, hz):
    """The part of the loud stretch's energy at `hz`, the stretch's seconds and where it starts. The stretch
    is taken in blocks of 20 ms (Goertzel on each), so a recording whose rate was converted still counts."""
    loud = [i for i, v in enumerate(samples) if abs(v) > 300]
    if not loud:
        return 0.0, 0.0, None
    part = samples[loud[0]:loud[-1] + 1]
    size = max(1, rate // 50)
    k = 2 * math.cos(2 * math.pi * hz / rate)
    at_tone = total = 0.0
    for start in range(0, len(part) - size + 1, size):
        s1 = s2 = 0.0
        block = part[start:start + size]
        for v in block:
            s1, s2 = v + k * s1 - s2, s1
        at_tone += (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / size
        total += sum(float(v) * v for v in block)
    return at_tone / total if total else 0.0, len(part) / rate, loud[0] / rate


FIXTURE_HZ = tone_of(*samples_of(open(fixture, "rb").read()))


def heard_clip(url):
    """What the log keeps of a recorded clip, and whether it holds the fixture's tone."""
    prefix = "data:audio/wav;base64,"
    if not isinstance(url, str) or not url.startswith(prefix):
        return {"error": "not a WAV data URL"}, False
    try:
        rate, samples = samples_of(base64.b64decode(url[len(prefix):]))
    except (ValueError, EOFError, wave.Error) as e:
        return {"error": str(e)}, False
    share, seconds, start = tone_share(rate, samples, FIXTURE_HZ)
    seen = {"rate": rate, "seconds": round(len(samples) / rate, 2), "tone_seconds": round(seconds, 2),
            "tone_from": start and round(start, 2), "tone_share": round(share, 2)}
    return seen, share > 0.5 and seconds >= 0.33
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
        entry = {"path": self.path, "auth": self.headers.get("Authorization"), "body": body}
        if self.path == "/compatible-mode/v1/chat/completions":
            try:
                data = body["messages"][0]["content"][0]["input_audio"]["data"]
            except (KeyError, IndexError, TypeError):
                data = None
            if recorded:
                entry["clip"], fits = heard_clip(data)
                entry["body"] = "(recorded clip)"
            else:
                fits = data == expected
        with open(log_file, "a") as log:
            log.write(json.dumps(entry) + "\n")
        if self.path == "/compatible-mode/v1/chat/completions":
            if not fits:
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
