#!/usr/bin/env bash
# What the program writes for a user stays that user's: after the rows that
# write run in a fresh HOME under umask 022, no file the program wrote below
# the HOME is readable by the group or others, and its own folders are 0700.
# The exceptions are named below with their reason.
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

row set_setting '{"key":"asr.apiKey","value":"sk-private"}'
row set_setting '{"key":"app.language","value":"en"}'
row create_session '{"input":{"id":"s-1","title":"a prompt","project_path":"/srv/project","provider_id":"codex"}}'
row create_snippet '{"input":{"title":"t","content":"c","category":"general"}}'
row export_sync_data "{\"scope\":{\"settings\":true,\"api_profiles\":true,\"snippets\":true,\"sessions\":true,\"project_memories\":true,\"claude_config\":false,\"claude_settings\":false,\"claude_credentials\":false},\"filePath\":\"$HOME/export.json\"}"
row export_diagnostic_bundle "{\"savePath\":\"$HOME/diagnostics.zip\",\"report\":\"what I saw\"}"
row add_http_codex_mcp_server '{"name":"remote","serverType":"http","url":"https://mcp.example/mcp","headers":{"Authorization":"Bearer sk-header"}}'
row add_http_gemini_mcp_server '{"name":"remote","serverType":"http","url":"https://mcp.example/mcp","headers":{"Authorization":"Bearer sk-header"}}'
row share_settings_import "$share"

# Named exceptions, each with its reason (none yet).
exceptions=()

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
echo "private modes: every file written below the HOME is its owner's alone"
