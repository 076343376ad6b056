#!/usr/bin/env bash
# The Files view and the desktop clipboard in the real window under Xvfb
# (tests/e2e/files_driver.mjs): browse, preview, edit and save with Ctrl+S,
# a folder of 2,000 files, find a symbol,
# move a file to the trash; clipboard text both ways with another X11 client,
# and a PNG through the clipboard into a private file.
set -euo pipefail
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$SCRIPT_DIR/lib/procs.bash" || exit 1
source "$SCRIPT_DIR/lib/peers.bash" || exit 1
fail() { echo "files_window: FAIL: $*"; exit 1; }
command -v convert >/dev/null || fail "convert is missing (scripts/install-deps installs it)"

WORK=$(mktemp -d /tmp/brinvel-files-window.XXXXXX)
work=$WORK
mkdir -p "$work/home"
pids=()
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

# A small project and a 4x4 red PNG for the clipboard.
mkdir -p "$work/proj/src"
printf 'export function startServer(port: number) {\n  return port;\n}\n' >"$work/proj/src/main.ts"
printf 'export const util = startServer;\n' >"$work/proj/src/util.ts"
# A folder of 2,000 files for the list that must not put them all in the page.
mkdir -p "$work/proj/many"
(cd "$work/proj/many" && for i in $(seq 0 1999); do : >"f$(printf '%04d' "$i").txt"; done)
convert -size 4x4 xc:red "PNG32:$work/red.png"

export HOME="$work/home"
source "$SCRIPT_DIR/lib/window_session.bash" || exit 1
run_window_driver files_driver.mjs "$work/proj" "$work"
