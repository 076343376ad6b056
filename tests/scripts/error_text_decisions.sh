#!/usr/bin/env bash
# A failure a caller acts on is a kind of AppError, never its wording: no code
# in src/ compares or searches an error's text, and no result fails with a
# plain text, and no failure type (named ...Error, ...Failure, ...Refusal)
# keeps words in a plain string without saying whose they are
# (tools/check_error_text.py).
# The checker itself must find every planted decision in a small fixture and
# stay quiet on its look-alikes, so that a quiet run over src/ means something.
set -euo pipefail
ROOT=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to check decisions on error texts" >&2; exit 1; }
CHECK="$ROOT/tools/check_error_text.py"
FIX="$ROOT/tests/fixtures/error_text"
status=0

# The planted fixture: exactly its PLANTED lines.
want=$(grep -n '// PLANTED$' "$FIX/planted.cpp" | cut -d: -f1 | sort -n | tr '\n' ' ')
got=$(python3 "$CHECK" "$FIX" | grep -v '/clean.cpp:' | cut -d: -f2 | sort -n | tr '\n' ' ' || true)
if [ "$want" != "$got" ]; then
  echo "FAIL: the checker found lines [$got] of planted.cpp, the planted decisions are [$want]" >&2
  status=1
fi
quiet=$(python3 "$CHECK" "$FIX" | grep '/clean.cpp:' || true)
if [ -n "$quiet" ]; then
  echo "FAIL: the checker took look-alikes for decisions:" >&2
  echo "$quiet" >&2
  status=1
fi

# The tree.
if ! hits=$(python3 "$CHECK" "$ROOT/src"); then
  echo "FAIL: decisions taken on an error's text, or results failing with a plain text; give the failure a kind (AppError) and decide on kind():" >&2
  echo "$hits" >&2
  status=1
fi
[ $status -eq 0 ] && echo "no decision on an error's text and no plain-text error type in src/ ($(grep -rc 'error-text-decision:' "$ROOT/src" | awk -F: '{s+=$2} END {print s}') marked reads of foreign or left words)"
exit $status
