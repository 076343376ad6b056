#!/bin/bash
# The real Codex, installed from the npm registry into a temporary prefix,
# against what the workbench writes into its home: every config.toml that the
# configuration rows write is read back by the real `codex` (its reader must
# accept it), a login is saved, switched and set aside with 0600 files, and
# the rate limits come from the real `codex app-server` answering
# account/rateLimits/read against the stand-in backend on loopback.
set -u
WORK=$(mktemp -d)
STANDIN_PID=""
cleanup() {
  [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/peers.bash" || exit 1

source "$LIB/npm_agents.bash" || exit 1
install_agents "$WORK/agents" @openai/codex
CODEX="$WORK/agents/node_modules/.bin/codex"
[ -x "$CODEX" ] || fail "no codex executable after the install"

python3 "$LIB/responses_standin.py" "Hello." >"$WORK/port" 2>"$WORK/standin.err" &
STANDIN_PID=$!
wait_started "$STANDIN_PID" "the stand-in's port" test -s "$WORK/port"
PORT=$(head -1 "$WORK/port")
[ -n "$PORT" ] || fail "the stand-in did not start: $(cat "$WORK/standin.err")"

mkdir -p "$WORK/codex" "$WORK/home"
export HOME="$WORK/home" CODEX_HOME="$WORK/codex" BRINVEL_LOG_DIR="$WORK/logs" PATH="$(dirname "$CODEX"):$PATH"
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
# A hang's ceiling: the one-shot app-server alone may take tens of seconds to start on a busy machine.
call() { timeout "${BRINVEL_TEST_HANG_S:-300}" "$INVOKE" "$@" 2>&1; }

# A ChatGPT login: an ID token with the account's claims, refreshed just now.
python3 - "$WORK/codex/auth.json" <<'PY'
import base64, datetime, json, sys, time
def seg(o): return base64.urlsafe_b64encode(json.dumps(o).encode()).decode().rstrip("=")
claims = {"email": "first@example.org", "exp": int(time.time()) + 86400, "name": "First",
          "https://api.openai.com/auth": {"chatgpt_plan_type": "plus", "chatgpt_account_id": "acct-first"}}
token = seg({"alg": "none"}) + "." + seg(claims) + ".sig"
auth = {"OPENAI_API_KEY": None, "last_refresh": datetime.datetime.utcnow().isoformat() + "Z",
        "tokens": {"id_token": token, "access_token": "at-first", "refresh_token": "rt-first", "account_id": "acct-first"}}
open(sys.argv[1], "w").write(json.dumps(auth))
PY
chmod 600 "$WORK/codex/auth.json"
printf 'chatgpt_base_url = "http://127.0.0.1:%s/backend-api/"\n' "$PORT" >"$WORK/codex/config.toml"

# The real reader accepts the file as it is now.
codex_reads() {
  out=$(timeout "${BRINVEL_TEST_HANG_S:-300}" "$CODEX" mcp list --json 2>&1) || { echo "$out" | grep -v WARNING | head -20; cat "$CODEX_HOME/config.toml"; fail "codex refused the config.toml written by $1"; }
  echo "$out"
}
codex_reads "the fixture" >/dev/null

# Rate limits through a one-shot app-server against the stand-in backend.
out=$(call get_codex_rate_limits '{}')
case "$out" in *'"source":"appServer"'*) ;; *) fail "rate limits: $out";; esac
case "$out" in *'"fiveHour":{"usedPercent":42.0,"windowMinutes":300.0'*|*'"fiveHour":{"usedPercent":42,"windowMinutes":300'*) ;; *) fail "five-hour window: $out";; esac
case "$out" in *'"weekly":{"usedPercent":7'*) ;; *) fail "weekly window: $out";; esac
case "$out" in *'"balance":"12.5"'*) ;; *) fail "credits: $out";; esac
echo "rate limits: $out"
pgrep -f "$CODEX app-server" >/dev/null && fail "the one-shot app-server child is still running"

# Auth status and account info of the login.
out=$(call get_codex_auth_status '{}')
case "$out" in *'"mode":"oauth","hasValidAuth":true,"authFileExists":true'*) ;; *) fail "auth status: $out";; esac
out=$(call get_codex_account_info '{}')
case "$out" in *'"email":"first@example.org","plan":"plus","name":"First","accountId":"acct-first"'*) ;; *) fail "account info: $out";; esac

