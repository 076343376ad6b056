#!/usr/bin/env bash
# The desktop pet in the real window under Xvfb: a pack folder imported and
# worn through the main window, the pet window opened, its page drawing the
# pack's image (tests/e2e/pet_driver.mjs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/procs.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/peers.bash"
bin_dir="${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}"
src_dir="${BRINVEL_SOURCE_DIR:?BRINVEL_SOURCE_DIR is not set}"
binary="$bin_dir/brinvel"
if [ ! -x "$binary" ]; then
  skip_requested window && skip_peer window "$binary is not built"
  echo "pet_window: FAIL: $binary is not built; set BRINVEL_SKIP_PEERS=window to skip"
  exit 1
fi
for tool in Xvfb WebKitWebDriver node; do
  command -v "$tool" >/dev/null || { echo "pet_window: FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done

work=$(mktemp -d /tmp/brinvel-pet-window.XXXXXX)
artifacts="$(dirname "$bin_dir")/test-artifacts"
mkdir -p "$work/home" "$work/xdg/data" "$work/xdg/cache" "$work/xdg/config" "$work/pack"
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT
start_xvfb "$work" || { echo "pet_window: FAIL: no X server"; exit 1; }
start_session_bus "$work"

# A pack: a manifest and a 4x4 red PNG.
printf '{"id":"x","name":"Red","base":"base.png"}' >"$work/pack/manifest.json"
python3 - "$work/pack/base.png" <<'EOF2'
import struct, sys, zlib
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
raw = b"".join(b"\0" + b"\xff\0\0" * 4 for _ in range(4))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF2

port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
export HOME="$work/home" XDG_DATA_HOME="$work/xdg/data" XDG_CACHE_HOME="$work/xdg/cache" XDG_CONFIG_HOME="$work/xdg/config"
export BRINVEL_NO_WATCHDOG=1 BRINVEL_TEST_AUTOMATION=1 NO_AT_BRIDGE=1
unset BRINVEL_LOG_DIR BRINVEL_SUPERVISED
WebKitWebDriver --port="$port" >"$work/webdriver.log" 2>&1 &
pids+=($!)

status=0
node "$src_dir/tests/e2e/pet_driver.mjs" "http://127.0.0.1:$port" "$binary" "$artifacts" "$work/pack" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- WebKitWebDriver and program output"
  tail -n 40 "$work/webdriver.log" || true
fi
exit "$status"
