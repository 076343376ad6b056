#!/usr/bin/env bash
# The rotation of API profiles from the real program window: the real Claude
# Code chats through the API profile "used up", whose key the stand-in
# Messages API refuses with a usage-limit error; the chat view asks the
# rotation rows for the next profile, switches to "spare", logs the switch and
# resumes the session there with the resume prompt, which the stand-in then
# answers under the spare key. The same for a Codex thread on the real
# app-server: the stand-in Responses API refuses the Codex profile "used up",
# the Codex view switches Codex to "spare", logs it, starts the app-server
# again and resumes the thread with the resume prompt. Then the chat's
# session resumed from the library in a terminal, the real Claude Code there
# under the used-up profile again: its refusal on screen switches to "spare"
# and the session goes on in a new tab with the resume prompt. Driven by
# tests/e2e/rotation_driver.mjs through WebKitWebDriver under Xvfb.
# Everything started here is stopped here, by process id.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
fail() { echo "quota_rotation_window: FAIL: $*"; exit 1; }

bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
binary="$bin_dir/brinvel"
require_window "$binary"

WORK=$(mktemp -d /tmp/brinvel-rotation-window.XXXXXX)
work=$WORK
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
source "$here/lib/window_session.bash" || exit 1

# The npm cache stays the user's (read before HOME becomes private).
source "$here/lib/npm_agents.bash" || exit 1
install_agents "$work/agents" @anthropic-ai/claude-code @openai/codex
agents="$work/agents/node_modules/.bin"
[ -x "$agents/claude" ] || fail "no claude after the install"
[ -x "$agents/codex" ] || fail "no codex after the install"

STANDIN_EXHAUSTED_KEY=sk-used-up python3 "$here/lib/anthropic_standin.py" "$work/port" "$work/requests.jsonl" 2>"$work/standin.log" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in API's port" test -s "$work/port"
[ -s "$work/port" ] || fail "the stand-in API did not start: $(cat "$work/standin.log")"
STANDIN_EXHAUSTED_KEY=sk-used-up STANDIN_KEY_LOG="$work/codex-requests.jsonl" \
  python3 "$here/lib/responses_standin.py" "Hello from the stand-in." >"$work/codex-port" 2>"$work/codex-standin.log" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in Responses API's port" test -s "$work/codex-port"
[ -s "$work/codex-port" ] || fail "the stand-in Responses API did not start: $(cat "$work/codex-standin.log")"

# A desktop session of its own, inherited by the program from the driver:
# the agents are found through the login shell (a stub that prints the PATH),
# their configuration, the guard's exchange directory and the logs are private.
mkdir -p "$work/home" "$work/tmp" "$work/project" "$work/codex" "$work/xdg/data" "$work/xdg/cache" "$work/xdg/config"
chmod 700 "$work/tmp"
printf '#!/bin/sh\necho "PATH=%s:%s"\n' "$agents" "$(dirname "$(command -v node)"):/usr/bin:/bin" >"$work/shell"
chmod +x "$work/shell"
export HOME="$work/home" SHELL="$work/shell" TMPDIR="$work/tmp" BRINVEL_LOG_DIR="$work/logs"
# The rows called below and the window share these folders (the window's helper sets the same).
export XDG_DATA_HOME="$work/xdg/data" XDG_CACHE_HOME="$work/xdg/cache" XDG_CONFIG_HOME="$work/xdg/config"
export LANG=en_US.UTF-8
unset LC_ALL LC_MESSAGES LANGUAGE
# A user's terminal does not carry the CI runner's CI=true, under which the
# agents draw their screens another way.
unset CI CONTINUOUS_INTEGRATION
export CLAUDE_CONFIG_DIR="$work/claude" CODEX_HOME="$work/codex"
# Claude Code in a terminal starts at its prompt: its first-run screens are
# done and the project is trusted (the program adds the keys it approves).
mkdir -p "$CLAUDE_CONFIG_DIR"
printf '{"hasCompletedOnboarding":true,"projects":{"%s":{"hasTrustDialogAccepted":true,"hasCompletedProjectOnboarding":true}}}\n' \
  "$work/project" >"$CLAUDE_CONFIG_DIR/.claude.json"
# A terminal starts the agent by its name, found on the desktop session's PATH.
export PATH="$agents:$PATH"
# The profiles carry the address and the keys: nothing in the environment competes with them.
unset ANTHROPIC_BASE_URL ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY OPENAI_BASE_URL
api="http://127.0.0.1:$(cat "$work/port")"
codex_api="http://127.0.0.1:$(head -1 "$work/codex-port")/v1"
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
# As root the tool refuses to skip its permission prompts unless it is told
# that it runs in a sandbox; everything it touches here is a throwaway directory.
if [ "$(id -u)" = 0 ]; then export IS_SANDBOX=1; fi

