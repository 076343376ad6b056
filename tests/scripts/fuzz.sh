#!/usr/bin/env bash
# Bounded libFuzzer runs (clang, ASan, UBSan) of every parser of outside input
# in fuzz/: each target is built from its own sources over the base library
# and run for FUZZ_SECONDS (15) from its seeds in fuzz/corpus/<target>, two
# targets at a time (FUZZ_PARALLEL). FUZZ_TARGETS="a b" runs only those;
# FUZZ_WORK=dir keeps the build and the grown corpora there (for long runs).
# Objects are compiled through ccache when it is installed; the sources of
# src/ the targets need compile in unity batches of FUZZ_BATCH (8) files, as
# the core library does in CI, since most of a compile here is the same JSON
# and standard headers parsed and instantiated again under the sanitizers. Needs clang with
# its fuzzer runtime; without them the run fails, unless skipping was asked for
# (BRINVEL_SKIP_PEERS=fuzz), and then it says so.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:?}
seconds=${FUZZ_SECONDS:-15}
parallel=${FUZZ_PARALLEL:-2}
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
  [ssh_probe_output]="ssh/probe_output.cpp"
  [socks_handshake]="ssh/socks_handshake.cpp"
  [proxy_stream]="proxies/sse.cpp proxies/codex_translate.cpp proxies/chat_chunk.cpp"
  [proxy_requests]="proxies/codex_translate.cpp proxies/anthropic_chat_translate.cpp proxies/claude_proxy_translate.cpp
    proxies/anthropic_common.cpp proxies/sse.cpp proxies/chat_chunk.cpp"
  [http_request]=""
  [heal_json]="app/agent_repair.cpp"
  [asset_range]="context/byte_range.cpp"
  [page_message]="context/page_message.cpp"
  [mcp_message]="mcp_host/protocol.cpp mcp_host/catalogue.cpp mcp_host/prompts.cpp"
  [session_import]="sessions/import_file.cpp providers/utils.cpp providers/jsonl_reader.cpp"
  [vault_json]="database/vault.cpp database/secrets.cpp database/json_strict.cpp"
  [envelope_json]="database/envelope.cpp database/secrets.cpp database/json_strict.cpp"
  [transcript_lines]="providers/agent_facts.cpp providers/enhanced_path.cpp providers/jsonl_store.cpp providers/jsonl_scan.cpp providers/jsonl_reader.cpp providers/search_hits.cpp
    providers/registry.cpp providers/store_common.cpp providers/title_rules.cpp providers/utils.cpp
    providers/antigravity/protobuf.cpp providers/antigravity/provider.cpp providers/claude_code/provider.cpp
    providers/claude_code/transcript_store.cpp providers/codebuddy/provider.cpp providers/codex/provider.cpp
    providers/gemini/provider.cpp providers/grok/provider.cpp providers/kimi_code/provider.cpp
    providers/opencode/provider.cpp providers/pi/provider.cpp database/sqlite.cpp platform/logs.cpp agents/paths.cpp"
)
# Texts the core compiles in that a target needs, generated as the build does:
# "file under src/|namespace|name".
declare -A embedded=(
  [mcp_message]="mcp_host/tool_catalogue.json|brinvel::mcp_host|kToolCatalogue"
)
# The longest input of a target where 4 KiB would not reach what it guards:
# request bodies of a mebibyte (deep nesting, the body bounds).
declare -A max_len=(
  [proxy_requests]=1048576
  [http_request]=1048576
)
targets=${FUZZ_TARGETS:-$(printf '%s\n' "${!sources[@]}" | sort | tr '\n' ' ')}
for t in $targets; do [ -n "${sources[$t]+x}" ] || { echo "fuzz.sh: no target $t"; exit 1; }; done

if [ -n "${FUZZ_WORK:-}" ]; then work=$FUZZ_WORK; mkdir -p "$work"; else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fi
cat > "$work/empty.cpp" <<'X'
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }
X
if ! clang++ -fsanitize=fuzzer "$work/empty.cpp" -o "$work/probe" 2>/dev/null; then
  missing "clang has no libFuzzer runtime here"
fi
cxx="clang++"
if command -v ccache >/dev/null; then cxx="ccache clang++"; export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$SRC}; fi
flags="-std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -DMSGPACK_NO_BOOST -DMSGPACK_DEFAULT_API_VERSION=3 -DBOOST_ASIO_NO_DEPRECATED -I$SRC/src"
export work SRC cxx flags
# compile_one SOURCE OBJECT [MEMBER...]: SOURCE to OBJECT unless the object is
# newer than the source and than every member a batch includes.
compile_one() {
  local src=$1 obj=$2 f
  shift 2
  if [ "$obj" -nt "$src" ]; then
    for f in "$@"; do [ "$obj" -nt "$f" ] || break; done
    [ "$obj" -nt "${f:-$src}" ] && return 0
  fi
  mkdir -p "$(dirname "$obj")"
  $cxx $flags -c "$src" -o "$obj"
}
export -f compile_one
started=$SECONDS

