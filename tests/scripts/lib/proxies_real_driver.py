#!/usr/bin/env python3
# Drives one `brinvel-invoke --script` process through the Codex proxy's real
# road: a Codex API profile whose provider needs the proxy is created and
# switched to (which starts the proxy and points Codex's config.toml at it),
# the status row is read, then the peers given as commands run against the
# running proxy, and the stop row ends it. Usage: proxies_real_driver.py
# INVOKE UPSTREAM_BASE -- PEER_COMMAND... (each peer command one argument, run
# with sh -c; "{proxy}" in it becomes the proxy's "/v1" address).
import json, subprocess, sys

from invoke_script import Script

invoke, upstream = sys.argv[1], sys.argv[2]
peers = sys.argv[sys.argv.index("--") + 1:]
script = Script(invoke)
fail, call = script.fail, script.call


profile = call("create_codex_api_profile", {"name": "Local chat model", "provider": "ollama", "apiKey": "sk-upstream",
                                            "baseUrl": upstream + "/", "model": "standin-chat"})
call("switch_codex_api_profile", {"id": profile["id"]}, 120)
status = call("get_codex_proxy_status")
if status != {"running": True, "port": 15700, "upstream": upstream}:
    fail("status after the switch: " + json.dumps(status))
proxy = "http://127.0.0.1:%d/v1" % status["port"]
for peer in peers:
    r = subprocess.run(["sh", "-c", peer.replace("{proxy}", proxy)], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        fail("peer %s exited %d:\n%s\n%s" % (peer, r.returncode, r.stdout[-3000:], r.stderr[-3000:]))
    print("peer ok: " + peer.split()[0])
call("stop_codex_proxy")
status = call("get_codex_proxy_status")
if status != {"running": False, "port": 15700, "upstream": upstream}:
    fail("status after stop: " + json.dumps(status))
script.close()
print("ok")
