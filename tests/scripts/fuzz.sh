#!/usr/bin/env bash
# Bounded libFuzzer runs (clang, ASan, UBSan) of every parser of outside input
# in fuzz/: each target is built from its own sources over the base library
# and run from its seeds in fuzz/corpus/<target>, two targets at a time
# (FUZZ_PARALLEL). The budget is processor time, not wall time, so that a
# loaded machine stretches the run instead of cutting the fuzzing short or
# piling it up: FUZZ_CPU_SECONDS (185) split evenly over the targets run (at
# least FUZZ_MIN_CPU_SECONDS, 5, each); a target whose share is used up is
# asked to stop (SIGUSR1, libFuzzer's graceful exit) and reports its runs.
# The total is fixed, not each share: a new target takes its seconds from the
# others, so that the script (already the slowest test) does not grow with
# them. It was 240 for 29 targets (8 each); for 37 the shares are 5, and the
# total is lower by what linking and starting the 8 more targets take.
# FUZZ_CPU_SECONDS_EACH sets the share of every target instead (long runs).
# Inputs may reach each target's largest size at once (-len_control=0).
# FUZZ_TARGETS="a b" runs only those; FUZZ_WORK=dir keeps the build and the
# grown corpora there (for long runs).
# Objects are compiled through ccache when it is installed; the sources of
# src/ the targets need compile in unity batches of FUZZ_BATCH (8) files of
# one folder, as the core library does in CI, since most of a compile here is
# the same JSON and standard headers parsed and instantiated again under the
# sanitizers. Needs clang with its fuzzer runtime; without them the run fails,
# unless skipping was asked for (BRINVEL_SKIP_PEERS=fuzz), and then it says so.
set -euo pipefail
SRC=${BRINVEL_SOURCE_DIR:?}
parallel=${FUZZ_PARALLEL:-2}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$HERE/lib/peers.bash" || exit 1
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
  [sftp_reply]="ssh/sftp_wire.cpp"
  [proxy_stream]="proxies/sse.cpp proxies/codex_translate.cpp proxies/chat_chunk.cpp"
  [proxy_requests]="proxies/codex_translate.cpp proxies/anthropic_chat_translate.cpp proxies/claude_proxy_translate.cpp database/json_strict.cpp
    proxies/anthropic_common.cpp proxies/sse.cpp proxies/chat_chunk.cpp"
  [http_request]=""
  [heal_json]="app/agent_repair.cpp agents/claude_settings.cpp agents/paths.cpp"
  [asset_range]="context/byte_range.cpp"
  [page_message]="context/page_message.cpp"
  [mcp_message]="mcp_host/protocol.cpp database/json_strict.cpp mcp_host/catalogue.cpp mcp_host/prompts.cpp mcp_tool/tool.cpp database/database.cpp
    database/sqlite.cpp database/record_row.cpp database/schema.cpp database/secrets.cpp database/settings.cpp database/setting_catalogue.cpp commands/setting_catalogue.cpp"
  [session_import]="sessions/import_file.cpp providers/utils.cpp providers/jsonl_reader.cpp"
  [vault_json]="database/vault.cpp database/secrets.cpp database/json_strict.cpp"
  [envelope_json]="database/envelope.cpp database/secrets.cpp database/json_strict.cpp"
  [git_output]="git/records.cpp providers/jsonl_scan_simd.cpp providers/jsonl_scan_blocks.cpp
    providers/jsonl_scan_json.cpp providers/jsonl_scan_claude.cpp providers/jsonl_scan_codex.cpp"
  [pet_pack]="pet/packs.cpp"
  [pet_image]="pet/packs.cpp"
  [task_scanner]="tasks/scanner.cpp tasks/store.cpp database/database.cpp database/sqlite.cpp database/record_row.cpp database/schema.cpp
    database/secrets.cpp database/settings.cpp database/setting_catalogue.cpp commands/setting_catalogue.cpp"
  [minisign]="updates/minisign.cpp"
  [putty_key]="ssh/putty_key.cpp"
  [qr_payload]="gateway/pairing.cpp database/secrets.cpp"
  [gateway_request]="gateway/requests.cpp gateway/uploads.cpp database/json_strict.cpp"
  [gateway_stream_frames]=""
  [sync_document]="sync/format.cpp database/json_strict.cpp database/envelope.cpp database/secrets.cpp"
  [webdav_answer]="sync/format.cpp database/json_strict.cpp database/envelope.cpp database/secrets.cpp"
  [light_json]="usage/light_json.cpp"
  [download_name]="browser/download_names.cpp"
  [agent_config]="codex_config/files.cpp codex_config/toml_json.cpp agents/paths.cpp"
  [remote_listing]="workspace/remote_files.cpp remote/shell.cpp platform/workspace.cpp"
  [claude_stream]="claude_chat/stream.cpp"
  [codex_app_server]="codex_app_server/rules.cpp database/database.cpp database/sqlite.cpp database/record_row.cpp
    database/schema.cpp database/secrets.cpp database/settings.cpp database/setting_catalogue.cpp commands/setting_catalogue.cpp"
  [remote_answers]="voice/asr.cpp voice/settings.cpp quota/claude_usage.cpp quota/answers.cpp quota/meters.cpp
    providers/utils.cpp providers/jsonl_reader.cpp desktop/text_util.cpp api_profiles/tester.cpp database/database.cpp
    database/sqlite.cpp database/record_row.cpp database/schema.cpp database/secrets.cpp database/settings.cpp
    database/setting_catalogue.cpp commands/setting_catalogue.cpp"
  [statusline_hook]="statusline/runtime_state.cpp claude_chat/danger_guard.cpp claude_chat/guard_script.cpp"
  [update_feed]="updates/updater.cpp updates/download.cpp updates/sources.cpp updates/minisign.cpp database/json_strict.cpp"
  [transcript_lines]="providers/agent_facts.cpp providers/enhanced_path.cpp providers/jsonl_store.cpp
    providers/jsonl_scan_simd.cpp providers/jsonl_scan_blocks.cpp providers/jsonl_scan_json.cpp providers/jsonl_scan_claude.cpp
    providers/jsonl_scan_codex.cpp providers/jsonl_reader.cpp providers/search_hits.cpp
    providers/registry.cpp providers/store_common.cpp providers/title_rules.cpp providers/utils.cpp
    providers/antigravity/protobuf.cpp providers/antigravity/provider.cpp providers/claude_code/provider.cpp
    providers/claude_code/transcript_store.cpp providers/claude_code/clear_chains.cpp providers/codebuddy/provider.cpp providers/codex/provider.cpp
    providers/gemini/provider.cpp providers/grok/provider.cpp providers/kimi_code/provider.cpp
    providers/opencode/provider.cpp providers/pi/provider.cpp providers/record_kinds.cpp providers/types.cpp database/sqlite.cpp database/record_row.cpp
    platform/logs.cpp platform/paths.cpp agents/paths.cpp agents/argv.cpp"
)
# Texts the core compiles in that a target needs, generated as the build does:
# "file under src/|namespace|name".
declare -A embedded=(
  [mcp_message]="mcp_host/tool_catalogue.json|brinvel::mcp_host|kToolCatalogue"
)
# The longest input of a target where 4 KiB would not reach what it guards:
# request bodies of a mebibyte (deep nesting, the body bounds), a phone's
# stream messages past their mebibyte; pet packs and
# their images (archives of many entries, pictures of many frames); a
# project's files past the scanner's read limit; patches past a file's cut.
declare -A max_len=(
  [proxy_requests]=1048576
  [http_request]=1048576
  [pet_pack]=1048576
  [pet_image]=262144
  [task_scanner]=300000
  [git_output]=1048576
  [gateway_request]=1048576
  [gateway_stream_frames]=1100000
  [claude_stream]=16384
  [codex_app_server]=16384
)
targets=${FUZZ_TARGETS:-$(printf '%s\n' "${!sources[@]}" | sort | tr '\n' ' ')}
for t in $targets; do [ -n "${sources[$t]+x}" ] || { echo "fuzz.sh: no target $t"; exit 1; }; done

