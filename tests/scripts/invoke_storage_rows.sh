#!/usr/bin/env bash
# brinvel-invoke answers a row that needs only the database by itself, with a
# process that loads none of the whole program's network, keyring or archive
# libraries; the answers (errors included) are the whole program's, call for
# call, from a fresh HOME on. Every other form reaches the whole program.
set -euo pipefail
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/front_rows.bash" || exit 1
BIN=${BRINVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What only other rows need stays out of the front: the C library is all it
# loads for these rows (not checked in a unity build linked without LLD, see
# front_libraries_checked).
if front_libraries_checked; then
  mkdir -p "$work/home"
  for row in get_db_path get_all_settings list_sessions; do front_loads_c_library_alone "$row" '{}'; done
  # It finds them in their folder without reading the loader's cache, and
  # exports none of its static archives' symbols (each export is searched at
  # start and keeps all it reaches in the program).
  HOME="$work/home" LD_DEBUG=libs "$BIN/brinvel-invoke" get_db_path '{}' 2>&1 >/dev/null | grep -q 'search cache=' &&
    fail "the front's loader read its cache to find the C library"
  exported=$(nm -D --defined-only "$BIN/brinvel-invoke" | wc -l)
  [ "$exported" -lt 50 ] || fail "the front exports $exported symbols"
else
  echo "unity build linked without LLD: the front's libraries are not checked"
fi
# libcurl and what it brings (TLS, Kerberos, LDAP...) load when a transfer
# first needs one, in every build: no call pays for them at start.
! ldd "$BIN/brinvel-invoke-full" | grep -q libcurl || fail "brinvel-invoke-full loads libcurl at start"

# The same calls, one process each: through the front in one HOME, through
# the whole program in another.
calls=(
  get_db_path '{}'
  get_all_settings '{}'
  set_setting '{"key":"theme","value":"dark"}'
  set_setting '{"key":"asr.apiKey","value":"sk-front-secret"}'
  set_setting '{"key":"","value":"x"}'
  set_setting '{"key":"theme"}'
  get_all_settings '{}'
  delete_setting '{"key":"theme"}'
  delete_setting '{"key":"never-set"}'
  create_session '{"input":{"id":"s-1","title":"first","project_path":"/p","provider_id":"codex"}}'
  create_session '{"input":{"id":"s-2","title":"second","project_path":"/p"}}'
  list_sessions '{}'
  list_sessions_by_provider '{"providerId":"codex"}'
  update_session '{"id":"s-2","input":{"title":"renamed"}}'
  build_session_ref '{"id":"no-such-session"}'
  delete_session '{"id":"s-1"}'
  list_sessions '{}'
  get_token_stats '{}'
  get_token_stats '{"forceRefresh":true}'
  get_token_stats '{"forceRefresh":"yes"}'
  get_codex_token_stats '{}'
  list_sessions 'not json'
  get_all_settings '{}'
)
mkdir -p "$work/front" "$work/whole"
# The token statistics count a small Claude Code store in each HOME.
for side in front whole; do
  mkdir -p "$work/$side/.claude/projects/-p"
  printf '%s\n' '{"type":"assistant","timestamp":"2026-03-01T10:00:00Z","requestId":"r1","message":{"id":"m1","model":"claude-opus-4-5","usage":{"input_tokens":12,"output_tokens":5}}}' \
    >"$work/$side/.claude/projects/-p/s.jsonl"
  # The session's time is its file's: the two stores are written apart, in
  # different seconds on a busy machine, so both take the same one.
  touch -d '2026-03-01 10:00:05 UTC' "$work/$side/.claude/projects/-p/s.jsonl"
done
for ((i = 0; i < ${#calls[@]}; i += 2)); do
  row=${calls[i]} args=${calls[i + 1]}
  for side in front whole; do
    exe=brinvel-invoke
    [ "$side" = whole ] && exe=brinvel-invoke-full
    set +e
    HOME="$work/$side" BRINVEL_LOG_DIR="$work/logs-$side" "$BIN/$exe" "$row" "$args" \
      >"$work/$side.out" 2>"$work/$side.err"
    echo $? >"$work/$side.rc"
    set -e
  done
  # Paths and clock times are the only allowed differences (sessions made in
  # the same second may list in either order).
  python3 - "$work" "$row $args" <<'PY' || fail "the front answered otherwise than the whole program"
import json, sys
work, call = sys.argv[1], sys.argv[2]
def norm(v):
    if isinstance(v, dict):
        return {k: "T" if k.endswith("_at") and v[k] is not None else norm(x) for k, x in v.items()}
    if isinstance(v, list):
        items = [norm(x) for x in v]
        return sorted(items, key=lambda x: x.get("id", "") if isinstance(x, dict) else "") \
            if all(isinstance(x, dict) for x in items) else items
    return v
def seen(side):
    out = open("%s/%s.out" % (work, side)).read().replace("%s/%s" % (work, side), "HOME")
    try:
        out = norm(json.loads(out))
    except ValueError:
        pass
    err = open("%s/%s.err" % (work, side)).read().replace("%s/%s" % (work, side), "HOME")
    return out, err, open("%s/%s.rc" % (work, side)).read()
front, whole = seen("front"), seen("whole")
if front != whole:
    sys.exit("%s\n  front: %r\n  whole: %r" % (call, front, whole))
PY
  cp "$work/front.out" "$work/last.out"
done
# Opened on reading, and listed only as the mask.
grep -q '"asr.apiKey":"••••••"' "$work/last.out" || fail "the sealed setting did not read back: $(cat "$work/last.out")"
! grep -q 'sk-front-secret' "$work/last.out" || fail "a listing answered the sealed setting in clear"
# The key is sealed at rest by the front as by the whole program.
db="$work/front/.local/share/com.quendal.tauri/sessions.db"
[ -f "$db" ] || fail "no database at $db"
! grep -q 'sk-front-secret' "$db" "$db-wal" 2>/dev/null || fail "the front stored the secret in the clear"
# Alone with the database, the front leaves no write-ahead log behind for the
# next call to read again.
[ ! -s "$db-wal" ] || fail "the front left a write-ahead log of $(stat -c %s "$db-wal") bytes"
# A log another program left behind (ended without closing the database) is
# folded back by the next call alone with it, a reading one too, and what it
# held is read.
python3 - "$db" <<'PY'
import os, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA wal_autocheckpoint=0")
c.execute("INSERT INTO settings (key, value) VALUES ('left.behind', 'in the log')")
os._exit(0)
PY
[ -s "$db-wal" ] || fail "the other program left no log to fold back"
HOME="$work/front" "$BIN/brinvel-invoke" get_all_settings '{}' | grep -q '"left.behind":"in the log"' ||
  fail "the front did not read what the log held"
[ ! -s "$db-wal" ] || fail "a reading call left the other program's log of $(stat -c %s "$db-wal") bytes"
# A reading call leaves the database as it was: readable, its log empty.
HOME="$work/front" "$BIN/brinvel-invoke" list_sessions '{}' >/dev/null || fail "list_sessions failed"
[ ! -s "$db-wal" ] || fail "a reading call left a log of $(stat -c %s "$db-wal") bytes"
[ "$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])' "$db")" = ok ] ||
  fail "the database is damaged after the reading calls"
# The whole program opens what the front sealed: a sealed value that cannot
# be opened is left out of the listing, one that opens is listed as the mask.
HOME="$work/front" "$BIN/brinvel-invoke-full" get_all_settings '{}' | grep -q '"asr.apiKey":"••••••"' ||
  fail "the whole program cannot open the front's sealed setting"

# A list longer than the pieces it goes out in reads the same, byte for
# byte, through the front as through the whole program.
python3 -c 'import json
for i in range(100):
    print(json.dumps({"id": i, "cmd": "create_session",
                      "args": {"input": {"title": "long list %d" % i, "project_path": "/p/%d" % (i % 7)}}}))' |
  HOME="$work/front" "$BIN/brinvel-invoke" --script >/dev/null
HOME="$work/front" "$BIN/brinvel-invoke" list_sessions '{}' >"$work/long-front.json"
HOME="$work/front" "$BIN/brinvel-invoke-full" list_sessions '{}' >"$work/long-whole.json"
size=$(stat -c %s "$work/long-front.json")
[ "$size" -gt 40000 ] || fail "the long list is only $size bytes"
cmp -s "$work/long-front.json" "$work/long-whole.json" || fail "the front's long list differs from the whole program's"

# The forms the front hands over: another row, the row list, an instance, the script form.
HOME="$work/front" "$BIN/brinvel-invoke" list_workspaces '{}' >/dev/null || fail "list_workspaces did not answer"
n=$(HOME="$work/front" "$BIN/brinvel-invoke" --list-commands | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$n" -gt 500 ] || fail "--list-commands listed $n rows"
HOME="$work/front" "$BIN/brinvel-invoke" --instance=3 get_db_path '{}' | grep -q 'instance-3/sessions.db' ||
  fail "--instance=3 did not reach the instance's database"
out=$(printf '{"id":1,"cmd":"get_db_path","args":{}}\n' | HOME="$work/front" "$BIN/brinvel-invoke" --script)
grep -q '"id":1,"ok":' <<<"$out" || fail "--script gave $out"

# Without the whole program beside it, the front still answers its rows and
# says plainly why it cannot answer the others.
mkdir "$work/alone"
cp "$BIN/brinvel-invoke" "$work/alone/"
for row in get_db_path list_sessions get_all_settings get_token_stats; do
  HOME="$work/front" "$work/alone/brinvel-invoke" $row "{}" >/dev/null || fail "the front alone did not answer $row"
done
# The front keeps the token statistics for the next process, as the whole program does.
[ -s "$work/front/.cache/com.quendal.tauri/token-stats-claude-code.bin" ] || fail "the front kept no token statistics"
set +e
HOME="$work/front" "$work/alone/brinvel-invoke" list_workspaces '{}' 2>"$work/alone.err"
rc=$?
set -e
[ "$rc" = 1 ] && grep -q 'cannot start .*brinvel-invoke-full' "$work/alone.err" ||
  fail "a missing whole program gave exit $rc: $(cat "$work/alone.err")"

# A store of 200 sessions (titles to escape, characters past ASCII,
# favourites, deleted ones): the front's lists are the whole program's, byte
# for byte, from the same store.
mkdir "$work/many"
python3 - >"$work/many.calls" <<'PY'
import json
calls = [("create_session", {"input": {"id": "s-%03d" % i, "title": "会话 \"%d\"\t%s" % (i, "x" * (i % 40)),
                                       "project_path": "/w/p%d" % (i % 7), "provider_id": ["claude-code", "codex"][i % 2]}})
         for i in range(200)]
calls += [("toggle_favorite", {"id": "s-%03d" % i}) for i in range(0, 200, 9)]
calls += [("delete_session", {"id": "s-%03d" % i}) for i in range(5, 200, 11)]
for n, (cmd, args) in enumerate(calls):
    print(json.dumps({"id": n, "cmd": cmd, "args": args}))
PY
HOME="$work/many" "$BIN/brinvel-invoke" --script <"$work/many.calls" >"$work/many.out"
! grep -q '"error"' "$work/many.out" || fail "making the 200 sessions failed: $(grep -m1 '"error"' "$work/many.out")"
for call in "list_sessions {}" 'list_sessions_by_provider {"providerId":"codex"}'; do
  set -- $call
  HOME="$work/many" "$BIN/brinvel-invoke" "$1" "$2" >"$work/many.front" || fail "$call failed through the front"
  HOME="$work/many" "$BIN/brinvel-invoke-full" "$1" "$2" >"$work/many.whole" || fail "$call failed"
  cmp -s "$work/many.front" "$work/many.whole" || fail "$call: the front's list differs from the whole program's"
done
n=$(HOME="$work/many" "$BIN/brinvel-invoke" list_sessions '{}' | python3 -c 'import json,sys; l=json.load(sys.stdin); print(len(l), sum(s["is_favorite"] for s in l))')
[ "$n" = "182 21" ] || fail "the list of 200 sessions, 18 deleted, 21 favourites gave (count, favourites) $n"
echo "ok"
