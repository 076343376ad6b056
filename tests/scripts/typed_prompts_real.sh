#!/usr/bin/env bash
# What the program types into an agent as a prompt is sent as a prompt by
# one Enter, whatever invisible characters the text carries. The table is
# Unicode's own: every format character and the line and paragraph
# separators, each put before a shell-mode prefix, through the row that
# writes a prompt for typing; none survives and no line starts in a mode.
# Then the real Claude Code from npm, in a terminal against the stand-in
# Messages API: its own shell mode runs a command typed as is (so the check
# below means something), and each prompt the row writes reaches the model
# as text at the first Enter, with no command run. Claude Code strips these
# characters itself at Enter and then holds the input back for review, so a
# prompt that kept one would sit unsent in the agent's input.
set -euo pipefail
WORK=$(mktemp -d /tmp/brinvel-typed-prompts.XXXXXX)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN=${BRINVEL_BIN_DIR:?}
tmux_socket="brinvel-typed-prompts-$$"
standin_pid=""
cleanup() {
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "typed_prompts_real: FAIL: $*" >&2; exit 1; }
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

# typed TEXT: the prompt as the program types it into Claude Code.
typed() {
  "$BIN/brinvel-invoke" typed_agent_prompt "$(python3 -c 'import json,sys; print(json.dumps({"providerId": "claude-code", "text": sys.argv[1]}))' "$1")" |
    python3 -c 'import json,sys; sys.stdout.write(json.load(sys.stdin))'
}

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

pane() { tmux -L "$tmux_socket" capture-pane -p -J -t cc 2>/dev/null; }
ready() { pane | grep -q 'shift+tab'; }
asked() { python3 - "$WORK/requests.jsonl" "$1" <<'PY'
import json, sys
try:
    lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
except FileNotFoundError:
    sys.exit(1)
sys.exit(0 if any(l.get("last") == sys.argv[2] for l in lines) else 1)
PY
}
# sent_or_held EXPECTED: the model was asked EXPECTED, or the agent holds the input back.
sent_or_held() { asked "$1" || pane | grep -qi 'invisible character'; }

# type_into TEXT: a fresh Claude Code in a terminal, TEXT typed as the window types it
# (a paste when it has a line break), then one Enter.
type_into() {
  tmux -L "$tmux_socket" kill-session -t cc 2>/dev/null || true
  tmux -L "$tmux_socket" new-session -d -x 160 -y 40 -s cc -c "$WORK/project" claude
  wait_for 120 "Claude Code's input" ready
  if [[ $1 == *$'\n'* ]]; then
    tmux -L "$tmux_socket" set-buffer -- "$1"
    tmux -L "$tmux_socket" paste-buffer -p -t cc
  else
    tmux -L "$tmux_socket" send-keys -t cc -l -- "$1"
  fi
  wait_for 30 "the typed text in the input" sh -c "tmux -L '$tmux_socket' capture-pane -p -t cc | grep -q CANARY"
  tmux -L "$tmux_socket" send-keys -t cc Enter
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
echo "typed_prompts_real: ok"
