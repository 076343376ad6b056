#!/usr/bin/env bash
# A search with every hit of a word on nearly every line, called from the
# real window's page (the GTK program under Xvfb, driven through
# WebKitWebDriver): the reply comes through the page's bridge as a stream
# and is the text brinvel-invoke writes for the same call, byte for byte.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
source "$here/lib/window_session.bash" || exit 1
fail() { echo "stream_window: FAIL: $*"; exit 1; }
: "${BRINVEL_BIN_DIR:?}" "${BRINVEL_SOURCE_DIR:?}"

WORK=$(mktemp -d /tmp/brinvel-stream-window.XXXXXX)
pids=()
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home" "$WORK/tmp"
chmod 700 "$WORK/tmp"
export HOME="$WORK/home" TMPDIR="$WORK/tmp" BRINVEL_LOG_DIR="$WORK/logs"
# Claude Code transcripts in the agent's line shapes, with "to" on nearly every line.
python3 "$BRINVEL_SOURCE_DIR/bench/make_corpus.py" "$WORK/corpus" --mb 24 >/dev/null || fail "the corpus"
export CLAUDE_CONFIG_DIR="$WORK/corpus/claude"
args='{"query":"to","maxResults":1000000000}'
HOME="$WORK/cli-home" "$BRINVEL_BIN_DIR/brinvel-invoke" search_sessions_content "$args" >"$WORK/cli.json" ||
  fail "brinvel-invoke search_sessions_content"
# The command line ends its reply with a line feed; the page gets the JSON text.
head -c -1 "$WORK/cli.json" >"$WORK/reply.json"
sha=$(sha256sum "$WORK/reply.json" | cut -d' ' -f1)
size=$(stat -c %s "$WORK/reply.json")
# More than two of the writer's 64 KiB pieces.
[ "$size" -gt 200000 ] || fail "the reply is only $size bytes"
run_window_driver stream_driver.mjs "$args" "$sha" "$size"
echo "ok"