invoke="$bin_dir/brinvel-invoke"
# A row ends by itself (the ceiling is a hang's); a failed one says why, so
# that a script stopped by it (set -e) does not end without a word.
call() {
  timeout 600 "$invoke" "$@" 2>"$work/call.err" ||
    { echo "quota_rotation_window: FAIL: $1 (exit status $?): $(cat "$work/call.err")" >&2; return 1; }
}
id_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
used=$(call create_api_profile "{\"name\":\"used up\",\"provider\":\"anthropic\",\"apiKey\":\"sk-used-up\",\"baseUrl\":\"$api\",\"model\":\"standin-model\"}" | id_of) \
  || fail "create the used-up profile"
spare=$(call create_api_profile "{\"name\":\"spare\",\"provider\":\"anthropic\",\"apiKey\":\"sk-spare\",\"baseUrl\":\"$api\",\"model\":\"standin-model\"}" | id_of) \
  || fail "create the spare profile"
[ "$(call switch_api_profile "{\"id\":\"$used\"}")" = "null" ] || fail "switch to the used-up profile"
codex_used=$(call create_codex_api_profile "{\"name\":\"used up\",\"provider\":\"openai\",\"apiKey\":\"sk-used-up\",\"baseUrl\":\"$codex_api\",\"model\":\"standin-model\"}" | id_of) \
  || fail "create the used-up Codex profile"
codex_spare=$(call create_codex_api_profile "{\"name\":\"spare\",\"provider\":\"openai\",\"apiKey\":\"sk-spare\",\"baseUrl\":\"$codex_api\",\"model\":\"standin-model\"}" | id_of) \
  || fail "create the spare Codex profile"
[ "$(call switch_codex_api_profile "{\"id\":\"$codex_used\"}")" = "null" ] || fail "switch Codex to the used-up profile"
for tool in claude-code codex; do
  out=$(call set_rotation_config "{\"config\":{\"workspace_id\":\"local\",\"tool_id\":\"$tool\",\"enabled\":true,\"max_switches_per_hour\":3,\"resume_prompt\":\"\",\"preflight_check\":true,\"proactive_enabled\":false,\"proactive_threshold\":95}}")
  [ "$out" = "null" ] || fail "rotation config of $tool: $out"
done
# The switch from one profile to another, with a session, in the agent's rotation log.
logged_switch() {
  local log
  log=$(call list_rotation_log "{\"workspaceId\":\"local\",\"toolId\":\"$1\"}")
  python3 - "$log" "$2" "$3" <<'PY' || { echo "quota_rotation_window: FAIL: rotation log of $1: $log"; return 1; }
import json, sys
entries = json.loads(sys.argv[1])
assert any(e["from_profile"] == sys.argv[2] and e["to_profile"] == sys.argv[3] and e["outcome"] == "switched"
           and e["trigger"] == "quota" and e["session_id"] for e in entries), entries
PY
}

window_failure_report() {
  echo "--- requests the stand-in got"
  cat "$work/requests.jsonl" "$work/codex-requests.jsonl" 2>/dev/null || true
}
run_window_driver rotation_driver.mjs "$work/project" "$work/requests.jsonl" "$work/codex-requests.jsonl"
status=0
logged_switch claude-code "$used" "$spare" || status=1
active=$(call get_active_api_profile '{}')
case "$active" in *"\"id\":\"$spare\""*) ;; *) echo "quota_rotation_window: FAIL: active profile: $active"; status=1;; esac
logged_switch codex "$codex_used" "$codex_spare" || status=1
active=$(call list_api_profiles_in_workspace '{"workspaceId":"local","toolId":"codex"}')
python3 - "$active" "$codex_spare" <<'PY' || { echo "quota_rotation_window: FAIL: active Codex profile: $active"; status=1; }
import json, sys
assert [p["id"] for p in json.loads(sys.argv[1]) if p["is_active"]] == [sys.argv[2]]
PY
grep -q 'sk-spare' "$CODEX_HOME/auth.json" || { echo "quota_rotation_window: FAIL: Codex's auth.json keeps the old key"; status=1; }
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 60 "$work/webdriver.log" || true
  echo "--- requests the stand-in got"
  cat "$work/requests.jsonl" "$work/codex-requests.jsonl" 2>/dev/null || true
fi
exit "$status"
