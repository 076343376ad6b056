#!/usr/bin/env python3
# Hostile local clients against the program's loopback servers, run the way
# the program runs them (one `brinvel-invoke --script` process under a soft
# limit of 1,024 open files): the three translation proxies, the MCP host and
# the SOCKS5 proxy of an SSH host (not connected: a CONNECT ends in its
# "general failure" answer, which is enough to see it serve).
# 1. Bodies of 100,000 nested brackets (arrays and objects) on every route
#    that reads a body, with and without tokens: each is answered with a 4xx
#    and the process stays up.
# 2. Every route the servers register, found by reading their source (the
#    MCP host's router, the proxies' route lists, the phone gateway's route
#    list), gets the hostile requests of its kind from a table here, and a
#    route the table does not know fails the run: without, with a wrong token
#    and with the token in the query it is refused (401); with the token but
#    an Origin of a web page or the Host of another name (a rebound DNS name)
#    a loopback server refuses it (403); a JSON body that gives a member
#    twice, a number past a double, nesting 10,000 deep, a wrong type where
#    an object belongs or a length past its limit is refused (4xx) and
#    changes nothing; a chunked body that never ends holds its connection
#    only, and every server still answers.
# 3. 2,000 connections held open, idle or with half-sent heads and bodies:
#    afterwards each server answers a normal request within a second, a file
#    is still written, and once they are closed the descriptors come back.
#    The SOCKS proxy gets 1,100 more that send one byte of a greeting and
#    wait: it keeps its port all along, and no connection costs a thread.
# Usage: servers_hostile_driver.py INVOKE ENDPOINT_FILE INSTANCE
import http.client, json, os, re, resource, socket, sys, time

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
# The take-over starts the Claude proxy with a token of its own, which the
# marker file keeps for Claude Code.
call("enable_claude_codex_reuse", {"model": "standin"})
codex = call("get_codex_proxy_status")["port"]
chat = call("get_anthropic_chat_proxy_status")["port"]
claude = call("get_claude_proxy_status")["port"]
host_id = call("create_remote_host", {"input": {"alias": "flood", "hostname": "203.0.113.9", "port": 22,
                                                "username": "dev", "authMethod": "key"}})
socks = call("ensure_remote_socks_proxy", {"hostId": host_id})
soft = int(open("/proc/%d/limits" % pid).read().split("Max open files")[1].split()[0])
if soft != 1024:
    fail("the program does not run under the soft limit: %d" % soft)


def request(port, method, path, body=b"", headers=None, timeout=10, source=None, answer_headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                   source_address=(source, 0) if source else None)
    h = {"Host": "127.0.0.1:%d" % port, "Content-Type": "application/json"}
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    if answer_headers is not None:
        answer_headers.update((k.lower(), v) for k, v in r.getheaders())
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

# ---- every route the servers register, each with the hostile requests of its kind
SRC = os.path.join(os.environ["BRINVEL_SOURCE_DIR"], "src")


def source(rel):
    return open(os.path.join(SRC, rel)).read()


def scanned_routes():
    """(server, method, path) of every route, as the servers' sources register them."""
    found = set()
    proxies = {"codex_proxy.cpp": "codex", "anthropic_chat_proxy.cpp": "chat", "claude_proxy.cpp": "claude"}
    for name in sorted(os.listdir(os.path.join(SRC, "proxies"))):
        for path, method in re.findall(r'\{"(/[^"]*)",\s*"([A-Z]+)"', source("proxies/" + name)):
            if name not in proxies:
                fail("a route list in proxies/%s, a proxy this test does not start" % name)
            found.add((proxies[name], method, path))
    if '"/health"' in source("proxies/local_server.cpp"):
        found |= {(p, "GET", "/health") for p in proxies.values()}
    for path in re.findall(r'req\.path == "(/[^"]*)"', source("mcp_host/host.cpp")):
        found.add(("mcp", "*", path))
    routes = source("gateway/route_list.h")
    for method, path, rid in re.findall(r'R\("([A-Z]+)",\s*"(/[^"]*)",\s*\w+,\s*(\w+)', routes):
        found.add(("gateway", method, path))
        route_ids[(method, path)] = rid
    # The gateway's routes that read a body: those with body members, and
    # those whose body is read as a record. Any other ignores its body.
    gateway_bodies.update(re.findall(r'F\((\w+),\s*body,', routes))
    gateway_bodies.update(re.findall(r'r\.id == RouteId::(\w+)', source("gateway/requests.cpp")))
    if not found or not gateway_bodies:
        fail("no route found in the source")
    return found


route_ids, gateway_bodies = {}, set()


