#!/usr/bin/env bash
# Voice input in the real window under Xvfb: global shortcuts grabbed with
# X11 and pressed with XTest, a fixture clip recognised by a stand-in speech
# service on loopback, the text polished by a stand-in chat service and typed
# through the clipboard into a small GTK entry of the test
# (tests/e2e/voice_driver.mjs). Everything started here is stopped here.
set -u
SRC=${BRINVEL_SOURCE_DIR:?}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
WORK=$(mktemp -d /tmp/brinvel-voice-window.XXXXXX)
pids=()
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "voice_window: FAIL: $*"; exit 1; }
source "$HERE/lib/peers.bash" || exit 1
source "$HERE/lib/procs.bash" || exit 1
source "$HERE/lib/window_session.bash" || exit 1
/usr/bin/python3 -c 'import gi' 2>/dev/null || fail "python3-gi is missing (scripts/install-deps installs it)"
export HOME="$WORK/home"
mkdir -p "$HOME"

fixture="$SRC/tests/fixtures/voice/hello.wav"
/usr/bin/python3 "$HERE/lib/voice_standin.py" "$WORK/standin.port" "$WORK/standin.log" "$fixture" &
pids+=($!)
wait_for 10 "the stand-in service" test -s "$WORK/standin.port"

run_window_driver voice_driver.mjs "http://127.0.0.1:$(cat "$WORK/standin.port")" "$fixture" \
  "$SRC/tests/scripts/lib/voice_desktop.py" "$WORK"
echo "PASS"