# MCP servers with texts that need escaping, each file read by the real Codex.
call add_codex_mcp_server '{"name":"tools \"q\"","command":"/bin/echo","args":["a\"b","line\nbreak","tab\there","back\\slash"],"env":{"K":"v\u0001x"}}' | grep -q '^null$' \
  || fail "add stdio server"
codex_reads "add_codex_mcp_server" | grep -q 'tools \\"q\\"' || fail "codex does not list the stdio server"
call add_http_codex_mcp_server '{"name":"web","serverType":"http","url":"http://127.0.0.1:1/mcp","headers":{"X-Key":"a\"b"}}' | grep -q '^null$' \
  || fail "add http server"
# Codex sends the headers the program wrote.
codex_reads "add_http_codex_mcp_server" | python3 -c '
import json, sys
text = sys.stdin.read()
listed = json.loads(text[text.index("\n[") + 1:] if not text.startswith("[") else text)
web = [s for s in listed if s["name"] == "web"][0]
assert web["transport"]["http_headers"] == {"X-Key": "a\"b"}, web' || fail "codex does not send the headers of the http server"
call toggle_codex_mcp_server '{"name":"web","disabled":true}' | grep -q '^null$' || fail "toggle"
# Codex itself must see the server off: it reads "enabled", not "disabled".
codex_enabled() { # name
  # Codex's own warnings come before the list.
  codex_reads "toggle_codex_mcp_server" | python3 -c '
import json, sys
text = sys.stdin.read()
listed = json.loads(text[text.index("\n[") + 1:] if not text.startswith("[") else text)
print([s["enabled"] for s in listed if s["name"] == sys.argv[1]])' "$1"
}
[ "$(codex_enabled web)" = "[False]" ] || fail "codex still loads the switched-off server: $(codex_enabled web)"
call toggle_codex_mcp_server '{"name":"web","disabled":false}' | grep -q '^null$' || fail "toggle on"
[ "$(codex_enabled web)" = "[True]" ] || fail "codex does not load the switched-on server"
call toggle_codex_mcp_server '{"name":"web","disabled":true}' | grep -q '^null$' || fail "toggle off again"
# A name or env key with a line break is refused with its text; Codex still starts on the file.
out=$(call add_codex_mcp_server '{"name":"two\nlines","command":"/bin/true","args":[],"env":{}}')
case "$out" in *'含换行或控制字符'*) ;; *) fail "a name with a line break: $out";; esac
out=$(call add_codex_mcp_server '{"name":"envkey","command":"/bin/true","args":[],"env":{"A\nB":"v"}}')
case "$out" in *'含换行或控制字符'*) ;; *) fail "an env key with a line break: $out";; esac
codex_reads "the refused adds" | grep -q '"name": "envkey"' && fail "the refused server was written"
call update_codex_mcp_server '{"originalName":"tools \"q\"","name":"tools","command":"/bin/true","args":[],"env":{}}' | grep -q '^null$' || fail "update"
codex_reads "update_codex_mcp_server" >/dev/null
out=$(call list_codex_mcp_servers '{}')
case "$out" in *'"name":"tools","command":"/bin/true"'*'"name":"web"'*'"disabled":true,"server_type":"http"'*) ;; *) fail "list: $out";; esac

