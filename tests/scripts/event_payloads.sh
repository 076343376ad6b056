#!/usr/bin/env bash
# Every event the program sends its pages carries a declared payload, so the
# interface reads each as its generated type: an `Event<Json>` (or a list, a
# map or an optional of Json) does not compile, and the modules' listing
# (`brinvel-invoke --list-event-types`) shows no event whose payload is of no
# declared shape.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${BRINVEL_BIN_DIR:?}
CXX=${CXX:-c++}
command -v python3 >/dev/null || { echo "FAIL: python3 is needed to read the event listing" >&2; exit 1; }
command -v "$CXX" >/dev/null || { echo "FAIL: a C++ compiler ($CXX) is needed to check what an event may carry" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# What the compiler takes and refuses.
FIX="$SRC/tests/fixtures/event_payloads/declarations.cpp"
compile() { "$CXX" -std=c++20 -fsyntax-only -I"$SRC/src" -D"$1" "$FIX" >"$work/$1.out" 2>&1; }
compile DECLARED || fail "declared payloads did not compile: $(head -20 "$work/DECLARED.out")"
for loose in JSON_PAYLOAD LIST_OF_JSON MAP_OF_JSON OPTIONAL_JSON WRAPPED_JSON; do
  if compile "$loose"; then
    fail "an event carrying hand-built JSON compiled ($loose)"
  elif ! grep -q "never Json" "$work/$loose.out"; then
    fail "$loose was refused for another reason than its payload: $(grep -m3 error "$work/$loose.out")"
  fi
done

# What the modules declare.
"$BIN/brinvel-invoke" --list-event-types >"$work/events.json" || fail "brinvel-invoke --list-event-types failed"
python3 - "$work/events.json" <<'PY' || status=1
import json, sys
listed = json.load(open(sys.argv[1]))
loose = {e["name"] for e in listed["events"] if e["payload"].get("kind") == "any"}
bad = 0
for name in sorted(loose):
    print("FAIL: event " + name + " carries no declared payload: give it a record", file=sys.stderr)
    bad = 1
if len(listed["events"]) < 40:
    print("FAIL: the listing names only %d events" % len(listed["events"]), file=sys.stderr)
    bad = 1
sys.exit(bad)
PY
[ $status -eq 0 ] && echo "every event's payload is declared"
exit $status
