#!/usr/bin/env bash
# Voice input in the real window under Xvfb: global shortcuts grabbed with
# X11 and pressed with XTest, a fixture clip recognised by a stand-in speech
# service on loopback, the text polished by a stand-in chat service and typed
# through the clipboard into a small GTK entry of the test
# (tests/e2e/voice_driver.mjs). Everything started here is stopped here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/procs.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/peers.bash"
bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
binary="$bin_dir/brinvel"
if [ ! -x "$binary" ]; then
  skip_requested window && skip_peer window "$binary is not built"
  echo "voice_window: FAIL: $binary is not built; set BRINVEL_SKIP_PEERS=window to skip"
  exit 1
fi
for tool in Xvfb WebKitWebDriver node; do
  command -v "$tool" >/dev/null || { echo "voice_window: FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done
/usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "voice_window: FAIL: python3-gi is missing (scripts/install-deps installs it)"; exit 1; }

work=$(mktemp -d /tmp/brinvel-voice-window.XXXXXX)
mkdir -p "$work/home" "$work/xdg/data" "$work/xdg/cache" "$work/xdg/config"
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb "$work" || { echo "voice_window: FAIL: no X server"; exit 1; }
start_session_bus "$work"

fixture="$src_dir/tests/fixtures/voice/hello.wav"
/usr/bin/python3 "$src_dir/tests/scripts/lib/voice_standin.py" "$work/standin.port" "$work/standin.log" "$fixture" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/standin.port" ] && break; sleep 0.1; done
[ -s "$work/standin.port" ] || { echo "voice_window: FAIL: the stand-in service did not start"; exit 1; }
origin="http://127.0.0.1:$(cat "$work/standin.port")"

port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
export HOME="$work/home" XDG_DATA_HOME="$work/xdg/data" XDG_CACHE_HOME="$work/xdg/cache" XDG_CONFIG_HOME="$work/xdg/config"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1
unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED
WebKitWebDriver --port="$port" >"$work/webdriver.log" 2>&1 &
pids+=($!)

status=0
node "$src_dir/tests/e2e/voice_driver.mjs" "http://127.0.0.1:$port" "$binary" "$origin" "$fixture" \
  "$src_dir/tests/scripts/lib/voice_desktop.py" "$work" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 40 "$work/webdriver.log" || true
fi
exit "$status"