# Profiles: an API-key profile applied, the login saved and switched back.
out=$(call import_codex_oauth_as_profile '{"name":"First account"}')
FIRST=$(echo "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])') || fail "import: $out"
# A profile of blank fields is refused with the field to fill, and none is made.
for blank in '{"name":" ","provider":"","apiKey":"","baseUrl":"","model":""}' \
             '{"name":"Named","provider":"","apiKey":"  ","baseUrl":"","model":""}'; do
  out=$(call create_codex_api_profile "$blank") && fail "a blank profile was created: $out"
  echo "$out" | grep -Eq '档案名称不能为空|API Key 不能为空' || fail "a blank profile's refusal: $out"
done
call list_codex_api_profiles '{}' | python3 -c 'import json,sys; n=[p["name"] for p in json.load(sys.stdin)]; sys.exit(0 if "Named" not in n and " " not in n else 1)' \
  || fail "a refused blank profile was stored"
out=$(call create_codex_api_profile '{"name":"Key","provider":"openai","apiKey":"sk-test","baseUrl":"http://127.0.0.1:9/v1","model":"glm-4.6"}')
KEY=$(echo "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])') || fail "create: $out"
call switch_codex_api_profile "{\"id\":\"$KEY\"}" | grep -q '^null$' || fail "switch to the key profile"
codex_reads "switch_codex_api_profile (API key)" >/dev/null
grep -q 'model_provider = "openai-custom"' "$CODEX_HOME/config.toml" || fail "provider id: $(cat "$CODEX_HOME/config.toml")"
grep -q 'model_context_window = 200000' "$CODEX_HOME/config.toml" || fail "context window"
grep -q '\[mcp_servers.web\]' "$CODEX_HOME/config.toml" || fail "a switch lost the MCP servers"
[ "$(stat -c %a "$CODEX_HOME/auth.json")" = 600 ] || fail "auth.json mode after the switch"
grep -q '"OPENAI_API_KEY": "sk-test"' "$CODEX_HOME/auth.json" || fail "key not written"
ls "$CODEX_HOME"/auth.json.bak.* >/dev/null 2>&1 || fail "no backup of the login before the switch"
for f in "$CODEX_HOME"/auth.json.bak.*; do [ "$(stat -c %a "$f")" = 600 ] || fail "backup $f is not 0600"; done
call switch_codex_api_profile "{\"id\":\"$FIRST\"}" | grep -q '^null$' || fail "switch to the login"
codex_reads "switch_codex_api_profile (login)" >/dev/null
grep -q 'acct-first' "$CODEX_HOME/auth.json" || fail "login not written back"
grep -q 'model_provider' "$CODEX_HOME/config.toml" && fail "login switch kept the model override"
call set_codex_api_config '{"apiConfig":{"base_url":"http://127.0.0.1:9/v1","api_key":"","model":"deepseek-chat","model_provider":"Stand \"in\""}}' \
  | grep -q '^null$' || fail "set_codex_api_config"
codex_reads "set_codex_api_config" >/dev/null

# A second account: the first is set aside, saved, and its file goes only then.
out=$(call prepare_new_codex_login '{}')
case "$out" in *'"silentImported":true,"hadPrevious":true'*) ;; *) fail "prepare: $out";; esac
[ -f "$CODEX_HOME/auth.json.adding-new" ] && [ ! -f "$CODEX_HOME/auth.json" ] || fail "prepare did not set the login aside"
out=$(call finalize_new_codex_login '{}')
case "$out" in *"尚未检测到新登录的凭证"*) ;; *) fail "finalize before a login: $out";; esac
[ -f "$CODEX_HOME/auth.json.adding-new" ] || fail "a failed finalize lost the set-aside login"
sed 's/acct-first/acct-second/g' "$CODEX_HOME/auth.json.adding-new" >"$CODEX_HOME/auth.json"
out=$(call finalize_new_codex_login '{"name":"Second"}')
case "$out" in *'"name":"Second"'*'"is_active":true'*) ;; *) fail "finalize: $out";; esac
[ -f "$CODEX_HOME/auth.json.adding-new" ] && fail "the saved set-aside login was kept"
out=$(call list_codex_api_profiles '{}')
case "$out" in *'"First account"'*'"Second"'*) ;; *) fail "profiles: $out";; esac
call switch_codex_api_profile '{}' | grep -q '^null$' || fail "switch to none"
[ "$(cat "$CODEX_HOME/auth.json")" = "{}" ] || fail "no profile leaves auth.json {}"
codex_reads "switch_codex_api_profile (none)" >/dev/null

# An unparsable config.toml is refused, never rewritten.
printf 'model = "broken\n' >"$CODEX_HOME/config.toml"
out=$(call add_codex_mcp_server '{"name":"x","command":"y","args":[],"env":{}}')
case "$out" in *"解析 config.toml 失败"*) ;; *) fail "broken config: $out";; esac
[ "$(cat "$CODEX_HOME/config.toml")" = 'model = "broken' ] || fail "a broken config.toml was rewritten"
echo "ok"
