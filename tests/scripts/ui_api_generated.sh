#!/usr/bin/env bash
# The interface's command names, argument keys and types and the record types
# (ui/src/api/generated.ts) are what the command rows declare, and the events'
# payloads and the install stages what the program sends: the checked-in file
# is a fresh generation from `brinvel-invoke --list-command-types` (and
# --list-settings, --list-event-types), so a
# renamed row or key fails here and in the interface's type check, not in the
# user's hands. The check itself tells a changed key apart.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${BRINVEL_BIN_DIR:?}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to generate the interface's types" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export HOME="$work/home"
mkdir -p "$HOME"

gen="$SRC/tools/gen_ui_api.py"
file="$SRC/ui/src/api/generated.ts"
python3 "$gen" "$BIN/brinvel-invoke" --check "$file" || fail "ui/src/api/generated.ts is stale"

# A key spelled otherwise than the row declares it is found.
sed 's/  list_sessions: Record<string, never>;/  list_sessions: { renamed?: string };/' "$file" >"$work/drifted.ts"
cmp -s "$file" "$work/drifted.ts" && fail "the fixture did not change the file"
if python3 "$gen" "$BIN/brinvel-invoke" --check "$work/drifted.ts" >"$work/out" 2>&1; then
  fail "a changed key passed the check"
fi
grep -q "differs from the command rows" "$work/out" || fail "the check did not say what differs: $(cat "$work/out")"

# The install stages and the events' payloads come from the program too: a
# stage the file lacks (one added in C++ and not regenerated) is found.
grep -q '^  own_prefix: ' "$file" || fail "the generated file lists no install stage own_prefix"
grep -q '"tool-install-progress": InstallProgressEvent;' "$file" || fail "the generated file lists no install progress event"
grep -v '^  own_prefix: ' "$file" >"$work/stageless.ts"
if python3 "$gen" "$BIN/brinvel-invoke" --check "$work/stageless.ts" >"$work/out" 2>&1; then
  fail "a missing install stage passed the check"
fi
grep -q "own_prefix" "$work/out" || fail "the check did not name the missing stage: $(cat "$work/out")"
echo "ok"
