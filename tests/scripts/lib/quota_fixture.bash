# The quota fixture shared by the quota scripts: the real Codex from npm, the
# stand-in Codex backend and the stand-in quota services on loopback, a fresh
# home with a login of Claude Code, Codex, Grok and Kimi Code, the OpenCode Go
# key, the settings that point the probes at the stand-ins, and a MiniMax
# profile (MM_ID). The caller sets WORK, PIDS, LIB and fail, and sources
# peers.bash and npm_agents.bash first; CALL_TIMEOUT bounds each call.
source "$LIB/procs.bash" || exit 1
install_agents "$WORK/agents" @openai/codex
CODEX="$WORK/agents/node_modules/.bin/codex"
[ -x "$CODEX" ] || fail "no codex executable after the install"

# Started in this shell (not in a command substitution), so that its pid
# reaches PIDS and the caller's clean-up stops it.
start() { # name command...
  local name=$1; shift
  "$@" >"$WORK/$name.port" 2>"$WORK/$name.err" &
  PIDS+=($!)
  wait_started "$!" "the $name stand-in's port" test -s "$WORK/$name.port"
}
start backend python3 "$LIB/responses_standin.py" "Hello."
BACKEND=$(head -1 "$WORK/backend.port")
[ -n "$BACKEND" ] || fail "the Codex backend stand-in did not start: $(cat "$WORK/backend.err")"
start quota python3 "$LIB/quota_standin.py" --log "$WORK/quota.log"
QUOTA=$(head -1 "$WORK/quota.port")
[ -n "$QUOTA" ] || fail "the quota stand-in did not start: $(cat "$WORK/quota.err")"
ORIGIN="http://127.0.0.1:$QUOTA"

mkdir -p "$WORK/home" "$WORK/claude" "$WORK/codex" "$WORK/grok" "$WORK/kimi/credentials" "$WORK/data"
export HOME="$WORK/home" CLAUDE_CONFIG_DIR="$WORK/claude" CODEX_HOME="$WORK/codex" GROK_HOME="$WORK/grok" \
  KIMI_CODE_HOME="$WORK/kimi" XDG_DATA_HOME="$WORK/data" BRINVEL_LOG_DIR="$WORK/logs" \
  OPENCODE_GO_API_KEY="oc-test-key" PATH="$(dirname "$CODEX"):$PATH"
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
call() { timeout "${CALL_TIMEOUT:-180}" "$INVOKE" "$@" 2>/dev/null; }

# The logins, as each agent keeps it.
python3 - "$WORK" <<'PY'
import base64, datetime, json, sys, time
w = sys.argv[1]
def seg(o): return base64.urlsafe_b64encode(json.dumps(o).encode()).decode().rstrip("=")
def put(path, obj):
    with open(path, "w") as f: json.dump(obj, f)
far = int(time.time() * 1000) + 30 * 86400000
put(w + "/claude/.credentials.json", {"claudeAiOauth": {"accessToken": "at-claude", "refreshToken": "rt",
    "expiresAt": far, "refreshTokenExpiresAt": far, "subscriptionType": "max"}})
put(w + "/claude/.claude.json", {"oauthAccount": {"emailAddress": "Claude@Example.org"}})
claims = {"email": "codex@example.org", "exp": int(time.time()) + 86400,
          "https://api.openai.com/auth": {"chatgpt_plan_type": "plus", "chatgpt_account_id": "acct-1"}}
put(w + "/codex/auth.json", {"OPENAI_API_KEY": None, "last_refresh": datetime.datetime.utcnow().isoformat() + "Z",
    "tokens": {"id_token": seg({"alg": "none"}) + "." + seg(claims) + ".sig", "access_token": "at-codex",
               "refresh_token": "rt-codex", "account_id": "acct-1"}})
put(w + "/grok/auth.json", {"main": {"key": "grok-key", "email": "grok@example.org", "auth_mode": "oauth"}})
put(w + "/kimi/credentials/kimi-code.json",
    {"access_token": seg({"alg": "none"}) + "." + seg({"user_id": "kimi-user-7"}) + ".sig"})
PY
chmod 600 "$WORK"/claude/.credentials.json "$WORK"/codex/auth.json
printf 'chatgpt_base_url = "http://127.0.0.1:%s/backend-api/"\n' "$BACKEND" >"$WORK/codex/config.toml"

for kv in "quota.claudeApiBaseUrl=$ORIGIN" "agents.kimiAccountBaseUrl=$ORIGIN/coding/v1" \
          "quota.minimaxBaseUrl=$ORIGIN" "quota.opencodeBaseUrl=$ORIGIN" "agents.grokBillingBaseUrl=$ORIGIN/v1"; do
  out=$(call set_setting "{\"key\":\"${kv%%=*}\",\"value\":\"${kv#*=}\"}")
  [ "$out" = "null" ] || fail "set_setting $kv: $out"
done
out=$(call create_api_profile '{"name":"mm","provider":"minimax","apiKey":"mm-key","baseUrl":"https://api.minimax.io/anthropic"}')
MM_ID=$(echo "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' 2>/dev/null) \
  || fail "create_api_profile: $out"

