#!/bin/sh
# One round of every program-against-reference benchmark, on one set of cores,
# with the load average before each; for the tables in bench/README.md.
#   bench/every_benchmark.sh CPUS [BUILD]
#   CPUS: the cores everything runs on (taskset list: 0-7 for all, 0,1 for two)
#   BUILD: the build folder (default build), with the benchmarks and the
#          reference programs built (`ninja -C build brinvel brinvel-invoke
#          bench_loopback_servers bench_search_vs_rg bench_workspace_search
#          bench_bare_webkit_window bench_simdjson_lines`)
# Fixtures are made once and kept between runs (they take minutes to write):
#   BRINVEL_BENCH_GIT_REPO  the git benchmark's repository (default /tmp/bench-git;
#                           made by git_vs_plain.py's generator when missing)
#   BRINVEL_BENCH_CORPUS    make_corpus.py's 256 MB store for the searches
#                           (default /tmp/corpus; made when missing)
#   BRINVEL_BENCH_TOKENS    make_corpus.py's 500 + 200 MB store for the token
#                           statistics (default /tmp/tok-corpus; made when missing)
#   BRINVEL_BENCH_RUNS      rounds of each benchmark (default 3)
# The MCP benchmark's reference needs the official SDK from npm: the test
# peers' folder (BUILD/test-peers) holds it once the tests have installed them.
set -eu
cpus=${1:?cores, e.g. 0-7 or 0,1}
build=${2:-build}
cd "$(dirname "$0")/.."
build=$(cd "$build" && pwd)
runs=${BRINVEL_BENCH_RUNS:-3}
repo=${BRINVEL_BENCH_GIT_REPO:-/tmp/bench-git}
corpus=${BRINVEL_BENCH_CORPUS:-/tmp/corpus}
tokens=${BRINVEL_BENCH_TOKENS:-/tmp/tok-corpus}
pin() { taskset -c "$cpus" "$@"; }
step() { echo; echo "== $1; cores $cpus; $(date -u +%H:%M:%S); load $(cut -d' ' -f1-3 /proc/loadavg)"; }

if [ ! -d "$repo/.git" ]; then
  mkdir -p "$repo"
  python3 -B -c "import sys; sys.path.insert(0, 'bench'); import git_vs_plain as g; g.generate(sys.argv[1])" "$repo"
fi
[ -d "$corpus" ] || python3 -B bench/make_corpus.py "$corpus" --mb 256 --codex-mb 64
[ -d "$tokens" ] || python3 -B bench/make_corpus.py "$tokens" --mb 500 --codex-mb 200

export BRINVEL_BIN_DIR="$build/src" BRINVEL_BENCH_RUNS="$runs" BRINVEL_TEST_PEERS_DIR="$build/test-peers"

step "git rows, one-off processes, against git"
pin python3 -B bench/git_vs_plain.py --one-off --repo "$repo"

step "MCP host, 16 kept-alive clients, against a server on the official SDK"
BRINVEL_BENCH_ROUNDS=$runs pin "$build/bench/bench_loopback_servers" --benchmark_filter=McpRealServer

step "the window's start against a bare WebKitGTK window"
pin python3 -B bench/startup_window.py --runs "$runs" "$build/src/brinvel"

step "session searches with every hit and an absent word, against ripgrep printing the lines"
pin "$build/bench/bench_search_vs_rg" "$corpus"

step "token statistics against simdjson validating the same lines"
pin python3 -B bench/token_stats_vs_simdjson.py --corpus "$tokens" --rounds "$runs" --build "$build"

step "SFTP download and upload against scp and sftp"
pin python3 -B bench/sftp_vs_scp.py

step "a host's git diff against ssh host git diff > file"
pin python3 -B bench/remote_git_diff_vs_ssh.py

step "file search by name and symbol definitions against ripgrep"
BRINVEL_BENCH_FILES=100000 pin "$build/bench/bench_workspace_search"

step "list_sessions as a one-off call against sh -c true"
BRINVEL_BENCH_RUNS=30 pin python3 -B bench/invoke_startup.py list_sessions '{}'

step "done"
