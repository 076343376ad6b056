#!/usr/bin/env bash
# What the program writes for a user stays that user's: after the rows that
# write run in a fresh HOME under umask 022, no file the program wrote below
# the HOME is readable by the group or others, and its own folders are 0700.
# The orders that matter are run too: the consent row creates Claude Code's
# .claude.json before the MCP row writes a header into it, and the exports
# replace files someone left readable by all. The exceptions are named below
# with their reason.
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

umask 022
export HOME="$work/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME CLAUDE_CONFIG_DIR CODEX_HOME GEMINI_HOME BRINVEL_LOG_DIR

row() {
  local name=$1 args=$2
  "$BIN/brinvel-invoke" "$name" "$args" >"$work/out" 2>"$work/err" ||
    fail "$name answered an error: $(cat "$work/err")"
}
share=$(python3 -c 'import json; print(json.dumps({"payload": json.dumps({"kind": "ai.profile.bundle", "v": 1,
  "manifest": {"version": 1, "app_version": "1", "device_name": "x", "exported_at": "2026-01-01T00:00:00",
               "scope": {"settings": True, "api_profiles": False, "snippets": False, "sessions": False,
                         "project_memories": False, "claude_config": False, "claude_settings": True,
                         "claude_credentials": False}},
  "data": {"settings": [["app.language", "en"]], "claude_settings_json": {"theme": "dark"}}}), "mode": "merge"}))')

# Consent first: it makes Claude Code's files; the header row then writes a secret into them.
row set_agent_changes_consent '{"allowed":true}'
[ -f "$HOME/.claude.json" ] || fail "the consent row made no .claude.json"
row add_http_mcp_server '{"name":"remote","serverType":"http","url":"https://mcp.example/mcp","headers":{"Authorization":"Bearer sk-claude-header"},"scope":"user"}'
grep -q 'sk-claude-header' "$HOME/.claude.json" || fail "the claude header was not written"
# A file another program left open to all takes the secret privately all the same.
mkdir -p "$HOME/.gemini" && printf '{}\n' >"$HOME/.gemini/settings.json" && chmod 644 "$HOME/.gemini/settings.json"
# Exports at a chosen path over files left readable by all: the user's prompts stay the user's.
for f in session.json report.md; do printf 'old\n' >"$HOME/$f" && chmod 644 "$HOME/$f"; done
row set_setting '{"key":"asr.apiKey","value":"sk-private"}'
row set_setting '{"key":"app.language","value":"en"}'
row create_session '{"input":{"id":"s-1","title":"a prompt","project_path":"/srv/project","provider_id":"codex"}}'
row create_snippet '{"input":{"title":"t","content":"c","category":"general"}}'
row export_sync_data "{\"scope\":{\"settings\":true,\"api_profiles\":true,\"snippets\":true,\"sessions\":true,\"project_memories\":true,\"claude_config\":false,\"claude_settings\":false,\"claude_credentials\":false},\"filePath\":\"$HOME/export.json\"}"
row export_diagnostic_bundle "{\"savePath\":\"$HOME/diagnostics.zip\",\"report\":\"what I saw\"}"
row add_http_codex_mcp_server '{"name":"remote","serverType":"http","url":"https://mcp.example/mcp","headers":{"Authorization":"Bearer sk-header"}}'
row add_http_gemini_mcp_server '{"name":"remote","serverType":"http","url":"https://mcp.example/mcp","headers":{"Authorization":"Bearer sk-header"}}'
row share_settings_import "$share"
row export_session_json "{\"sessionId\":\"s-1\",\"savePath\":\"$HOME/session.json\"}"
grep -q 'a prompt' "$HOME/session.json" || fail "the session was not exported"
row generate_report "{\"startDate\":\"2026-01-01\",\"endDate\":\"2026-12-31\",\"savePath\":\"$HOME/report.md\"}"

# Named exceptions, each with its reason.
exceptions=(
  # The program's own script Claude Code runs to name its sessions: code, no secret and no prompt.
  "$HOME/.claude/.brinvel-claude-session-recorder.js"
)

data="$HOME/.local/share"
found=0
while IFS= read -r -d '' f; do
  found=1
  for e in "${exceptions[@]+"${exceptions[@]}"}"; do [ "$f" = "$e" ] && continue 2; done
  mode=$(stat -c %a "$f")
  (( (8#$mode & 8#044) == 0 )) || fail "$f is $mode: readable by others"
done < <(find "$HOME" -type f -print0)
[ "$found" = 1 ] || fail "the rows wrote nothing below the HOME"
for d in "$data/"*/ "$data/"*/logs/; do
  [ -d "$d" ] || continue
  [ "$(stat -c %a "$d")" = 700 ] || fail "$d is $(stat -c %a "$d"), not 700"
done
ls "$data"/*/sessions.db >/dev/null || fail "no database was written"
grep -q 'sk-header' "$HOME/.codex/config.toml" || fail "the codex header was not written"
grep -q 'sk-header' "$HOME/.gemini/settings.json" || fail "the gemini header was not written"
[ -f "$HOME/.claude.json.bak" ] || fail "the claude header's write kept no backup"
echo "private modes: every file written below the HOME is its owner's alone"