STATIC = "hostile-static-token-0123456789abcdef"
gw = call("start_remote_server", {"port": 0, "host": "127.0.0.1", "token": STATIC, "basePath": None})
gateway = gw["port"]
marker = [os.path.join(d, f) for d, _, fs in os.walk(os.environ["HOME"]) for f in fs
          if f == ".brinvel-claude-reuse.json"]
if len(marker) != 1:
    fail("the take-over's marker: %r" % marker)
claude_token = json.load(open(marker[0]))["clientToken"]
server_ports = {"codex": codex, "chat": chat, "claude": claude, "mcp": mcp_port, "gateway": gateway}

# How each route is entered: its login ("bearer": Authorization: Bearer,
# "key": x-api-key, None: open to every local process), the token that
# admits it, and whether it takes a JSON body. The codex proxy and the chat
# proxy without a stored key pass the client's own key upstream: the
# upstream judges it.
bearer_login = lambda t: ("bearer", t)
LOGIN = {
    ("codex", "POST", "/v1/responses"): (None, True),
    ("chat", "POST", "/v1/messages"): (None, True),
    ("chat", "POST", "/v1/messages/count_tokens"): (None, True),
    ("claude", "POST", "/v1/messages"): (("key", claude_token), True),
    ("claude", "POST", "/v1/messages/count_tokens"): (("key", claude_token), True),
    ("mcp", "POST", "/mcp"): (bearer_login(install_token), True),
    ("mcp", "POST", "/mcp-rpc"): (bearer_login(install_token), True),
    ("mcp", "GET", "/mcp-rpc/health"): (bearer_login(install_token), False),
}
for p in ("codex", "chat", "claude"):
    LOGIN[(p, "GET", "/health")] = (None, False)
GATEWAY_OPEN = {"/ping", "/pair/confirm", "/pair/qr-confirm"}
# The paths' ids: a terminal and a session that do not exist.
gateway_path = lambda path: "/api/v1" + path.replace("/pty/:id", "/pty/4000000").replace(":id", "no-such-session")

cases = []
for server, method, path in sorted(scanned_routes()):
    if server == "gateway":
        login = None if path in GATEWAY_OPEN else bearer_login(STATIC)
        cases.append((server, method, gateway_path(path), login, route_ids[(method, path)] in gateway_bodies))
        continue
    known = [(k, v) for k, v in LOGIN.items() if k[0] == server and k[2] == path and method in ("*", k[1])]
    if not known:
        fail("%s %s of the %s server has no hostile cases here: add its login and body" % (method, path, server))
    for (s_, m_, p_), (login, body) in known:
        cases.append((server, m_, p_, login, body))

address = [1]