if [ -n "${FUZZ_WORK:-}" ]; then work=$FUZZ_WORK; mkdir -p "$work"; else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fi
# The batches and the generated texts are written in the build tree, which
# lies in the checkout: ccache names them relative to it (CCACHE_BASEDIR), so
# a run in a fresh clone finds what an earlier run compiled. Written in the
# temporary folder, whose name is new each run, every one of them missed the
# cache and was compiled again with the sanitizers (most of this script's
# processor time). Their objects stay in the temporary folder.
texts=$work
if [ -z "${FUZZ_WORK:-}" ] && [ -n "${BRINVEL_BIN_DIR:-}" ]; then texts=$(cd "$BRINVEL_BIN_DIR/.." && pwd)/fuzz-sources; fi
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
mkdir -p "$work/batch" "$work/obj" "$texts/batch"
rm -f "$texts"/batch/*.cpp.new
jobs=()
# Batches hold files of one folder: file-local names are unique only there.
n_batches=0
for dir in $(printf '%s\n' "${lib_sources[@]}" | xargs -n1 dirname | sort -u); do
  mapfile -t in_dir < <(printf '%s\n' "${lib_sources[@]}" | awk -v d="$dir" -F/ '{ f = $0; sub("/[^/]*$", "", f); if (f == d) print $0 }')
  for ((i = 0; i < ${#in_dir[@]}; i += batch)); do
    b="$texts/batch/batch$n_batches.cpp"
    o="$work/batch/batch$n_batches.o"
    n_batches=$((n_batches + 1))
    members=("${in_dir[@]:i:batch}")
    printf '#include "%s"\n' "${members[@]}" >"$b.new"
    # Rewritten only when it changes, so that a kept work folder recompiles only what changed.
    if cmp -s "$b.new" "$b"; then rm "$b.new"; else mv "$b.new" "$b"; fi
    jobs+=("$b $o ${members[*]/#/$SRC/src/}")
  done
done
# Batches of an earlier, larger choice of targets are not linked.
for old in "$texts"/batch/batch*.cpp; do
  k=${old##*/batch}; k=${k%.cpp}
  if [ "$k" -ge "$n_batches" ]; then rm -f "$old" "$work/batch/batch$k.o"; fi
