#!/bin/bash
# The two proxies that answer Claude Code, between real peers. The
# Anthropic-chat proxy, started the way a user starts it (a Claude Code
# profile of a Chat Completions provider switched to through brinvel-invoke
# --script), in front of the Chat Completions stand-in: the official Anthropic
# client library calls it (streamed and not, with a tool) and the real Claude
# Code runs a streamed turn with a tool call through it. Then the Claude proxy
# in front of the Responses stand-in as the ChatGPT back end, with a Codex
# login in the temporary HOME: the take-over is enabled through the same
# process and Claude Code completes a turn through it. The proxies listen on
# 15900 and 15800 (the default instance's ports).
set -u
WORK=$(mktemp -d)
UP_PID="" RS_PID=""
cleanup() {
  [ -n "$UP_PID" ] && kill "$UP_PID" 2>/dev/null
  [ -n "$RS_PID" ] && kill "$RS_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/peers.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1

if ! command -v node >/dev/null; then
  skip_requested node && skip_peer node "node is not installed"
  fail "node is not installed (set BRINVEL_SKIP_PEERS=node to skip)"
fi
install_agents "$WORK/peers" @anthropic-ai/sdk @anthropic-ai/claude-code
CLAUDE="$WORK/peers/node_modules/.bin/claude"
[ -x "$CLAUDE" ] || fail "no claude executable after the install"
cp "$LIB/proxies_anthropic_client.mjs" "$WORK/peers/"

CHAT_REPLY="Hello from the chat stand-in."
RESP_REPLY="Hello from the ChatGPT stand-in."
start_standin() {  # FILE SCRIPT ARGS...: the stand-in's port lands in FILE
  local out=$1; shift
  python3 "$@" >"$out" 2>>"$WORK/standins.err" &
  wait_started $! "a stand-in's port" test -s "$out"
  [ -s "$out" ] || fail "a stand-in did not start: $(cat "$WORK/standins.err")"
}
STANDIN_LOG="$WORK/upstream.log" start_standin "$WORK/up.port" "$LIB/proxies_upstream.py" "$CHAT_REPLY" \
  "echo proxied > proxied.txt"
UP_PID=$!
STANDIN_LOG="$WORK/responses.log" start_standin "$WORK/rs.port" "$LIB/responses_standin.py" "$RESP_REPLY"
RS_PID=$!
UP="http://127.0.0.1:$(head -1 "$WORK/up.port")"
RS="http://127.0.0.1:$(head -1 "$WORK/rs.port")/backend-api/codex"

mkdir -p "$WORK/home" "$WORK/claude" "$WORK/codex" "$WORK/project" "$WORK/project2"
export HOME="$WORK/home" CLAUDE_CONFIG_DIR="$WORK/claude" CODEX_HOME="$WORK/codex" XDG_DATA_HOME="$WORK/xdg"
export BRINVEL_LOG_DIR="$WORK/logs" BRINVEL_LOG=debug
unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN ANTHROPIC_BASE_URL ANTHROPIC_MODEL
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1
# As root the tool refuses to skip its permission prompts unless it is told
# that it runs in a sandbox; everything it touches here is a throwaway directory.
if [ "$(id -u)" = 0 ]; then export IS_SANDBOX=1; fi

# The ChatGPT login Codex keeps: an ID token valid for a day, so no renewal.
python3 - "$CODEX_HOME/auth.json" <<'PY'
import base64, json, sys, time
def seg(o): return base64.urlsafe_b64encode(json.dumps(o).encode()).decode().rstrip("=")
claims = {"email": "codex@example.org", "exp": int(time.time()) + 86400,
          "https://api.openai.com/auth": {"chatgpt_plan_type": "plus", "chatgpt_account_id": "acct-standin"}}
auth = {"OPENAI_API_KEY": None, "tokens": {"id_token": seg({"alg": "none"}) + "." + seg(claims) + ".sig",
        "access_token": "at-codex", "refresh_token": "rt-codex", "account_id": "acct-standin"}}
open(sys.argv[1], "w").write(json.dumps(auth))
PY
chmod 600 "$CODEX_HOME/auth.json"

CHAT_PROMPT="Run the shell command that writes proxied.txt, then say what you did."
TAKEOVER_PROMPT="Say hello to the take-over."
SDK="node $WORK/peers/proxies_anthropic_client.mjs http://127.0.0.1:15900 sk-upstream '$CHAT_REPLY'"
# Claude Code reads only its settings.json, as written by the switch and the take-over.
CHAT_TURN="cp $CLAUDE_CONFIG_DIR/settings.json $WORK/chat-settings.json && cd $WORK/project && timeout 300 $CLAUDE -p \
  --dangerously-skip-permissions '$CHAT_PROMPT' </dev/null >$WORK/chat.out 2>&1"
TAKEOVER_TURN="cp $CLAUDE_CONFIG_DIR/settings.json $WORK/takeover-settings.json && cd $WORK/project2 && timeout 300 \
  $CLAUDE -p '$TAKEOVER_PROMPT' </dev/null >$WORK/takeover.out 2>&1"
timeout 900 python3 "$LIB/proxies_claude_driver.py" "$BRINVEL_BIN_DIR/brinvel-invoke" "$UP" "$RS" \
  "$SDK" "$CHAT_TURN" -- "$TAKEOVER_TURN" 2>"$WORK/invoke.err" \
  || { tail -20 "$WORK/chat.out" "$WORK/takeover.out" 2>/dev/null; tail -30 "$WORK/invoke.err"; fail "the proxies between their peers"; }

python3 - "$WORK" "$CHAT_REPLY" "$RESP_REPLY" <<'PY' || fail "the turns through the proxies"
import json, os, sys
work, chat_reply, resp_reply = sys.argv[1:]
def env_of(name): return json.load(open(os.path.join(work, name)))["env"]
chat = env_of("chat-settings.json")
assert chat["ANTHROPIC_BASE_URL"] == "http://127.0.0.1:15900" and chat["ANTHROPIC_API_KEY"] == "sk-upstream", chat
take = env_of("takeover-settings.json")
assert take["ANTHROPIC_BASE_URL"] == "http://127.0.0.1:15800" and len(take["ANTHROPIC_AUTH_TOKEN"]) >= 32, take
assert "ANTHROPIC_API_KEY" not in take, take
assert open(os.path.join(work, "project", "proxied.txt")).read().strip() == "proxied", "the tool call did not run"
assert chat_reply in open(os.path.join(work, "chat.out")).read(), "Claude Code did not show the chat answer"
assert resp_reply in open(os.path.join(work, "takeover.out")).read(), "Claude Code did not show the ChatGPT answer"
# Every Claude Code request reached the Chat Completions upstream translated,
# with the profile's key; at least one streamed, and the tool result went back.
reqs = [json.loads(l) for l in open(os.path.join(work, "upstream.log"))]
assert all(r["path"] == "/v1/chat/completions" and r["headers"].get("authorization") == "Bearer sk-upstream"
           for r in reqs), [(r["path"], r["headers"].get("authorization")) for r in reqs]
bodies = [json.loads(r["body"]) for r in reqs]
assert any(b.get("stream") is True and b.get("tools") for b in bodies), "no streamed request with tools"
assert any(m.get("role") == "tool" for b in bodies for m in b["messages"]), "no tool result went upstream"
# Claude Code's environment, a system message among its messages, instructs
# the upstream as its system message and is never the user's last word.
assert all(m.get("role") != "system" for b in bodies for m in b["messages"][1:]), "a system message after the first"
# Claude Code recorded the upstream's input tokens and each reply's request.
import glob
lines = [json.loads(l) for f in glob.glob(os.path.join(work, "claude", "projects", "*", "*.jsonl")) for l in open(f)]
replies = [l for l in lines if l.get("type") == "assistant" and l.get("message", {}).get("usage")]
chat_replies = [l for l in replies if l.get("cwd", "").endswith("/project")]
assert chat_replies, "no reply in Claude Code's transcript of the chat turn"
for l in chat_replies:
    assert l["message"]["usage"]["input_tokens"] == 11, l["message"]["usage"]
    assert l.get("requestId"), sorted(l)
    # No empty text block is kept (the API would refuse that history).
    assert all(b.get("type") != "text" or b.get("text") for b in l["message"]["content"]), l["message"]["content"]
# The take-over's requests reached the ChatGPT stand-in as Responses requests of the chosen model.
resp = [json.loads(l) for l in open(os.path.join(work, "responses.log")) if l.strip()]
assert resp and all(b["model"] == "standin-gpt" and b["stream"] is True for b in resp), resp[:1]
PY
# After the take-over, Claude Code's settings hold what they held before it.
python3 - "$CLAUDE_CONFIG_DIR/settings.json" <<'PY' || fail "settings after the take-over was disabled"
import json, sys
env = json.load(open(sys.argv[1]))["env"]
assert env.get("ANTHROPIC_BASE_URL") == "http://127.0.0.1:15900" and env.get("ANTHROPIC_API_KEY") == "sk-upstream", env
assert "ANTHROPIC_AUTH_TOKEN" not in env, env
PY
# Prompts never reach the logs, only sizes.
if grep -rqF -e "$CHAT_PROMPT" -e "$TAKEOVER_PROMPT" -e "Weather in Paris" "$WORK/logs" "$WORK/invoke.err" 2>/dev/null; then
  fail "a prompt reached the log"
fi
grep -q "\[anthropic-chat-proxy\] POST /v1/messages" "$WORK/invoke.err" || fail "the Anthropic-chat proxy did not log its requests (sizes)"
grep -q "\[claude-proxy\] POST /v1/messages" "$WORK/invoke.err" || fail "the Claude proxy did not log its requests (sizes)"
echo "ok"
