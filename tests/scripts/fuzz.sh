#!/usr/bin/env bash
# Bounded libFuzzer runs (clang, ASan, UBSan) of every parser of outside input
# in fuzz/: each target is built from its own sources over the base library
# and run for FUZZ_SECONDS (20) from its seeds in fuzz/corpus/<target>.
# FUZZ_TARGETS="a b" runs only those; FUZZ_WORK=dir keeps the build and the
# grown corpora there (for long runs). Needs clang with its fuzzer runtime;
# without them the run fails, unless skipping was asked for
# (BRINVEL_SKIP_PEERS=fuzz), and then it says so.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:?}
seconds=${FUZZ_SECONDS:-20}
source "$(dirname "${BASH_SOURCE[0]}")/lib/peers.bash"
missing() {
  if skip_requested fuzz; then skip_peer fuzz "$1"; fi
  echo "fuzz.sh: FAIL: $1 (set BRINVEL_SKIP_PEERS=fuzz to skip)"; exit 1
}
if ! command -v clang++ >/dev/null; then missing "clang++ not installed"; fi

# target: the sources it needs besides its own file and the base library.
declare -A sources=(
  [pty_frame]="pty_backend/protocol.cpp pty_backend/codec.cpp"
  [pty_read_frame]="pty_backend/protocol.cpp pty_backend/codec.cpp"
  [antigravity_protobuf]="providers/antigravity/protobuf.cpp"
  [base64]=""
  [heal_json]="app/agent_repair.cpp"
  [asset_range]="context/byte_range.cpp"
)
targets=${FUZZ_TARGETS:-$(printf '%s\n' "${!sources[@]}" | sort | tr '\n' ' ')}

if [ -n "${FUZZ_WORK:-}" ]; then work=$FUZZ_WORK; mkdir -p "$work"; else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fi
cat > "$work/empty.cpp" <<'X'
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }
X
if ! clang++ -fsanitize=fuzzer "$work/empty.cpp" -o "$work/probe" 2>/dev/null; then
  missing "clang has no libFuzzer runtime here"
fi
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -DMSGPACK_NO_BOOST -DMSGPACK_DEFAULT_API_VERSION=3 -DBOOST_ASIO_NO_DEPRECATED -I"$SRC/src")
compile() {  # compile SOURCE OBJECT, only when the object is older
  [ "$2" -nt "$1" ] && return 0
  mkdir -p "$(dirname "$2")"
  clang++ "${flags[@]}" -c "$1" -o "$2"
}
export -f compile; export work SRC; export flags_text="${flags[*]}"
# The base library once, as an archive: a target links only what it uses.
mkdir -p "$work/obj"
ls "$SRC"/src/base/*.cpp | xargs -P "${FUZZ_JOBS:-3}" -I{} bash -c \
  'f={}; o="$work/obj/${f#$SRC/src/}.o"; [ "$o" -nt "$f" ] || { mkdir -p "$(dirname "$o")"; clang++ $flags_text -c "$f" -o "$o"; }'
rm -f "$work/libbase.a"; ar qc "$work/libbase.a" "$work"/obj/base/*.o
libs=(-lfmt -licuuc -licui18n -lbrotlidec -lssl -lcrypto -lpthread)

failed=0
for t in $targets; do
  objs=()
  for s in ${sources[$t]}; do
    o="$work/obj/$s.o"; compile "$SRC/src/$s" "$o"; objs+=("$o")
  done
  compile "$SRC/fuzz/${t}_fuzz.cpp" "$work/obj/fuzz/$t.o"
  clang++ -fsanitize=fuzzer,address,undefined "$work/obj/fuzz/$t.o" "${objs[@]}" "$work/libbase.a" "${libs[@]}" -o "$work/$t"
  mkdir -p "$work/corpus/$t" "$work/findings/$t"
  cp -n "$SRC/fuzz/corpus/$t"/* "$work/corpus/$t/"
  if "$work/$t" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -timeout=5 \
       -artifact_prefix="$work/findings/$t/" "$work/corpus/$t" 2>"$work/$t.log"; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$work/$t.log" | tail -1), corpus $(ls "$work/corpus/$t" | wc -l) inputs"
  else
    echo "$t: FAILED"; tail -40 "$work/$t.log"; failed=$((failed + 1))
  fi
done
n=$(wc -w <<<"$targets")
echo "fuzz.sh: $((n - failed)) passed, $failed failed"
[ "$failed" = 0 ]
