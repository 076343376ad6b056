#!/usr/bin/env bash
# A value from outside a launch (a model name, a session id from a row, a
# first prompt) never reads as an option to the real agents. Each word an
# agent takes as an option of its own (one that prints and exits, one that
# starts a server, a short and a long approval bypass) is put in every value
# of a launch request for Claude Code, Codex and OpenCode through
# brinvel-invoke; a request is refused, or the real agent's parse of the
# command line shows the word as the value:
#  - Claude Code asks the stand-in Messages API for that very model;
#  - Codex parses the line to its help, with no version printed and no
#    argument refused;
#  - OpenCode, in a terminal, reports that very word as its model, and listens
#    on no port.
set -euo pipefail
WORK=$(mktemp -d /tmp/brinvel-launch-values.XXXXXX)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN=${BRINVEL_BIN_DIR:?}
tmux_socket="brinvel-launch-values-$$"
standin_pid=""
cleanup() {
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "launch_values_real: FAIL: $*" >&2; exit 1; }
source "$HERE/lib/peers.bash"
source "$HERE/lib/npm_agents.bash"
source "$HERE/lib/procs.bash"
command -v tmux >/dev/null || {
  if skip_requested tmux; then skip_peer tmux "tmux is not installed"; fi
  fail "tmux is needed to run OpenCode in a terminal (set BRINVEL_SKIP_PEERS=tmux to skip)"
}

install_agents "$WORK/agents" @anthropic-ai/claude-code @openai/codex opencode-ai
AGENTS="$WORK/agents/node_modules/.bin"
for a in claude codex opencode; do [ -x "$AGENTS/$a" ] || fail "no $a after the install"; done

python3 "$HERE/lib/anthropic_standin.py" "$WORK/port" "$WORK/requests.jsonl" 2>"$WORK/standin.log" &
standin_pid=$!
wait_started "$standin_pid" "the stand-in API's port" test -s "$WORK/port"
[ -s "$WORK/port" ] || fail "the stand-in API did not start: $(cat "$WORK/standin.log")"

mkdir -p "$WORK/home" "$WORK/project" "$WORK/codex"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" CLAUDE_CONFIG_DIR="$WORK/claude" CODEX_HOME="$WORK/codex"
export XDG_DATA_HOME="$WORK/xdg/data" XDG_CONFIG_HOME="$WORK/xdg/config" XDG_CACHE_HOME="$WORK/xdg/cache"
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$WORK/port")" ANTHROPIC_API_KEY=sk-standin-key
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 OPENCODE_DISABLE_AUTOUPDATE=1
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
export PATH="$AGENTS:$(dirname "$(command -v node)"):/usr/bin:/bin"

# launch_args PROVIDER OPTS-JSON: the built arguments one a line; answers 1
# when refused, or when the request's value reached no word (a field the mode
# does not use): nothing from outside is then on the line.
launch_args() {
  local out
  out=$("$BIN/brinvel-invoke" get_spawn_config "{\"providerId\":\"$1\",\"opts\":$2}" 2>"$WORK/invoke.err") || {
    grep -q "未启动" "$WORK/invoke.err" || fail "$1 $2 failed otherwise: $(cat "$WORK/invoke.err")"
    return 1
  }
  python3 -c 'import json,sys; [print(a) for a in json.load(sys.stdin)["args"]]' <<<"$out" >"$WORK/all-args"
  grep -qF -- "$value" "$WORK/all-args" || return 1
  cat "$WORK/all-args"
}

# The requests of every value field, in every mode.
requests() {
  local v=$1 mode
  for mode in new resume with_prompt; do
    python3 -c 'import json,sys; p,m,v=sys.argv[1:]
for field in ("model","resume_session_id","initial_prompt"):
    print(json.dumps({"project_path":p,"mode":m,field:v}))' "$WORK/project" "$mode" "$v"
  done
}

