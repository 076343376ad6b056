#!/usr/bin/env bash
# The MCP tool catalogue the host compiles in and the tool list agents are
# given are what the tools declare: both checked-in files are a fresh
# generation from `brinvel-invoke --tool-catalogue` / `--published-tools`
# (tools/gen_tool_catalogue.py), so a changed tool fails here, and a new one
# needs only that command. The check itself tells a changed file apart.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${BRINVEL_BIN_DIR:?}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to generate the tool catalogue" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export HOME="$work/home"
mkdir -p "$HOME"

gen="$SRC/tools/gen_tool_catalogue.py"
python3 "$gen" "$BIN/brinvel-invoke" --check "$SRC" || fail "the tool catalogue or the published list is stale"

# A copy whose catalogue lost a field is found, and named.
mkdir -p "$work/src/src/mcp_host" "$work/src/tests/fixtures/mcp"
cp "$SRC/tests/fixtures/mcp/tools_list.json" "$work/src/tests/fixtures/mcp/"
grep -v '"name": "project_path"' "$SRC/src/mcp_host/tool_catalogue.json" >"$work/src/src/mcp_host/tool_catalogue.json" || true
cmp -s "$SRC/src/mcp_host/tool_catalogue.json" "$work/src/src/mcp_host/tool_catalogue.json" && fail "the trial did not change the catalogue"
if python3 "$gen" "$BIN/brinvel-invoke" --check "$work/src" >"$work/out" 2>&1; then
  fail "a changed catalogue passed the check"
fi
grep -q "src/mcp_host/tool_catalogue.json differs" "$work/out" || fail "the check did not name the file: $(cat "$work/out")"
grep -q "tools_list.json" "$work/out" && fail "the unchanged list was named: $(cat "$work/out")"
echo "ok"
