# Claude Code and Codex from the npm registry, each ready to run whole turns
# offline against its stand-in model API on loopback, with its configuration
# and transcripts inside the test's directory. Needs WORK, HERE and fail();
# lib/peers.bash and lib/npm_agents.bash sourced. Sets AGENTS (the agents'
# bin folder), claude_standin and codex_standin (pids for the caller's
# clean-up) and exports HOME, TMPDIR, CLAUDE_CONFIG_DIR and CODEX_HOME
# below WORK.
# The stand-ins' answers: Messages, 12 input and 5 output tokens per reply;
# Responses, "Hello from the stand-in." with 10 input tokens and one output
# token per word (4).
start_agents_against_standins() {
  install_agents "$WORK/agents" @anthropic-ai/claude-code @openai/codex
  AGENTS="$WORK/agents/node_modules/.bin"
  [ -x "$AGENTS/claude" ] || fail "no claude after the install"
  [ -x "$AGENTS/codex" ] || fail "no codex after the install"
  command -v node >/dev/null || fail "node is needed to run Claude Code"

  python3 "$HERE/lib/anthropic_standin.py" "$WORK/claude-port" 2>"$WORK/claude-standin.log" &
  claude_standin=$!
  python3 "$HERE/lib/responses_standin.py" "Hello from the stand-in." >"$WORK/codex-port" 2>"$WORK/codex-standin.log" &
  codex_standin=$!
  source "$HERE/lib/procs.bash" || exit 1
  wait_started "$claude_standin" "the Messages stand-in's port" test -s "$WORK/claude-port"
  wait_started "$codex_standin" "the Responses stand-in's port" test -s "$WORK/codex-port"
  [ -s "$WORK/claude-port" ] || fail "the Messages stand-in did not start: $(cat "$WORK/claude-standin.log")"
  [ -s "$WORK/codex-port" ] || fail "the Responses stand-in did not start: $(cat "$WORK/codex-standin.log")"

  mkdir -p "$WORK/home" "$WORK/tmp" "$WORK/project" "$WORK/codex"
  chmod 700 "$WORK/tmp"
  export HOME="$WORK/home" TMPDIR="$WORK/tmp" BRINVEL_LOG_DIR="$WORK/logs"
  export CLAUDE_CONFIG_DIR="$WORK/claude" CODEX_HOME="$WORK/codex"
  export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
  if [ "$(id -u)" = 0 ]; then export IS_SANDBOX=1; fi
  cat >"$CODEX_HOME/config.toml" <<TOML
model = "gpt-5.4"
model_provider = "standin"
[model_providers.standin]
name = "Stand-in"
base_url = "http://127.0.0.1:$(head -1 "$WORK/codex-port")/v1"
env_key = "STANDIN_API_KEY"
wire_api = "responses"
TOML
}

# run_agent_turns CLAUDE_PROMPT CODEX_PROMPT: one turn of each agent in
# $WORK/project, each checked for its stand-in's answer.
run_agent_turns() {
  cd "$WORK/project" || fail "no project directory"
  ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$WORK/claude-port")" ANTHROPIC_API_KEY=sk-standin-key \
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 timeout 180 "$AGENTS/claude" -p "$1" \
    --model claude-opus-4-5-20251101 >"$WORK/claude.out" 2>&1 || { cat "$WORK/claude.out"; fail "the Claude Code turn"; }
  grep -q "standin reply: $1" "$WORK/claude.out" || { cat "$WORK/claude.out"; fail "Claude Code's answer"; }
  STANDIN_API_KEY=sk-standin timeout 180 "$AGENTS/codex" exec --skip-git-repo-check "$2" \
    >"$WORK/codex.out" 2>&1 || { cat "$WORK/codex.out"; fail "the Codex turn"; }
  grep -q "Hello from the stand-in." "$WORK/codex.out" || { cat "$WORK/codex.out"; fail "Codex's answer"; }
  cd "$WORK" || exit 1
}