# The sources of src/ the chosen targets need (the base library and each
# target's own), in batches whose include lines name them relative to src/,
# so a batch's text and its cache entry are the same in every checkout.
lib_sources=()
for f in "$SRC"/src/base/*.cpp; do lib_sources+=("${f#$SRC/src/}"); done
for t in $targets; do
  for s in ${sources[$t]}; do lib_sources+=("$s"); done
done
mapfile -t lib_sources < <(printf '%s\n' "${lib_sources[@]}" | sort -u)
batch=${FUZZ_BATCH:-8}
mkdir -p "$work/batch" "$work/obj"
jobs=()
for ((i = 0; i < ${#lib_sources[@]}; i += batch)); do
  b="$work/batch/batch$((i / batch)).cpp"
  members=("${lib_sources[@]:i:batch}")
  printf '#include "%s"\n' "${members[@]}" >"$b.new"
  # Rewritten only when it changes, so that a kept work folder recompiles only what changed.
  if cmp -s "$b.new" "$b"; then rm "$b.new"; else mv "$b.new" "$b"; fi
  jobs+=("$b $b.o ${members[*]/#/$SRC/src/}")
done
for t in $targets; do
  jobs+=("$SRC/fuzz/${t}_fuzz.cpp $work/obj/${t}_fuzz.o")
done
# Texts the core compiles in, generated as the build does, beside the batches.
for t in $targets; do
  for e in ${embedded[$t]:-}; do
    IFS='|' read -r in ns name <<<"$e"
    mkdir -p "$work/gen"
    cmake -DIN="$SRC/src/$in" -DOUT="$work/gen/$name.cpp" -DNS="$ns" -DNAME="$name" -P "$SRC/cmake/EmbedTextRun.cmake"
    jobs+=("$work/gen/$name.cpp $work/gen/$name.o")
  done
done
printf '%s\n' "${jobs[@]}" | xargs -r -P "${FUZZ_JOBS:-3}" -L1 bash -c 'compile_one "$@"' compile_one
# One archive: a target links the batches (and texts) it uses; every batch's
# own needs are in it, since each target's sources are.
rm -f "$work/libfuzzed.a"
ar qc "$work/libfuzzed.a" "$work"/batch/*.o $(ls "$work"/gen/*.o 2>/dev/null)
compiled=$SECONDS
libs=(-lfmt -licuuc -licui18n -lbrotlidec -lssl -lcrypto -largon2 -lsqlite3 -lre2 -lcurl -lpthread)

run() {  # run TARGET: its verdict line in $work/$t.verdict
  local t=$1
  mkdir -p "$work/corpus/$t" "$work/findings/$t" "$work/tmp/$t"
  cp -n "$SRC/fuzz/corpus/$t"/* "$work/corpus/$t/"
  # A target's private files (the agents' stores) stay in the work folder even after a crash.
  if TMPDIR="$work/tmp/$t" "$work/$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -rss_limit_mb=1024 -timeout=5 \
       -artifact_prefix="$work/findings/$t/" "$work/corpus/$t" 2>"$work/$t.log"; then
    echo "$t: $(grep -E '^Done [0-9]+ runs' "$work/$t.log" | tail -1), corpus $(ls "$work/corpus/$t" | wc -l) inputs" \
      >"$work/$t.verdict"
  else
    { echo "$t: FAILED"; tail -40 "$work/$t.log"; } >"$work/$t.verdict"
  fi
}
# Each target from its own object and the archive, FUZZ_JOBS at a time.
printf '%s\n' $targets | xargs -r -P "${FUZZ_JOBS:-3}" -I{} \
  clang++ -fsanitize=fuzzer,address,undefined "$work/obj/{}_fuzz.o" "$work/libfuzzed.a" "${libs[@]}" -o "$work/{}"
linked=$SECONDS
running=0
for t in $targets; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
done
wait
failed=0
for t in $targets; do
  cat "$work/$t.verdict"
  if [ "$(head -1 "$work/$t.verdict")" = "$t: FAILED" ]; then failed=$((failed + 1)); fi
done
n=$(wc -w <<<"$targets")
echo "fuzz.sh: $((n - failed)) passed, $failed failed (compiling $((compiled - started)) s," \
  "linking $((linked - compiled)) s, fuzzing $((SECONDS - linked)) s)"
[ "$failed" = 0 ]
