#!/bin/bash
# Two Claude Code profiles kept, tested and switched through the workbench's
# own commands; then the real Claude Code, installed from npm into a
# temporary prefix and started with the files the switch wrote, sends its
# request to the loopback stand-in API with the key of the chosen profile.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
WORK=$(mktemp -d)
STANDIN_PID=""
cleanup() { [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1
expect_in() { case "$1" in *"$2"*) ;; *) fail "$3: expected [$2] in [$1]";; esac; }
json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

source "$SCRIPT_DIR/lib/npm_agents.bash" || exit 1
install_agents "$WORK/agents" @anthropic-ai/claude-code
CLAUDE="$WORK/agents/node_modules/.bin/claude"

KEY_A="sk-ant-profile-A-0000000000000000aaaa"
KEY_B="sk-ant-profile-B-1111111111111111bbbb"
python3 "$BRINVEL_SOURCE_DIR/tests/scripts/lib/api_standin.py" --key "$KEY_B" --log "$WORK/requests.jsonl" \
  >"$WORK/port" &
STANDIN_PID=$!
wait_started "$STANDIN_PID" "the stand-in API's port" test -s "$WORK/port"
PORT=$(head -1 "$WORK/port")
[ -n "$PORT" ] || fail "the stand-in API did not start"
BASE="http://127.0.0.1:$PORT"

mkdir -p "$WORK/home" "$WORK/claude"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" CLAUDE_CONFIG_DIR="$WORK/claude" XDG_DATA_HOME="$WORK/xdg"
unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN ANTHROPIC_BASE_URL
# The user's own login, which a key profile sets aside and the official login brings back.
echo '{"claudeAiOauth":{"accessToken":"official-login"}}' >"$CLAUDE_CONFIG_DIR/.credentials.json"

a=$("$INVOKE" create_api_profile "{\"name\":\"A\",\"provider\":\"custom\",\"apiKey\":\"$KEY_A\",\"baseUrl\":\"$BASE/\"}") \
  || fail "create A: $a"
b=$("$INVOKE" create_api_profile "{\"name\":\"B\",\"provider\":\"custom\",\"apiKey\":\"$KEY_B\",\"baseUrl\":\"$BASE\",\"model\":\"standin-large\"}") \
  || fail "create B: $b"
ID_A=$(echo "$a" | json_field id)
ID_B=$(echo "$b" | json_field id)

# Both tested: the stand-in knows only B's key.
t=$("$INVOKE" test_api_profile "{\"toolId\":\"claude-code\",\"provider\":\"custom\",\"apiKey\":\"$KEY_A\",\"baseUrl\":\"$BASE\"}")
expect_in "$t" '"message_code":"auth_failed"' "test of A"
t=$("$INVOKE" test_api_profile "{\"toolId\":\"claude-code\",\"provider\":\"custom\",\"apiKey\":\"$KEY_B\",\"baseUrl\":\"$BASE\"}")
expect_in "$t" '"ok":true' "test of B"
expect_in "$t" '"message_code":"success"' "test of B"

"$INVOKE" switch_api_profile "{\"id\":\"$ID_A\"}" >/dev/null || fail "switch to A"
"$INVOKE" switch_api_profile "{\"id\":\"$ID_B\"}" >/dev/null || fail "switch to B"
active=$("$INVOKE" get_active_api_profile)
expect_in "$active" "\"id\":\"$ID_B\"" "active profile"
[ -f "$CLAUDE_CONFIG_DIR/.credentials.json.official-backup" ] || fail "the official login was not set aside"

# The real agent, started the way the workbench starts it: the applied files
# plus the agent environment (proxy variables only; none are configured here).
agent_env=$("$INVOKE" get_proxy_env '{"toolId":"claude-code"}')
[ "$agent_env" = "{}" ] || fail "unexpected agent environment: $agent_env"
: >"$WORK/requests.jsonl"
out=$(cd "$WORK" && CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 timeout 180 \
  "$CLAUDE" -p "hi" </dev/null 2>&1)
rc=$?
python3 - "$WORK/requests.jsonl" "$KEY_A" "$KEY_B" <<'PY' || fail "the stand-in did not see the chosen key (claude said: $out)"
import json, sys
path, key_a, key_b = sys.argv[1:]
reqs = [json.loads(l) for l in open(path) if l.strip()]
msgs = [r for r in reqs if r["method"] == "POST" and r["path"].split("?")[0] == "/v1/messages"]
keys = {r["headers"].get("x-api-key") or r["headers"].get("authorization", "").removeprefix("Bearer ") for r in msgs}
print("messages requests:", len(msgs))
sys.exit(0 if msgs and keys == {key_b} and key_a not in keys else 1)
PY
[ $rc -eq 0 ] || fail "claude -p ended with $rc: $out"
expect_in "$out" "hello from the stand-in" "claude's answer"

# Back to the official login: the key variables go and the login returns.
"$INVOKE" switch_api_profile '{}' >/dev/null || fail "switch to the official login"
expect_in "$(cat "$CLAUDE_CONFIG_DIR/.credentials.json")" "official-login" "official login restored"
grep -q ANTHROPIC_API_KEY "$CLAUDE_CONFIG_DIR/settings.json" && fail "the key stayed in settings.json"
echo "PASS"
