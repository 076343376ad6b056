#!/usr/bin/env bash
# The chat with the real Claude Code from the real program window: the GTK
# program under Xvfb, driven through WebKitWebDriver by
# tests/e2e/chat_driver.mjs the way a person uses it (clicks and typing).
# Claude Code is installed from the npm registry into a temporary prefix and
# talks to the stand-in Messages API on loopback, which logs the model of
# every request it gets. The driver turns the command guard on, starts a chat
# in a project, sends messages, changes model and permission mode,
# interrupts a slow answer, and refuses and then allows a guarded rm -rf in
# the workbench's dialog. Everything started here is stopped here, by process id.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
fail() { echo "chat_window: FAIL: $*"; exit 1; }
require_window "${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}/brinvel"

WORK=$(mktemp -d /tmp/brinvel-chat-window.XXXXXX)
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
install_agents "$work/agents" @anthropic-ai/claude-code
agents="$work/agents/node_modules/.bin"
[ -x "$agents/claude" ] || fail "no claude after the install"

python3 "$here/lib/anthropic_standin.py" "$work/port" "$work/requests.jsonl" 2>"$work/standin.log" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in API's port" test -s "$work/port"
[ -s "$work/port" ] || fail "the stand-in API did not start: $(cat "$work/standin.log")"

# A desktop session of its own, inherited by the program from the driver:
# Claude Code is found through the login shell (a stub that prints the PATH),
# its configuration, the guard's exchange directory and the logs are private.
mkdir -p "$work/home" "$work/tmp" "$work/project"
chmod 700 "$work/tmp"
printf '#!/bin/sh\necho "PATH=%s:%s"\n' "$agents" "$(dirname "$(command -v node)"):/usr/bin:/bin" >"$work/shell"
chmod +x "$work/shell"
export HOME="$work/home" SHELL="$work/shell" TMPDIR="$work/tmp" BRINVEL_LOG_DIR="$work/logs"
unset LC_ALL LC_MESSAGES LANGUAGE
export CLAUDE_CONFIG_DIR="$work/claude"
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$work/port")" ANTHROPIC_API_KEY=sk-standin-key
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
# As root the tool refuses to skip its permission prompts unless it is told
# that it runs in a sandbox; everything it touches here is a throwaway directory.
if [ "$(id -u)" = 0 ]; then export IS_SANDBOX=1; fi

window_failure_report() {
  echo "--- requests the stand-in got"
  cat "$work/requests.jsonl" 2>/dev/null || true
}
run_window_driver chat_driver.mjs "$work/project" "$work/requests.jsonl"
status=0
# The settings for Claude Code allowed in the first-run notice (the
# dangerous-mode prompt, the session recorder hook) went where
# CLAUDE_CONFIG_DIR points, which is where Claude Code reads them, and
# nothing was written into ~/.claude.
python3 - "$CLAUDE_CONFIG_DIR/settings.json" <<'PY' || status=1
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc.get("skipDangerousModePermissionPrompt") is True, doc
hooks = json.dumps(doc.get("hooks", {}).get("SessionStart", []))
assert ".brinvel-claude-session-recorder.js" in hooks, doc
PY
if [ -e "$HOME/.claude/settings.json" ]; then
  echo "chat_window: FAIL: the start-up wrote $HOME/.claude/settings.json although CLAUDE_CONFIG_DIR is set"
  status=1
fi
exit "$status"
