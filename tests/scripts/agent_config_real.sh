#!/bin/bash
# The real Gemini CLI and OpenCode read the files brinvel-invoke writes for
# them: a Gemini profile applied through the commands makes the real gemini
# ask a loopback stand-in of the Gemini API for the profile's model with the
# profile's key; an OpenCode gateway profile makes the real opencode list the
# gateway's model, and the reused Claude Code key shows up among its
# credentials. Nothing leaves the machine.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
WORK=$(mktemp -d)
STANDIN_PID=""
cleanup() {
  [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
expect_in() { # text fragment what
  case "$1" in *"$2"*) ;; *) fail "$3: expected [$2] in [$1]";; esac
}
json_field() { # json key
  python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"
}

source "$SCRIPT_DIR/lib/npm_agents.bash" || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1
install_agents "$WORK/agents" @google/gemini-cli opencode-ai
AGENTS="$WORK/agents/node_modules/.bin"
[ -x "$AGENTS/gemini" ] && [ -x "$AGENTS/opencode" ] || fail "gemini or opencode missing after the install"

mkdir -p "$WORK/home" "$WORK/project"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs"
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" CLAUDE_CONFIG_DIR="$WORK/claude"
unset GEMINI_HOME GEMINI_API_KEY GOOGLE_API_KEY OPENAI_API_KEY ANTHROPIC_API_KEY

# An agent's run ends by itself: its ceiling is a hang's only (at load 40
# Gemini CLI printed its answer and was still ending after two minutes), and
# a failure says how it ended (124: the ceiling).
agent_run() { timeout 900 "$@" 2>&1; }

# ---- Gemini CLI: the profile's model and key mode in settings.json, its key in the environment.
python3 "$SCRIPT_DIR/lib/gemini_standin.py" "$WORK/gemini.log" >"$WORK/gemini.port" &
STANDIN_PID=$!
# The stand-in writes its port once it listens; the ceiling is a hang's.
wait_for 300 "the Gemini stand-in's port" test -s "$WORK/gemini.port"
PORT=$(head -1 "$WORK/gemini.port")
[ -n "$PORT" ] || fail "the Gemini stand-in did not start"

out=$("$INVOKE" create_gemini_api_profile "{\"name\":\"Stand-in\",\"provider\":\"google\",\"apiKey\":\"key-of-profile\",\"baseUrl\":\"http://127.0.0.1:$PORT\",\"model\":\"gemini-standin-model\",\"useProxy\":false}") \
  || fail "create_gemini_api_profile: $out"
id=$(json_field "$out" id)
out=$("$INVOKE" switch_gemini_api_profile "{\"id\":\"$id\"}") || fail "switch_gemini_api_profile: $out"
settings=$(cat "$HOME/.gemini/settings.json")
expect_in "$settings" '"selectedType": "gemini-api-key"' "gemini settings"
env_json=$("$INVOKE" get_gemini_active_env) || fail "get_gemini_active_env: $env_json"
key=$(json_field "$env_json" GEMINI_API_KEY)
base=$(json_field "$env_json" GOOGLE_GEMINI_BASE_URL)
answer=$(cd "$WORK/project" && GEMINI_CLI_TRUST_WORKSPACE=true GEMINI_API_KEY="$key" GOOGLE_GEMINI_BASE_URL="$base" \
  agent_run "$AGENTS/gemini" -p "ping" </dev/null) || fail "gemini refused the written settings (exit status $?): $answer"
expect_in "$answer" "pong from stand-in" "gemini answer"
expect_in "$(cat "$WORK/gemini.log")" '"path": "/v1beta/models/gemini-standin-model:' "the model gemini asked for"
expect_in "$(cat "$WORK/gemini.log")" '"key": "key-of-profile"' "the key gemini sent"
status=$("$INVOKE" get_gemini_auth_status) || fail "get_gemini_auth_status: $status"
expect_in "$status" '"mode":"api_key"' "gemini status"

# ---- OpenCode: a gateway profile becomes a provider entry of opencode.json.
out=$("$INVOKE" create_opencode_api_profile '{"name":"Gateway","provider":"custom","apiKey":"sk-gw","baseUrl":"http://127.0.0.1:9/","model":" gw-model ","useProxy":false}') \
  || fail "create_opencode_api_profile: $out"
id=$(json_field "$out" id)
out=$("$INVOKE" switch_opencode_api_profile "{\"id\":\"$id\"}") || fail "switch_opencode_api_profile: $out"
model=$("$INVOKE" get_opencode_active_model) || fail "get_opencode_active_model: $model"
model=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]))' "$model")
provider=${model%%/*}
case "$provider" in brinvel-????????) ;; *) fail "model reference $model";; esac
expect_in "$(cat "$XDG_CONFIG_HOME/opencode/opencode.json")" '"baseURL": "http://127.0.0.1:9/v1"' "opencode.json"
listed=$(cd "$WORK/project" && OPENCODE_DISABLE_MODELS_FETCH=1 agent_run "$AGENTS/opencode" models "$provider") \
  || fail "opencode refused the written opencode.json (exit status $?): $listed"
expect_in "$listed" "$model" "opencode's model list"

# The reused Claude Code key is copied into OpenCode's auth.json, which opencode reads.
mkdir -p "$CLAUDE_CONFIG_DIR"
echo '{"env":{"ANTHROPIC_API_KEY":"sk-ant-from-claude"}}' >"$CLAUDE_CONFIG_DIR/settings.json"
out=$("$INVOKE" create_opencode_api_profile '{"name":"Reuse","provider":"_claude_reuse","apiKey":"","baseUrl":"","model":"","useProxy":false}') \
  || fail "create reuse profile: $out"
id=$(json_field "$out" id)
"$INVOKE" switch_opencode_api_profile "{\"id\":\"$id\"}" >/dev/null || fail "switch to the reuse profile"
env_json=$("$INVOKE" get_opencode_active_env) || fail "get_opencode_active_env: $env_json"
expect_in "$env_json" '"__OPENCODE_PROFILE_MODEL__":"anthropic/claude-opus-4-6"' "opencode session environment"
[ "$(stat -c %a "$XDG_DATA_HOME/opencode/auth.json")" = 600 ] || fail "opencode auth.json is not private"
creds=$(cd "$WORK/project" && agent_run "$AGENTS/opencode" auth list) || fail "opencode auth list (exit status $?): $creds"
expect_in "$creds" "Anthropic" "opencode credentials"
expect_in "$creds" "1 credentials" "opencode credential count"
# The gateway entry went with the switch.
case "$(cat "$XDG_CONFIG_HOME/opencode/opencode.json")" in *'"brinvel-'*) fail "a managed entry was left behind";; esac

# A plain provider's key is a login OpenCode reads, beside the others.
out=$("$INVOKE" create_opencode_api_profile '{"name":"Seek","provider":"deepseek","apiKey":"sk-ds-profile","baseUrl":"","model":"deepseek-chat","useProxy":false}') \
  || fail "create deepseek profile: $out"
id=$(json_field "$out" id)
"$INVOKE" switch_opencode_api_profile "{\"id\":\"$id\"}" >/dev/null || fail "switch to the deepseek profile"
creds=$(cd "$WORK/project" && agent_run "$AGENTS/opencode" auth list) || fail "opencode auth list (exit status $?): $creds"
expect_in "$creds" "DeepSeek" "opencode credentials after a plain profile"
expect_in "$creds" "2 credentials" "opencode credential count after a plain profile"
echo "PASS"
