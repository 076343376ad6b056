#!/usr/bin/env python3
# Hostile local clients against the program's loopback servers, run the way
# the program runs them (one `brinvel-invoke --script` process under a soft
# limit of 1,024 open files): the three translation proxies, the MCP host and
# the SOCKS5 proxy of an SSH host (not connected: a CONNECT ends in its
# "general failure" answer, which is enough to see it serve).
# 1. Bodies of 100,000 nested brackets (arrays and objects) on every route
#    that reads a body, with and without tokens: each is answered with a 4xx
#    and the process stays up.
# 2. 2,000 connections held open, idle or with half-sent heads and bodies:
#    afterwards each server answers a normal request within a second, a file
#    is still written, and once they are closed the descriptors come back.
#    The SOCKS proxy gets 1,100 more that send one byte of a greeting and
#    wait: it keeps its port all along, and no connection costs a thread.
# Usage: servers_hostile_driver.py INVOKE ENDPOINT_FILE INSTANCE
import http.client, json, os, resource, socket, sys, time

from invoke_script import Script

invoke, endpoint_file, instance = sys.argv[1], sys.argv[2], int(sys.argv[3])
script = Script(invoke, ["--instance=%d" % instance], ["prlimit", "--nofile=1024:1024", "--"])
fail, call = script.fail, script.call
pid = script.proc.pid  # prlimit runs the program in its own place

deadline = time.time() + 60
while not (os.path.exists(endpoint_file) and os.path.getsize(endpoint_file) > 0):
    if time.time() > deadline:
        fail("no MCP endpoint file")
    time.sleep(0.2)
endpoint = json.load(open(endpoint_file))
install_token = endpoint["token"]
mcp_port = int(endpoint["url"].split(":")[2].split("/")[0])
access_token = call("create_mcp_token", {"name": "hostile"})["token"]

call("start_codex_proxy")
call("start_anthropic_chat_proxy")
call("start_claude_proxy", {"model": "standin"})
codex = call("get_codex_proxy_status")["port"]
chat = call("get_anthropic_chat_proxy_status")["port"]
claude = call("get_claude_proxy_status")["port"]
host_id = call("create_remote_host", {"input": {"alias": "flood", "hostname": "203.0.113.9", "port": 22,
                                                "username": "dev", "authMethod": "key"}})
socks = call("ensure_remote_socks_proxy", {"hostId": host_id})
soft = int(open("/proc/%d/limits" % pid).read().split("Max open files")[1].split()[0])
if soft != 1024:
    fail("the program does not run under the soft limit: %d" % soft)


def request(port, method, path, body=b"", headers=None, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    h = {"Host": "127.0.0.1:%d" % port, "Content-Type": "application/json"}
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def alive():
    if script.proc.poll() is not None:
        fail("the program ended (status %s)" % script.proc.returncode)


def socks_request(port, timeout=10):
    # Greeting and CONNECT to 127.0.0.1:80 in one write; the answers of both.
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50")
    got = b""
    while len(got) < 12:
        part = s.recv(64)
        if not part:
            break
        got += part
    s.close()
    return got


def healthy(port):
    if port == socks:
        got = socks_request(port)
        return (200 if got == b"\x05\x00\x05\x01\x00\x01" + b"\x00" * 6 else 500), got
    if port == mcp_port:
        return request(port, "GET", "/mcp-rpc/health", headers={"Authorization": "Bearer " + install_token})
    return request(port, "GET", "/health")


depth = 100000
bodies = {"arrays": b"[" * depth + b"]" * depth, "objects": b'{"a":' * depth + b"1" + b"}" * depth,
          "tool call": b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":'
                       + b"[" * depth + b"]" * depth + b"}}"}
bearer = lambda t: {"Authorization": "Bearer " + t}
routes = [
    (codex, "/v1/responses", [{}, bearer("sk-any")]),
    (chat, "/v1/messages", [{}, {"x-api-key": "sk-any"}]),
    (chat, "/v1/messages/count_tokens", [{}, {"x-api-key": "sk-any"}]),
    (claude, "/v1/messages", [{}, {"x-api-key": "sk-any"}]),
    (claude, "/v1/messages/count_tokens", [{}, {"x-api-key": "sk-any"}]),
    (mcp_port, "/mcp", [{}, bearer("wrong"), bearer(install_token), bearer(access_token)]),
    (mcp_port, "/mcp-rpc", [{}, bearer("wrong"), bearer(install_token), bearer(access_token)]),
]
for port, path, header_sets in routes:
    for headers in header_sets:
        for name, body in bodies.items():
            status, data = request(port, "POST", path, body, headers)
            alive()
            if not 400 <= status < 500:
                fail("%s on %d with %s: %d %s" % (name, port, path, status, data[:200]))
print("nested bodies: every route answered 4xx")

# Within 30 s the program opened what it needs; this is its own share.
base_fds = len(os.listdir("/proc/%d/fd" % pid))
base_threads = len(os.listdir("/proc/%d/task" % pid))
own_soft, own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if own_hard != resource.RLIM_INFINITY and own_hard < 3200:
    fail("this client needs 3,200 open files, its hard limit is %d" % own_hard)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(own_soft, 4096) if own_hard == resource.RLIM_INFINITY
                                            else min(own_hard, 65536), own_hard))
ports = [codex, chat, claude, mcp_port, socks]
held = []
for i in range(2000):
    port = ports[i % 5]
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        kind = (i // 5) % 3
        if port == socks:
            # One byte of a greeting, or a greeting and half a request.
            s.send(b"\x05" if kind < 2 else b"\x05\x01\x00\x05\x01\x00\x03\x10exa")
        elif kind == 1:
            s.send(b"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        elif kind == 2:
            s.send(b"POST /mcp-rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{\"tool\":")
    except OSError:
        pass  # a connection refused or reset under the flood is the server's right
    held.append(s)
for i in range(1100):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", socks))
        s.send(b"\x05")
    except OSError:
        pass
    held.append(s)
alive()
threads = len(os.listdir("/proc/%d/task" % pid))
if threads > base_threads + 64:
    fail("the held connections cost threads: %d, %d before" % (threads, base_threads))
for port in ports:
    started = time.time()
    try:
        status, _ = healthy(port)
    except OSError as e:
        fail("no answer on %d after the flood: %s" % (port, e))
    took = time.time() - started
    if status != 200 or took > 1.0:
        fail("the normal request on %d: %d after %.2f s" % (port, status, took))
print("after 3,100 held connections every server answered within a second")
if call("get_remote_socks_proxy_port", {"hostId": host_id}) != socks:
    fail("the SOCKS proxy lost its port under the flood")
home = os.environ["HOME"]
call("write_gemini_settings", {"content": '{"written": "under the flood"}'})
written = [os.path.join(d, f) for d, _, fs in os.walk(home) for f in fs if f == "settings.json"
           and "under the flood" in open(os.path.join(d, f), errors="replace").read()]
if not written:
    fail("the settings file was not written")
for s in held:
    s.close()
deadline = time.time() + 5
while len(os.listdir("/proc/%d/fd" % pid)) > base_fds + 16:
    if time.time() > deadline:
        fail("descriptors not released: %d open, %d before" % (len(os.listdir("/proc/%d/fd" % pid)), base_fds))
    time.sleep(0.1)
for port in ports:
    status, _ = healthy(port)
    if status != 200:
        fail("after the flood ended, %d answered %d" % (port, status))
if call("ensure_remote_socks_proxy", {"hostId": host_id}) != socks:
    fail("the SOCKS proxy moved to another port")
alive()
script.close()
print("ok")
