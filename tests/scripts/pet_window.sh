#!/usr/bin/env bash
# The desktop pet in the real window under Xvfb: a pack folder imported and
# worn through the main window, the pet window opened, its page drawing the
# pack's image (tests/e2e/pet_driver.mjs).
set -euo pipefail
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
fail() { echo "pet_window: FAIL: $*"; exit 1; }

WORK=$(mktemp -d /tmp/brinvel-pet-window.XXXXXX)
work=$WORK
mkdir -p "$work/home" "$work/pack"
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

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

export HOME="$work/home"
# The effect lasts two minutes here instead of 5 s: time enough for the
# driver to look at it on a busy machine (30 s were not: at load 30 on eight
# cores its page had not drawn before the window closed) before it watches
# it close.
export BRINVEL_TEST_PET_EFFECT_MS=120000
source "$SCRIPT_DIR/lib/window_session.bash" || exit 1
run_window_driver pet_driver.mjs "$work/pack"
