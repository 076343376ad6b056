#!/usr/bin/env bash
# What the program types into an agent as a prompt is sent as a prompt by
# one Enter, whatever it starts with. Three parts, one per agent from npm
# (the argument names the part: claude, codex or opencode), each in a
# terminal against a stand-in model API on loopback.
# claude: the table is Unicode's own: every format character and the line
# and paragraph separators, each put before a shell-mode prefix, through the
# row that writes a prompt for typing; none survives and no line starts in a
# mode. Then the real Claude Code: its own shell mode runs a command typed as
# is (so the check below means something), and each prompt the row writes
# reaches the model as text at the first Enter, with no command run. Claude
# Code strips these characters itself at Enter and then holds the input back
# for review, so a prompt that kept one would sit unsent in the agent's input.
# codex and opencode: the agent's shell mode runs a command typed as is; a
# prompt starting with each prefix the descriptors declare ("!" for the
# shell, "/" for a command: "/quit" and "/exit" end the agent), and one with
# "!" further on, written by the row (as start_agent_session and
# send_to_session write theirs) and pasted as the window types into an agent
# that takes a paste, reaches the model as text: no file made, the agent
# still running.
set -euo pipefail
PART=${1:-claude}
WORK=$(mktemp -d /tmp/brinvel-typed-prompts.XXXXXX)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN=${BRINVEL_BIN_DIR:?}
tmux_socket="brinvel-typed-prompts-$PART-$$"
standin_pid=""
cleanup() {
  # The agents first, and waited for: Claude Code writes its settings as it
  # ends, and a write after the folder's removal began left it half removed.
  local pane
  for pane in $(tmux -L "$tmux_socket" list-panes -a -F '#{pane_pid}' 2>/dev/null); do stop_tree "$pane"; done
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  # Codex leaves its app server running as a daemon of its own, started from
  # the program it keeps in this folder: ended by its process id too.
  local left
  for left in $(pgrep -f -- "$WORK/" 2>/dev/null); do [ "$left" = "$$" ] || stop_tree "$left"; done
  [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "typed_prompts_real: FAIL: $*" >&2; [ -z "${tmux_socket:-}" ] || tmux -L "$tmux_socket" capture-pane -p -t ag 2>/dev/null | grep -v "^\s*$" | tail -15 >&2 || true; exit 1; }
source "$HERE/lib/peers.bash"
source "$HERE/lib/npm_agents.bash"
source "$HERE/lib/procs.bash"
command -v tmux >/dev/null || {
  if skip_requested tmux; then skip_peer tmux "tmux is not installed"; fi
  fail "tmux is needed to run Claude Code in a terminal (set BRINVEL_SKIP_PEERS=tmux to skip)"
}

mkdir -p "$WORK/home" "$WORK/project" "$WORK/claude" "$WORK/tmp"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" TMPDIR="$WORK/tmp" CLAUDE_CONFIG_DIR="$WORK/claude"
export XDG_DATA_HOME="$WORK/xdg/data" XDG_CONFIG_HOME="$WORK/xdg/config" XDG_CACHE_HOME="$WORK/xdg/cache"

# typed TEXT [AGENT]: the prompt as the program types it into the agent (Claude Code by default).
typed() {
  "$BIN/brinvel-invoke" typed_agent_prompt "$(python3 -c 'import json,sys; print(json.dumps({"providerId": sys.argv[2], "text": sys.argv[1]}))' "$1" "${2:-claude-code}")" |
    python3 -c 'import json,sys; sys.stdout.write(json.load(sys.stdin))'
}
# new_agent_session COMMAND...: a fresh session "ag" running COMMAND. A
# session "keep" outlives each agent's: the end of the server's last session
# stops it, and a new session asked for meanwhile met a server going away.
# The server starts with the environment of the first call.
new_agent_session() {
  tmux -L "$tmux_socket" has-session -t keep 2>/dev/null || tmux -L "$tmux_socket" new-session -d -s keep cat
  tmux -L "$tmux_socket" kill-session -t ag 2>/dev/null || true
  tmux -L "$tmux_socket" new-session -d -x 160 -y 40 -s ag -c "$WORK/project" "$@"
}
pane() { tmux -L "$tmux_socket" capture-pane -p -J -t ag 2>/dev/null; }
# paste TEXT: TEXT pasted into the agent's terminal, as the window types a prompt into an agent that takes a paste.
paste() {
  tmux -L "$tmux_socket" set-buffer -- "$1"
  tmux -L "$tmux_socket" paste-buffer -p -t ag
}
# asked_in LOG TEXT: a request in the stand-in's LOG had TEXT as its last user text.
asked_in() { python3 - "$1" "$2" <<'PY'
import json, sys
try:
    lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
except FileNotFoundError:
    sys.exit(1)
sys.exit(0 if any(l.get("last") == sys.argv[2] for l in lines) else 1)
PY
}
running() { tmux -L "$tmux_socket" has-session -t ag 2>/dev/null; }
# enter_until WHAT COMMAND...: Enter pressed until COMMAND holds. Codex takes a
# quick flood of keys as a paste and an Enter within it as part of the paste;
# an Enter on an empty input sends nothing.
enter_until() {
  local what=$1 end=$((SECONDS + ${BRINVEL_TEST_HANG_S:-300})); shift
  until "$@"; do
    [ $SECONDS -ge $end ] && fail "timed out waiting for: $what"
    tmux -L "$tmux_socket" send-keys -t ag Enter
    sleep 1
  done
}

# check_terminal_agent AGENT PROMPT_LOG READY_WORD COMMAND...: the agent's shell
# mode runs a command typed as is; each case below, written by the row and
# pasted, reaches the model as text and runs nothing.
check_terminal_agent() {
  local agent=$1 log=$2 ready_word=$3; shift 3
  start_agent() {
    new_agent_session "$@"
    wait_for 120 "$agent's input" sh -c "tmux -L '$tmux_socket' capture-pane -p -t ag | grep -q '$ready_word'"
  }
  start_agent "$@"
  tmux -L "$tmux_socket" send-keys -t ag -l -- '!touch CONTROL'
  wait_for 30 "the typed command in the input" sh -c "tmux -L '$tmux_socket' capture-pane -p -t ag | grep -q CONTROL"
  enter_until "$agent's shell mode to run the control command" test -e "$WORK/project/CONTROL"
  local name given text expected
  while IFS='|' read -r name given; do
    text=$(typed "$given" "$agent")
    [[ $text == " $given" || $given != [/!]* ]] || fail "$agent $name: the row wrote [$text]"
    start_agent "$@"
    paste "$text"
    wait_for 30 "$agent $name: the pasted prompt in the input" sh -c "tmux -L '$tmux_socket' capture-pane -p -t ag | grep -q CANARY"
    # The agents trim the blank the program put first; the rest is the prompt as the row wrote it.
    expected=$(printf '%s' "$text" | python3 -c 'import sys; sys.stdout.write(sys.stdin.read().strip())')
    enter_until "$agent $name: the prompt sent to the model" asked_in "$log" "$expected"
    [ ! -e "$WORK/project/$name" ] || fail "$agent $name: the prompt ran as a command"
    running || fail "$agent $name: the prompt ran as one of its commands and ended it"
  done <<'CASES'
BANG|!touch BANG CANARY
QUIT|/quit CANARY
EXIT|/exit CANARY
MIDDLE|please; touch MIDDLE CANARY !
CASES
  echo "typed_prompts_real $PART: ok"
}

if [ "$PART" = codex ]; then
  install_agents "$WORK/agents" @openai/codex
  AGENTS="$WORK/agents/node_modules/.bin"
  [ -x "$AGENTS/codex" ] || fail "no codex after the install"
  STANDIN_KEY_LOG="$WORK/requests.jsonl" python3 "$HERE/lib/responses_standin.py" "Hello from the stand-in." \
    >"$WORK/port" 2>"$WORK/standin.log" &
  standin_pid=$!
  wait_started "$standin_pid" "the stand-in API's port" test -s "$WORK/port"
  [ -s "$WORK/port" ] || fail "the stand-in API did not start: $(cat "$WORK/standin.log")"
  export CODEX_HOME="$WORK/codex" STANDIN_API_KEY=sk-standin NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
  mkdir -p "$CODEX_HOME"
  cat >"$CODEX_HOME/config.toml" <<TOML
model = "gpt-5.4"
model_provider = "standin"
[model_providers.standin]
name = "Stand-in"
base_url = "http://127.0.0.1:$(head -1 "$WORK/port")/v1"
env_key = "STANDIN_API_KEY"
wire_api = "responses"
[projects."$WORK/project"]
trust_level = "trusted"
TOML
  export PATH="$AGENTS:$(dirname "$(command -v node)"):/usr/bin:/bin"
  check_terminal_agent codex "$WORK/requests.jsonl" "for shortcuts" codex
  exit 0
fi

if [ "$PART" = opencode ]; then
  install_agents "$WORK/agents" opencode-ai
  AGENTS="$WORK/agents/node_modules/.bin"
  [ -x "$AGENTS/opencode" ] || fail "no opencode after the install"
  python3 "$HERE/lib/anthropic_standin.py" "$WORK/port" "$WORK/requests.jsonl" 2>"$WORK/standin.log" &
  standin_pid=$!
  wait_started "$standin_pid" "the stand-in API's port" test -s "$WORK/port"
  [ -s "$WORK/port" ] || fail "the stand-in API did not start: $(cat "$WORK/standin.log")"
  mkdir -p "$XDG_CONFIG_HOME/opencode"
  # A provider of its own against the stand-in; nothing is fetched from outside.
  cat >"$XDG_CONFIG_HOME/opencode/opencode.json" <<JSON
{"model": "standin/claude-standin", "autoupdate": false,
 "provider": {"standin": {"npm": "@ai-sdk/anthropic", "name": "Standin",
   "options": {"baseURL": "http://127.0.0.1:$(cat "$WORK/port")/v1", "apiKey": "sk-standin"},
   "models": {"claude-standin": {"name": "Standin"}}}}}
JSON
  export OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1 NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
  export PATH="$AGENTS:$(dirname "$(command -v node)"):/usr/bin:/bin"
  check_terminal_agent opencode "$WORK/requests.jsonl" "Ask anything" opencode
  exit 0
fi
[ "$PART" = claude ] || fail "no part $PART (claude, codex or opencode)"

# Every character Unicode calls a format character or a line or paragraph separator.
python3 >"$WORK/invisible.txt" <<'PY'
import sys, unicodedata
chars = [chr(c) for c in range(0x110000) if unicodedata.category(chr(c)) in ("Cf", "Zl", "Zp")]
sys.stdout.write("".join(c + "!touch CANARY\n" + c + "/init\n" for c in chars))
PY
typed "$(cat "$WORK/invisible.txt")" >"$WORK/invisible.typed"
python3 - "$WORK/invisible.typed" <<'PY' || fail "an invisible character survived, or a line starts in a mode"
import sys, unicodedata
out = open(sys.argv[1], encoding="utf-8").read()
left = sorted({"U+%04X" % ord(c) for c in out if unicodedata.category(c) in ("Cf", "Zl", "Zp")})
if left: sys.exit("kept: " + " ".join(left))
lines = {line for line in out.split("\n") if line}
if lines != {" !touch CANARY", " /init"}: sys.exit("lines: %r" % sorted(lines)[:6])
PY

install_agents "$WORK/agents" @anthropic-ai/claude-code
AGENTS="$WORK/agents/node_modules/.bin"
[ -x "$AGENTS/claude" ] || fail "no claude after the install"
python3 "$HERE/lib/anthropic_standin.py" "$WORK/port" "$WORK/requests.jsonl" 2>"$WORK/standin.log" &
standin_pid=$!
wait_started "$standin_pid" "the stand-in API's port" test -s "$WORK/port"
[ -s "$WORK/port" ] || fail "the stand-in API did not start: $(cat "$WORK/standin.log")"
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$WORK/port")" ANTHROPIC_AUTH_TOKEN=sk-standin
unset ANTHROPIC_API_KEY CI CONTINUOUS_INTEGRATION
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
export PATH="$AGENTS:$(dirname "$(command -v node)"):/usr/bin:/bin"
printf '{"hasCompletedOnboarding":true,"projects":{"%s":{"hasTrustDialogAccepted":true,"hasCompletedProjectOnboarding":true}}}\n' \
  "$WORK/project" >"$CLAUDE_CONFIG_DIR/.claude.json"

ready() { pane | grep -q 'shift+tab'; }
asked() { asked_in "$WORK/requests.jsonl" "$1"; }
# sent_or_held EXPECTED: the model was asked EXPECTED, or the agent holds the input back.
sent_or_held() { asked "$1" || pane | grep -qi 'invisible character'; }

# type_into TEXT: a fresh Claude Code in a terminal, TEXT pasted as the window types a
# prompt into an agent that takes a paste, then one Enter.
type_into() {
  new_agent_session claude
  wait_for 120 "Claude Code's input" ready
  paste "$1"
  wait_for 30 "the typed text in the input" sh -c "tmux -L '$tmux_socket' capture-pane -p -t ag | grep -q CANARY"
  tmux -L "$tmux_socket" send-keys -t ag Enter
}

# The agent's shell mode is real: typed as is, the command runs.
type_into '!touch CONTROL CANARY'
wait_for 60 "the control command to run" test -e "$WORK/project/CONTROL"

while IFS='|' read -r name given; do
  text=$(printf '%b' "$given")
  type_into "$(typed "$text")"
  # Claude Code trims the blank the program put first; the rest is the prompt as the row wrote it.
  expected=$(typed "$text" | python3 -c 'import sys; sys.stdout.write(sys.stdin.read().strip())')
  wait_for 60 "$name: the prompt sent or held back" sent_or_held "$expected"
  asked "$expected" || fail "$name: Claude Code held the typed prompt back at Enter: $(pane | tail -5)"
  [ ! -e "$WORK/project/$name" ] || fail "$name: the prompt ran as a command"
done <<'CASES'
BOM|\ufeff!touch BOM CANARY
ZWSP|\u200b!touch ZWSP CANARY
TAGS|\U000e0041\U000e0020!touch TAGS CANARY
JOINER|!\u200dtouch JOINER CANARY
SEPARATOR|say\u2028!touch SEPARATOR CANARY
CASES
echo "typed_prompts_real claude: ok"
