#!/bin/bash
# Agents that drive agents, in the real window: through the official MCP SDK
# client on the program's companion (as an agent started by the workbench,
# with its session's id), an orchestrating session opens its own tab, starts
# the real Claude Code in a fixture project with a first prompt, registers a
# watcher and is woken when the Claude Code session finishes: the wake-up is
# typed into the orchestrator's own terminal. Then it queues a follow-up
# message into the running session, reads the status and the tree of who
# started whom, and presses a key there. A message and a first prompt that
# start with Claude Code's shell-mode "!" (or its command "/") reach the model
# as prompts and create none of the files they name. Claude Code answers through the
# stand-in Messages API on loopback. Before that, the window's report row
# answers through brinvel-invoke in a fresh HOME. Driven by
# tests/e2e/agent_sessions_driver.mjs through WebKitWebDriver under Xvfb.
# Everything started here is stopped here, by process id.
set -u
WORK=$(mktemp -d /tmp/brinvel-agent-sessions.XXXXXX)
pids=()
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "agent_sessions_window: FAIL: $*"; exit 1; }
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
LIB="$HERE/lib"
source "$LIB/peers.bash" || exit 1
source "$LIB/procs.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1
BIN="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"

# ---- the report row in a fresh HOME ----------------------------------------------
mkdir -p "$WORK/fresh"
fresh() { HOME="$WORK/fresh" XDG_DATA_HOME="$WORK/fresh/data" BRINVEL_LOG_DIR="$WORK/fresh/logs" timeout 60 "$BIN/brinvel-invoke" "$@"; }
cases=(
  '{"report":{"sessions":[{"sessionId":"a","alive":true,"responding":true}],"watchers":[],"watcherEvents":[]}}|true'
  '{"report":"{\"sessions\":[]}"}|true'
  '{"report":{"sessions":{"a":1}}}|false'
  '{"report":"not json"}|false'
)
for c in "${cases[@]}"; do
  got=$(fresh report_session_runtime "${c%|*}" 2>"$WORK/fresh.err") || fail "report_session_runtime ${c%|*}: $(cat "$WORK/fresh.err")"
  [ "$got" = "${c##*|}" ] || fail "report_session_runtime ${c%|*} answered $got, not ${c##*|}"
done

# ---- the peers ------------------------------------------------------------------
install_agents "$WORK/agents" @anthropic-ai/claude-code @modelcontextprotocol/sdk
AGENTS="$WORK/agents/node_modules/.bin"
[ -x "$AGENTS/claude" ] || fail "no claude after the install"
cp "$LIB/mcp_tools_client.mjs" "$WORK/agents/"
python3 "$LIB/anthropic_standin.py" "$WORK/port" "$WORK/requests.jsonl" 2>"$WORK/standin.log" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in API's port" test -s "$WORK/port"
[ -s "$WORK/port" ] || fail "the stand-in API did not start: $(cat "$WORK/standin.log")"

# A desktop session of its own: the login shell's PATH finds the agents;
# configuration, temporary files and logs are private to the test. The
# orchestrating agent's terminal is the one shell the window opens here: it
# keeps what is typed into it in the inbox, for the test to read.
mkdir -p "$WORK/home" "$WORK/tmp" "$WORK/project" "$WORK/orchestrator" "$WORK/claude"
chmod 700 "$WORK/tmp"
cat >"$WORK/shell" <<SH
#!/bin/sh
if [ "\$1" = "-ilc" ]; then echo "PATH=$AGENTS:$(dirname "$(command -v node)"):/usr/bin:/bin"; exit 0; fi
exec cat >>"$WORK/inbox"
SH
chmod +x "$WORK/shell"
export HOME="$WORK/home" SHELL="$WORK/shell" TMPDIR="$WORK/tmp" XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export XDG_DATA_HOME="$WORK/xdg/data" XDG_CACHE_HOME="$WORK/xdg/cache" XDG_CONFIG_HOME="$WORK/xdg/config"
unset LC_ALL LC_MESSAGES LANGUAGE BRINVEL_SUPERVISED BRINVEL_RPC_ENDPOINT BRINVEL_TOKEN BRINVEL_SESSION_ID
unset BRINVEL_PTY_HOST_ENDPOINT BRINVEL_PTY_HOST_AUTO
# A user's terminal does not carry the CI runner's CI=true, under which the agents draw their screens another way.
unset CI CONTINUOUS_INTEGRATION
export CLAUDE_CONFIG_DIR="$WORK/claude"
printf '{"hasCompletedOnboarding":true,"projects":{"%s":{"hasTrustDialogAccepted":true,"hasCompletedProjectOnboarding":true}}}\n' \
  "$WORK/project" >"$CLAUDE_CONFIG_DIR/.claude.json"
export PATH="$AGENTS:$PATH"
unset ANTHROPIC_BASE_URL ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
printf 'int main(void) { return 0; }\n' >"$WORK/project/main.c"

# The stand-in's address and key reach Claude Code the way a user's do: through the active profile.
call() { timeout 120 "$BIN/brinvel-invoke" "$@" 2>"$WORK/invoke.err" || fail "$1: $(cat "$WORK/invoke.err")"; }
profile=$(call create_api_profile "{\"name\":\"stand-in\",\"provider\":\"anthropic\",\"apiKey\":\"sk-standin\",\"baseUrl\":\"http://127.0.0.1:$(cat "$WORK/port")\",\"model\":\"standin-model\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])') || fail "create the profile"
[ "$(call switch_api_profile "{\"id\":\"$profile\"}")" = null ] || fail "switch to the stand-in profile"

source "$LIB/window_session.bash" || exit 1
run_window_driver agent_sessions_driver.mjs "$XDG_DATA_HOME/com.quendal.tauri/mcp-rpc.json" "$WORK/agents" "$BIN/brinvel-mcp" \
  "$WORK/orchestrator" "$WORK/project" "$WORK/requests.jsonl" "$WORK/inbox"
echo "agent_sessions_window: ok"
