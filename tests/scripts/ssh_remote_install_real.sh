#!/bin/bash
# Installing an agent on an SSH host against Debian's sshd on loopback: the
# host's own npm installs the agent's package from a stand-in registry on
# loopback (the registry a setting names), the progress reaches the window as
# events while it runs (the installer's lines marking their steps in order,
# the host's output between them marking none, a closing "done" or "failed"),
# the agent's program is in the host's npm prefix afterwards, a version is asked for as package@version, and the refusals
# come before anything runs on the host (bad versions, versions of script
# installers, unknown tools and families, downloads whose address is not set).
# Node.js is installed for the RHEL family from a stand-in HTTPS server on
# loopback (the setup script's address a setting names, its certificate the
# host's curl trusts) and a stand-in dnf on the host's PATH.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
PORT=
WORK=$(mktemp -d)
registry_pid=""
https_pid=""
source "$HERE/lib/sshd.bash" || exit 1
cleanup() {
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null; wait "$registry_pid" 2>/dev/null; fi
  if [ -n "$https_pid" ]; then kill "$https_pid" 2>/dev/null; wait "$https_pid" 2>/dev/null; fi
  sshd_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; [ -f "$WORK/registry.log" ] && tail -20 "$WORK/registry.log"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/procs.bash" || exit 1

if ! command -v npm >/dev/null; then
  skip_requested npm && skip_peer npm "npm is not installed"
  fail "npm is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=npm skips)"
fi
[ -x "$SSHD" ] && command -v openssl >/dev/null && command -v curl >/dev/null || {
  skip_requested ssh && skip_peer ssh "OpenSSH's server, openssl or curl is not installed"
  fail "OpenSSH's server, openssl or curl is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
}
sshd_prepare host_a
sshd_write_config "$S/sshd_a.conf" "$S/host_a"
# The host's sessions trust the stand-in HTTPS server and find the stand-in dnf first.
mkdir -p "$WORK/https" "$WORK/fakebin"
sed -i "s|^SetEnv HOME=.*|SetEnv HOME=$REMOTE_HOME CURL_CA_BUNDLE=$WORK/https/cert.pem PATH=$WORK/fakebin:/usr/local/bin:/usr/bin:/bin|" \
  "$S/sshd_a.conf"
sshd_client_env
sshd_start "$S/sshd_a.conf"
# The host's npm installs into its own home and asks nothing else of the network.
cat >"$REMOTE_HOME/.npmrc" <<EOF
prefix=$REMOTE_HOME/.npm-global
audit=false
fund=false
update-notifier=false
EOF

# The stand-in registry: one package, two versions, each with its tarball.
python3 - "$WORK" <<'PY' >"$WORK/registry.log" 2>&1 &
import base64, hashlib, http.server, io, json, sys, tarfile
WORK = sys.argv[1]
NAME = "@openai/codex"

def tarball(version):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, body, mode in (
                ("package/package.json", json.dumps({"name": NAME, "version": version, "bin": {"codex": "bin/codex.js"}}), 0o644),
                ("package/bin/codex.js", "#!/usr/bin/env node\nconsole.log('codex-standin " + version + "');\n", 0o755)):
            data = body.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()

TARBALLS = {v: tarball(v) for v in ("1.0.0", "2.0.0")}

class Registry(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        base = f"http://127.0.0.1:{self.server.server_port}"
        if self.path.lower() in ("/@openai%2fcodex", "/@openai/codex"):
            versions = {}
            for v, data in TARBALLS.items():
                versions[v] = {"name": NAME, "version": v, "bin": {"codex": "bin/codex.js"},
                               "dist": {"tarball": f"{base}/tarballs/codex-{v}.tgz",
                                        "shasum": hashlib.sha1(data).hexdigest(),
                                        "integrity": "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()}}
            self.reply(200, json.dumps({"name": NAME, "dist-tags": {"latest": "2.0.0"}, "versions": versions}).encode(),
                       "application/json")
        elif self.path.startswith("/tarballs/codex-") and self.path[16:-4] in TARBALLS:
            self.reply(200, TARBALLS[self.path[16:-4]], "application/octet-stream")
        else:
            self.reply(404, b'{"error":"not found"}', "application/json")

    def reply(self, code, body, kind):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
open(WORK + "/registry.port", "w").write(str(server.server_port))
server.serve_forever()
PY
registry_pid=$!
wait_started "$registry_pid" "the stand-in registry's port" test -s "$WORK/registry.port"
[ -s "$WORK/registry.port" ] || fail "the stand-in registry did not start"
REGISTRY="http://127.0.0.1:$(cat "$WORK/registry.port")/"

# The stand-in HTTPS server of the Node.js setup script, and the stand-in dnf
# that "installs" a node and an npm next to itself.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$WORK/https/key.pem" -out "$WORK/https/cert.pem" 2>/dev/null || fail "the stand-in certificate"
mkdir -p "$WORK/https/site/node"
printf '#!/bin/bash\necho "setup script ran"\ntouch "$HOME/setup-ran"\n' >"$WORK/https/site/node/setup_20.x"
cat >"$WORK/fakebin/dnf" <<'DNF'
#!/bin/sh
[ "$*" = "install -y nodejs" ] || { echo "dnf: unexpected $*"; exit 2; }
here=$(dirname "$0")
printf '#!/bin/sh\necho v20.99.0-standin\n' >"$here/node"
printf '#!/bin/sh\necho 10.99.0-standin\n' >"$here/npm"
chmod +x "$here/node" "$here/npm"
DNF
chmod +x "$WORK/fakebin/dnf"
python3 - "$WORK/https" <<'HTTPS' >"$WORK/https.log" 2>&1 &
import functools, http.server, ssl, sys
root = sys.argv[1]
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                         functools.partial(http.server.SimpleHTTPRequestHandler, directory=root + "/site"))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(root + "/cert.pem", root + "/key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
open(root + "/port", "w").write(str(server.server_port))
server.serve_forever()
HTTPS
https_pid=$!
wait_started "$https_pid" "the stand-in HTTPS server's port" test -s "$WORK/https/port"
[ -s "$WORK/https/port" ] || fail "the stand-in HTTPS server did not start"
SETUP_BASE="https://127.0.0.1:$(cat "$WORK/https/port")/node/"

python3 - "$INVOKE" "$WORK" "$USER_NAME" "$PORT" "$REMOTE_HOME" "$REGISTRY" "$HERE/lib" "$SETUP_BASE" <<'PY' || fail "the conversation"
import json, os, subprocess, sys
INVOKE, WORK, USER, PORT, RHOME, REGISTRY, LIB, SETUP_BASE = sys.argv[1:9]
sys.path.insert(0, LIB)
from invoke_script import Script  # noqa: E402

s = Script(INVOKE)
host = s.call("create_remote_host", {"input": {"alias": "loopback", "hostname": "127.0.0.1", "port": int(PORT),
                                               "username": USER, "authMethod": "key",
                                               "privateKeyPath": f"{WORK}/client_key"}})
H = {"hostId": host}
def text(e):
    return json.dumps(e, ensure_ascii=False)

def progress_since(start):
    """The install's progress since event `start`: the installer's lines as
    (stage, message), each run of the host's output in between as one (None, text)."""
    flow = []
    for e in s.events[start:]:
        if e["event"] != "remote-install-progress":
            continue
        stage, message = e["payload"]["stage"], e["payload"]["message"]
        if stage is None and flow and flow[-1][0] is None:
            flow[-1] = (None, flow[-1][1] + message)
        else:
            flow.append((stage, message))
    return flow

def stages(flow):
    return [stage for stage, _ in flow]

assert "远程主机未连接，请先连接" in text(s.refused("install_remote_tool", {**H, "toolId": "codex"}))
s.call("connect_remote_host", {"input": {"hostId": host}}, 150)
s.call("set_setting", {"key": "ssh.remoteNpmRegistry", "value": REGISTRY})

# Refusals before anything runs on the host.
for args, why in (({"toolId": "codex", "version": "1;rm -rf ~"}, "无效的版本号: 1;rm -rf ~"),
                  ({"toolId": "codex", "version": "1 2"}, "无效的版本号: 1 2"),
                  ({"toolId": "grok", "version": "1.0"}, "grok 由官方安装脚本安装，只能装最新版、不支持指定版本。"),
                  ({"toolId": "nobody"}, "未知 tool_id: nobody"),
                  ({"toolId": "grok"}, "agents.grokInstallScriptUrl")):
    assert why in text(s.refused("install_remote_tool", {**H, **args})), (args, why)
for args, why in (({"distroFamily": "Debian", "isRoot": True}, "不支持的 distro_family: Debian"),
                  ({"distroFamily": "debian", "isRoot": True, "majorVersion": "v22"}, "无效的 Node 版本号: v22"),
                  ({"distroFamily": "debian", "isRoot": True}, "ssh.nodeSetupScriptBaseUrl")):
    assert why in text(s.refused("install_remote_nodejs", {**H, **args})), (args, why)
s.call("set_setting", {"key": "ssh.nodeSetupScriptBaseUrl", "value": "http://plain.invalid/"})
assert "HTTPS" in text(s.refused("install_remote_nodejs", {**H, "distroFamily": "rhel", "isRoot": True}))
assert not os.path.exists(RHOME + "/.npm-global")
# A refusal is the whole answer: no step began.
assert progress_since(0) == [], progress_since(0)

# A version padded with blanks is installed as package@version: the npm that
# runs, its command line, npm's own output, the end.
start = len(s.events)
out = s.call("install_remote_tool", {**H, "toolId": "codex", "version": " 1.0.0 "}, 300)
program = RHOME + "/.npm-global/bin/codex"
assert subprocess.run([program], capture_output=True, text=True).stdout.strip() == "codex-standin 1.0.0", out
flow = progress_since(start)
assert stages(flow) == ["npm", "installing", None, "done"], flow
assert f"install -g --registry {REGISTRY} @openai/codex@1.0.0" in flow[1][1], flow
assert "added" in flow[2][1] or "changed" in flow[2][1], flow
# Without a version the newest is installed over it.
start = len(s.events)
s.call("install_remote_tool", {**H, "toolId": "codex"}, 300)
assert subprocess.run([program], capture_output=True, text=True).stdout.strip() == "codex-standin 2.0.0"
assert stages(progress_since(start)) == ["npm", "installing", None, "done"], progress_since(start)
# A version the registry does not have fails with the end of npm's output,
# and the progress ends on "failed".
start = len(s.events)
e = text(s.refused("install_remote_tool", {**H, "toolId": "codex", "version": "9.9.9"}, 300))
assert "安装 codex 失败（exit=" in e and "输出尾部" in e, e
flow = progress_since(start)
assert stages(flow) == ["npm", "installing", None, "failed"], flow

# Node.js for the RHEL family: the setup script is downloaded whole over HTTPS
# from the address the setting names, then run; then dnf installs the package.
# Each step is a command of its own, so its output falls under its stage.
s.call("set_setting", {"key": "ssh.nodeSetupScriptBaseUrl", "value": SETUP_BASE})
start = len(s.events)
out = s.call("install_remote_nodejs", {**H, "distroFamily": "rhel", "isRoot": True}, 300)
assert "setup script ran" in out and "v20.99.0-standin" in out and "10.99.0-standin" in out, out
assert os.path.exists(RHOME + "/setup-ran")
flow = progress_since(start)
assert stages(flow) == ["setup_script", "setup_script", None, "installing", None, "done"], flow
assert flow[1][1] == "下载地址: " + SETUP_BASE + "setup_20.x\n", flow
assert "setup script ran" in flow[2][1] and "v20.99.0-standin" not in flow[2][1], flow
assert "dnf" in flow[3][1] and "v20.99.0-standin" in flow[4][1], flow
# A failing step ends the install there: the package manager's step fails,
# nothing after it runs, and the progress ends on "failed".
os.rename(WORK + "/fakebin/dnf", WORK + "/fakebin/dnf.off")
start = len(s.events)
e = text(s.refused("install_remote_nodejs", {**H, "distroFamily": "rhel", "isRoot": True}, 300))
assert "Node.js 安装失败（exit=" in e, e
assert stages(progress_since(start))[-3:] == ["installing", None, "failed"], progress_since(start)
os.rename(WORK + "/fakebin/dnf.off", WORK + "/fakebin/dnf")
s.call("disconnect_remote_host", H)
s.close()
print("ok")
PY
echo "installing an agent on an SSH host: ok"