def stranger():
    # A failing request comes from an address of its own, so no address nears
    # the gateway's lock-out, which would refuse the good requests that follow.
    address[0] += 1
    return "127.0.%d.%d" % (address[0] // 250, address[0] % 250 + 2)


def with_login(login, token=None):
    if not login:
        return {}
    kind, good = login
    value = good if token is None else token
    return {"Authorization": "Bearer " + value} if kind == "bearer" else {"x-api-key": value}


hostile_bodies = {
    "a member given twice": b'{"tool":"ping","tool":"ping","text":"a","text":"b","model":"a","model":"b"}',
    "a number past a double": b'{"tool":"ping","max":1e400,"text":1e400}',
    "nesting 10,000 deep": b'{"a":' * 10000 + b"1" + b"}" * 10000,
    "a text where an object belongs": b'"just a text"',
}
checked = 0
for server, method, path, login, body in cases:
    port = server_ports[server]
    where = "%s %s on the %s server" % (method, path, server)
    if login:
        kind, good = login
        in_query = path + "?token=" + good + "&access_token=" + good + "&key=" + good
        for what, headers, target in [("no token", {}, path),
                                      ("a wrong token", with_login(login, "wrong-" + good[:8]), path),
                                      ("a wrong token in the query", {}, path + "?token=wrong-" + good[:8]),
                                      ("the token in the query", {}, in_query)]:
            # The terminal stream alone takes its token in the query: a
            # browser's WebSocket cannot set a header.
            if path.endswith("/stream") and what == "the token in the query":
                continue
            status, data = request(port, method, target, b"{}" if body else b"", headers, source=stranger())
            # Past its budget of failures the gateway's static token is
            # refused to every other address for a while (429).
            if status != 401 and not (server == "gateway" and status == 429):
                fail("%s with %s: %d %s" % (where, what, status, data[:200]))
        if path.endswith("/stream"):
            # Admitted by the query's token, a request that is no whole
            # WebSocket handshake is refused (400) before a terminal is
            # looked for; a whole one reaches the terminal, which is not
            # there (404). A client of another version is told 13.
            upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                       "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
            without = lambda name: {k: v for k, v in upgrade.items() if k != name}
            for what, headers, expected in [
                    ("no upgrade", {}, 400),
                    ("an upgrade without its key", without("Sec-WebSocket-Key"), 400),
                    ("an upgrade of another version", {**upgrade, "Sec-WebSocket-Version": "8"}, 400),
                    ("an upgrade without a version", without("Sec-WebSocket-Version"), 400),
                    ("a key that is no base64", {**upgrade, "Sec-WebSocket-Key": "not base64 at all!!!!!!!"}, 400),
                    ("a key of 15 bytes", {**upgrade, "Sec-WebSocket-Key": "AAAAAAAAAAAAAAAAAAAA"}, 400),
                    ("a key of 17 bytes", {**upgrade, "Sec-WebSocket-Key": "AAAAAAAAAAAAAAAAAAAAAAA="}, 400),
                    ("no Upgrade header", without("Upgrade"), 400),
                    ("an Upgrade of another protocol", {**upgrade, "Upgrade": "h2c"}, 400),
                    ("a Connection without the upgrade token", {**upgrade, "Connection": "keep-alive, noupgrade"}, 400),
                    ("a whole handshake in lists of any case", {**upgrade, "Connection": "keep-alive, UPGRADE",
                                                                "Upgrade": "WebSocket"}, 404)]:
                answer = {}
                status, data = request(port, method, in_query, b"", headers, answer_headers=answer)
                if status != expected:
                    fail("%s with the token in the query and %s: %d %s" % (where, what, status, data[:200]))
                if "version" in what and answer.get("sec-websocket-version") != "13":
                    fail("%s with %s: the version spoken here is not named: %r" % (where, what, answer))
    if server != "gateway":
        for what, headers in [("an Origin of a web page", {"Origin": "https://pages.example"}),
                              ("the Host of another name", {"Host": "rebound.example:%d" % port}),
                              ("an Origin of null", {"Origin": "null"})]:
            status, data = request(port, method, path, b"{}" if body else b"", {**with_login(login), **headers})
            if status != 403:
                fail("%s with %s: %d %s" % (where, what, status, data[:200]))
    if body:
        for what, text in hostile_bodies.items():
            status, data = request(port, method, path, text, with_login(login))
            if not 400 <= status < 500:
                fail("%s with %s: %d %s" % (where, what, status, data[:200]))
        # A length past the limit is refused on the head, the body never sent.
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
            method, path, port, 64 * 1024 * 1024)
        head += "".join("%s: %s\r\n" % kv for kv in with_login(login).items()) + "\r\n"
        c.sendall(head.encode())
        answer = c.recv(64)
        c.close()
        if not answer.startswith(b"HTTP/1.1 413"):
            fail("%s with a length past its limit: %r" % (where, answer))
    alive()
    checked += 1
if checked != len(cases):
    fail("not every route was tried")
# A chunked body that never ends holds its own connection and nothing else.
unended = []
for server, method, path, login, body in cases:
    if body:
        c = socket.create_connection(("127.0.0.1", server_ports[server]), timeout=10)
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n" % (
            method, path, server_ports[server])
        head += "".join("%s: %s\r\n" % kv for kv in with_login(login).items()) + "\r\n5\r\n{\"a\":\r\n"
        c.sendall(head.encode())
        unended.append(c)
for server in server_ports:
    status, _ = (request(gateway, "GET", "/api/v1/ping") if server == "gateway" else healthy(server_ports[server]))
    if status != 200:
        fail("the %s server stopped serving beside a chunked body without an end: %d" % (server, status))
for c in unended:
    c.close()
# A request that asks to switch protocols, with a second request behind it
# in the same write: on every route the first is answered and the second is
# never read from that connection (a proxy in front that took the upgrade
# for granted would tunnel it past its own checks).
health = {"gateway": "/api/v1/ping", "mcp": "/mcp-rpc/health"}
for server, method, path, login, body in cases:
    port = server_ports[server]
    fields = "Host: 127.0.0.1:%d\r\n" % port + "".join("%s: %s\r\n" % kv for kv in with_login(login).items())
    first = "%s %s HTTP/1.1\r\n%sConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" \
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n" % (method, path, fields)
    second = "GET %s HTTP/1.1\r\n%s\r\n" % (health.get(server, "/health"), fields)
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall((first + second).encode())
    c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        part = c.recv(65536)
        if not part:
            break
        got += part
    c.close()
    if not got.startswith(b"HTTP/1.1 ") or got.count(b"HTTP/1.1 ") != 1:
        fail("%s %s %s: a request after an upgrade's was answered on its connection: %r" % (server, method, path, got[:300]))
alive()
if call("get_remote_status")["running"] is not True:
    fail("the gateway stopped")
print("hostile requests: each of the %d routes found in the source refused them and served on" % len(cases))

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
