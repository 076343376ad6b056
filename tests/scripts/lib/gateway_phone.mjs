// A stand-in for the phone application: it opens the QR payload the desktop
// shows (AES-256-GCM under the pairing key) and watches a terminal over the
// gateway's WebSocket stream. One JSON line per thing it sees, on stdout.
//   node gateway_phone.mjs open-qr PAYLOAD KEYHEX
//   node gateway_phone.mjs stream URL TOKEN      (the `ws` package from NODE_PATH_WS)
import { createDecipheriv } from "node:crypto";
import { createRequire } from "node:module";

const [mode, a, b] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify({ t: Date.now(), ...o }) + "\n");

if (mode === "open-qr") {
  const raw = Buffer.from(a, "base64url");
  const nonce = raw.subarray(0, 12);
  const tag = raw.subarray(raw.length - 16);
  const d = createDecipheriv("aes-256-gcm", Buffer.from(b, "hex"), nonce);
  d.setAuthTag(tag);
  const plain = Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]).toString("utf8");
  process.stdout.write(plain + "\n");
} else if (mode === "stream") {
  const require = createRequire(process.env.NODE_PATH_WS + "/");
  const WebSocket = require("ws");
  const ws = new WebSocket(a, { headers: { Authorization: "Bearer " + b } });
  ws.on("open", () => out({ open: true }));
  ws.on("message", (data, isBinary) => out({ frame: data.toString("utf8"), binary: isBinary }));
  ws.on("pong", (data) => out({ pong: data.toString("utf8") }));
  ws.on("unexpected-response", (_req, res) => {
    out({ refused: res.statusCode });
    process.exit(0);
  });
  ws.on("close", () => {
    out({ closed: true });
    process.exit(0);
  });
  ws.on("error", (e) => out({ error: String(e) }));
  // A ping after the first frames proves the stream answers while it streams.
  setTimeout(() => ws.readyState === WebSocket.OPEN && ws.ping("are-you-there"), 300);
} else {
  process.stderr.write("unknown mode\n");
  process.exit(2);
}
