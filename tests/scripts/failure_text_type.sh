#!/usr/bin/env bash
# A failure's words cannot decide: the text a failure gives (base/error.h
# FailureText) is composed, carried into another failure and handed to the
# sinks that keep or show it (JSON, the log, a tool's error output, a row's
# reply), and every way of searching or comparing it is refused by the
# compiler, the commonest form `const std::string what = failure.text();
# what.find(...)` first.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
CXX=${CXX:-c++}
command -v "$CXX" >/dev/null || { echo "FAIL: a C++ compiler ($CXX) is needed to check what a failure's words allow" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

FIX="$SRC/tests/fixtures/failure_text/decisions.cpp"
compile() { "$CXX" -std=c++20 -fsyntax-only -I"$SRC/src" -D"$1" "$FIX" >"$work/$1.out" 2>&1; }
compile SHOWN || fail "the words composed and shown did not compile: $(head -20 "$work/SHOWN.out")"
decisions=(COPY_SEARCHED SHOWN_SEARCHED CAST C_CAST VIEW COMPARED SEARCHED SUM_SEARCHED APPENDED STREAMED PLAIN_WAY_BACK
  COMMAND_MESSAGE KEY_MADE FORMATTED THROWN ORDERED HASHED REWRAPPED OWN_SINK OWN_JSON
  RUN_SEARCHED TRANSFER_SEARCHED CONNECT_COMPARED REFUSAL_SEARCHED
  SFTP_STEP SOCKS_STEP TUNNEL_TARGET PTY_ERR_SEARCHED API_VERDICT MODEL_LIST QUOTA_RENEWAL BRIDGE_OUTCOME CLIPBOARD)
for decision in "${decisions[@]}"; do
  if compile "$decision"; then
    fail "a decision on a failure's words compiled ($decision)"
  elif ! grep -q "FailureText" "$work/$decision.out"; then
    fail "$decision was refused for another reason than the words' type: $(grep -m3 error "$work/$decision.out")"
  fi
done
[ $status -eq 0 ] && echo "a failure's words compose and reach their sinks; ${#decisions[@]} ways of deciding on them do not compile"
exit $status
