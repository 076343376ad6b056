#!/usr/bin/env bash
# brinvel-invoke answers a search of this machine's sessions (the content
# search and an agent's own store) by itself, loading no library but the C
# library, with the whole program's reply byte for byte (errors included); a
# search of a host's sessions is the whole program's, which owns the hosts.
set -euo pipefail
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/lib" && pwd) || exit 1
source "$LIB/front_rows.bash" || exit 1
BIN=${BRINVEL_BIN_DIR:?}
SRC=${BRINVEL_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A small store of Claude Code transcripts and Codex rollouts in the agents'
# line shapes, with a rare phrase planted on a known number of lines.
python3 "$SRC/bench/make_corpus.py" "$work/store" --mb 2 --codex-mb 1 --session-kb 200 >/dev/null
rare=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["rare_lines"])' "$work/store/corpus.json")
codex_rare=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["codex_rare_lines"])' "$work/store/corpus.json")
export CLAUDE_CONFIG_DIR="$work/store/claude" CODEX_HOME="$work/store/codex"
mkdir -p "$work/home" "$work/empty/projects" "$work/empty/sessions" "$work/alone"
# The front on its own: what it answers there it answered itself.
cp "$BIN/brinvel-invoke" "$work/alone/"
every=4294967295

# Row, arguments, what the reply holds: a number of hits, "more" (more than
# three), "error" (the row refused), or "usage" (refused before any row ran).
calls=(
  search_sessions_content '{"query":"Quokka LANTERN"}' "$rare"
  search_sessions_content '{"query":"zeppelin"}' 0
  search_sessions_content '{"query":"main","workspaceId":"local"}' 0
  search_sessions_content '{"query":"function","maxResults":3}' 3
  search_sessions_content "{\"query\":\"function\",\"maxResults\":$every}" more
  search_sessions_content '{"maxResults":3}' error
  search_sessions_content '{"query":"x","maxResults":"many"}' error
  search_sessions_content '{"query":"x","workspaceId":7}' error
  search_sessions_content '[1]' usage
  search_provider_sessions '{"providerId":"claude-code","query":"quokka lantern"}' "$rare"
  search_provider_sessions '{"providerId":"claude-code","query":"function","maxResults":3}' 3
  search_provider_sessions '{"providerId":"codex","query":"quokka lantern"}' "$codex_rare"
  search_provider_sessions '{"providerId":"codex","query":"zeppelin","workspaceId":"local"}' 0
  search_provider_sessions '{"providerId":"codex","query":"function","maxResults":3}' 3
  search_provider_sessions "{\"providerId\":\"codex\",\"query\":\"function\",\"maxResults\":$every}" more
  search_provider_sessions '{"providerId":"gemini","query":"function"}' 0
  search_provider_sessions '{"providerId":"no-such-agent","query":"x"}' error
  search_provider_sessions '{"query":"x"}' error
  search_provider_sessions '{"providerId":"codex","query":"x","maxResults":-1}' error
)
checked=0
front_libraries_checked && checked=1
[ "$checked" = 1 ] || echo "unity build linked without LLD: the front's libraries are not checked"
for ((i = 0; i < ${#calls[@]}; i += 3)); do
  row=${calls[i]} args=${calls[i + 1]} want=${calls[i + 2]}
  run whole "$BIN/brinvel-invoke-full" "$row" "$args"
  run front "$BIN/brinvel-invoke" "$row" "$args"
  same_as_whole front "$row $args"
  python3 - "$work" "$want" "$row $args" <<'PY' || exit 1
import json, sys
work, want, call = sys.argv[1], sys.argv[2], sys.argv[3]
rc = int(open(work + "/front.rc").read())
err = open(work + "/front.err").read()
if want in ("error", "usage"):
    if rc != (1 if want == "error" else 2) or not err.strip():
        sys.exit("FAIL: %s: exit %d with %r, not an error" % (call, rc, err))
    sys.exit(0)
if rc != 0:
    sys.exit("FAIL: %s: exit %d: %s" % (call, rc, err))
hits = json.load(open(work + "/front.out"))
if not (len(hits) > 3 if want == "more" else len(hits) == int(want)):
    sys.exit("FAIL: %s: %d hits, not %s" % (call, len(hits), want))
PY
  # Answered by the front itself: its copy with no whole program beside it
  # gives the same reply.
  run alone "$work/alone/brinvel-invoke" "$row" "$args"
  same_as_whole alone "$row $args (the front with no whole program beside it)"
  # The front takes nothing of the whole program for it: the C library alone.
  [ "$checked" = 0 ] || front_loads_c_library_alone "$row" "$args"
done
# A store that is not there is the same error both ways.
CLAUDE_CONFIG_DIR="$work/nowhere" run front "$BIN/brinvel-invoke" search_sessions_content '{"query":"x"}'
[ "$(cat "$work/front.rc")" = 1 ] || fail "a missing Claude Code store was not an error"
CLAUDE_CONFIG_DIR="$work/nowhere" run whole "$BIN/brinvel-invoke-full" search_sessions_content '{"query":"x"}'
cmp -s "$work/front.err" "$work/whole.err" || fail "a missing store: $(cat "$work/front.err") / $(cat "$work/whole.err")"
# An empty store: no hits, not an error.
CLAUDE_CONFIG_DIR="$work/empty" run front "$BIN/brinvel-invoke" search_sessions_content '{"query":"x"}'
[ "$(cat "$work/front.out")" = "[]" ] || fail "an empty store gave $(cat "$work/front.out") $(cat "$work/front.err")"

# A host's workspace goes to the whole program: the front alone cannot
# answer it, and beside the whole program it gets the whole program's answer
# for a host that is not connected.
remote=(
  search_sessions_content '{"query":"quokka","workspaceId":"remote:nowhere"}' '远程主机未连接'
  search_provider_sessions '{"providerId":"codex","query":"quokka","workspaceId":"remote:nowhere"}' '远程主机 nowhere 的会话读取尚未启用'
  search_provider_sessions '{"providerId":"codex","query":"quokka","workspaceId":"remote:"}' 'not a host: remote:'
)
for ((i = 0; i < ${#remote[@]}; i += 3)); do
  row=${remote[i]} args=${remote[i + 1]} want=${remote[i + 2]}
  run alone "$work/alone/brinvel-invoke" "$row" "$args"
  grep -q 'cannot start .*brinvel-invoke-full' "$work/alone.err" || fail "$row $args was not handed over: $(cat "$work/alone.err")"
  run front "$BIN/brinvel-invoke" "$row" "$args"
  [ "$(cat "$work/front.rc")" = 1 ] && [ "$(cat "$work/front.err")" = "$want" ] ||
    fail "$row $args: exit $(cat "$work/front.rc"): $(cat "$work/front.err")"
done
[ -z "$(ls -A "$work/home")" ] || fail "a search wrote to HOME: $(find "$work/home" | head -5)"
echo "ok"