done
for t in $targets; do
  jobs+=("$SRC/fuzz/${t}_fuzz.cpp $work/obj/${t}_fuzz.o")
done
# The key the targets read a failure's words with, as the test programs do.
mkdir -p "$work/gen"
jobs+=("$SRC/tests/support/failure_words.cpp $work/gen/failure_words.o")
# Texts the core compiles in, generated as the build does, beside the batches.
for t in $targets; do
  for e in ${embedded[$t]:-}; do
    IFS='|' read -r in ns name <<<"$e"
    mkdir -p "$work/gen" "$texts/gen"
    cmake -DIN="$SRC/src/$in" -DOUT="$texts/gen/$name.cpp" -DNS="$ns" -DNAME="$name" -P "$SRC/cmake/EmbedTextRun.cmake"
    jobs+=("$texts/gen/$name.cpp $work/gen/$name.o")
  done
done
printf '%s\n' "${jobs[@]}" | xargs -r -P "${FUZZ_JOBS:-3}" -L1 bash -c 'compile_one "$@"' compile_one
# One archive: a target links the batches (and texts) it uses; every batch's
# own needs are in it, since each target's sources are.
rm -f "$work/libfuzzed.a"
ar qc "$work/libfuzzed.a" "$work"/batch/*.o $(ls "$work"/gen/*.o 2>/dev/null)
compiled=$SECONDS
libs=(-lfmt -licuuc -licui18n -lbrotlidec -lssl -lcrypto -largon2 -lsqlite3 -lre2 -lcurl -larchive -lpng16 -ljpeg -lgif
      -lwebpdemux -lwebp -lpthread)

n=$(wc -w <<<"$targets")
total_cpu=${FUZZ_CPU_SECONDS:-185}
share=${FUZZ_CPU_SECONDS_EACH:-$((total_cpu / n))}
if [ "$share" -lt "${FUZZ_MIN_CPU_SECONDS:-5}" ]; then share=${FUZZ_MIN_CPU_SECONDS:-5}; fi
ticks=$(getconf CLK_TCK)
# cpu_seconds PID: the processor time the process has used (all its threads), in seconds.
cpu_seconds() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo -1; return; }
  stat=${stat##*) }
  read -r -a f <<<"$stat"
  echo $(((f[11] + f[12]) / ticks))
}
run() {  # run TARGET: its verdict line in $work/$t.verdict
  local t=$1 pid used=0 rc=0
  mkdir -p "$work/corpus/$t" "$work/findings/$t" "$work/tmp/$t"
  cp -n "$SRC/fuzz/corpus/$t"/* "$work/corpus/$t/"
  # A target's private files (the agents' stores) stay in the work folder even after a crash.
  # The wall-time limit only ends a target that gets almost no processor. One
  # input counts as hanging after 30 s: on a machine loaded several times over,
  # the sanitizer's recycling of freed memory alone has held a bounded input
  # past 10 s.
  TMPDIR="$work/tmp/$t" "$work/$t" -max_total_time=$((share * 20)) -max_len="${max_len[$t]:-4096}" -len_control=0 \
    -rss_limit_mb=1024 -timeout=30 -print_final_stats=1 -artifact_prefix="$work/findings/$t/" "$work/corpus/$t" \
    2>"$work/$t.log" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    used=$(cpu_seconds "$pid")
    if [ "$used" -ge "$share" ]; then kill -USR1 "$pid" 2>/dev/null || true; break; fi
    sleep 0.5
  done
  wait "$pid" || rc=$?
  if [ "$rc" = 0 ] && grep -q '^stat::number_of_executed_units' "$work/$t.log"; then
    echo "$t: $(awk '/^stat::number_of_executed_units/ { print $2 }' "$work/$t.log") runs in ${share} CPU-s," \
      "corpus $(ls "$work/corpus/$t" | wc -l) inputs" >"$work/$t.verdict"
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
echo "fuzz.sh: $((n - failed)) passed, $failed failed (compiling $((compiled - started)) s," \
  "linking $((linked - compiled)) s, fuzzing $((SECONDS - linked)) s for ${share} CPU-s a target)"
[ "$failed" = 0 ]
