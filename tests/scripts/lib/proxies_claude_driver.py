#!/usr/bin/env python3
# Drives one `brinvel-invoke --script` process through the real roads of the
# two proxies that answer Claude Code. First a Claude Code API profile of a
# Chat Completions provider is created and switched to (which starts the
# Anthropic-chat proxy and points Claude Code's settings at it) and the chat
# peers run; then the Claude proxy's upstream is stored as a setting, the
# take-over is enabled (proxy started, settings pointed at it), the take-over
# peers run, and the take-over is disabled again.
# Usage: proxies_claude_driver.py INVOKE CHAT_UPSTREAM RESPONSES_BASE
#        CHAT_PEER... -- TAKEOVER_PEER... (each one argument, run with sh -c).
import json, subprocess, sys

from invoke_script import Script

invoke, upstream, responses = sys.argv[1:4]
rest = sys.argv[4:]
chat_peers, takeover_peers = rest[:rest.index("--")], rest[rest.index("--") + 1:]
script = Script(invoke)
fail, call = script.fail, script.call


def run_peers(peers):
    for peer in peers:
        r = subprocess.run(["sh", "-c", peer], capture_output=True, text=True, timeout=400)
        if r.returncode != 0:
            fail("peer %s exited %d:\n%s\n%s" % (peer[:200], r.returncode, r.stdout[-3000:], r.stderr[-3000:]))
        print("peer ok: " + peer.split()[0])


def expect(cmd, want, args=None):
    got = call(cmd, args)
    if any(got.get(k) != v for k, v in want.items()):
        fail("%s: %s, expected %s" % (cmd, json.dumps(got), json.dumps(want)))
    return got


profile = call("create_api_profile", {"name": "Chat model", "provider": "openai_compat", "apiKey": "sk-upstream",
                                      "baseUrl": upstream + "/", "model": "standin-chat"})
call("switch_api_profile", {"id": profile["id"]}, 120)
expect("get_anthropic_chat_proxy_status",
       {"running": True, "port": 15900, "upstream": upstream + "/v1", "model": "standin-chat"})
run_peers(chat_peers)

call("set_setting", {"key": "proxies.claudeProxyUpstreamBase", "value": responses})
expect("enable_claude_codex_reuse", {"active": True, "proxyRunning": True, "port": 15800, "model": "standin-gpt",
                                     "email": "codex@example.org", "plan": "plus"}, {"model": "standin-gpt"})
run_peers(takeover_peers)
expect("disable_claude_codex_reuse", {"active": False, "proxyRunning": False})

call("stop_anthropic_chat_proxy")
expect("get_anthropic_chat_proxy_status", {"running": False, "port": 15900})
script.close()
print("ok")
