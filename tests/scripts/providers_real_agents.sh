#!/bin/bash
# The real Claude Code and Codex command-line tools, installed from the npm
# registry into a temporary prefix: detection and version parsing on a login
# shell's PATH, launch command lines the real tools accept, their session
# stores read through the commands, and one real installation through
# install_tool_version with its progress events.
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

source "$SCRIPT_DIR/lib/npm_agents.bash" || exit 1
install_agents "$WORK/agents" @anthropic-ai/claude-code @openai/codex
AGENTS="$WORK/agents/node_modules/.bin"
claude_version=$("$AGENTS/claude" --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)
codex_version=$("$AGENTS/codex" --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)
[ -n "$claude_version" ] && [ -n "$codex_version" ] || fail "the agents print no version"

# A desktop session: a bare PATH, and a login shell that knows the agents.
mkdir -p "$WORK/home"
printf '#!/bin/sh\necho "PATH=%s:/usr/bin:/bin"\n' "$AGENTS" >"$WORK/shell"
chmod +x "$WORK/shell"
export HOME="$WORK/home" SHELL="$WORK/shell" PATH=/usr/bin:/bin BRINVEL_LOG_DIR="$WORK/logs"
export CLAUDE_CONFIG_DIR="$WORK/claude" CODEX_HOME="$WORK/codex"

out=$("$INVOKE" detect_tool '{"providerId":"claude-code"}') || fail "detect_tool claude-code: $out"
expect_in "$out" "\"version\":\"$claude_version\",\"is_installed\":true" "claude detection"
out=$("$INVOKE" detect_all_tools) || fail "detect_all_tools: $out"
expect_in "$out" "\"version\":\"$codex_version\"" "codex detection"
expect_in "$(cat "$WORK/logs/brinvel-startup.log")" "[DETECT] 手动检测完成：claude-code=$claude_version, codex=$codex_version" "detection log"

# Launch command lines, and the real tools parse them.
sid=0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b
out=$("$INVOKE" get_spawn_config "{\"providerId\":\"codex\",\"opts\":{\"project_path\":\"$WORK\",\"mode\":\"resume\",\"resume_session_id\":\"$sid\",\"model\":\"gpt-5.4\"}}")
expect_in "$out" "\"args\":[\"resume\",\"--model=gpt-5.4\",\"$sid\"]" "codex resume line"
parsed=$(cd "$WORK" && timeout 20 "$AGENTS/codex" resume --model=gpt-5.4 "$sid" </dev/null 2>&1)
case "$parsed" in *"unexpected argument"*|*"Usage:"*) fail "codex refused its resume line: $parsed";; esac
out=$("$INVOKE" get_spawn_config "{\"providerId\":\"claude-code\",\"opts\":{\"project_path\":\"$WORK\",\"mode\":\"resume\",\"resume_session_id\":\"$sid\",\"model\":\"claude-sonnet-4-6\"}}")
expect_in "$out" "\"command\":\"claude\",\"args\":[\"--resume=$sid\",\"--model=claude-sonnet-4-6\"]" "claude resume line"
help=$("$AGENTS/claude" --help 2>&1)
expect_in "$help" "--resume" "claude options"
expect_in "$help" "--model" "claude options"

# The agents' own stores, read through the session commands.
mkdir -p "$CLAUDE_CONFIG_DIR/projects/-work-app" "$CODEX_HOME/sessions/2026/01/31"
cat >"$CLAUDE_CONFIG_DIR/projects/-work-app/$sid.jsonl" <<'EOF'
{"type":"user","uuid":"u1","parentUuid":null,"cwd":"/work/app","sessionId":"s","message":{"role":"user","content":"list the files"}}
{"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"role":"assistant","content":[{"type":"text","text":"Here they are."}]}}
EOF
printf '%s\n' \
  '{"timestamp":"2026-01-31T09:05:07Z","type":"session_meta","payload":{"id":"'"$sid"'","cwd":"/work/app"}}' \
  '{"timestamp":"2026-01-31T09:05:08Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"rename the module"}]}}' \
  >"$CODEX_HOME/sessions/2026/01/31/rollout-2026-01-31T09-05-07-$sid.jsonl"
for provider in claude-code codex; do
  out=$("$INVOKE" list_provider_sessions "{\"providerId\":\"$provider\",\"projectPath\":\"/work/app\"}") || fail "list $provider: $out"
  expect_in "$out" "\"id\":\"$sid\"" "$provider listing"
done
out=$("$INVOKE" read_provider_messages "{\"providerId\":\"claude-code\",\"sessionRef\":\"$sid\",\"projectPath\":\"/work/app\"}")
expect_in "$out" '"content":"Here they are."' "claude messages"
out=$("$INVOKE" get_provider_session_title "{\"providerId\":\"codex\",\"sessionRef\":\"$sid\",\"projectPath\":\"/work/app\"}")
[ "$out" = '"rename the module"' ] || fail "codex title: $out"

# One real installation into a temporary global prefix, from the cache the
# first install filled.
mkdir -p "$WORK/global/bin"
printf '#!/bin/sh\necho "PATH=/usr/bin:/bin"\n' >"$WORK/shell"
export NPM_CONFIG_PREFIX="$WORK/global"
out=$("$INVOKE" --events install_tool_version "{\"toolId\":\"claude-code\",\"version\":\"$claude_version\"}" 2>"$WORK/events") \
  || { cat "$WORK/events"; fail "install_tool_version: $out"; }
[ "$out" = "\"安装成功: @anthropic-ai/claude-code@$claude_version\"" ] || fail "install result: $out"
[ -x "$WORK/global/bin/claude" ] || fail "no claude in the new prefix"
events=$(cat "$WORK/events")
expect_in "$events" '"event":"tool-install-progress","payload":{"message":"将安装到前缀: '"$WORK/global"'","stage":"prefix"}' "prefix event"
expect_in "$events" '"payload":{"message":"当前未检测到该工具（按全新安装处理）","stage":"checking"}' "fresh install event"
expect_in "$events" '"payload":{"message":"安装完成!","stage":"done"}' "done event"
out=$("$INVOKE" detect_tool '{"providerId":"claude-code"}')
expect_in "$out" "\"version\":\"$claude_version\"" "detection after install"
echo "PASS"
