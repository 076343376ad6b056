#!/usr/bin/env bash
# A bounded libFuzzer run of the pty-host frame decoder (fuzz/). Needs clang
# with its fuzzer runtime; without them the run fails, unless skipping was
# asked for (BRINVEL_SKIP_PEERS=fuzz), and then it says so.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:?}
seconds=${PTY_FUZZ_SECONDS:-10}
source "$(dirname "${BASH_SOURCE[0]}")/lib/peers.bash"
missing() {
  if skip_requested fuzz; then skip_peer fuzz "$1"; fi
  echo "pty_fuzz.sh: FAIL: $1 (set BRINVEL_SKIP_PEERS=fuzz to skip)"; exit 1
}
if ! command -v clang++ >/dev/null; then missing "clang++ not installed"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/empty.cpp" <<'X'
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }
X
if ! clang++ -fsanitize=fuzzer "$work/empty.cpp" -o "$work/probe" 2>/dev/null; then
  missing "clang has no libFuzzer runtime here"
fi
flags=(-std=c++20 -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DMSGPACK_NO_BOOST -DMSGPACK_DEFAULT_API_VERSION=3 -I"$SRC/src")
clang++ "${flags[@]}" "$SRC/fuzz/pty_frame_fuzz.cpp" "$SRC/src/pty_backend/protocol.cpp" "$SRC/src/pty_backend/codec.cpp" \
  "$SRC/src/base/error.cpp" "$SRC/src/base/text.cpp" -lfmt -o "$work/pty_frame_fuzz"
mkdir -p "$work/corpus"
cp "$SRC"/fuzz/corpus/* "$work/corpus/"
"$work/pty_frame_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -timeout=5 \
  "$work/corpus" 2>"$work/fuzz.log" || { tail -40 "$work/fuzz.log"; exit 1; }
grep -E "^#[0-9]+ +DONE" "$work/fuzz.log" || tail -3 "$work/fuzz.log"
echo "pty_fuzz.sh: 1 passed, 0 failed"
