#!/bin/bash
# The MCP lists as the real agents read them: Claude Code and Gemini CLI from
# the npm registry in a throwaway home. Servers added through brinvel-invoke
# show in `claude mcp list` / `gemini mcp list`; a removed one is gone; a
# switched-off Gemini server is blocked by Gemini CLI, which still accepts
# the file; the agents' files linked from a dotfile store stay links.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
expect_in() { # text fragment what
  case "$1" in *"$2"*) ;; *) fail "$3: expected [$2] in [$1]";; esac
}
expect_not_in() { # text fragment what
  case "$1" in *"$2"*) fail "$3: [$2] still in [$1]";; esac
}

source "$SCRIPT_DIR/lib/npm_agents.bash" || exit 1
install_agents "$WORK/agents" @anthropic-ai/claude-code @google/gemini-cli
AGENTS="$WORK/agents/node_modules/.bin"
[ -x "$AGENTS/claude" ] && [ -x "$AGENTS/gemini" ] || fail "the agents were not installed"

mkdir -p "$WORK/home/.gemini" "$WORK/proj" "$WORK/dotfiles"
export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs"
unset CLAUDE_CONFIG_DIR GEMINI_HOME
# A dotfile manager keeps the agents' files in its own store and links them
# into the home: every write goes through the link, which stays a link.
printf '{"numStartups": 1}' >"$WORK/dotfiles/claude.json"
chmod 600 "$WORK/dotfiles/claude.json"  # as Claude Code keeps it
printf '{"ui": {"theme": "Default"}}' >"$WORK/dotfiles/gemini-settings.json"
ln -s "$WORK/dotfiles/claude.json" "$HOME/.claude.json"
ln -s ../../dotfiles/gemini-settings.json "$HOME/.gemini/settings.json"
# The project is trusted, so Gemini CLI tells a blocked server from one it merely cannot reach.
printf '{"%s": "TRUST_FOLDER"}' "$WORK/proj" >"$HOME/.gemini/trustedFolders.json"
# Nothing listens on port 9: the agents report the servers unreachable but still list them.
call() { "$INVOKE" "$@" 2>"$WORK/invoke.err" || fail "$1: $(cat "$WORK/invoke.err")"; }

# Claude Code: a stdio and an http server at user level.
call add_mcp_server '{"name":"files-stdio","command":"/bin/true","args":["--flag"],"env":{"K":"v"},"scope":"user"}'
call add_http_mcp_server '{"name":"docs-http","serverType":"http","url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer t"},"scope":"user"}'
[ "$(stat -L -c %a "$HOME/.claude.json")" = 600 ] || fail ".claude.json holding a header token is not private"
out=$(cd "$WORK/proj" && timeout 120 "$AGENTS/claude" mcp list 2>&1) || fail "claude mcp list: $out"
expect_in "$out" "files-stdio" "claude lists the stdio server"
expect_in "$out" "/bin/true --flag" "claude reads the stdio command"
expect_in "$out" "docs-http" "claude lists the http server"
expect_in "$out" "http://127.0.0.1:9/mcp" "claude reads the url"
out=$(cd "$WORK/proj" && timeout 60 "$AGENTS/claude" mcp get docs-http 2>&1) || fail "claude mcp get: $out"
expect_in "$out" "http" "claude reads the transport"

call remove_mcp_server '{"name":"files-stdio","scope":"user"}'
out=$(cd "$WORK/proj" && timeout 120 "$AGENTS/claude" mcp list 2>&1) || fail "claude mcp list after removal: $out"
expect_not_in "$out" "files-stdio" "claude after removal"
expect_in "$out" "docs-http" "claude keeps the other server"

# Gemini CLI: its settings.json.
call add_gemini_mcp_server '{"name":"gem-stdio","command":"/bin/true","args":[],"env":{}}'
call add_http_gemini_mcp_server '{"name":"gem-http","serverType":"http","url":"http://127.0.0.1:9/mcp","headers":{}}'
out=$(cd "$WORK/proj" && timeout 120 "$AGENTS/gemini" mcp list 2>&1) || fail "gemini mcp list: $out"
expect_in "$out" "gem-stdio" "gemini lists the stdio server"
expect_in "$out" "gem-http" "gemini lists the http server"
call remove_gemini_mcp_server '{"name":"gem-stdio"}'
out=$(cd "$WORK/proj" && timeout 120 "$AGENTS/gemini" mcp list 2>&1) || fail "gemini mcp list after removal: $out"
expect_not_in "$out" "gem-stdio" "gemini after removal"
expect_in "$out" "gem-http" "gemini keeps the other server"

# Switched off, the server is blocked by Gemini CLI, which still reads the whole file; switched on, it is back.
call toggle_gemini_mcp_server '{"name":"gem-http","disabled":true}'
out=$(cd "$WORK/proj" && timeout 120 "$AGENTS/gemini" mcp list 2>&1) || fail "gemini mcp list after the toggle: $out"
expect_not_in "$out" "fix the configuration" "gemini accepts the settings.json of a switched-off server"
echo "$out" | grep -q "gem-http.*Blocked" || fail "gemini does not block the switched-off server: $out"
out=$(call list_gemini_mcp_servers '{}')
expect_in "$out" '"disabled":true' "the workbench lists the server off"
call toggle_gemini_mcp_server '{"name":"gem-http","disabled":false}'
out=$(cd "$WORK/proj" && timeout 120 "$AGENTS/gemini" mcp list 2>&1) || fail "gemini mcp list after switching on: $out"
expect_in "$out" "gem-http" "gemini lists the switched-on server"
expect_not_in "$out" "Blocked" "gemini after switching on"

for link in "$HOME/.claude.json" "$HOME/.gemini/settings.json"; do
  [ -L "$link" ] || fail "$link is no longer a link"
done
grep -q '"numStartups": 1' "$WORK/dotfiles/claude.json" || fail "the linked .claude.json lost its content"
grep -q '"theme": "Default"' "$WORK/dotfiles/gemini-settings.json" || fail "the linked settings.json lost its content"
grep -q 'gem-http' "$WORK/dotfiles/gemini-settings.json" || fail "the server was not written through the link"

echo "PASS: mcp_servers_real"
