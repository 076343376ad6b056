#!/usr/bin/env bash
# Bounded libFuzzer runs (clang, ASan, UBSan) of every parser of outside input
# in fuzz/: each target is built from its own sources over the base library
# and run for FUZZ_SECONDS (15) from its seeds in fuzz/corpus/<target>, two
# targets at a time (FUZZ_PARALLEL). FUZZ_TARGETS="a b" runs only those;
# FUZZ_WORK=dir keeps the build and the grown corpora there (for long runs).
# Objects are compiled through ccache when it is installed. Needs clang with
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
# compile_all FILE...: each source (relative to the tree) to its object under
# $work/obj, FUZZ_JOBS at a time, only when the object is older.
compile_all() {
  printf '%s\n' "$@" | sort -u | xargs -r -P "${FUZZ_JOBS:-3}" -I{} bash -c \
    'f=$SRC/{}; o=$work/obj/{}.o; [ "$o" -nt "$f" ] && exit 0; mkdir -p "$(dirname "$o")"; $cxx $flags -c "$f" -o "$o"'
}

# Every source the chosen targets need, compiled at once.
need=()
for f in "$SRC"/src/base/*.cpp; do need+=("src/${f#$SRC/src/}"); done
for t in $targets; do
  need+=("fuzz/${t}_fuzz.cpp")
  for s in ${sources[$t]}; do need+=("src/$s"); done
done
compile_all "${need[@]}"
# The base library as an archive: a target links only what it uses.
rm -f "$work/libbase.a"; ar qc "$work/libbase.a" "$work"/obj/src/base/*.o
libs=(-lfmt -licuuc -licui18n -lbrotlidec -lssl -lcrypto -largon2 -lsqlite3 -lre2 -lpthread)

link() {  # link TARGET
  local t=$1 objs=()
  for s in ${sources[$t]}; do objs+=("$work/obj/src/$s.o"); done
  for e in ${embedded[$t]:-}; do
    local in ns name; IFS='|' read -r in ns name <<<"$e"
    mkdir -p "$work/gen"
    cmake -DIN="$SRC/src/$in" -DOUT="$work/gen/$name.cpp" -DNS="$ns" -DNAME="$name" -P "$SRC/cmake/EmbedTextRun.cmake"
    $cxx $flags -c "$work/gen/$name.cpp" -o "$work/gen/$name.o"
    objs+=("$work/gen/$name.o")
  done
  clang++ -fsanitize=fuzzer,address,undefined "$work/obj/fuzz/${t}_fuzz.cpp.o" "${objs[@]}" "$work/libbase.a" \
    "${libs[@]}" -o "$work/$t"
}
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
for t in $targets; do link "$t"; done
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
echo "fuzz.sh: $((n - failed)) passed, $failed failed"
[ "$failed" = 0 ]
