#!/usr/bin/env bash
# The Files view and the desktop clipboard in the real window under Xvfb
# (tests/e2e/files_driver.mjs): browse, preview, edit and save, find a symbol,
# move a file to the trash; clipboard text both ways with another X11 client,
# and a PNG through the clipboard into a private file.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/procs.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/peers.bash"
bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
binary="$bin_dir/brinvel"
if [ ! -x "$binary" ]; then
  skip_requested window && skip_peer window "$binary is not built"
  echo "files_window: FAIL: $binary is not built; set BRINVEL_SKIP_PEERS=window to skip"
  exit 1
fi
for tool in Xvfb WebKitWebDriver node convert; do
  command -v "$tool" >/dev/null || { echo "files_window: FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/brinvel-files-window.XXXXXX)
artifacts="$(dirname "$bin_dir")/test-artifacts"
mkdir -p "$work/home" "$work/xdg/data" "$work/xdg/cache" "$work/xdg/config"
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb "$work" || { echo "files_window: FAIL: no X server"; exit 1; }
start_session_bus "$work"

# A small project and a 4x4 red PNG for the clipboard.
mkdir -p "$work/proj/src"
printf 'export function startServer(port: number) {\n  return port;\n}\n' >"$work/proj/src/main.ts"
printf 'export const util = startServer;\n' >"$work/proj/src/util.ts"
convert -size 4x4 xc:red "PNG32:$work/red.png"

port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
export HOME="$work/home" XDG_DATA_HOME="$work/xdg/data" XDG_CACHE_HOME="$work/xdg/cache" XDG_CONFIG_HOME="$work/xdg/config"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1
unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED
WebKitWebDriver --port="$port" >"$work/webdriver.log" 2>&1 &
pids+=($!)

status=0
node "$src_dir/tests/e2e/files_driver.mjs" "http://127.0.0.1:$port" "$binary" "$artifacts" "$work/proj" "$work" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 40 "$work/webdriver.log" || true
fi
exit "$status"