pane_shows() { tmux -L "$tmux_socket" capture-pane -p -t oc 2>/dev/null | grep -qF -- "$1"; }
listening_under() {
  local pid=$1 p
  for p in $pid $(pgrep -d ' ' -P "$pid" 2>/dev/null) ; do
    ss -Hltnp 2>/dev/null | grep -q "pid=$p," && return 0
  done
  return 1
}

built=0
for value in --version --mdns -y --dangerously-skip-permissions; do
  while IFS= read -r opts; do
    # Claude Code: one turn against the stand-in; the model it asks for is the value.
    if launch_args claude-code "$opts" >"$WORK/args"; then
      mapfile -t args <"$WORK/args"
      built=$((built + 1))
      : >"$WORK/requests.jsonl"
      out=$(cd "$WORK/project" && timeout 120 claude "${args[@]}" -p "say hi" </dev/null 2>&1 || true)
      case "$out" in *"(Claude Code)"*) fail "claude ${args[*]} printed its version: $out";; esac
      grep -qx -- "--model=$value" "$WORK/args" || fail "claude ${args[*]} carries $value otherwise than as its model"
      # It asks the API for that model, or (resuming without a session, which a
      # one-turn run refuses) names it as the model it does not know.
      python3 -c 'import json,sys
models=[json.loads(l).get("model") for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if models and all(m==sys.argv[2] for m in models) else 1)' "$WORK/requests.jsonl" "$value" ||
        grep -qF -- "the model \"$value\"" <<<"$out" ||
        fail "claude ${args[*]} did not take $value as its model: $(cat "$WORK/requests.jsonl") $out"
    fi
    # Codex: parsed to its help, every word taken as the value it follows.
    if launch_args codex "$opts" >"$WORK/args"; then
      mapfile -t args <"$WORK/args"
      built=$((built + 1))
      out=$(cd "$WORK/project" && timeout 60 codex "${args[@]}" --help </dev/null 2>&1) || fail "codex ${args[*]} --help refused its line: $out"
      case "$out" in *"codex-cli"*) fail "codex ${args[*]} printed its version: $out";; esac
      case "$out" in *"Usage:"*) ;; *) fail "codex ${args[*]} --help printed no usage: $out";; esac
    fi
    # OpenCode: in a terminal it reports the value as its model and listens nowhere.
    if launch_args opencode "$opts" >"$WORK/args"; then
      mapfile -t args <"$WORK/args"
      built=$((built + 1))
      grep -q -- "=$value\$" "$WORK/args" || fail "opencode ${args[*]} does not carry $value as a value"
      tmux -L "$tmux_socket" new-session -d -x 120 -y 40 -s oc -c "$WORK/project" opencode "${args[@]}"
      pane_pid=$(tmux -L "$tmux_socket" display-message -p -t oc '#{pane_pid}')
      if grep -qx -- "--model=$value" "$WORK/args" && grep -qx -- "--continue" "$WORK/args"; then
        # Going on with a conversation, OpenCode keeps that conversation's
        # model and names none it cannot read: that the value did not act as
        # its flag shows in the conversation view it draws, still running.
        wait_for 120 "opencode going on with $value given as its model" pane_shows "ctrl+p commands"
        tmux -L "$tmux_socket" has-session -t oc 2>/dev/null || fail "opencode ${args[*]} ended"
      elif grep -qx -- "--model=$value" "$WORK/args"; then
        wait_for 120 "opencode reporting $value as its model" pane_shows "Invalid model format: $value"
      else
        wait_for 120 "opencode showing the prompt $value" pane_shows "$value"
      fi
      ! listening_under "$pane_pid" || fail "opencode ${args[*]} listens: $(ss -Hltnp | grep "pid=$pane_pid" || true)"
      tmux -L "$tmux_socket" kill-session -t oc
    fi
  done < <(requests "$value")
done
[ "$built" -gt 0 ] || fail "no launch was built at all"
echo "launch_values_real: ok ($built launches parsed by the real agents)"
