#!/usr/bin/env bash
# A one-off call of a row that needs nothing of the start-up (the project
# searches, the agents' session searches) is answered without starting the
# program: nothing is written to a fresh HOME, and the answer is the one the
# whole program gives (--script), errors included. A row that does need the start-up still gets it.
set -euo pipefail
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/project/src/a" "$work/project/node_modules/x" "$work/bare" "$work/home"
printf 'export function findMe() {}\nfindMe();\n' >"$work/project/src/a/one.ts"
printf 'class findMe:\n    pass\nx = findMe()\n' >"$work/project/src/two.py"
printf 'function findMe() {}\n' >"$work/project/node_modules/x/skip.js"

# A Claude Code store the provider search reads (its hits stream out).
mkdir -p "$work/claude/projects/-p"
for i in $(seq 1 400); do
  printf '{"type":"user","message":{"role":"user","content":"please findMe number %d"},"uuid":"u%d","timestamp":"2025-01-01T00:00:00Z","cwd":"/p","sessionId":"s1"}\n' "$i" "$i"
done >"$work/claude/projects/-p/s1.jsonl"
export CLAUDE_CONFIG_DIR="$work/claude"
calls=(
  "search_provider_sessions" "{\"providerId\":\"claude-code\",\"query\":\"FINDME\",\"maxResults\":100000}"
  "search_provider_sessions" "{\"providerId\":\"claude-code\",\"query\":\"findme number 7\"}"
  "search_provider_sessions" "{\"providerId\":\"no-such-agent\",\"query\":\"x\"}"
  "search_sessions_content" "{\"query\":\"findme NUMBER\",\"maxResults\":100000}"
  "search_sessions_content" "{\"query\":\"findme\",\"workspaceId\":\"remote:nowhere\"}"
  "find_symbol_definitions" "{\"projectPath\":\"$work/project\",\"symbol\":\"findMe\"}"
  "find_symbol_references" "{\"projectPath\":\"$work/project\",\"symbol\":\"findMe\",\"maxResults\":2}"
  "search_project_files" "{\"projectPath\":\"$work/project\",\"query\":\"ONE\"}"
  "find_symbol_references" "{\"projectPath\":\"$work/project/src/two.py\",\"symbol\":\"findMe\"}"
  "find_symbol_definitions" "{\"projectPath\":\"$work/project\"}"
)
for ((i = 0; i < ${#calls[@]}; i += 2)); do
  row=${calls[i]} args=${calls[i + 1]}
  set +e
  HOME="$work/bare" "$BIN/brinvel-invoke" "$row" "$args" >"$work/alone.out" 2>"$work/alone.err"
  alone_rc=$?
  set -e
  [ -z "$(ls -A "$work/bare")" ] || fail "$row wrote to a fresh HOME: $(find "$work/bare" | head -5)"
  # The same call through the whole program.
  printf '{"id":1,"cmd":"%s","args":%s}\n' "$row" "$args" |
    HOME="$work/home" BRINVEL_LOG_DIR="$work/logs" "$BIN/brinvel-invoke" --script >"$work/whole.out" 2>/dev/null || true
  python3 - "$work" "$row" "$alone_rc" <<'EOF'
import json, sys
work, row, rc = sys.argv[1], sys.argv[2], int(sys.argv[3])
whole = [json.loads(l) for l in open(work + "/whole.out") if l.strip()]
reply = next(r for r in whole if r.get("id") == 1)
if "ok" in reply:
    assert rc == 0, (row, rc, open(work + "/alone.err").read())
    alone = json.load(open(work + "/alone.out"))
    assert alone == reply["ok"], (row, alone, reply["ok"])
else:
    assert rc == 1, (row, rc)
    assert open(work + "/alone.err").read().strip() == str(reply["error"]).strip(), (row, reply["error"])
EOF
done
# Every hit of the store came out.
hits=$(HOME="$work/bare" "$BIN/brinvel-invoke" search_provider_sessions \
  '{"providerId":"claude-code","query":"findme","maxResults":100000}' | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$hits" = 400 ] || fail "the provider search gave $hits hits, not 400"
# The definitions were found, and the ignored folder stayed out.
grep -q '"src/a/one.ts"' <(HOME="$work/bare" "$BIN/brinvel-invoke" find_symbol_definitions \
  "{\"projectPath\":\"$work/project\",\"symbol\":\"findMe\"}") || fail "no definition in src/a/one.ts"
[ -z "$(ls -A "$work/bare")" ] || fail "a search wrote to a fresh HOME"

# A row that needs the database starts the program, which makes its data folder.
HOME="$work/bare" "$BIN/brinvel-invoke" list_workspaces '{}' >/dev/null
[ -n "$(ls -A "$work/bare")" ] || fail "list_workspaces answered without the start-up"
echo "ok"
