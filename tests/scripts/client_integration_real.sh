#!/bin/bash
# The real Claude Code and Codex, installed from the npm registry into a
# temporary prefix, read what connecting the workbench writes: after
# integrate_claude_code / integrate_codex their own `mcp list` shows the
# workbench's entry (with this build's companion), after the disconnect it
# is gone. Everything runs in a throwaway HOME.
set -u
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/peers.bash" || exit 1
source "$LIB/npm_agents.bash" || exit 1

install_agents "$WORK/agents" @anthropic-ai/claude-code @openai/codex
AGENTS="$WORK/agents/node_modules/.bin"
[ -x "$AGENTS/claude" ] && [ -x "$AGENTS/codex" ] || fail "no claude or codex executable after the install"

mkdir -p "$WORK/home"
export HOME="$WORK/home" CODEX_HOME="$WORK/home/.codex" BRINVEL_LOG_DIR="$WORK/logs" PATH="$AGENTS:$PATH"
unset CLAUDE_CONFIG_DIR
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
call() { timeout 120 "$INVOKE" "$@" 2>&1; }
claude_list() { (cd "$WORK" && timeout 120 "$AGENTS/claude" mcp list 2>&1); }
codex_list() { timeout 120 "$AGENTS/codex" mcp list 2>&1; }

for client in claude_code codex; do
  input='{}'
  [ "$client" = claude_code ] && input='{"scope":"user"}'
  out=$(call "integrate_$client" "{\"input\":$input}") || fail "integrate_$client: $out"
  echo "$out" | grep -q '"entryName":"brinvel"' || fail "integrate_$client answered $out"
done

out=$(claude_list)
echo "$out" | grep -q "^brinvel:" || fail "claude mcp list does not show the entry: $out"
echo "$out" | grep -q "$BRINVEL_BIN_DIR/brinvel-mcp" || fail "claude's entry does not start this build's companion: $out"
out=$(codex_list)
echo "$out" | grep -qE "^brinvel[[:space:]]" || fail "codex mcp list does not show the entry: $out"
echo "$out" | grep -q "$BRINVEL_BIN_DIR/brinvel-mcp" || fail "codex's entry does not start this build's companion: $out"
[ "$(stat -c %a "$HOME/.codex/config.toml")" = 600 ] || fail "config.toml holding a token is not private"

status=$(call integration_status '{}') || fail "integration_status: $status"
echo "$status" | grep -q '"claudeCode":true,"codex":true' || fail "integration_status: $status"

for client in claude_code codex; do
  input='{}'
  [ "$client" = claude_code ] && input='{"scope":"user"}'
  out=$(call "disconnect_$client" "{\"input\":$input}") || fail "disconnect_$client: $out"
  echo "$out" | grep -q '"removedEntry":true,"deletedToken":true' || fail "disconnect_$client answered $out"
done
out=$(claude_list)
echo "$out" | grep -q "^brinvel:" && fail "claude mcp list still shows the entry: $out"
out=$(codex_list)
echo "$out" | grep -qE "^brinvel[[:space:]]" && fail "codex mcp list still shows the entry: $out"
echo "PASS"
