#!/usr/bin/env bash
# src/bin/brinvel.order places the code the window runs from its start to
# rest at the head of the program; a name the build no longer has is skipped
# by the link without a word. The list is written by tools/text_order.py and
# checked here against the built program: more than a few names gone (renamed
# or removed functions) fail until it is written again.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${BRINVEL_BIN_DIR:?}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check the start's code order" >&2; exit 1; }
command -v nm >/dev/null || { echo "FAIL: nm is needed to read the program's symbols" >&2; exit 1; }
[ -x "$BIN/brinvel" ] || { echo "FAIL: $BIN/brinvel is not built: the list is checked against the window program" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tool=("python3" "$SRC/tools/text_order.py" --check --binary "$BIN/brinvel")
status=0

# The check itself: the list with names no function has any more fails once
# they are more than it allows, and says to write the list again.
nm --defined-only "$BIN/brinvel" >"$work/symbols"
awk '$2 == "T" && n < 100 { print $3; n++ }' "$work/symbols" >"$work/aged.order"
[ "$(wc -l <"$work/aged.order")" -eq 100 ] || { echo "FAIL: $BIN/brinvel has fewer than 100 functions"; exit 1; }
for i in $(seq 1 25); do echo "_ZN7brinvel12gone_since_${i}Ev"; done >>"$work/aged.order"
if "${tool[@]}" --out "$work/aged.order" >"$work/out" 2>&1; then
  echo "FAIL: a list with 25 names gone passed"; cat "$work/out"; status=1
elif ! grep -q "write the list again" "$work/out"; then
  echo "FAIL: the check did not say what to do: $(cat "$work/out")"; status=1
fi
"${tool[@]}" --allowed 25 --out "$work/aged.order" >"$work/out" 2>&1 ||
  { echo "FAIL: 25 names gone of 25 allowed failed"; cat "$work/out"; status=1; }

# The list as it is.
if ! "${tool[@]}" --out "$SRC/src/bin/brinvel.order" >"$work/out" 2>&1; then
  echo "FAIL: src/bin/brinvel.order has aged:"; cat "$work/out"; status=1
else
  cat "$work/out"
fi
exit $status
