# The real Claude Code from npm pointed at a stand-in Messages API on
# loopback, in a desktop session of its own: the agent is found through the
# login shell, and its configuration, temporary files and the logs are
# private to the test. Needs WORK, HERE and fail(); lib/peers.bash and
# lib/npm_agents.bash sourced. Sets AGENTS (the agents' bin folder) and
# standin_pid (for the caller's clean-up).
# start_claude_against_standin STANDIN: STANDIN is the stand-in script in lib/.
start_claude_against_standin() {
  install_agents "$WORK/agents" @anthropic-ai/claude-code
  AGENTS="$WORK/agents/node_modules/.bin"
  [ -x "$AGENTS/claude" ] || fail "no claude after the install"
  command -v node >/dev/null || fail "node is needed to run Claude Code"

  python3 "$HERE/lib/$1" "$WORK/port" 2>"$WORK/standin.log" &
  standin_pid=$!
  source "$HERE/lib/procs.bash" || exit 1
  wait_started "$standin_pid" "the stand-in API's port" test -s "$WORK/port"
  [ -s "$WORK/port" ] || fail "the stand-in API did not start: $(cat "$WORK/standin.log")"

  mkdir -p "$WORK/home" "$WORK/tmp" "$WORK/project"
  chmod 700 "$WORK/tmp"
  printf '#!/bin/sh\necho "PATH=%s:%s"\n' "$AGENTS" "$(dirname "$(command -v node)"):/usr/bin:/bin" >"$WORK/shell"
  chmod +x "$WORK/shell"
  export HOME="$WORK/home" SHELL="$WORK/shell" TMPDIR="$WORK/tmp" BRINVEL_LOG_DIR="$WORK/logs"
  export CLAUDE_CONFIG_DIR="$WORK/claude"
  export ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$WORK/port")" ANTHROPIC_API_KEY=sk-standin-key
  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
  export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
}
